#pragma once

// Static declarativeNetRequest rules turned into the engine's content-blocker rules (a JSON
// array of {"trigger", "action"} objects).

#include "util/json.h"
#include "util/result.h"

#include <string>
#include <vector>

namespace tirvo::exthost {

struct CompiledRules {
    Json rules = Json::array();  // the engine's rules, in the order they take effect
    // One line per rule that was left out, with its id and the reason.
    std::vector<std::string> skipped;
};

// Compiles a rule file's content (a JSON array of rules). Supported: the actions block, allow
// and upgradeScheme; the conditions urlFilter, regexFilter, requestDomains,
// excludedRequestDomains, resourceTypes and excludedResourceTypes. A rule with another of
// Chrome's actions or conditions is left out, so that no rule acts more widely than it says; a
// key that is none of Chrome's is passed over, as in Chrome. A file that is no JSON array is an
// error.
Result<CompiledRules> compile_dnr_rules(const Json& rules);

// The engine's url-filter regular expression for a urlFilter text ("||", "|", "*", "^").
std::string url_filter_regex(const std::string& filter);

}  // namespace tirvo::exthost
