#pragma once

// The mod host over plain HTTP on the loopback address. The engine's media backend plays no
// custom scheme, so wallpapers, sounds and music of mods are fetched from
//   http://127.0.0.1:PORT/KEY/mod/<path>
// where PORT is chosen by the system at start-up and KEY is 128 random bits in hex, so that no
// other local program or web page can guess a URL. The same content server answers, with the
// same path rules and byte ranges. Only GET and HEAD are served: any other method on a keyed
// path is answered with 405 and "Allow: GET, HEAD"; every path without the key gets 404. Only
// image, audio and video files are served, and a file reached through a symbolic link that
// leads out of the mods folder is not: every other answer is 404.

#include "protocol/loopback_http.h"
#include "protocol/shared_content.h"
#include "util/result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tirvo {

class MediaBridge {
  public:
    MediaBridge(MediaBridge&&) noexcept;
    MediaBridge& operator=(MediaBridge&&) noexcept;
    ~MediaBridge();  // stops the server

    uint16_t port() const;
    // The random path key (32 lower-case hex digits).
    const std::string& key() const;
    // "http://127.0.0.1:PORT/KEY/mod", without a trailing slash; hand it to set_mod_host_base.
    std::string base_url() const;

    // Closes the listening socket and every connection and waits for the server thread. Safe
    // to call twice.
    void stop();

  private:
    struct Impl;
    explicit MediaBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;

    friend Result<MediaBridge> start_media_bridge(std::shared_ptr<SharedContent>,
                                                  LoopbackHttpLimits);
};

// The bounds of the bridge's HTTP server.
LoopbackHttpLimits media_bridge_limits();

// Binds 127.0.0.1 on a port of the system's choice and starts serving on a thread of its own.
Result<MediaBridge> start_media_bridge(std::shared_ptr<SharedContent> shared,
                                       LoopbackHttpLimits limits = media_bridge_limits());

}  // namespace tirvo
