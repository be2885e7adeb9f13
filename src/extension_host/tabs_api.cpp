/*
 * Turns the browser's tabs into the JSON that chrome.tabs hands to extensions and checks what
 * extensions pass in. tab_json builds the tab object, which tab_events puts into its created and
 * updated events, while tab_matches_query tests one tab against one query. All three take the
 * loading state from status_of, so queries, events and tab objects agree on it. No call leaves
 * anything behind for the next: events come purely from comparing the two lists the caller
 * supplies.
 */
#include "extension_host/tabs_api.h"

#include "extension_host/match_pattern.h"
#include "util/url.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>

namespace tirvo::exthost {

namespace {

std::string status_of(const platform::ExtensionTab& tab) {
    return tab.loading ? "loading" : "complete";
}

// Takes one pattern or a list of them; one match is enough. Entries that are no strings or do not
// parse are passed over, so a list with nothing usable in it matches no tab.
bool url_matches(const Json& patterns, const std::string& url) {
    std::vector<std::string> list;
    if (patterns.is_string()) list.push_back(patterns.get<std::string>());
    if (patterns.is_array()) {
        for (const auto& p : patterns) {
            if (p.is_string()) list.push_back(p.get<std::string>());
        }
    }
    for (const auto& text : list) {
        auto pattern = parse_match_pattern(text);
        if (pattern && pattern_matches(*pattern, url)) return true;
    }
    return false;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and bytes of UTF-8 text are
    // negative where char is signed, hence the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

Json tab_json(const platform::ExtensionTab& tab) {
    // The fixed values have to agree with the constant table in tab_matches_query: a tab described
    // here as not pinned must be found by a query for pinned false.
    return {{"id", tab.id},           {"index", tab.index},      {"windowId", kWindowId},
            {"openerTabId", nullptr}, {"active", tab.active},    {"highlighted", tab.active},
            {"selected", tab.active}, {"pinned", false},         {"audible", false},
            {"discarded", false},     {"autoDiscardable", true}, {"mutedInfo", {{"muted", false}}},
            {"incognito", false},     {"groupId", -1},           {"url", tab.url},
            {"pendingUrl", nullptr},  {"title", tab.title},      {"status", status_of(tab)}};
}

bool tab_matches_query(const platform::ExtensionTab& tab, const Json& query) {
    if (!query.is_object()) return false;
    // Keys whose value is the same for every tab of this browser.
    static const std::map<std::string, bool, std::less<>> constant = {
        {"currentWindow", true},  {"lastFocusedWindow", true},
        {"pinned", false},        {"audible", false},
        {"muted", false},         {"discarded", false},
        {"autoDiscardable", true}};
    // Every key has to agree, so the first mismatch decides, and a query without keys matches
    // every tab. Null counts as not given. A value of the wrong type is ignored too, except for
    // url, where it matches nothing.
    for (auto it = query.begin(); it != query.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (v.is_null()) continue;
        if (auto c = constant.find(key); c != constant.end()) {
            // With pinned true the table holds false and the tab is ruled out; pinned false goes
            // on to the next key.
            if (v.is_boolean() && v.get<bool>() != c->second) return false;
        } else if (key == "active" || key == "highlighted") {
            if (v.is_boolean() && v.get<bool>() != tab.active) return false;
        } else if (key == "windowId") {
            // -2 is chrome.windows.WINDOW_ID_CURRENT.
            if (v.is_number_integer() && v.get<int64_t>() != kWindowId && v.get<int64_t>() != -2)
                return false;
        } else if (key == "index") {
            // The sign is tested before the cast, because -1 as uint64_t would turn into a huge
            // positive index.
            if (v.is_number_integer() &&
                (v.get<int64_t>() < 0 || static_cast<uint64_t>(v.get<int64_t>()) != tab.index))
                return false;
        } else if (key == "status") {
            if (v.is_string() && v.get<std::string>() != status_of(tab)) return false;
        } else if (key == "title") {
            if (v.is_string() && !glob_matches(lower(v.get<std::string>()), lower(tab.title)))
                return false;
        } else if (key == "url") {
            if (!url_matches(v, tab.url)) return false;
        }
    }
    return true;
}

std::vector<Json> tab_events(const std::vector<platform::ExtensionTab>& before,
                             const std::vector<platform::ExtensionTab>& after) {
    std::vector<Json> out;
    // Both maps point into the caller's lists, which must stay unchanged until the events are
    // built. Ids are expected to be unique within a list; of duplicates the last one is kept.
    std::unordered_map<uint64_t, const platform::ExtensionTab*> old, now;
    old.reserve(before.size());
    now.reserve(after.size());
    const platform::ExtensionTab* old_active = nullptr;
    for (const auto& t : before) {
        old[t.id] = &t;
        if (t.active) old_active = &t;
    }
    for (const auto& t : after) now[t.id] = &t;
    for (const auto& t : before) {
        if (!now.count(t.id)) {
            out.push_back(
                {{"type", "tabs"},
                 {"event", "onRemoved"},
                 {"args", {t.id, {{"windowId", kWindowId}, {"isWindowClosing", false}}}}});
        }
    }
    for (const auto& t : after) {
        if (!old.count(t.id))
            out.push_back({{"type", "tabs"}, {"event", "onCreated"}, {"args", {tab_json(t)}}});
    }
    const platform::ExtensionTab* new_active = nullptr;
    for (const auto& t : after) {
        if (t.active) new_active = &t;
        auto o = old.find(t.id);
        // A new tab already had its onCreated with the full tab object, and there is no earlier
        // state to compare it with.
        if (o == old.end()) continue;
        // Holds only what differs: a tab that finished loading under a new title gives one event
        // with status "complete" and that title. A change of index or active alone leaves it empty
        // and gives no onUpdated.
        Json change = Json::object();
        if (o->second->loading != t.loading) change["status"] = status_of(t);
        if (o->second->url != t.url) change["url"] = t.url;
        if (o->second->title != t.title) change["title"] = t.title;
        if (!change.empty()) {
            out.push_back(
                {{"type", "tabs"}, {"event", "onUpdated"}, {"args", {t.id, change, tab_json(t)}}});
        }
    }
    // Compared by id, since the two pointers lead into different lists. Going from tab 3 to tab 5
    // reports 5; a tab shown where none was before is reported as well, and an after list without
    // an active tab gives no event.
    if (new_active && (!old_active || old_active->id != new_active->id)) {
        out.push_back({{"type", "tabs"},
                       {"event", "onActivated"},
                       {"args", {{{"tabId", new_active->id}, {"windowId", kWindowId}}}}});
    }
    return out;
}

bool extension_may_open(const std::string& url, const std::string& extension_id) {
    const std::string l = lower(url);
    auto starts = [&](const std::string& prefix) {
        return l.compare(0, prefix.size(), prefix) == 0;
    };
    // The slash after the id makes the whole id count: without it, "abc" would also match pages of
    // "abcd". Only the address is lowered, so extension_id has to come in lower case.
    return is_openable_address(url) || starts("chrome-extension://" + extension_id + "/");
}

std::optional<std::string> badge_color(const Json& color) {
    static const char* hex = "0123456789abcdef";
    if (color.is_array()) {
        if (color.size() != 4) return std::nullopt;
        std::string out = "#";
        for (const auto& c : color) {
            if (!c.is_number_integer() || c.get<int64_t>() < 0 || c.get<int64_t>() > 255)
                return std::nullopt;
            const auto v = static_cast<unsigned>(c.get<int64_t>());
            // Each channel gives two digits, high half first: [255, 0, 128, 255] becomes
            // "#ff0080ff", as 128 >> 4 is 8 and 128 & 15 is 0.
            out += hex[v >> 4];
            out += hex[v & 15];
        }
        return out;
    }
    if (!color.is_string()) return std::nullopt;
    const std::string text = lower(color.get<std::string>());
    if (text.size() > 1 && text[0] == '#') {
        const std::string digits = text.substr(1);
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        if (digits.size() == 6 || digits.size() == 8) return text;
        // Short forms double each digit: "#F0a" was lowered to "#f0a" and becomes "#ff00aa".
        if (digits.size() == 3 || digits.size() == 4) {
            std::string out = "#";
            for (char c : digits) out += std::string(2, c);
            return out;
        }
        return std::nullopt;
    }
    // A word of 1 to 32 letters passes without being looked up among known colours. Digits, spaces
    // and brackets are refused, so "rgb(1,2,3)" gives none, and so does a lone "#", which skips
    // the branch above.
    if (!text.empty() && text.size() <= 32 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return text;
    return std::nullopt;
}

}  // namespace tirvo::exthost
