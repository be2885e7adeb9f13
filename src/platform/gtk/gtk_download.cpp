#include "platform/gtk/gtk_backend.h"

#include <sys/stat.h>

namespace tirvo::platform::gtk {

namespace {

// A file name the server suggested, made safe to use inside the download folder: no folder
// part, no empty or dot-only name.
std::string safe_file_name(const char* suggested) {
    std::string name = suggested ? suggested : "";
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '_';
    }
    if (name.find_first_not_of('.') == std::string::npos) name = "download";
    return name;
}

bool path_taken(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// "name.ext", else "name (1).ext", "name (2).ext", …: a browser never overwrites an earlier
// download, and the engine fails a download whose file exists.
std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path candidate = folder / name;
    if (!path_taken(candidate)) return candidate;
    const std::filesystem::path p(name);
    std::string stem = p.stem().string(), ext = p.extension().string();
    if (stem.empty()) std::swap(stem, ext);
    for (int i = 1; i < 10000; ++i) {
        candidate = folder / (stem + " (" + std::to_string(i) + ")" + ext);
        if (!path_taken(candidate)) return candidate;
    }
    return folder / name;  // the engine then reports the clash as a failure
}

}  // namespace

GtkDownload::GtkDownload(WebKitDownload* download)
    : download_(GRef<WebKitDownload>::ref(download)) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), this);
    g_signal_connect(download, "received-data", G_CALLBACK(on_progress), this);
    g_signal_connect(download, "created-destination", G_CALLBACK(on_created), this);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), this);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), this);
}

GtkDownload::~GtkDownload() {
    g_signal_handlers_disconnect_by_data(download_.get(), this);
}

DownloadSnapshot GtkDownload::snapshot() const {
    DownloadSnapshot s;
    WebKitDownload* d = download_.get();
    if (WebKitURIRequest* request = webkit_download_get_request(d)) {
        if (const char* uri = webkit_uri_request_get_uri(request)) s.url = uri;
    }
    if (const char* destination = webkit_download_get_destination(d)) {
        GCharHolder path(g_filename_from_uri(destination, nullptr, nullptr));
        if (path.get()) s.path = path.get();
    }
    s.received = static_cast<int64_t>(webkit_download_get_received_data_length(d));
    s.total = -1;
    if (WebKitURIResponse* response = webkit_download_get_response(d)) {
        // The engine says 0 when the server sent no length.
        const guint64 length = webkit_uri_response_get_content_length(response);
        if (length > 0) s.total = static_cast<int64_t>(length);
    }
    s.state = state_;
    return s;
}

void GtkDownload::cancel() {
    if (state_ != DownloadSnapshot::State::Progress) return;
    // The engine answers with "failed" (cancelled by the user) and then "finished".
    GRef<WebKitDownload> keep = download_;
    webkit_download_cancel(keep.get());
}

void GtkDownload::set_on_changed(std::function<void()> on_changed) {
    on_changed_ = std::move(on_changed);
}

void GtkDownload::changed() {
    if (on_changed_) {
        // The callback may drop the last owner of this download; keep the function alive.
        auto callback = on_changed_;
        callback();
    }
}

gboolean GtkDownload::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const std::filesystem::path folder = download_folder();
    g_mkdir_with_parents(folder.c_str(), 0755);
    const std::filesystem::path target = unique_path(folder, safe_file_name(suggested));
    GCharHolder uri(g_filename_to_uri(target.c_str(), nullptr, nullptr));
    if (!uri.get()) return FALSE;  // the engine's own choice then
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void GtkDownload::on_progress(WebKitDownload*, guint64, gpointer self) {
    static_cast<GtkDownload*>(self)->changed();
}

void GtkDownload::on_created(WebKitDownload*, gchar*, gpointer self) {
    static_cast<GtkDownload*>(self)->changed();
}

void GtkDownload::on_failed(WebKitDownload*, GError*, gpointer data) {
    auto* self = static_cast<GtkDownload*>(data);
    self->state_ = DownloadSnapshot::State::Failed;
    self->changed();
}

void GtkDownload::on_finished(WebKitDownload*, gpointer data) {
    auto* self = static_cast<GtkDownload*>(data);
    // "finished" also follows a failure; that download stays failed.
    if (self->state_ != DownloadSnapshot::State::Progress) return;
    self->state_ = DownloadSnapshot::State::Done;
    self->changed();
}

}  // namespace tirvo::platform::gtk
