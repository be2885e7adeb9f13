#include "extension_host/dnr_rules.h"

#include "extension_host/dnr_match.h"

#include <algorithm>
#include <map>
#include <set>

namespace tirvo::exthost {

namespace {

// The scheme and the dots before a domain: "||example.com" matches example.com and its
// subdomains, on any scheme and port.
constexpr const char* kDomainAnchor = "^[a-z][a-z0-9+.-]*://([^/:]*\\.)?";
constexpr const char* kSeparator = "[^a-zA-Z0-9_.%-]";

void append_escaped(std::string& out, char c) {
    if (std::string_view(".+?()[]{}\\$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) append_escaped(out, c);
    return out;
}

// Chrome's resource types and the engine's; sub_frame and main_frame both load documents and
// are told apart by the load context.
const std::map<std::string, std::string>& type_map() {
    static const std::map<std::string, std::string> map{
        {"main_frame", "document"}, {"sub_frame", "document"},  {"stylesheet", "style-sheet"},
        {"script", "script"},       {"image", "image"},         {"font", "font"},
        {"object", "other"},        {"xmlhttprequest", "raw"},  {"ping", "ping"},
        {"media", "media"},         {"websocket", "websocket"}, {"other", "other"},
        {"csp_report", "other"}};
    return map;
}

// A regular expression the engine's content blockers cannot compile: alternation, counted
// repetition and the backslash classes.
bool engine_regex_ok(const std::string& regex) {
    for (size_t i = 0; i < regex.size(); ++i) {
        const char c = regex[i];
        if (c == '|' || c == '{' || c == '}') return false;
        if (c == '\\' && i + 1 < regex.size() &&
            std::isalpha(static_cast<unsigned char>(regex[i + 1]))) {
            return false;
        }
        if (c == '\\') ++i;
    }
    return !regex.empty();
}

std::optional<std::vector<std::string>> domain_list(const Json& condition, const char* key,
                                                    std::string& why) {
    const Json* list = json_member(condition, key);
    if (!list) return std::vector<std::string>{};
    std::vector<std::string> out;
    if (!list->is_array()) {
        why = std::string(key) + " ist keine Liste";
        return std::nullopt;
    }
    for (const auto& d : *list) {
        if (!d.is_string() || d.get<std::string>().empty()) {
            why = std::string(key) + " enthält einen ungültigen Eintrag";
            return std::nullopt;
        }
        std::string domain = d.get<std::string>();
        std::transform(domain.begin(), domain.end(), domain.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out.push_back(domain);
    }
    return out;
}

struct Pending {
    int64_t priority;
    int rank;  // the order in which actions of one priority take effect: later ones win
    Json rules;
};

}  // namespace

std::string url_filter_regex(const std::string& filter) {
    std::string_view f = filter;
    std::string out;
    if (f.substr(0, 2) == "||") {
        out = kDomainAnchor;
        f.remove_prefix(2);
    } else if (!f.empty() && f.front() == '|') {
        out = "^";
        f.remove_prefix(1);
    }
    bool end_anchor = false;
    if (!f.empty() && f.back() == '|') {
        end_anchor = true;
        f.remove_suffix(1);
    }
    for (size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '*') {
            out += ".*";
        } else if (c == '^') {
            // A separator, or the end of the URL when it closes the filter.
            if (i + 1 == f.size() && !end_anchor) {
                out += std::string("(") + kSeparator + ".*)?$";
                return out;
            }
            out += kSeparator;
        } else {
            append_escaped(out, c);
        }
    }
    if (end_anchor) out += '$';
    if (out.empty()) out = ".*";
    return out;
}

Result<CompiledRules> compile_dnr_rules(const Json& rules) {
    if (!rules.is_array()) return make_error("Die Regeldatei enthält keine Liste von Regeln.");
    CompiledRules result;
    std::vector<Pending> pending;
    for (const auto& rule : rules) {
        const std::string id = rule.is_object() && json_signed(rule, "id")
                                   ? std::to_string(*json_signed(rule, "id"))
                                   : "?";
        // A redirect rule that the engine's rules cannot express still acts in the web
        // processes; only its taking back of lower rules is lost, which is no news for the user.
        bool quiet = false;
        auto skip = [&](const std::string& why) {
            if (!quiet) result.skipped.push_back("Regel " + id + ": " + why);
        };
        if (!rule.is_object() || !json_signed(rule, "id")) {
            skip("keine Regel mit einer Nummer");
            continue;
        }
        const Json* action = json_member(rule, "action");
        const Json* condition = json_member(rule, "condition");
        if (!action || !action->is_object() || !condition || !condition->is_object()) {
            skip("Aktion oder Bedingung fehlt");
            continue;
        }
        const std::string type = json_string(*action, "type").value_or("");
        std::string engine_action;
        int rank = 0;
        // The web processes carry out redirects themselves, for the original address of the
        // request; here a redirect only takes back the lower rules (and those of its own priority
        // that rank below it), so that a block of lower priority does not stop the request first.
        const bool redirect = type == "redirect";
        if (redirect) {
            engine_action = "ignore-previous-rules";
            rank = -1;
            quiet = true;
        } else if (type == "upgradeScheme") {
            engine_action = "make-https";
        } else if (type == "block") {
            engine_action = "block";
            rank = 1;
        } else if (type == "allow") {
            engine_action = "ignore-previous-rules";
            rank = 2;
        } else {
            skip("die Aktion „" + type + "“ wird nicht unterstützt");
            continue;
        }
        if (auto error = dnr_rule_error(rule)) {
            quiet = false;
            skip(*error);
            continue;
        }
        // Chrome's conditions that the engine's rules cannot express leave the rule out; a key
        // that is none of Chrome's is passed over, as Chrome passes it over.
        static const std::set<std::string> unsupported{
            "initiatorDomains", "excludedInitiatorDomains", "domains",         "excludedDomains",
            "requestMethods",   "excludedRequestMethods",   "domainType",      "tabIds",
            "excludedTabIds",   "responseHeaders",          "excludedResponseHeaders",
            "topDomains",       "excludedTopDomains"};
        std::string unknown;
        for (auto it = condition->begin(); it != condition->end(); ++it) {
            if (unsupported.count(it.key())) unknown = it.key();
        }
        if (!unknown.empty()) {
            skip("die Bedingung „" + unknown + "“ wird nicht unterstützt");
            continue;
        }

        const auto url_filter = json_string(*condition, "urlFilter");
        const auto regex_filter = json_string(*condition, "regexFilter");
        if (url_filter && regex_filter) {
            skip("urlFilter und regexFilter zugleich");
            continue;
        }
        std::string filter;
        if (url_filter) {
            filter = url_filter_regex(*url_filter);
        } else if (regex_filter) {
            if (!engine_regex_ok(*regex_filter)) {
                skip("der reguläre Ausdruck geht über das hinaus, was der Browser-Kern kann");
                continue;
            }
            filter = *regex_filter;
        }
        std::string why;
        const auto domains = domain_list(*condition, "requestDomains", why);
        const auto excluded = domain_list(*condition, "excludedRequestDomains", why);
        if (!domains || !excluded) {
            skip(why);
            continue;
        }

        // Resource types: the listed ones, or all but those excluded; without either, every type
        // except the top-level document, as in Chrome.
        std::vector<std::string> chrome_types;
        const Json* types = json_member(*condition, "resourceTypes");
        const Json* excluded_types = json_member(*condition, "excludedResourceTypes");
        bool bad_type = false;
        if (types) {
            if (!types->is_array() || types->empty())
                bad_type = true;
            else
                for (const auto& t : *types) {
                    if (!t.is_string() || !type_map().count(t.get<std::string>()))
                        bad_type = true;
                    else
                        chrome_types.push_back(t.get<std::string>());
                }
        } else {
            std::set<std::string> drop{"main_frame"};
            if (excluded_types) {
                if (!excluded_types->is_array())
                    bad_type = true;
                else
                    for (const auto& t : *excluded_types) {
                        if (!t.is_string())
                            bad_type = true;
                        else
                            drop.insert(t.get<std::string>());
                    }
            }
            for (const auto& [name, engine] : type_map()) {
                if (!drop.count(name)) chrome_types.push_back(name);
            }
        }
        if (bad_type) {
            skip("ungültige Ressourcentypen");
            continue;
        }
        // The engine's triggers: documents per load context, the rest in one list.
        std::set<std::string> other_types;
        bool top = false, child = false;
        for (const auto& t : chrome_types) {
            if (t == "main_frame")
                top = true;
            else if (t == "sub_frame")
                child = true;
            else
                other_types.insert(type_map().at(t));
        }
        struct TypeSet {
            std::vector<std::string> types;
            std::optional<std::string> context;
        };
        std::vector<TypeSet> type_sets;
        if (!other_types.empty())
            type_sets.push_back({{other_types.begin(), other_types.end()}, {}});
        if (top && child)
            type_sets.push_back({{"document"}, {}});
        else if (top)
            type_sets.push_back({{"document"}, "top-frame"});
        else if (child)
            type_sets.push_back({{"document"}, "child-frame"});

        // Request domains go into the URL expression, one trigger per domain: the engine's
        // expressions have no alternation.
        std::vector<std::string> filters;
        if (domains->empty()) {
            filters.push_back(filter.empty() ? ".*" : filter);
        } else {
            for (const auto& d : *domains) {
                std::string f = std::string(kDomainAnchor) + escaped(d) + "[:/]";
                if (!filter.empty()) {
                    std::string rest = filter;
                    if (rest.rfind(kDomainAnchor, 0) == 0 || rest.front() == '^') {
                        skip("requestDomains mit einem verankerten Filter");
                        f.clear();
                        break;
                    }
                    f = std::string(kDomainAnchor) + escaped(d) + "[:/].*" + rest;
                }
                filters.push_back(f);
            }
            if (filters.empty() || filters.back().empty()) continue;
        }
        const bool case_sensitive =
            json_bool(*condition, "isUrlFilterCaseSensitive").value_or(false);

        Json out = Json::array();
        for (const auto& f : filters) {
            for (const auto& set : type_sets) {
                Json trigger = {{"url-filter", f}, {"resource-type", set.types}};
                if (case_sensitive) trigger["url-filter-is-case-sensitive"] = true;
                if (set.context) trigger["load-context"] = Json::array({*set.context});
                out.push_back({{"trigger", trigger}, {"action", {{"type", engine_action}}}});
            }
        }
        // Excluded domains take the rule back for their URLs, right after it.
        for (const auto& d : *excluded) {
            Json trigger = {{"url-filter", std::string(kDomainAnchor) + escaped(d) + "[:/]"}};
            out.push_back({{"trigger", trigger}, {"action", {{"type", "ignore-previous-rules"}}}});
        }
        pending.push_back({json_signed(rule, "priority").value_or(1), rank, std::move(out)});
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.rank < b.rank;
    });
    for (auto& p : pending) {
        for (auto& r : p.rules) result.rules.push_back(std::move(r));
    }
    return result;
}

}  // namespace tirvo::exthost
