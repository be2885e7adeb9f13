#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tirvo {

// The program's internal hosts. On this engine they are served under the custom scheme
// (tirvo://app/…), except the mod host's media, which the media bridge serves over HTTP on
// 127.0.0.1 because GStreamer plays no custom scheme.
enum class InternalHost { App, Ext, Mod };

// The base URL of an internal host, without a trailing slash: "tirvo://app", "tirvo://ext",
// "tirvo://mod". Every producer of an internal URL builds from this; nothing else writes the
// scheme or a host of its own. The mod host's base can be moved to the media bridge once it runs.
std::string internal_base(InternalHost host);

// Points the mod host at the media bridge ("http://127.0.0.1:PORT/KEY/mod"). Called once at
// start-up on the main thread, before any page is loaded.
void set_mod_host_base(std::string base);

// The new-tab URL: the app host's base followed by "/newtab.html". A tab is a new-tab tab when
// its URL starts with this text, byte for byte.
std::string newtab_url();
bool is_newtab_url(std::string_view url);

// The starts of the addresses that a web page, a bookmark, a speed-dial tile or an extension may
// open without further checks: web addresses and about: pages. Everything else (script, data and
// file addresses, the program's own pages) needs a rule of its own or stays shut. The program's
// pages receive this list from the core, so it is written here only.
inline constexpr std::array<std::string_view, 3> kOpenablePrefixes = {"http://", "https://",
                                                                      "about:"};

// Whether the address starts with one of kOpenablePrefixes, ASCII letters compared without
// regard to case.
bool is_openable_address(std::string_view url);

// Turns address-bar text into a URL: known schemes are kept, local hosts get http, dotted host
// names get https, and other text becomes a search with the template ("%s" is the search text).
std::string normalize_input(std::string_view text, std::string_view search_template);

}  // namespace tirvo
