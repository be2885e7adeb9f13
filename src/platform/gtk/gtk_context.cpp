// GtkWebContext: a WebKitWebContext with its own data and cache folders, the internal scheme
// served through the shell's handler, and the downloads its views start.

#include "platform/gtk/gtk_backend.h"

#include "platform/gtk/extension_host/extension_host.h"

#include <exception>

namespace tirvo::platform::gtk {

namespace {

constexpr const char* kScheme = "tirvo";

// The memory pressure bounds of each web process: it gives back memory that costs nothing to
// drop above 128 MiB, and collects garbage and drops decoded data above 512 MiB.
constexpr guint kWebProcessMemoryLimitMiB = 1024;
constexpr double kReleaseFraction = 0.125;
constexpr double kCriticalReleaseFraction = 0.5;

// ---- a GInputStream over a FileBody: the engine pulls a file answer in pieces, so a large
// video is never held in memory whole.

struct FileBodyStream {
    GInputStream parent;
    std::shared_ptr<FileBody>* body;
    uint64_t position;
};

struct FileBodyStreamClass {
    GInputStreamClass parent_class;
};

GType file_body_stream_get_type();
G_DEFINE_TYPE(FileBodyStream, file_body_stream, G_TYPE_INPUT_STREAM)

gssize file_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                             GError** error) {
    auto* self = reinterpret_cast<FileBodyStream*>(stream);
    const int64_t n = (*self->body)->read_at(self->position, static_cast<char*>(buffer), count);
    if (n < 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                            "Datei konnte nicht gelesen werden");
        return -1;
    }
    self->position += static_cast<uint64_t>(n);
    return static_cast<gssize>(n);
}

gboolean file_body_stream_close(GInputStream*, GCancellable*, GError**) {
    return TRUE;
}

void file_body_stream_finalize(GObject* object) {
    delete reinterpret_cast<FileBodyStream*>(object)->body;
    G_OBJECT_CLASS(file_body_stream_parent_class)->finalize(object);
}

void file_body_stream_class_init(FileBodyStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = file_body_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = file_body_stream_close;
    G_OBJECT_CLASS(klass)->finalize = file_body_stream_finalize;
}

void file_body_stream_init(FileBodyStream* self) {
    self->body = nullptr;
    self->position = 0;
}

GInputStream* file_body_stream_new(std::shared_ptr<FileBody> body) {
    auto* stream = static_cast<FileBodyStream*>(g_object_new(file_body_stream_get_type(), nullptr));
    stream->body = new std::shared_ptr<FileBody>(std::move(body));
    return G_INPUT_STREAM(stream);
}

// The body of an answer as a stream the engine reads.
GInputStream* body_stream(ProtocolResponse& response) {
    if (auto* view = std::get_if<std::string_view>(&response.body)) {
        // Embedded bytes live as long as the program: no copy.
        return g_memory_input_stream_new_from_data(view->data(), static_cast<gssize>(view->size()),
                                                   nullptr);
    }
    if (auto* text = std::get_if<std::string>(&response.body)) {
        auto* owned = new std::string(std::move(*text));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        return stream;
    }
    auto& file = std::get<std::shared_ptr<FileBody>>(response.body);
    if (!file) return g_memory_input_stream_new();
    return file_body_stream_new(file);
}

}  // namespace

ProtocolRequest protocol_request_of(WebKitURISchemeRequest* request) {
    ProtocolRequest out;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) out.uri = uri;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) {
        out.method = method;
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer list) {
                static_cast<HeaderList*>(list)->emplace_back(name, value);
            },
            &out.headers);
    }
    return out;
}

GtkWebContext::GtkWebContext(ContextOptions options) : options_(std::move(options)) {
    const std::string data_dir = options_.data_dir.string();
    const std::string cache_dir = options_.cache_dir.string();
    manager_ = GRef<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    // Every tab has a web process of its own, and the engine sizes each process's caches as if
    // it were the whole browser: its memory pressure handler starts to release memory only when a
    // process holds a third of the machine's memory, at most 1 GiB. A process past the lower
    // bound here gives back what it can drop cheaply (the unused entries of its caches); past the
    // upper one it also collects garbage and drops decoded data. No process is ever ended for its
    // size: a page of the user's is not lost to a figure.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, kReleaseFraction);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, kCriticalReleaseFraction);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    context_ = GRef<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager_.get(),
                     "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    // The full browser model: the smaller ones shrink each process's memory cache, but they also
    // take the disk cache and the back/forward cache that a browser needs. The bounds above keep
    // the memory caches of many tabs in check instead.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_WEB_BROWSER);

    // Without persistent storage the cookie jar lives in memory and every start logs the user out.
    g_mkdir_with_parents(data_dir.c_str(), 0700);
    const std::string cookies = (options_.data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager_.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    webkit_web_context_register_uri_scheme(context_.get(), kScheme, &on_scheme_request, this,
                                           nullptr);
    // Local keeps ordinary web pages from loading, framing or navigating to the internal pages;
    // secure and CORS-enabled let those pages use fetch and modern APIs among themselves.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
    extension_host_ = std::make_unique<GtkExtensionHost>(context_.get(), options_.data_dir);
    if (options_.extensions) extension_host_->reach_web_processes(web_process_folder());
}

GtkWebContext::~GtkWebContext() {
    // The engine may keep the context alive a little longer (its views hold references); it
    // must not call back into this object then.
    g_signal_handlers_disconnect_by_data(context_.get(), this);
    // There is no call to unregister a scheme; an answer without a handler fails the request.
    options_.scheme_handler = nullptr;
    extension_host_.reset();
}

void GtkWebContext::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWebContext*>(data);
    if (!self->options_.scheme_handler) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nicht verfügbar");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    ProtocolResponse response;
    try {
        response = self->options_.scheme_handler(protocol_request_of(request));
    } catch (const std::exception& e) {
        // An exception must not unwind through the engine's C frames.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_scheme_request(request, response);
}

bool is_internal_scheme_url(std::string_view uri) {
    const std::string_view scheme(kScheme);
    return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
           g_ascii_strncasecmp(uri.data(), kScheme, scheme.size()) == 0;
}

void finish_scheme_request(WebKitURISchemeRequest* request, ProtocolResponse& response) {
    const auto length = static_cast<gint64>(response.body_size());
    GRef<GInputStream> stream = GRef<GInputStream>::adopt(body_stream(response));
    GRef<WebKitURISchemeResponse> answer =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status),
                                          nullptr);
    // Setting headers replaces the whole set, Content-Type included: it goes in as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (auto type = response.header("Content-Type")) {
        webkit_uri_scheme_response_set_content_type(answer.get(), type->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void GtkWebContext::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // A download whose view is not ours, or gone, is stopped: the engine's own choice of file
    // could replace or delete a file of the user's.
    if (GtkWebView* view = GtkWebView::from(webkit_download_get_web_view(download))) {
        view->download_started(download);
    } else {
        GtkDownload::refuse(download);
    }
}

}  // namespace tirvo::platform::gtk
