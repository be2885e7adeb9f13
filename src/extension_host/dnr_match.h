#pragma once

// Which declarativeNetRequest redirect acts on a request. The engine's content filters block,
// allow and upgrade, but carry out no redirect; the web processes ask this matcher for every
// request instead. It holds each extension's redirect rules and the rules that may outrank them,
// indexed so that tens of thousands of rules cost a few lookups per request, and decides with
// Chrome's precedence: the highest priority wins, and of one priority allow, allowAllRequests,
// block, upgradeScheme and redirect in that order.

#include "util/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tirvo::exthost {

// Chrome's resource types as bits. The engine does not always tell which type a request is, so a
// request carries every type it may be; a rule that names types acts only when all of them are
// among its types, so that no rule acts more widely than it says.
enum ResourceType : uint32_t {
    kTypeMainFrame = 1u << 0,
    kTypeSubFrame = 1u << 1,
    kTypeStylesheet = 1u << 2,
    kTypeScript = 1u << 3,
    kTypeImage = 1u << 4,
    kTypeFont = 1u << 5,
    kTypeObject = 1u << 6,
    kTypeXmlHttpRequest = 1u << 7,
    kTypePing = 1u << 8,
    kTypeCspReport = 1u << 9,
    kTypeMedia = 1u << 10,
    kTypeWebsocket = 1u << 11,
    kTypeWebTransport = 1u << 12,
    kTypeWebBundle = 1u << 13,
    kTypeOther = 1u << 14,
    kAllTypes = (1u << 15) - 1,
};
// The bit of a Chrome type name; 0 for a name that is none.
uint32_t resource_type_of(std::string_view name);

// What the web process knows of a request.
struct DnrRequest {
    std::string url;
    std::string method = "get";  // lower case
    uint32_t types = kAllTypes;  // the types it may be
    // The address of the document that made it; empty when none is known (a navigation the
    // browser started).
    std::string initiator;
};

struct DnrRedirect {
    std::string extension_id;
    int64_t rule_id = 0;
    std::string url;
};

// Chrome's error for a rule that cannot be added (an invalid or too complex regexFilter, a
// redirect without a target or to an address an extension may not send pages to); none for a
// rule that may be added. Rules with actions this check does not know are left to the others.
std::optional<std::string> dnr_rule_error(const Json& rule);

// Whether a redirect may go to the address: web addresses, data: and the extension's own pages,
// never javascript:, file:, the browser's own pages or another extension's.
bool redirect_target_allowed(std::string_view url, std::string_view extension_id);

// Of an extension's rules, those the matcher needs: its redirect rules and the rules of at least
// the lowest redirect priority, which may keep a redirect from acting. Empty without redirects.
Json redirect_relevant_rules(const Json& rules);

class DnrMatcher {
  public:
    // extensions: [{"id", "hosts": [match patterns], "rules": [...]}], in the order they were
    // installed; the last one's redirect wins over the others', as in Chrome. Rules that do not
    // read are left out, one line each in skipped when given.
    static std::shared_ptr<const DnrMatcher> build(const Json& extensions,
                                                   std::vector<std::string>* skipped = nullptr);
    ~DnrMatcher();

    // The redirect for the request, if one acts on it.
    std::optional<DnrRedirect> redirect(const DnrRequest& request) const;

    size_t rule_count() const;

    struct Rule;
    struct Extension;

  private:
    DnrMatcher() = default;
    std::vector<std::unique_ptr<Extension>> extensions_;
};

}  // namespace tirvo::exthost
