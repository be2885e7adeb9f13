#include "protocol/content_server.h"

#include "assets/embedded_assets.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace tirvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppLabel = "app";
constexpr std::string_view kExtLabel = "ext";
constexpr std::string_view kModLabel = "mod";

std::string_view label_of(InternalHost host) {
    switch (host) {
        case InternalHost::App:
            return kAppLabel;
        case InternalHost::Ext:
            return kExtLabel;
        case InternalHost::Mod:
            return kModLabel;
    }
    return {};
}

// The URI prefixes the handler recognises. They are derived from the app host's base URL, so
// the scheme name is written in one place only (util/url.cpp).
struct UriPrefixes {
    std::string scheme;                  // "tirvo://"
    std::string http;                    // "http://tirvo."
    std::string https;                   // "https://tirvo."
    std::array<std::string, 3> origins;  // "tirvo://app", "tirvo://ext", "tirvo://mod"
};

const UriPrefixes& uri_prefixes() {
    static const UriPrefixes prefixes = [] {
        UriPrefixes p;
        const std::string app_base = internal_base(InternalHost::App);  // "tirvo://app"
        p.scheme = app_base.substr(0, app_base.size() - kAppLabel.size());
        const std::string name = p.scheme.substr(0, p.scheme.find(':'));
        p.http = "http://" + name + ".";
        p.https = "https://" + name + ".";
        p.origins = {p.scheme + std::string(kAppLabel), p.scheme + std::string(kExtLabel),
                     p.scheme + std::string(kModLabel)};
        return p;
    }();
    return prefixes;
}

struct AppAsset {
    std::string_view path;  // request path on the app host
    std::string_view file;  // embedded file name
    std::string_view content_type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr std::array<AppAsset, 16> kAppAssets = {{
    {"", "index.html", kHtml},
    {"index.html", "index.html", kHtml},
    {"menu.html", "menu.html", kHtml},
    {"newtab.html", "newtab.html", kHtml},
    {"app.js", "app.js", "text/javascript; charset=utf-8"},
    {"urls.js", "urls.js", "text/javascript; charset=utf-8"},
    {"bridge.js", "bridge.js", "text/javascript; charset=utf-8"},
    {"theme.js", "theme.js", "text/javascript; charset=utf-8"},
    {"chrome.js", "chrome.js", "text/javascript; charset=utf-8"},
    {"panels.js", "panels.js", "text/javascript; charset=utf-8"},
    {"menus.js", "menus.js", "text/javascript; charset=utf-8"},
    {"wallpaper.js", "wallpaper.js", "text/javascript; charset=utf-8"},
    {"menu.js", "menu.js", "text/javascript; charset=utf-8"},
    {"app.css", "app.css", "text/css; charset=utf-8"},
    {"icon.svg", "icon.svg", "image/svg+xml"},
    {"default-wallpaper.jpg", "default-wallpaper.jpg", "image/jpeg"},
}};

constexpr std::string_view kNewtabJsonPath = "api/newtab.json";
constexpr std::string_view kConstantsPath = "api/constants.js";

struct TypeRow {
    std::string_view extension;  // lower case
    std::string_view type;
};

// The types the program's own files rely on come first; the rest cover what extensions and
// mods commonly carry.
constexpr TypeRow kContentTypes[] = {
    {"mp4", "video/mp4"},         {"webm", "video/webm"},      {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},
    {"wav", "audio/wav"},         {"m4a", "audio/m4a"},        {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"webp", "image/webp"},
    {"gif", "image/gif"},         {"svg", "image/svg+xml"},    {"ico", "image/x-icon"},
    {"js", "text/javascript"},    {"css", "text/css"},         {"html", "text/html"},
    {"json", "application/json"}, {"aac", "audio/aac"},        {"flac", "audio/flac"},
    {"opus", "audio/ogg"},        {"weba", "audio/webm"},      {"m4v", "video/mp4"},
    {"mkv", "video/x-matroska"},  {"ogv", "video/ogg"},        {"avif", "image/avif"},
    {"apng", "image/apng"},       {"bmp", "image/bmp"},        {"jfif", "image/jpeg"},
    {"htm", "text/html"},         {"mjs", "text/javascript"},  {"txt", "text/plain"},
    {"xml", "text/xml"},          {"map", "application/json"}, {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},   {"woff", "font/woff"},       {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},          {"otf", "font/otf"},
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '%' with two hex digits becomes that byte; any other '%' and '+' stay as they are. The bytes
// are then read as UTF-8 with malformed sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return to_valid_utf8_lossy(bytes);
}

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Joins a relative path onto the base folder by the path rules the program has always used
// (they come from Windows and hold on every platform): '/' and '\' both separate; empty
// segments and "." after the first segment are skipped; a root, a drive or UNC prefix, a
// leading "." and any ".." refuse the path. Only plain names are joined, so the result never
// leaves the base folder.
std::optional<fs::path> join_plain_components(const fs::path& base, std::string_view rel) {
    if (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) return std::nullopt;  // root, UNC
    if (rel.size() >= 2 && is_ascii_alpha(rel[0]) && rel[1] == ':') return std::nullopt;
    fs::path out = base;
    size_t pos = 0;
    while (pos < rel.size()) {
        size_t end = rel.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view segment = rel.substr(pos, end - pos);
        if (segment == "..") return std::nullopt;
        if (segment == ".") {
            if (pos == 0) return std::nullopt;
        } else if (!segment.empty()) {
            out /= segment;
        }
        pos = end + 1;
    }
    return out;
}

// The extension of a file name: the text after its last '.'; none for a name without '.', a
// name whose only '.' is its first character, and "..".
std::optional<std::string_view> file_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// An unsigned decimal number with at most one leading '+'; nothing for an empty text, any
// other character or a value beyond 64 bits.
std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// The Range value that counts: the first Range header, when it is visible ASCII (space and tab
// allowed), at least 6 bytes long and starts with "bytes=".
std::optional<std::string_view> usable_range(const ProtocolRequest& request, std::string& storage) {
    auto value = request.header("Range");
    if (!value) return std::nullopt;
    storage = std::move(*value);
    for (const char c : storage) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
    }
    if (storage.size() < 6 || !starts_with(storage, "bytes=")) return std::nullopt;
    return std::string_view(storage).substr(6);
}

