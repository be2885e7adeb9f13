// chrome.declarativeNetRequest's calls without the engine: dynamic and session rules, enabled
// rulesets, Chrome's errors, the stored form of what outlives a restart, and a call's work off
// the loop with the rulesets read from a real folder.

#include "extension_host/dnr_api.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace tirvo::exthost {
namespace {

namespace fs = std::filesystem;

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

// The rules the engine gets: the enabled rulesets' files and the dynamic rules, together; a
// ruleset that is missing, a pipe, a link to elsewhere or no JSON fails, and the call's work
// tells it apart from a failed call.
TEST(DnrApi, WorkReadsTheRulesetsAndCompilesAfterAChange) {
    test::TempDir dir;
    const Json redirect = {{"id", 9},
                           {"action", {{"type", "redirect"}, {"redirect", {{"url", "https://b.test/"}}}}},
                           {"condition", {{"urlFilter", "a.test"}}}};
    test::write_whole_file(dir / "a.json", Json::array({rule(1), redirect}).dump());
    auto work_for = [&](const char* method, Json details) {
        DnrWork work;
        work.state = std::make_unique<DnrState>(with_rulesets());
        work.method = method;
        work.details = std::move(details);
        work.folder = dir.path();
        work.name = "R";
        run_dnr_work(work);
        return work;
    };

    DnrWork added = work_for("updateDynamicRules", {{"addRules", {rule(2)}}});
    EXPECT_FALSE(added.error);
    EXPECT_TRUE(added.changed);
    EXPECT_EQ(added.answer, R"({"value":null})");
    EXPECT_TRUE(added.details.is_null());
    ASSERT_FALSE(added.rules_error) << *added.rules_error;
    // The engine's rules of the ruleset's two and the dynamic one; the web processes get the
    // redirect among them.
    EXPECT_GE(parse_json(added.rules).value().size(), 3u);
    const Json& redirects_of_work = added.redirects;
    EXPECT_NE(std::find(redirects_of_work.begin(), redirects_of_work.end(), redirect),
              redirects_of_work.end());
    EXPECT_EQ(added.stored, added.state->stored());

    // A reading call changes nothing and compiles nothing.
    DnrWork read = work_for("getDynamicRules", nullptr);
    EXPECT_FALSE(read.changed);
    EXPECT_EQ(read.answer, R"({"value":[]})");
    EXPECT_TRUE(read.rules.empty());
    EXPECT_TRUE(read.stored.is_null());

    DnrWork refused = work_for("updateDynamicRules", {{"addRules", "alle"}});
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.answer.empty());

    // The enabled ruleset is replaced by what a hostile folder holds.
    const std::string broken = "Die Regeldatei „a.json“ fehlt oder ist kein gültiges JSON.";
    fs::remove(dir / "a.json");
    DnrWork missing = work_for("updateDynamicRules", {{"addRules", {rule(3)}}});
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.rules_error, broken);
    ASSERT_EQ(::mkfifo((dir / "a.json").c_str(), 0600), 0);
    EXPECT_EQ(work_for("updateDynamicRules", {{"addRules", {rule(3)}}}).rules_error, broken);
    fs::remove(dir / "a.json");
    test::write_whole_file(dir / "a.json", "[{\"id\": 1,");
    Json redirects;
    EXPECT_EQ(network_rules(DnrState(with_rulesets()), dir.path(), "R", redirects).error(), broken);
    test::write_whole_file(dir / "a.json", "{}");
    EXPECT_FALSE(network_rules(DnrState(with_rulesets()), dir.path(), "R", redirects).ok());
}

}  // namespace
}  // namespace tirvo::exthost
