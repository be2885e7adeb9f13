#pragma once

// The content server of the internal scheme: the program's own pages, the new-tab data and the
// pages' constants on the app host, extension files on the ext host and mod files on the mod
// host. It knows no engine: the web-view backend hands it a ProtocolRequest and sends the
// ProtocolResponse back.
//
// Accepted URI forms (the handler strips the first that matches, byte for byte):
//   tirvo://<label>/<path>          the form the engine delivers on this platform
//   http://tirvo.<label>/<path>     plain-http form of the internal hosts
//   https://tirvo.<label>/<path>    https form
// where <label> is app, ext or mod. Anything else is answered with 404.

#include "protocol/protocol_types.h"
#include "protocol/shared_content.h"
#include "util/result.h"
#include "util/url.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tirvo {

// A byte-range answer carries at most this many bytes; a media element asks again for the rest.
inline constexpr uint64_t kMaxRangePiece = 4 * 1024 * 1024;

// Answers one request of the internal scheme. Reads the URI, the first Range header and the
// Origin header; the method and every other header are ignored. Never fails: every failure is
// the 404 response. Only the app host's own origin may read the app host; every answer of the
// ext and mod hosts carries "Content-Security-Policy: sandbox".
ProtocolResponse handle_protocol_request(const SharedContent& shared,
                                         const ProtocolRequest& request);

// Answers with one file, whole (streamed from the open file) or as one byte range (read into
// memory, at most kMaxRangePiece bytes). With a base folder, a file whose real path (links
// resolved) lies outside it is answered 404.
ProtocolResponse serve_file(const std::filesystem::path& path, const ProtocolRequest& request,
                            const std::filesystem::path* within = nullptr);

// Reads exactly `count` bytes from `offset` of an open file descriptor and closes it; a file
// that ends early is an error.
Result<std::string> read_file_range(int fd, uint64_t offset, uint64_t count);

// A response with the headers Content-Type and Cache-Control "no-cache", in that order.
ProtocolResponse plain_response(int status, std::string_view content_type, std::string_view body);
ProtocolResponse plain_response(int status, std::string_view content_type, std::string body);

// Status 404, "text/plain", "no-cache", body "404".
ProtocolResponse not_found_response();

// The type for a file name by its extension (case-insensitive); "application/octet-stream" for
// no extension or an unknown one.
std::string_view content_type_for_file_name(std::string_view file_name);

// The URI of an internal host in the scheme form the handler accepts: "tirvo://mod/" + path.
// The media bridge uses it to hand its requests to the same handler.
std::string internal_scheme_uri(InternalHost host, std::string_view path);

// Whether an Origin header value is one of the program's own origins: the scheme origins of
// the three hosts. The http and https host forms are accepted as request URIs but are never
// trusted as origins: "tirvo.app" and its siblings are names under a public top-level domain,
// so an ordinary web site could carry them.
bool is_internal_origin(std::string_view origin);

}  // namespace tirvo