ProtocolResponse serve_app(const SharedContent& shared, std::string_view path) {
    if (path == kNewtabJsonPath) {
        return plain_response(200, "application/json", shared.newtab_json());
    }
    if (path == kConstantsPath) {
        return plain_response(200, "text/javascript; charset=utf-8", shared.page_constants());
    }
    for (const AppAsset& asset : kAppAssets) {
        if (asset.path != path) continue;
        const auto bytes = find_embedded_asset(asset.file);
        if (!bytes) return not_found_response();  // not part of this build
        return plain_response(200, asset.content_type, *bytes);
    }
    return not_found_response();
}

// A request URI split into the host's label and the undecoded path, query and fragment dropped.
struct Target {
    std::string_view label;
    std::string_view raw_path;
};

Target split_uri(std::string_view uri) {
    const UriPrefixes& prefixes = uri_prefixes();
    std::string_view rest = uri;
    if (starts_with(rest, prefixes.http)) {
        rest.remove_prefix(prefixes.http.size());
    } else if (starts_with(rest, prefixes.https)) {
        rest.remove_prefix(prefixes.https.size());
    } else if (starts_with(rest, prefixes.scheme)) {
        rest.remove_prefix(prefixes.scheme.size());
    }
    // A URI in none of the forms stays whole; its label then holds the scheme and fails later.

    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    return {rest.substr(0, slash),
            slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1)};
}

ProtocolResponse route(const SharedContent& shared, const Target& target,
                       const ProtocolRequest& request) {
    const std::string_view label = target.label;
    const std::string path = percent_decode(target.raw_path);
    // A NUL byte would cut the name short in the system's file calls and name another file.
    if (path.find('\0') != std::string::npos) return not_found_response();

    const fs::path data_dir = shared.data_dir();

    fs::path base;
    std::string_view relative;
    if (label == kAppLabel) {
        return serve_app(shared, path);
    } else if (label == kExtLabel) {
        const size_t split = path.find('/');
        const std::string_view state = std::string_view(path).substr(0, split);
        base = data_dir / (state == "off" ? "extensions_disabled" : "extensions");
        relative = split == std::string::npos ? std::string_view()
                                              : std::string_view(path).substr(split + 1);
    } else if (label == kModLabel) {
        base = data_dir / "mods";
        relative = path;
    } else {
        return not_found_response();
    }

    const auto file = join_plain_components(base, relative);
    if (!file) return not_found_response();
    return serve_file(*file, request, request.within_base_only ? &base : nullptr);
}

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Whether the open file lies inside the folder, both with every link resolved. The file is
// judged by its descriptor, so what is checked is what gets read, even when a link is swapped
// after the open.
bool opened_within(int fd, const fs::path& folder) {
    std::error_code ec;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return false;
    const fs::path real_file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return false;
    const std::string& f = real_file.native();
    const std::string& d = real_folder.native();
    return f.size() > d.size() && f.compare(0, d.size(), d) == 0 &&
           (d.back() == '/' || f[d.size()] == '/');
}

}  // namespace

