#pragma once

// The engine-free half of chrome.declarativeNetRequest's calls: the dynamic rules (kept across
// restarts), the session rules (for the run), and which static rulesets are enabled; Chrome's
// calls on them, the rules the engine gets from all of them together (read from the folder and
// compiled), and one call's work as it runs off the loop.

#include "extension_host/host_manifest.h"
#include "util/json.h"
#include "util/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tirvo::exthost {

class DnrState {
  public:
    explicit DnrState(const HostManifest& manifest);

    // method: "updateDynamicRules", "getDynamicRules", "updateSessionRules", "getSessionRules",
    // "updateEnabledRulesets", "getEnabledRulesets", "getAvailableStaticRuleCount"; arg: the
    // call's argument. The answer is the call's value or Chrome's error; a failed call changes
    // nothing. changed tells that the rules in effect changed.
    Result<Json> call(std::string_view method, const Json& arg, bool* changed);

    // The files of the enabled static rulesets, in the manifest's order.
    std::vector<std::string> enabled_files() const;
    // The dynamic and session rules, in Chrome's rule form, for the compilation.
    Json extra_rules() const;

    // What outlives a restart: the dynamic rules and the enabled rulesets; and back.
    Json stored() const;
    void restore(const Json& stored);

  private:
    Result<Json> update_rules(Json& rules, const Json& arg, bool* changed);

    std::vector<HostManifest::Ruleset> rulesets_;
    std::set<std::string> enabled_;
    Json dynamic_ = Json::array();
    Json session_ = Json::array();
};

// The engine's rules of an extension: its enabled static rulesets (read from its folder) and
// its dynamic and session rules, compiled; name: the extension's, for the lines told about
// rules that were passed over. redirects gets the rules the web processes need to carry out its
// redirects. Runs on any thread; the error names a ruleset that is missing or no JSON, or a
// rule that does not compile.
Result<Json> network_rules(const DnrState& dnr, const std::filesystem::path& folder,
                           const std::string& name, Json& redirects);

// One call of declarativeNetRequest as its thread works on it: the state (the extension's
// own, lent to the thread for the call), the call, and what the thread found.
struct DnrWork {
    std::unique_ptr<DnrState> state;
    std::string method;
    Json details;
    std::filesystem::path folder;
    std::string name;
    uint64_t serial = 0;
    // An error, or the answer's text and, after a change, the engine's rules (their text, empty
    // for none) or why they did not compile, those the web processes need for redirects, and
    // the stored form.
    std::optional<std::string> error;
    std::string answer;
    bool changed = false;
    std::optional<std::string> rules_error;
    std::string rules;
    Json redirects = Json::array();
    Json stored;
};
// Does the call's work: the call on the state and, after a change, the rules and the stored
// form. The details are freed once read.
void run_dnr_work(DnrWork& work);

}  // namespace tirvo::exthost
