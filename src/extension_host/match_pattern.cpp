/*
 * Parses match patterns, rewrites them for the engine and tests URLs against them. Parsing
 * lower-cases scheme and host but keeps the case of the path, and a URL is split the same way, so
 * the two can be compared directly. Both the rewriting and the test work from the parsed form. The
 * path is left to the glob matcher, which also serves other callers for file names.
 */
#include "extension_host/match_pattern.h"

#include <algorithm>

namespace tirvo::exthost {

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool known_scheme(std::string_view scheme) {
    return scheme == "*" || scheme == "http" || scheme == "https" || scheme == "file" ||
           scheme == "ftp";
}

struct UrlParts {
    std::string scheme, host, path;  // path with the query, without the fragment
};

std::optional<UrlParts> split_url(std::string_view url) {
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts parts;
    parts.scheme = lower_ascii(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    const size_t hash = rest.find('#');
    // The fragment goes first, so that a "/", "?" or "@" inside it cannot be taken for part of the
    // address.
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!parts.path.empty() && parts.path.front() == '?') parts.path.insert(0, "/");
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    // An IPv6 host holds colons of its own, so it is cut at the closing bracket, which stays in
    // the host, and not at the first colon.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = lower_ascii(authority.substr(0, close + 1));
    } else {
        parts.host = lower_ascii(authority.substr(0, authority.find(':')));
    }
    return parts;
}

}  // namespace

bool glob_matches(std::string_view glob, std::string_view subject) {
    // Iterative matching with one backtrack point per "*": linear enough for manifest patterns
    // and never recursive, so a pattern of many stars cannot exhaust the stack.
    size_t g = 0, s = 0, star = std::string_view::npos, mark = 0;
    while (s < subject.size()) {
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            mark = s;
        } else if (g < glob.size() && glob[g] == subject[s]) {
            ++g;
            ++s;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one character more and matching resumes right
            // after it. With "a*bc" against "abbc", the star first takes nothing, "c" fails
            // against the second "b", then the star takes one "b" and "bc" fits.
            g = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

std::optional<MatchPattern> parse_match_pattern(std::string_view text) {
    MatchPattern out;
    if (text == "<all_urls>") {
        out.all_urls = true;
        return out;
    }
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    out.scheme = lower_ascii(text.substr(0, sep));
    if (!known_scheme(out.scheme)) return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    out.path = std::string(rest.substr(slash));
    if (out.scheme == "file") {
        // file:///path has no host; "file://*/..." is not a pattern Chrome accepts.
        if (!host.empty()) return std::nullopt;
        return out;
    }
    if (host.empty()) return std::nullopt;
    // A port must be "*" or digits and is then cut off, so "localhost:8080" is kept as
    // "localhost". Bracketed hosts skip this because of their inner colons.
    if (host.front() != '[') {
        if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
            const std::string_view port = host.substr(colon + 1);
            const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            if (port != "*" && !digits) return std::nullopt;
            host = host.substr(0, colon);
        }
    }
    if (host == "*") {
        out.host = "*";
        return out;
    }
    if (host.size() > 2 && host.substr(0, 2) == "*.") {
        out.subdomains = true;
        host.remove_prefix(2);
    }
    // A star is only valid as the whole host or as the leading "*.", so "*foo.com", "a.*.com" and
    // a bare "*." are refused here.
    if (host.empty() || host.find('*') != std::string_view::npos) return std::nullopt;
    out.host = lower_ascii(host);
    return out;
}

std::optional<std::vector<std::string>> engine_url_patterns(std::string_view text) {
    const auto pattern = parse_match_pattern(text);
    if (!pattern) return std::nullopt;
    std::vector<std::string> schemes;
    if (pattern->all_urls) {
        return std::vector<std::string>{"http://*/*", "https://*/*", "file:///*", "ftp://*/*"};
    }
    if (pattern->scheme == "*") {
        schemes = {"http", "https"};
    } else {
        schemes = {pattern->scheme};
    }
    std::vector<std::string> out;
    for (const auto& scheme : schemes) {
        std::string host = pattern->host;
        if (pattern->subdomains) host = "*." + host;
        out.push_back(scheme + "://" + host + pattern->path);
    }
    return out;
}

bool pattern_matches(const MatchPattern& pattern, std::string_view url) {
    const auto parts = split_url(url);
    if (!parts) return false;
    const bool web = parts->scheme == "http" || parts->scheme == "https";
    if (pattern.all_urls) {
        return web || parts->scheme == "file" || parts->scheme == "ftp";
    }
    // The scheme "*" stands for http and https only, so it does not match file or ftp addresses.
    if (pattern.scheme == "*" ? !web : parts->scheme != pattern.scheme) return false;
    if (pattern.scheme != "file" && pattern.host != "*") {
        const std::string& host = parts->host;
        const bool exact = host == pattern.host;
        const bool sub =
            pattern.subdomains && host.size() > pattern.host.size() &&
            host.compare(host.size() - pattern.host.size(), std::string::npos, pattern.host) == 0 &&
            host[host.size() - pattern.host.size() - 1] == '.';
        if (!exact && !sub) return false;
    }
    return glob_matches(pattern.path, parts->path);
}

}  // namespace tirvo::exthost