ProtocolResponse handle_protocol_request(const SharedContent& shared,
                                         const ProtocolRequest& request) {
    // The scheme is local, so ordinary pages can neither load nor frame it, but a synchronous
    // XMLHttpRequest from a web page still arrives here; only the program's own pages may read
    // its answers. Pages of the scheme must be told so explicitly, even for same-origin
    // fetches.
    //
    // The ext and mod hosts serve files that others wrote (extension and mod folders). Their
    // documents get no origin of ours: every answer of theirs is sandboxed, and a request from
    // their origins does not count as ours on the app host, which holds the new-tab data and
    // the pages that drive the browser.
    const Target target = split_uri(request.uri);
    const bool third_party = target.label == kExtLabel || target.label == kModLabel;
    const auto origin = request.header("Origin");
    const std::string& app_origin = uri_prefixes().origins[0];
    const bool refused = origin && (!is_internal_origin(*origin) ||
                                    (target.label == kAppLabel && *origin != app_origin));
    ProtocolResponse response = refused ? not_found_response() : route(shared, target, request);
    if (third_party) response.headers.emplace_back("Content-Security-Policy", "sandbox");
    if (origin && !refused) response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    return response;
}

ProtocolResponse serve_file(const fs::path& path, const ProtocolRequest& request,
                            const fs::path* within) {
    // Opened first and examined through the descriptor, so that what is checked is what gets
    // read. O_NONBLOCK keeps a named pipe from blocking the open; such an entry is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return not_found_response();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        (within && !opened_within(fd, *within))) {
        ::close(fd);
        return not_found_response();
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto len = static_cast<uint64_t>(st.st_size);

    const std::string content_type(content_type_for_file_name(path.filename().native()));

    std::string storage;
    if (const auto range = usable_range(request, storage)) {
        const size_t dash = range->find('-');
        const std::string_view first = range->substr(0, dash);
        const std::string_view second =
            dash == std::string_view::npos ? std::string_view() : range->substr(dash + 1);
        const uint64_t start = parse_u64(first).value_or(0);
        // Saturates: a start near 2^64 must not wrap round to a small end.
        uint64_t end = saturating_add(start, kMaxRangePiece - 1);
        if (const auto given_end = parse_u64(second)) end = std::min(end, *given_end);
        const uint64_t last = std::min(len == 0 ? 0 : len - 1, end);
        if (start < len && last >= start) {
            const uint64_t n = last - start + 1;
            auto bytes = read_file_range(fd, start, n);
            if (!bytes) return not_found_response();
            ProtocolResponse response;
            response.status = 206;
            response.headers = {
                {"Content-Type", content_type},
                {"Accept-Ranges", "bytes"},
                {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) +
                                      "/" + std::to_string(len)},
                {"Content-Length", std::to_string(n)},
            };
            response.body = std::move(bytes.value());
            return response;
        }
    }

    // The whole file is not read here: the answer carries the open file and its length, and
    // whoever sends it reads it in pieces, so a large video never sits in memory whole.
    ProtocolResponse response;
    response.status = 200;
    response.headers = {
        {"Content-Type", content_type},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", std::to_string(len)},
    };
    response.body = std::make_shared<FileBody>(fd, 0, len);
    return response;
}

Result<std::string> read_file_range(int fd, uint64_t offset, uint64_t count) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        count > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
        return make_error("Die Leseposition liegt außerhalb der Datei.");
    }
    std::string out;
    try {
        out.resize(count);
    } catch (const std::exception&) {
        return make_error("Für den Dateibereich ist nicht genug Speicher frei.");
    }
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error("Datei konnte nicht gelesen werden: " + os_error_text(errno));
        }
        if (n == 0) return make_error("Die Datei endet vor dem angeforderten Bereich.");
        done += static_cast<uint64_t>(n);
    }
    return out;
}

ProtocolResponse plain_response(int status, std::string_view content_type, std::string_view body) {
    ProtocolResponse response;
    response.status = status;
    response.headers = {{"Content-Type", std::string(content_type)}, {"Cache-Control", "no-cache"}};
    response.body = body;
    return response;
}

ProtocolResponse plain_response(int status, std::string_view content_type, std::string body) {
    ProtocolResponse response = plain_response(status, content_type, std::string_view());
    response.body = std::move(body);
    return response;
}

ProtocolResponse not_found_response() {
    return plain_response(404, "text/plain", std::string_view("404"));
}

std::string_view content_type_for_file_name(std::string_view file_name) {
    const auto extension = file_extension(file_name);
    if (extension) {
        for (const TypeRow& row : kContentTypes) {
            if (ascii_iequal(row.extension, *extension)) return row.type;
        }
    }
    return "application/octet-stream";
}

std::string internal_scheme_uri(InternalHost host, std::string_view path) {
    std::string uri = uri_prefixes().scheme;
    uri.append(label_of(host));
    uri.push_back('/');
    uri.append(path);
    return uri;
}

bool is_internal_origin(std::string_view origin) {
    for (const std::string& own : uri_prefixes().origins) {
        if (origin == own) return true;
    }
    return false;
}

}  // namespace tirvo
