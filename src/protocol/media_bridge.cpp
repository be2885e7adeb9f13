#include "protocol/media_bridge.h"

#include "protocol/content_server.h"
#include "util/text.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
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

// Hands a ProtocolResponse to cpp-httplib. Bodies always go through a content provider with a
// known length: the server then sends exactly these bytes, neither compressed nor cut to a
// range once more, and a file is read in pieces while it is sent.
void write_response(ProtocolResponse response, httplib::Response& res) {
    res.status = response.status;
    const std::string content_type = response.header("Content-Type").value_or("");
    for (const auto& [name, value] : response.headers) {
        // The provider writes these two itself.
        if (ascii_iequal(name, "Content-Type") || ascii_iequal(name, "Content-Length")) continue;
        res.set_header(name, value);
    }
    const uint64_t size = response.body_size();
    if (size == 0) {
        res.set_header("Content-Type", content_type);
        res.set_header("Content-Length", "0");
        return;
    }

    httplib::ContentProvider provider;
    if (auto* view = std::get_if<std::string_view>(&response.body)) {
        provider = [bytes = *view](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(bytes.data() + offset, std::min(length, kChunk));
        };
    } else if (auto* text = std::get_if<std::string>(&response.body)) {
        auto owned = std::make_shared<std::string>(std::move(*text));
        provider = [owned](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(owned->data() + offset, std::min(length, kChunk));
        };
    } else {
        auto file = std::get<std::shared_ptr<FileBody>>(std::move(response.body));
        provider = [file, buffer = std::make_shared<std::string>(kChunk, '\0')](
                       size_t offset, size_t length, httplib::DataSink& sink) {
            const int64_t n = file->read_at(offset, buffer->data(), std::min(length, kChunk));
            // A read error, or a file that got shorter since it was opened, ends the
            // connection: the length has been sent already and cannot be taken back.
            if (n <= 0) return false;
            return sink.write(buffer->data(), static_cast<size_t>(n));
        };
    }
    res.set_content_provider(static_cast<size_t>(size), content_type, std::move(provider));
}

}  // namespace

struct MediaBridge::Impl {
    std::shared_ptr<SharedContent> shared;
    std::string key;
    uint16_t port = 0;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> listen_returned{false};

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

    void answer(const httplib::Request& req, httplib::Response& res) const {
        // cpp-httplib parses the Range header itself and would cut every body to it again (or
        // answer 416); the content server's own range rules decide, so its list is emptied.
        // The request object is not const in the server; only the handler's view of it is.
        const_cast<httplib::Request&>(req).ranges.clear();
        try {
            const auto rest = strip_key(req.target);
            if (!rest) {
                write_response(not_found_response(), res);
                return;
            }
            if (req.method != "GET" && req.method != "HEAD") {
                ProtocolResponse refused =
                    plain_response(405, "text/plain", std::string_view("405"));
                refused.headers.emplace_back("Allow", "GET, HEAD");
                write_response(std::move(refused), res);
                return;
            }
            ProtocolRequest request;
            request.uri = internal_scheme_uri(InternalHost::Mod, *rest);
            request.method = req.method;
            for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
            write_response(handle_protocol_request(*shared, request), res);
        } catch (const std::exception&) {
            res = httplib::Response();
            write_response(not_found_response(), res);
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
    return impl_->port;
}
const std::string& MediaBridge::key() const {
    return impl_->key;
}

std::string MediaBridge::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->key + "/mod";
}

void MediaBridge::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
}

Result<MediaBridge> start_media_bridge(std::shared_ptr<SharedContent> shared) {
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

    MediaBridge::Impl* self = impl.get();
    // Every request is answered before routing, so no method or path reaches cpp-httplib's
    // own handlers.
    impl->server.set_pre_routing_handler(
        [self](const httplib::Request& req, httplib::Response& res) {
            self->answer(req, res);
            return httplib::Server::HandlerResponse::Handled;
        });
    // A Range value that cpp-httplib cannot parse makes it answer 416 before any handler runs.
    // The content server never answers 416 (it serves the whole file instead), so such a
    // request is answered here in full.
    impl->server.set_error_handler(httplib::Server::HandlerWithResponse(
        [self](const httplib::Request& req, httplib::Response& res) {
            if (res.status != 416) return httplib::Server::HandlerResponse::Unhandled;
            res = httplib::Response();
            self->answer(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }));

    // Headers and body go out in separate writes; without this each small answer would wait
    // for the client's delayed acknowledgement.
    impl->server.set_tcp_nodelay(true);

    int port = -1;
    try {
        port = impl->server.bind_to_any_port("127.0.0.1");
    } catch (const std::exception&) {
        port = -1;
    }
    if (port <= 0 || port > 65535) {
        return make_error("Die Medienbrücke konnte keinen Port auf 127.0.0.1 öffnen.");
    }
    impl->port = static_cast<uint16_t>(port);

    impl->thread = std::thread([self] {
        try {
            self->server.listen_after_bind();
        } catch (...) {
        }
        self->listen_returned = true;
    });
    // stop() only takes effect once the server runs; wait for that so that a bridge stopped
    // right after its start cannot leave the thread listening.
    while (!self->server.is_running() && !self->listen_returned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!self->server.is_running()) {
        impl->thread.join();
        return make_error("Die Medienbrücke konnte nicht gestartet werden.");
    }
    return MediaBridge(std::move(impl));
}

}  // namespace tirvo
