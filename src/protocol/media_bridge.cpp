#include "protocol/media_bridge.h"

#include "protocol/content_server.h"
#include "util/text.h"

#include <sodium.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace tirvo {

namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kChunk = 64 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Only what a media element or an image can show leaves the bridge. A mod is third-party
// content: its scripts, pages and other files are no business of the engine's media backend.
bool is_media_type(std::string_view type) {
    return starts_with(type, "image/") || starts_with(type, "audio/") ||
           starts_with(type, "video/");
}

ssize_t read_file_piece(void* cls, uint64_t position, char* out, size_t size) {
    const auto& file = *static_cast<std::shared_ptr<FileBody>*>(cls);
    const int64_t n = file->read_at(position, out, std::min(size, kChunk));
    // A read error, or a file that got shorter since it was opened, ends the connection: the
    // length has been sent already and cannot be taken back.
    if (n <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    return static_cast<ssize_t>(n);
}

void release_file(void* cls) {
    delete static_cast<std::shared_ptr<FileBody>*>(cls);
}

void release_text(void* cls) {
    delete static_cast<std::string*>(cls);
}

// Hands a ProtocolResponse to the library. The bytes go out as they are: the library neither
// compresses nor cuts a body, and a file is read in pieces while it is sent. Content-Length is
// the library's own, from the body's size (also for HEAD, which gets no body).
MHD_Result send_response(MHD_Connection* connection, ProtocolResponse response) {
    MHD_Response* out = nullptr;
    if (auto* view = std::get_if<std::string_view>(&response.body)) {
        out = MHD_create_response_from_buffer(view->size(), const_cast<char*>(view->data()),
                                              MHD_RESPMEM_PERSISTENT);
    } else if (auto* text = std::get_if<std::string>(&response.body)) {
        auto* owned = new std::string(std::move(*text));
        out = MHD_create_response_from_buffer_with_free_callback_cls(owned->size(), owned->data(),
                                                                     &release_text, owned);
        if (!out) delete owned;
    } else {
        auto* file = new std::shared_ptr<FileBody>(
            std::get<std::shared_ptr<FileBody>>(std::move(response.body)));
        out = MHD_create_response_from_callback((*file)->length(), kChunk, &read_file_piece, file,
                                                &release_file);
        if (!out) delete file;
    }
    if (!out) return MHD_NO;
    for (const auto& [name, value] : response.headers) {
        if (ascii_iequal(name, "Content-Length")) continue;
        MHD_add_response_header(out, name.c_str(), value.c_str());
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(response.status), out);
    MHD_destroy_response(out);
    return queued;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                          const char* value, size_t value_size) {
    auto* headers = static_cast<HeaderList*>(cls);
    headers->emplace_back(std::string(key, key_size),
                          value ? std::string(value, value_size) : std::string());
    return MHD_YES;
}

}  // namespace

struct MediaBridge::Impl {
    std::shared_ptr<SharedContent> shared;
    std::string key;
    std::unique_ptr<LoopbackHttpServer> server;

    // The text after "/KEY/mod/" when the request target starts with the key and the mod
    // segment; nothing otherwise. The key is compared in constant time.
    std::optional<std::string_view> strip_key(std::string_view target) const {
        if (target.size() < 1 + key.size() || target[0] != '/') return std::nullopt;
        if (sodium_memcmp(target.data() + 1, key.data(), key.size()) != 0) return std::nullopt;
        target.remove_prefix(1 + key.size());
        if (!starts_with(target, "/mod")) return std::nullopt;
        target.remove_prefix(4);
        if (target.empty() || target.front() == '?' || target.front() == '#') return target;
        if (target.front() != '/') return std::nullopt;
        target.remove_prefix(1);
        return target;
    }

    ProtocolResponse answer(MHD_Connection* connection, std::string_view target,
                            std::string_view method) const {
        const auto rest = strip_key(target);
        if (!rest) return not_found_response();
        if (method != "GET" && method != "HEAD") {
            ProtocolResponse refused = plain_response(405, "text/plain", std::string_view("405"));
            refused.headers.emplace_back("Allow", "GET, HEAD");
            return refused;
        }
        ProtocolRequest request;
        request.uri = internal_scheme_uri(InternalHost::Mod, *rest);
        request.method = std::string(method);
        request.within_base_only = true;
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collect_header, &request.headers);
        ProtocolResponse response = handle_protocol_request(*shared, request);
        if (response.status == 200 || response.status == 206) {
            if (!is_media_type(response.header("Content-Type").value_or(""))) {
                return not_found_response();
            }
        }
        return response;
    }

    // A request is answered from its headers alone. Without a body the answer waits for the
    // handler's second call, so that the connection stays alive for the next piece; a body is
    // never read: the answer goes out at once and the library closes the connection after it.
    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                                 const char* method, const char*, const char*,
                                 size_t* upload_data_size, void** request_context) {
        static int seen = 0;
        static int answered = 0;
        auto* self = static_cast<Impl*>(cls);
        if (*request_context == &answered) {
            *upload_data_size = 0;  // the rest of a body is dropped
            return MHD_YES;
        }
        if (*request_context == nullptr) {
            *request_context = &seen;
            if (!request_declares_body(connection)) return MHD_YES;
        }
        *request_context = &answered;
        *upload_data_size = 0;
        try {
            return send_response(connection, self->answer(connection, url, method));
        } catch (const std::exception&) {
            return send_response(connection, not_found_response());
        }
    }
};

MediaBridge::MediaBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaBridge::MediaBridge(MediaBridge&&) noexcept = default;

MediaBridge& MediaBridge::operator=(MediaBridge&& other) noexcept {
    if (this != &other) {
        stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

MediaBridge::~MediaBridge() {
    stop();
}

uint16_t MediaBridge::port() const {
    return impl_->server->port();
}
const std::string& MediaBridge::key() const {
    return impl_->key;
}

std::string MediaBridge::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/" + impl_->key + "/mod";
}

void MediaBridge::stop() {
    if (impl_ && impl_->server) impl_->server->stop();
}

LoopbackHttpLimits media_bridge_limits() {
    LoopbackHttpLimits limits;
    // The engine fetches media in ranged pieces over a few connections per element; a page
    // with several videos and sounds stays far below these.
    limits.connections = 128;
    limits.waiting = 64;
    // A paused video stops reading its answer; the engine asks again with a range when it
    // plays on.
    limits.idle_timeout_s = 30;
    return limits;
}

Result<MediaBridge> start_media_bridge(std::shared_ptr<SharedContent> shared,
                                       LoopbackHttpLimits limits) {
    if (sodium_init() < 0) {
        return make_error("Der Zufallsgenerator für die Medienbrücke ist nicht verfügbar.");
    }
    auto impl = std::make_unique<MediaBridge::Impl>();
    impl->shared = std::move(shared);

    unsigned char raw[kKeyBytes];
    randombytes_buf(raw, sizeof raw);
    char hex[kKeyBytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    impl->key = hex;

    LoopbackHttpHandlers handlers;
    handlers.access = &MediaBridge::Impl::on_request;
    handlers.access_cls = impl.get();
    auto server = start_loopback_http(0, limits, handlers);
    if (!server) return make_error("Die Medienbrücke konnte keinen Port auf 127.0.0.1 öffnen.");
    impl->server = std::move(server.value());
    return MediaBridge(std::move(impl));
}

}  // namespace tirvo
