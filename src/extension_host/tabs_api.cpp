#include "extension_host/tabs_api.h"

#include "extension_host/match_pattern.h"
#include "extension_host/windows_api.h"
#include "util/url.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>

namespace tirvo::exthost {

namespace {

std::string status_of(const ExtensionTab& tab) {
    return tab.loading ? "loading" : "complete";
}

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
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

Json tab_json(const ExtensionTab& tab) {
    return {{"id", tab.id},           {"index", tab.index},      {"windowId", kWindowId},
            {"openerTabId", nullptr}, {"active", tab.active},    {"highlighted", tab.active},
            {"selected", tab.active}, {"pinned", false},         {"audible", false},
            {"discarded", false},     {"autoDiscardable", true}, {"mutedInfo", {{"muted", false}}},
            {"incognito", false},     {"groupId", -1},           {"url", tab.url},
            {"pendingUrl", nullptr},  {"title", tab.title},      {"status", status_of(tab)}};
}

bool tab_matches_query(const ExtensionTab& tab, const Json& query) {
    if (!query.is_object()) return false;
    // Keys whose value is the same for every tab of this browser.
    static const std::map<std::string, bool, std::less<>> constant = {
        {"currentWindow", true},  {"lastFocusedWindow", true},
        {"pinned", false},        {"audible", false},
        {"muted", false},         {"discarded", false},
        {"autoDiscardable", true}};
    for (auto it = query.begin(); it != query.end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        if (v.is_null()) continue;
        if (auto c = constant.find(key); c != constant.end()) {
            if (v.is_boolean() && v.get<bool>() != c->second) return false;
        } else if (key == "active" || key == "highlighted") {
            if (v.is_boolean() && v.get<bool>() != tab.active) return false;
        } else if (key == "windowId") {
            // -2 is chrome.windows.WINDOW_ID_CURRENT.
            if (v.is_number_integer() && v.get<int64_t>() != kWindowId && v.get<int64_t>() != -2)
                return false;
        } else if (key == "index") {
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

std::vector<Json> tab_events(const std::vector<ExtensionTab>& before,
                             const std::vector<ExtensionTab>& after) {
    std::vector<Json> out;
    std::unordered_map<uint64_t, const ExtensionTab*> old, now;
    old.reserve(before.size());
    now.reserve(after.size());
    const ExtensionTab* old_active = nullptr;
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
    const ExtensionTab* new_active = nullptr;
    for (const auto& t : after) {
        if (t.active) new_active = &t;
        auto o = old.find(t.id);
        if (o == old.end()) continue;
        Json change = Json::object();
        if (o->second->loading != t.loading) change["status"] = status_of(t);
        if (o->second->url != t.url) change["url"] = t.url;
        if (o->second->title != t.title) change["title"] = t.title;
        if (!change.empty()) {
            out.push_back(
                {{"type", "tabs"}, {"event", "onUpdated"}, {"args", {t.id, change, tab_json(t)}}});
        }
    }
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
    return is_openable_address(url) || starts("chrome-extension://" + extension_id + "/");
}

uint64_t active_tab_id(const std::vector<ExtensionTab>& tabs) {
    for (const auto& t : tabs) {
        if (t.active) return t.id;
    }
    return 0;
}

Json tab_json_of(const std::vector<ExtensionTab>& tabs, uint64_t id) {
    Json tab = nullptr;
    for (const auto& t : tabs) {
        if (t.id == id) tab = tab_json(t);
    }
    return tab;
}

std::string no_tab_error(std::optional<uint64_t> id) {
    return "Es gibt keinen Tab mit der Id " + (id ? std::to_string(*id) : std::string("?")) + ".";
}

namespace {

constexpr const char* kBadTabId = "Ungültige Tab-Id.";

// tabs.move's arguments, with Chrome's schema errors. One id answers one tab, a list answers a
// list, as in Chrome.
TabsRequest move_request(const Json& args, bool shell_linked) {
    TabsRequest out;
    auto refuse = [&](std::string text) {
        out.answer = make_error(std::move(text));
        return out;
    };
    const Json* list = json_member(args, "tabIds");
    out.one = list && list->is_number_integer();
    if (out.one) {
        if (!list->is_number_unsigned()) return refuse(kBadTabId);
        out.ids.push_back(list->get<uint64_t>());
    } else if (list && list->is_array()) {
        for (const auto& v : *list) {
            if (!v.is_number_unsigned()) return refuse(kBadTabId);
            out.ids.push_back(v.get<uint64_t>());
        }
    } else {
        return refuse(kBadTabId);
    }
    if (out.ids.empty()) return refuse("No tabs given.");
    const Json* props = json_member(args, "properties");
    const Json* index = props && props->is_object() ? json_member(*props, "index") : nullptr;
    if (!index) return refuse("Error at parameter 'moveProperties': Missing required property 'index'.");
    if (!index->is_number_integer() || index->get<int64_t>() < -1)
        return refuse("Error at parameter 'moveProperties': Property 'index': Value must be at least -1.");
    if (const Json* window = json_member(*props, "windowId"); window && !window->is_null()) {
        const bool known = window->is_number_integer() &&
                           (window->get<int64_t>() == kWindowId ||
                            window->get<int64_t>() == kWindowIdCurrent);
        if (!known) return refuse("No window with id: " + window->dump() + ".");
    }
    if (!shell_linked) return refuse("Die Tabs des Browsers sind nicht erreichbar.");
    out.kind = TabsRequest::Kind::Move;
    out.index = index->get<int64_t>();
    return out;
}

}  // namespace

TabsRequest tabs_request(std::string_view op, const Json& args,
                         const std::vector<ExtensionTab>& tabs,
                         const std::string& extension_id, bool shell_linked) {
    using Kind = TabsRequest::Kind;
    TabsRequest out;
    out.tab_id = json_unsigned(args, "tabId");
    auto refuse = [&](std::string text) {
        out.answer = make_error(std::move(text));
        return out;
    };
    if (op == "tabs.query") {
        const Json* query = json_member(args, "query");
        Json list = Json::array();
        for (const auto& t : tabs) {
            if (query && tab_matches_query(t, *query)) list.push_back(tab_json(t));
        }
        out.answer = std::move(list);
        return out;
    }
    if (op == "tabs.get") {
        for (const auto& t : tabs) {
            if (out.tab_id && t.id == *out.tab_id) {
                out.answer = tab_json(t);
                return out;
            }
        }
        return refuse(no_tab_error(out.tab_id));
    }
    if (op == "tabs.sendMessage") {
        out.kind = Kind::SendMessage;
        return out;
    }
    if (op == "tabs.move") return move_request(args, shell_linked);
    if (op != "tabs.create" && op != "tabs.update" && op != "tabs.remove" && op != "tabs.reload")
        return refuse(std::string(op) + " wird von diesem Browser nicht unterstützt.");
    if (!shell_linked) return refuse("Die Tabs des Browsers sind nicht erreichbar.");

    const Json* props = json_member(args, "properties");
    const Json no_props = Json::object();
    if (!props || !props->is_object()) props = &no_props;
    const auto url = json_string(*props, "url");
    if (url && !url->empty() && !extension_may_open(*url, extension_id))
        return refuse("Diese Adresse darf eine Erweiterung nicht öffnen.");
    if (op == "tabs.reload") {
        // The tab loads its address again; without an id, the shown tab.
        const uint64_t id = out.tab_id.value_or(active_tab_id(tabs));
        for (const auto& t : tabs) {
            if (t.id == id) out.url = t.url;
        }
        if (!out.url) return refuse(no_tab_error(out.tab_id));
        out.kind = Kind::Reload;
        out.tab_id = id;
    } else if (op == "tabs.create") {
        out.kind = Kind::Create;
        out.url = url.value_or("");
        out.active = json_bool(*props, "active").value_or(true);
    } else if (op == "tabs.update") {
        // Without an id the call is about the shown tab.
        if (!out.tab_id) {
            out.tab_id = 0;
            for (const auto& t : tabs) {
                if (t.active) out.tab_id = t.id;
            }
        }
        out.kind = Kind::Update;
        out.url = url;
        out.active = json_bool(*props, "active").value_or(false);
    } else {
        const Json* list = json_member(args, "tabIds");
        if (list && list->is_number_unsigned()) out.ids.push_back(list->get<uint64_t>());
        if (list && list->is_array()) {
            for (const auto& v : *list) {
                if (!v.is_number_unsigned()) return refuse(kBadTabId);
                out.ids.push_back(v.get<uint64_t>());
            }
        }
        if (out.ids.empty()) return refuse(kBadTabId);
        out.kind = Kind::Remove;
    }
    return out;
}

Json tab_moved_event(uint64_t tab_id, size_t from, size_t to) {
    return {{"type", "tabs"},
            {"event", "onMoved"},
            {"args", {tab_id, {{"windowId", kWindowId}, {"fromIndex", from}, {"toIndex", to}}}}};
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
        if (digits.size() == 3 || digits.size() == 4) {
            std::string out = "#";
            for (char c : digits) out += std::string(2, c);
            return out;
        }
        return std::nullopt;
    }
    if (!text.empty() && text.size() <= 32 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return text;
    return std::nullopt;
}

}  // namespace tirvo::exthost
