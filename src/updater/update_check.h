#pragma once

// One update check: the signed manifest latest.json, the version comparison, the download of
// the setup file with its hash, and putting it in place in the updates folder.

#include "updater/update_status.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

typedef void CURL;

namespace tirvo {

// How long and how large a check may get, so that no server can hold it or fill the disk.
struct UpdateLimits {
    // The manifest request as a whole, from the connection to the last byte.
    std::chrono::milliseconds manifest_deadline{std::chrono::seconds(60)};
    // The setup transfer ends when it gets fewer than low_speed_bytes a second for
    // low_speed_time (a server that sends one byte a second would otherwise hold it for ever).
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    // The setup may be at most this large, or at most the size the manifest states when it
    // states one.
    uint64_t max_setup = uint64_t{1} << 30;
};

// The whole check; every step is reported through report. Only one check runs at a time in the
// process: a check that finds another one running returns at once and reports nothing, since
// both would write the same partial and setup files.
void check_for_update(const std::filesystem::path& updates_dir, const UpdateStatusSink& report,
                      const UpdateLimits& limits = {});

// Ends the transfers of every check under way at once, for the program is quitting and nothing
// waits for a check to finish. A check stopped so starts no further transfer and reports
// nothing more; a check that begins afterwards runs as usual.
void stop_update_transfers();

// The SHA-256 of the open regular file fd as lower-case hex, read from its start; none when it
// cannot be read in full.
std::optional<std::string> fd_sha256(int fd);

// (major, minor, patch) of a version text: leading v/V removed, split at ".", missing parts 0;
// a part that is not a plain decimal number (one "+" allowed in front) or overflows reads 0.
std::tuple<uint64_t, uint64_t, uint64_t> parse_version(std::string_view text);

// Whether signature (Base64) is the release key's signature of the signed update message:
// prefix, version, ":", sha256.
bool verify_update_signature(std::string_view version, std::string_view sha256,
                             std::string_view signature);

// The Ed25519 check beneath it, with the key given: both Base64 texts strict (padding required,
// no stray bits), white space around the signature ignored.
bool verify_ed25519(std::string_view public_key_base64, std::string_view message,
                    std::string_view signature_base64);

std::string hex_lower(std::string_view bytes);

// The manifest URL and the base every setup URL must lie under: with an override, the override
// itself, otherwise the built-in base and its latest.json. The base is the manifest URL's
// scheme, host and port (lower case, a scheme's own port left out) and the folders of its path
// (what comes before the path's last "/"), without a trailing "/"; query and fragment play no
// part. Empty when the manifest URL is not an http or https URL: then no setup URL lies under
// it.
struct UpdateEndpoints {
    std::string manifest_url;
    std::string base;
};
UpdateEndpoints update_endpoints(const std::optional<std::string>& override_url,
                                 std::string_view built_in_base);

// The setup URL as it is fetched (in curl's normal form, with "." and ".." segments resolved)
// when it lies under base: the same scheme, host and port, and a path inside the base's
// folders. None otherwise.
std::optional<std::string> setup_url_under(std::string_view url, std::string_view base);

// The version text names the setup file, so it may hold only digits, ASCII letters, ".", "+"
// and "-".
bool is_safe_version_text(std::string_view version);

// When a download reports progress: about 50 times over the announced size.
struct DownloadProgress {
    uint64_t total = 1;
    uint64_t step = 0;
    uint64_t received = 0;
    uint64_t reported = 0;

    // total from the announced length (none when the answer gave none) or else the manifest's
    // size; at least 1.
    static DownloadProgress start(std::optional<uint64_t> content_length, uint64_t size);
    // n more bytes arrived; true when a progress report is due (and it counts as made).
    bool add(uint64_t n);
    double share() const { return static_cast<double>(received) / static_cast<double>(total); }
};

// An HTTP client with the updater's settings: 15 s to connect, 60 s without data ends a
// transfer, the user agent "Tirvo-Browser/{version}", at most 5 redirects (http and https only),
// no proxy from the environment, gzip, the system's CA certificates.
struct CurlDeleter {
    void operator()(CURL* handle) const;
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
CurlHandle update_http_agent();

}  // namespace tirvo
