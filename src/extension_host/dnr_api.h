#pragma once

// The engine-free half of chrome.declarativeNetRequest's calls: the dynamic rules (kept across
// restarts), the session rules (for the run), and which static rulesets are enabled; Chrome's
// calls on them, and the rules the engine gets from all of them together.

#include "extension_host/host_manifest.h"
#include "util/json.h"
#include "util/result.h"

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

}  // namespace tirvo::exthost
