// chrome.declarativeNetRequest's calls without the engine: dynamic and session rules, enabled
// rulesets, Chrome's errors, and the stored form of what outlives a restart.

#include "extension_host/dnr_api.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

HostManifest with_rulesets() {
    HostManifest m;
    m.rulesets = {{"a", "a.json", true}, {"b", "b.json", false}};
    return m;
}

Json rule(int id, const char* filter = "x") {
    return {{"id", id}, {"action", {{"type", "block"}}}, {"condition", {{"urlFilter", filter}}}};
}

Json call(DnrState& s, const char* method, const Json& arg, bool* changed = nullptr) {
    bool c = false;
    auto r = s.call(method, arg, &c);
    if (changed) *changed = c;
    return r ? *r : Json("FEHLER " + r.error());
}

TEST(DnrApi, CallsTable) {
    DnrState s(with_rulesets());
    struct Step {
        const char* method;
        Json arg;
        Json answer;
        bool changed;
    };
    const Json none = nullptr;
    const Step steps[] = {
        {"getEnabledRulesets", nullptr, Json::array({"a"}), false},
        {"updateDynamicRules", {{"addRules", {rule(1), rule(2)}}}, none, true},
        {"getDynamicRules", nullptr, Json::array({rule(1), rule(2)}), false},
        {"getDynamicRules", {{"ruleIds", {2}}}, Json::array({rule(2)}), false},
        // One call removes and adds; a failed call changes nothing.
        {"updateDynamicRules", {{"removeRuleIds", {1}}, {"addRules", {rule(3)}}}, none, true},
        {"updateDynamicRules", {{"addRules", {rule(4), rule(3)}}},
         "FEHLER Rule with id 3 does not have a unique ID.", false},
        {"updateDynamicRules", {{"addRules", {rule(0)}}},
         "FEHLER Rule at index 0 is invalid: the id must be a positive number.", false},
        {"updateDynamicRules", {{"addRules", {{{"id", 9}}}}},
         "FEHLER Rule with id 9 is invalid: action or condition missing.", false},
        {"updateDynamicRules", {{"removeRuleIds", "1"}}, "FEHLER Ungültige Angaben.", false},
        {"getDynamicRules", nullptr, Json::array({rule(2), rule(3)}), false},
        // Session rules are apart from the dynamic ones, with ids of their own.
        {"updateSessionRules", {{"addRules", {rule(2, "s")}}}, none, true},
        {"getSessionRules", nullptr, Json::array({rule(2, "s")}), false},
        {"updateEnabledRulesets", {{"enableRulesetIds", {"b"}}, {"disableRulesetIds", {"a"}}},
         none, true},
        {"getEnabledRulesets", nullptr, Json::array({"b"}), false},
        {"updateEnabledRulesets", {{"enableRulesetIds", {"c"}}}, "FEHLER Invalid ruleset id: c.",
         false},
        {"updateEnabledRulesets", {{"enableRulesetIds", {"b"}}}, none, false},
        {"isRegexSupported", Json::object(),
         "FEHLER declarativeNetRequest.isRegexSupported wird von diesem Browser nicht "
         "unterstützt.",
         false},
    };
    for (const auto& step : steps) {
        bool changed = false;
        EXPECT_EQ(call(s, step.method, step.arg, &changed), step.answer)
            << step.method << " " << step.arg.dump();
        EXPECT_EQ(changed, step.changed) << step.method << " " << step.arg.dump();
    }
    EXPECT_EQ(s.enabled_files(), std::vector<std::string>{"b.json"});
    EXPECT_EQ(s.extra_rules(), Json::array({rule(2), rule(3), rule(2, "s")}));

    // A restart keeps the dynamic rules and the rulesets, not the session rules.
    DnrState again(with_rulesets());
    again.restore(s.stored());
    EXPECT_EQ(again.extra_rules(), Json::array({rule(2), rule(3)}));
    EXPECT_EQ(again.enabled_files(), std::vector<std::string>{"b.json"});
    // A damaged store adds nothing bad: duplicate ids, unknown rulesets.
    DnrState damaged(with_rulesets());
    damaged.restore({{"dynamic", {rule(1), rule(1)}}, {"enabled", {"x", 5}}});
    EXPECT_EQ(damaged.extra_rules(), Json::array());
    EXPECT_TRUE(damaged.enabled_files().empty());
    // A kept rule that today's checks refuse (a redirect to file:) goes alone.
    const Json to_file = {{"id", 7},
                          {"action", {{"type", "redirect"}, {"redirect", {{"url", "file:///x"}}}}},
                          {"condition", Json::object()}};
    DnrState older(with_rulesets());
    older.restore({{"dynamic", {rule(1), to_file, rule(2)}}});
    EXPECT_EQ(older.extra_rules(), Json::array({rule(1), rule(2)}));
}

}  // namespace
}  // namespace tirvo::exthost
