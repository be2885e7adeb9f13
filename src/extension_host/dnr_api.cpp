/*
 * Holds an extension's dynamic rules, session rules and enabled rulesets, answers the calls on
 * them and builds the rules for the network from them. run_dnr_work is the path through it all: it
 * makes the call and, only if that changed the state, has network_rules compile the files of the
 * enabled rulesets together with the dynamic and session rules, then takes the form to store.
 * restore is the way back and puts stored dynamic rules through update_rules again. Updates work
 * on a copy, so a refused call leaves the state alone.
 */
#include "extension_host/dnr_api.h"

#include "extension_host/dnr_match.h"
#include "extension_host/dnr_rules.h"
#include "extension_host/host_manifest.h"

#include <cstdio>
#include <functional>
#include <map>

namespace tirvo::exthost {

namespace {

// Chrome's bounds: dynamic rules and session rules, each.
constexpr size_t kMaxRules = 30000;

// A missing or null list is valid and means no ids. bad is only ever set, never cleared, so the
// caller must start it as false and can check several lists with one flag.
std::set<int64_t> ids_of(const Json& arg, const char* key, bool* bad) {
    std::set<int64_t> out;
    const Json* list = arg.is_object() ? json_member(arg, key) : nullptr;
    if (!list || list->is_null()) return out;
    if (!list->is_array()) {
        *bad = true;
        return out;
    }
    for (const auto& v : *list) {
        if (!v.is_number_integer()) {
            *bad = true;
            continue;
        }
        out.insert(v.get<int64_t>());
    }
    return out;
}

std::set<std::string> names_of(const Json& arg, const char* key, bool* bad) {
    std::set<std::string> out;
    const Json* list = arg.is_object() ? json_member(arg, key) : nullptr;
    if (!list || list->is_null()) return out;
    if (!list->is_array()) {
        *bad = true;
        return out;
    }
    for (const auto& v : *list) {
        if (v.is_string()) {
            out.insert(v.get<std::string>());
        } else {
            *bad = true;
        }
    }
    return out;
}

Json filtered(const Json& rules, const Json& arg) {
    bool bad = false;
    const auto ids = ids_of(arg, "ruleIds", &bad);
    // Without "ruleIds" all rules are given; with an empty list none are. Entries that are not
    // integers are passed over.
    const bool all = !arg.is_object() || !json_member(arg, "ruleIds");
    Json out = Json::array();
    for (const auto& r : rules) {
        if (all || ids.count(json_signed(r, "id").value_or(0))) out.push_back(r);
    }
    return out;
}

}  // namespace

// The manifest's choice is only the start: restore replaces it when a stored list of enabled
// rulesets exists.
DnrState::DnrState(const HostManifest& manifest) : rulesets_(manifest.rulesets) {
    for (const auto& r : rulesets_) {
        if (r.enabled) enabled_.insert(r.id);
    }
}

// Builds the new list beside the old one and puts it in place at the very end, so one bad rule
// refuses the whole call and neither removes nor adds anything.
Result<Json> DnrState::update_rules(Json& rules, const Json& arg, bool* changed) {
    if (!arg.is_object()) return make_error("Ungültige Angaben.");
    bool bad = false;
    const auto remove = ids_of(arg, "removeRuleIds", &bad);
    const Json* add = json_member(arg, "addRules");
    if (bad || (add && !add->is_null() && !add->is_array()))
        return make_error("Ungültige Angaben.");
    Json next = Json::array();
    std::set<int64_t> ids;
    for (const auto& r : rules) {
        const int64_t id = json_signed(r, "id").value_or(0);
        // Removal comes before adding, so one call can replace a rule: with rules 1 and 2,
        // removing 2 and adding a new 2 works, while adding 2 alone fails as not unique.
        if (remove.count(id)) continue;
        ids.insert(id);
        next.push_back(r);
    }
    if (add && add->is_array()) {
        for (size_t i = 0; i < add->size(); ++i) {
            const Json& r = (*add)[i];
            const auto id = r.is_object() ? json_signed(r, "id") : std::nullopt;
            if (!id || *id < 1)
                return make_error("Rule at index " + std::to_string(i) +
                                  " is invalid: the id must be a positive number.");
            // ids holds the kept rules and those added so far, so this also finds an id that
            // appears twice within addRules.
            if (!ids.insert(*id).second)
                return make_error("Rule with id " + std::to_string(*id) +
                                  " does not have a unique ID.");
            if (!json_member(r, "action") || !json_member(r, "condition"))
                return make_error("Rule with id " + std::to_string(*id) +
                                  " is invalid: action or condition missing.");
            if (auto error = dnr_rule_error(r)) return make_error(*error);
            next.push_back(r);
        }
    }
    // Counted after the removals, so a full list can still exchange rules.
    if (next.size() > kMaxRules) return make_error("Zu viele Regeln.");
    *changed = next != rules;
    // The comparison has to come before this move, which empties next. It minds the order:
    // replacing rule 1 of 1 and 2 by an equal one gives 2 and 1, which counts as a change.
    rules = std::move(next);
    return Json(nullptr);
}

Result<Json> DnrState::call(std::string_view method, const Json& arg, bool* changed) {
    *changed = false;
    using Handler = std::function<Result<Json>()>;
    // Only the two rule updates and updateEnabledRulesets can set changed; for the other methods
    // it stays false as set above.
    const std::map<std::string_view, Handler> table = {
        {"updateDynamicRules", [&] { return update_rules(dynamic_, arg, changed); }},
        {"getDynamicRules", [&]() -> Result<Json> { return filtered(dynamic_, arg); }},
        {"updateSessionRules", [&] { return update_rules(session_, arg, changed); }},
        {"getSessionRules", [&]() -> Result<Json> { return filtered(session_, arg); }},
        {"getEnabledRulesets",
         [&]() -> Result<Json> {
             Json out = Json::array();
             // Walks the manifest's list rather than the set, so the answer has the manifest's
             // order.
             for (const auto& r : rulesets_) {
                 if (enabled_.count(r.id)) out.push_back(r.id);
             }
             return out;
         }},
        {"updateEnabledRulesets",
         [&]() -> Result<Json> {
             bool bad = false;
             const auto on = names_of(arg, "enableRulesetIds", &bad);
             const auto off = names_of(arg, "disableRulesetIds", &bad);
             if (bad) return make_error("Ungültige Angaben.");
             // All names in both lists are checked before anything changes, so one unknown id
             // refuses the whole call.
             for (const auto* list : {&on, &off}) {
                 for (const auto& id : *list) {
                     bool known = false;
                     for (const auto& r : rulesets_) known |= r.id == id;
                     if (!known) return make_error("Invalid ruleset id: " + id + ".");
                 }
             }
             std::set<std::string> next = enabled_;
             // Disabling first means that an id in both lists ends up enabled.
             for (const auto& id : off) next.erase(id);
             for (const auto& id : on) next.insert(id);
             *changed = next != enabled_;
             enabled_ = std::move(next);
             return Json(nullptr);
         }},
        {"getAvailableStaticRuleCount",
         [&]() -> Result<Json> { return Json(kMaxRules); }},
    };
    auto handler = table.find(method);
    if (handler == table.end())
        return make_error("declarativeNetRequest." + std::string(method) +
                          " wird von diesem Browser nicht unterstützt.");
    return handler->second();
}

std::vector<std::string> DnrState::enabled_files() const {
    std::vector<std::string> out;
    for (const auto& r : rulesets_) {
        if (enabled_.count(r.id)) out.push_back(r.path);
    }
    return out;
}

// Dynamic rules first, then session rules, in one list for compiling.
Json DnrState::extra_rules() const {
    Json out = dynamic_;
    for (const auto& r : session_) out.push_back(r);
    return out;
}

// Session rules are left out, so they do not come back with restore.
Json DnrState::stored() const {
    Json enabled = Json::array();
    for (const auto& r : rulesets_) {
        if (enabled_.count(r.id)) enabled.push_back(r.id);
    }
    return {{"dynamic", dynamic_}, {"enabled", enabled}};
}

void DnrState::restore(const Json& stored) {
    if (!stored.is_object()) return;
    if (const Json* d = json_member(stored, "dynamic"); d && d->is_array()) {
        bool changed = false;
        Json none = Json::array();
        // Read through the same checks as a call, so that a damaged file adds no bad rule; a
        // rule that a newer check refuses (one kept by an earlier version) goes alone, not with
        // all the others.
        dynamic_ = Json::array();
        // Bad rules are sorted out beforehand because update_rules refuses all for a single one.
        // What it still finds, such as two rules with the same id, leaves no dynamic rules at all.
        Json arg = {{"addRules", Json::array()}};
        for (const auto& r : *d) {
            if (!dnr_rule_error(r)) arg["addRules"].push_back(r);
        }
        if (!update_rules(dynamic_, arg, &changed)) dynamic_ = none;
    }
    if (const Json* e = json_member(stored, "enabled"); e && e->is_array()) {
        // A stored list replaces the manifest's choice even when it is empty: then no ruleset is
        // enabled. Without a list the manifest's choice stays. Ids that the manifest no longer has
        // are dropped.
        enabled_.clear();
        for (const auto& id : *e) {
            if (!id.is_string()) continue;
            for (const auto& r : rulesets_) {
                if (r.id == id.get<std::string>()) enabled_.insert(r.id);
            }
        }
    }
}

// A ruleset file that is missing, unreadable as JSON or refused as a whole by the compiler makes
// the entire result an error. Single rules that the compiler skips are only reported on stderr.
// redirects is set only on success.
Result<Json> network_rules(const DnrState& dnr, const std::filesystem::path& folder,
                           const std::string& name, Json& redirects) {
    Json rules = Json::array();
    // The rules as written, gathered beside the compiled ones, since redirect_relevant_rules works
    // on the source form.
    Json all = Json::array();
    auto add = [&](const Json& value, const std::string& from) -> Result<void> {
        if (value.is_array()) all.insert(all.end(), value.begin(), value.end());
        auto compiled = compile_dnr_rules(value);
        if (!compiled) return make_error(compiled.error());
        for (const auto& line : compiled->skipped) {
            std::fprintf(stderr, "Erweiterung %s, %s: %s\n", name.c_str(), from.c_str(),
                         line.c_str());
        }
        for (auto& r : compiled->rules) rules.push_back(std::move(r));
        return {};
    };
    for (const auto& file : dnr.enabled_files()) {
        auto text = read_extension_file(folder / file);
        auto value = text ? parse_json(*text) : std::nullopt;
        if (!value) return make_error("Die Regeldatei „" + file + "“ fehlt oder ist kein gültiges JSON.");
        if (auto r = add(*value, file); !r) return make_error(r.error());
    }
    if (auto r = add(dnr.extra_rules(), "dynamische Regeln"); !r) return make_error(r.error());
    redirects = redirect_relevant_rules(all);
    return rules;
}

// Fills error when the call itself fails, only answer when nothing changed, and otherwise also
// stored with either the new rules or rules_error.
void run_dnr_work(DnrWork& work) {
    bool changed = false;
    auto value = work.state->call(work.method, work.details, &changed);
    // Emptied only now, as the call reads the details by reference.
    work.details = Json();
    if (!value) {
        work.error = value.error();
        return;
    }
    // Set before the rules are built: the state has changed by then, so the call keeps its answer
    // even if building them fails.
    work.answer = to_compact_json(Json{{"value", std::move(*value)}});
    work.changed = changed;
    if (!changed) return;
    auto rules = network_rules(*work.state, work.folder, work.name, work.redirects);
    if (!rules) {
        // Does not return, so the changed state is still handed over for storing below.
        work.rules_error = rules.error();
    } else if (!rules->empty()) {
        work.rules = rules->dump();
    }
    work.stored = work.state->stored();
}

}  // namespace tirvo::exthost
