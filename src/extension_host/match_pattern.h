#pragma once

// Chrome's match patterns ("<scheme>://<host><path>", "<all_urls>") as the extension manifests
// write them, and their translation into the engine's URL patterns for the allow and block lists
// of user scripts and style sheets.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::exthost {

// A parsed match pattern. scheme is "*" (http and https), http, https, file or ftp; host is ""
// for file, "*" for any host, otherwise lower-case; subdomains is set for "*.host"; path starts
// with "/" and may hold "*" anywhere. A port is accepted and ignored, as the engine's lists
// cannot hold one.
struct MatchPattern {
    bool all_urls = false;
    std::string scheme;
    std::string host;
    bool subdomains = false;
    std::string path;
};

// None for a text that is no valid pattern.
std::optional<MatchPattern> parse_match_pattern(std::string_view text);

// The engine's patterns for one match pattern: one per scheme it covers ("*" becomes an http and
// an https pattern). None for a text that is no valid pattern.
std::optional<std::vector<std::string>> engine_url_patterns(std::string_view text);

// Whether a URL matches, with Chrome's rules: the path part is matched against the URL's path
// and query; a host pattern "*.example.com" also matches example.com itself.
bool pattern_matches(const MatchPattern& pattern, std::string_view url);

// Whether the text holding "*" wildcards matches the whole subject.
bool glob_matches(std::string_view glob, std::string_view subject);

}  // namespace tirvo::exthost
