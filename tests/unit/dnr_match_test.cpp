// The matcher of redirect rules without the engine: urlFilter and regexFilter syntax, Chrome's
// precedence of actions and priorities, the conditions, host access, and the targets a redirect
// may and may not go to.

#include "extension_host/dnr_match.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

// What redirect_rule sends a request to unless a test gives another redirect. target_of returns a
// std::string, so comparing it with this pointer compares the text, not the address.
constexpr const char* kTarget = "https://ziel.test/katze.png";

// The last argument is the whole object under action.redirect, not just an address, so a test can
// put extensionPath, regexSubstitution or nothing at all in place of url. The priority is written
// even when it is 1, so no case built with this helper leans on a default for a missing one.
Json redirect_rule(int id, const Json& condition, int priority = 1,
                   Json redirect = {{"url", kTarget}}) {
    return {{"id", id},
            {"priority", priority},
            {"action", {{"type", "redirect"}, {"redirect", std::move(redirect)}}},
            {"condition", condition}};
}

Json rule(int id, const char* type, const Json& condition, int priority = 1) {
    return {
        {"id", id}, {"priority", priority}, {"action", {{"type", type}}}, {"condition", condition}};
}

// Wraps the rules as the only extension of a matcher. Its hosts are <all_urls> by default, so host
// access decides nothing unless a test narrows it. TargetsOfRedirects repeats this id in the
// addresses it expects, so the two must stay alike.
std::shared_ptr<const DnrMatcher> one(const Json& rules,
                                      const Json& hosts = Json::array({"<all_urls>"})) {
    // The skipped list that build can fill is not asked for here: a rule that build leaves out
    // shows only as a request that is not redirected.
    return DnrMatcher::build(Json::array(
        {{{"id", "abcdefghijklmnopabcdefghijklmnop"}, {"hosts", hosts}, {"rules", rules}}}));
}

// By default an image asked for by a page of another site, which a rule without resource types
// matches. The types are a bit mask, so one request can stand for several types at once. The
// method is left as DnrRequest starts it, and the two method cases below depend on that: a rule
// for post misses it, one that excludes get leaves it out.
DnrRequest request(const std::string& url, uint32_t types = kTypeImage,
                   const std::string& initiator = "https://seite.test/") {
    DnrRequest r;
    r.url = url;
    r.types = types;
    r.initiator = initiator;
    return r;
}

// An empty string stands for "no redirect", which lets the tables below test for a redirect with
// !empty(). It drops the rule id; a test that needs it calls redirect() itself.
std::string target_of(const DnrMatcher& m, const DnrRequest& r) {
    auto found = m.redirect(r);
    return found ? found->url : "";
}

// Each row builds a matcher of its own with a single rule, so the filter of that row alone decides
// the answer and no other rule can hide a wrong match.
TEST(DnrMatch, UrlFilterSyntax) {
    struct Case {
        const char* filter;
        const char* url;
        bool matches;
    };
    // Generic over the table because the two arrays differ in length; taken by reference, each
    // keeps its size and the range loop works. The key is a parameter, so the same loop serves
    // urlFilter and regexFilter.
    auto check = [](const char* key, const auto& cases) {
        for (const Case& c : cases) {
            auto m = one(Json::array({redirect_rule(1, {{key, c.filter}})}));
            EXPECT_EQ(!target_of(*m, request(c.url)).empty(), c.matches)
                << key << " " << c.filter << " " << c.url;
        }
    };
    // "||" anchors at the start of a domain label: sub.example.com fits, badexample.com does not.
    // "^" takes a separator or the end of the address, so "abc^" fits "/abc" and "/abc/d" but not
    // "/abcd"; in example.com.evil.test a dot follows, which is no separator. The pieces around
    // "*" must come in order, so "/a*b/" misses "/b/a/". Letter case does not count by default.
    const Case cases[] = {
        {"||example.com^", "https://example.com/x", true},
        {"||example.com^", "https://sub.example.com:8080/", true},
        {"||example.com^", "https://badexample.com/", false},
        {"||example.com^", "https://example.com.evil.test/", false},
        {"||example.com^", "https://evil.test/?u=example.com/", false},
        {"|https://a.test/x|", "https://a.test/x", true},
        {"|https://a.test/x|", "https://a.test/x?y", false},
        {"|https://a.test/", "http://b.test/https://a.test/", false},
        {"*.jpg", "http://a.test/b.jpg", true},
        {"*.jpg", "http://a.test/b.JPG", true},
        {"*.jpg", "http://a.test/b.jpeg", false},
        {".jpg|", "http://a.test/b.jpg?x", false},
        {"abc^", "http://a.test/abc", true},
        {"abc^", "http://a.test/abc/d", true},
        {"abc^", "http://a.test/abcd", false},
        {"/a*b/", "http://x.test/a-long-way-b/", true},
        {"/a*b/", "http://x.test/b/a/", false},
    };
    check("urlFilter", cases);
    // Regular expressions, also where only part of them is a fixed text the index can use.
    const Case regexes[] = {
        {"^https://a\\.test/bild\\.jpg$", "https://a.test/bild.jpg", true},
        {"^https://a\\.test/bild\\.jpg$", "https://a.test/bild.jpgx", false},
        {"farbe|colour", "https://a.test/colour", true},
        {"colou?r/x", "https://a.test/color/x", true},
        {"ab(cdef)?gh", "https://a.test/abgh", true},
        {"\\x41BCDE", "https://a.test/ABCDE", true},
        {"[/]wxyz{0}q", "https://a.test/wxyq", true},
        {"BILD", "https://a.test/bild", true},
    };
    // Several of these contain text that a match need not contain. In "[/]wxyz{0}q" the z occurs
    // zero times, so "/wxyq" must match although "wxyz" is not in it; "ab(cdef)?gh" matches
    // without "cdef", and "farbe|colour" needs neither word by itself. An index that demanded such
    // text would lose these redirects.
    check("regexFilter", regexes);
    // Case-sensitive filters see the letters as written.
    auto sensitive = one(Json::array(
        {redirect_rule(1, {{"urlFilter", "/Bild/"}, {"isUrlFilterCaseSensitive", true}})}));
    EXPECT_EQ(target_of(*sensitive, request("http://a.test/Bild/x")), kTarget);
    EXPECT_EQ(target_of(*sensitive, request("http://a.test/bild/x")), "");
    // Only requests of the web: not data:, not the browser's or an extension's own pages.
    auto any = one(Json::array({redirect_rule(1, Json::object())}));
    // Shows first that the empty condition does match a web address, so the refusals in the loop
    // below come from the scheme and not from the rule.
    EXPECT_EQ(target_of(*any, request("https://a.test/")), kTarget);
    for (const char* url :
         {"data:text/plain,x", "tirvo://settings/", "chrome-extension://x/y", "file:///etc/passwd"})
        EXPECT_EQ(target_of(*any, request(url)), "") << url;
}

// Each case sets one redirect against one other rule of the same extension. The higher priority
// wins: a redirect at 3 beats a block at 2. At equal priority allow, allowAllRequests, block and
// upgradeScheme all come before the redirect.
TEST(DnrMatch, PrecedenceOfPrioritiesAndActions) {
    const Json all = Json::object();
    struct Case {
        const char* what;
        Json rules;
        bool redirected;
    };
    const Case cases[] = {
        {"allow above", Json::array({redirect_rule(1, all, 1), rule(2, "allow", all, 2)}), false},
        {"allow below", Json::array({redirect_rule(1, all, 2), rule(2, "allow", all, 1)}), true},
        {"allow alike", Json::array({redirect_rule(1, all, 1), rule(2, "allow", all, 1)}), false},
        {"allowAllRequests alike",
         Json::array({redirect_rule(1, all, 1), rule(2, "allowAllRequests", all, 1)}), false},
        {"block alike", Json::array({redirect_rule(1, all, 1), rule(2, "block", all, 1)}), false},
        {"block below", Json::array({redirect_rule(1, all, 3), rule(2, "block", all, 2)}), true},
        {"upgrade alike", Json::array({redirect_rule(1, all, 1), rule(2, "upgradeScheme", all, 1)}),
         false},
        // An allow that names other URLs keeps nothing from acting.
        {"allow elsewhere",
         Json::array({redirect_rule(1, all, 1), rule(2, "allow", {{"urlFilter", "other"}}, 5)}),
         true},
        // A modifyHeaders rule neither redirects nor outranks one.
        {"modifyHeaders", Json::array({redirect_rule(1, all, 1), rule(2, "modifyHeaders", all, 9)}),
         true},
    };
    for (const auto& c : cases) {
        auto m = one(c.rules);
        EXPECT_EQ(!target_of(*m, request("https://a.test/b.jpg")).empty(), c.redirected) << c.what;
    }
    // Of two redirects the higher priority wins.
    auto two = one(Json::array({redirect_rule(1, all, 1, {{"url", "https://eins.test/"}}),
                                redirect_rule(2, all, 2, {{"url", "https://zwei.test/"}})}));
    // Calls redirect() directly, since the id of the winning rule is checked along with its
    // address.
    auto found = two->redirect(request("https://a.test/"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->url, "https://zwei.test/");
    EXPECT_EQ(found->rule_id, 2);
}

// The table varies the condition under full host access; the checks after it keep one condition
// and vary the addresses under limited access.
TEST(DnrMatch, ConditionsAndHostAccess) {
    // Several type bits at once, for a request whose type is not settled. A rule for script covers
    // just one of them and must not act; a rule without types covers them all and does. The
    // main_frame bit has to stay out, because a rule without types does not apply to top
    // documents.
    const uint32_t unknown =
        kAllTypes & ~(kTypeMainFrame | kTypeSubFrame | kTypeImage | kTypeStylesheet);
    struct Case {
        const char* what;
        Json condition;
        DnrRequest request;
        bool redirected;
    };
    // An empty initiator means that none is known, and then a rule with initiatorDomains does not
    // act. A domain includes its subdomains, so a.test covers cdn.a.test, but an exclusion
    // outweighs the inclusion: with cdn.a.test excluded the same request is left alone.
    const Case cases[] = {
        {"image rule, image", {{"resourceTypes", {"image"}}}, request("https://a.test/"), true},
        {"image rule, style",
         {{"resourceTypes", {"image"}}},
         request("https://a.test/", kTypeStylesheet),
         false},
        // A request the engine cannot tell apart is redirected only by a rule for all its types.
        {"script rule, undecided",
         {{"resourceTypes", {"script"}}},
         request("https://a.test/", unknown),
         false},
        {"no types, undecided", Json::object(), request("https://a.test/", unknown), true},
        {"no types, top document", Json::object(), request("https://a.test/", kTypeMainFrame, ""),
         false},
        {"main_frame",
         {{"resourceTypes", {"main_frame"}}},
         request("https://a.test/", kTypeMainFrame, ""),
         true},
        {"excluded image",
         {{"excludedResourceTypes", {"image"}}},
         request("https://a.test/"),
         false},
        {"request domain", {{"requestDomains", {"a.test"}}}, request("https://cdn.a.test/"), true},
        {"other request domain",
         {{"requestDomains", {"a.test"}}},
         request("https://b.test/"),
         false},
        {"excluded subdomain",
         {{"requestDomains", {"a.test"}}, {"excludedRequestDomains", {"cdn.a.test"}}},
         request("https://cdn.a.test/"),
         false},
        {"initiator", {{"initiatorDomains", {"seite.test"}}}, request("https://a.test/"), true},
        {"other initiator", {{"initiatorDomains", {"x.test"}}}, request("https://a.test/"), false},
        {"no initiator known",
         {{"initiatorDomains", {"seite.test"}}},
         request("https://a.test/", kTypeImage, ""),
         false},
        {"excluded initiator",
         {{"excludedInitiatorDomains", {"seite.test"}}},
         request("https://a.test/"),
         false},
        {"method", {{"requestMethods", {"post"}}}, request("https://a.test/"), false},
        {"excluded method",
         {{"excludedRequestMethods", {"get"}}},
         request("https://a.test/"),
         false},
        // Conditions the web process cannot know leave the rule out.
        {"tab ids", {{"tabIds", {1}}}, request("https://a.test/"), false},
    };
    for (const auto& c : cases) {
        auto m = one(Json::array({redirect_rule(1, c.condition)}));
        EXPECT_EQ(!target_of(*m, c.request).empty(), c.redirected) << c.what;
    }
    // A redirect needs host access to the request's address and, but for a navigation, to the
    // document that made it.
    auto limited = one(Json::array({redirect_rule(1, {{"resourceTypes", {"image", "sub_frame"}}})}),
                       Json::array({"https://a.test/*"}));
    // Both addresses lie within the granted hosts. Each of the next two checks moves just one of
    // them to b.test, so each shows that its address is needed.
    EXPECT_EQ(target_of(*limited, request("https://a.test/x", kTypeImage, "https://a.test/")),
              kTarget);
    EXPECT_EQ(target_of(*limited, request("https://b.test/x", kTypeImage, "https://a.test/")), "");
    EXPECT_EQ(target_of(*limited, request("https://a.test/x", kTypeImage, "https://b.test/")), "");
    // The same addresses as in the check before; only the type differs. A sub frame counts as a
    // navigation, so the document that made the request needs no host access.
    EXPECT_EQ(target_of(*limited, request("https://a.test/x", kTypeSubFrame, "https://b.test/")),
              kTarget);
}

TEST(DnrMatch, TargetsOfRedirects) {
    // Must equal the id that one() gives its extension: the expected extensionPath address and the
    // chrome-extension: rows below are built on it.
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    auto path =
        one(Json::array({redirect_rule(1, Json::object(), 1, {{"extensionPath", "/k.png"}})}));
    // extensionPath is appended to the extension's own origin, so the rule never names the id
    // itself.
    EXPECT_EQ(target_of(*path, request("https://a.test/")), "chrome-extension://" + id + "/k.png");
    auto substitution = one(Json::array(
        {redirect_rule(1, {{"regexFilter", "^https://([a-z]+)\\.test/(\\w+)"}}, 1,
                       {{"regexSubstitution", "https://neu.test/\\2/\\1?alt=\\0&\\\\"}})}));
    EXPECT_EQ(target_of(*substitution, request("https://alt.test/bild/rest")),
              "https://neu.test/bild/alt?alt=https://alt.test/bild&\\/rest");
    // Where a substitution leads must be a target a redirect may go to.
    auto to_script = one(Json::array({redirect_rule(1, {{"regexFilter", "^https://a.test/(.*)"}}, 1,
                                                    {{"regexSubstitution", "javascript:\\1"}})}));
    // The group takes "alert(1)", which makes the target "javascript:alert(1)". That address
    // exists only once a request has matched, so the finished text has to be checked, not just the
    // rule.
    EXPECT_EQ(target_of(*to_script, request("https://a.test/alert(1)")), "");
    struct Case {
        const char* url;
        bool allowed;
    };
    // Schemes are compared without regard to letter case, as the "JavaScript:" row shows. Of the
    // chrome-extension: addresses only those with the extension's own id pass, and "https:" fails
    // because it has no host.
    const Case cases[] = {
        {"https://a.test/", true},
        {"http://a.test/", true},
        {"data:image/png;base64,", true},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"tirvo://settings/", false},
        {"about:blank", false},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/x", true},
        {"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/x", false},
        {"https:", false},
    };
    for (const auto& c : cases) {
        // Each address is tried twice, on the check itself and through a built matcher, so a
        // matcher that stopped asking the check would fail here.
        EXPECT_EQ(redirect_target_allowed(c.url, id), c.allowed) << c.url;
        auto m = one(Json::array({redirect_rule(1, Json::object(), 1, {{"url", c.url}})}));
        EXPECT_EQ(!target_of(*m, request("https://q.test/")).empty(), c.allowed) << c.url;
    }
}

TEST(DnrMatch, RulesThatCannotBeAddedGetChromesErrors) {
    struct Case {
        Json rule;
        const char* error;  // a part of it; "" for none
    };
    const Case cases[] = {
        {redirect_rule(3, Json::object(), 1, {{"url", "javascript:void 0"}}),
         "Rule with id 3 specifies an incorrect value for the \"action.redirect.url\" key."},
        {redirect_rule(3, Json::object(), 1, {{"url", "tirvo://newtab/"}}), "action.redirect.url"},
        {redirect_rule(3, Json::object(), 1, {{"url", "chrome-extension://x/y"}}), ""},
        {redirect_rule(3, Json::object(), 1, {{"extensionPath", "k.png"}}),
         "action.redirect.extensionPath"},
        {redirect_rule(3, Json::object(), 1, {{"regexSubstitution", "\\1"}}),
         "without specifying the \"regexFilter\" key"},
        {redirect_rule(3, Json::object(), 1, Json::object()),
         "does not specify the value for \"action.redirect\" key"},
        {rule(4, "block", {{"regexFilter", "a(b"}}), "is not a valid regular expression"},
        {rule(4, "block", {{"regexFilter", std::string(3000, 'a')}}), "more complex regex"},
        {rule(4, "block", {{"regexFilter", "^https?://(a|b)+\\.test/"}}), ""},
        {rule(4, "block", {{"urlFilter", "x"}}), ""},
    };
    for (const auto& c : cases) {
        const auto error = dnr_rule_error(c.rule);
        if (std::string(c.error).empty()) {
            EXPECT_FALSE(error) << c.rule.dump() << " " << error.value_or("");
        } else {
            // Must be an ASSERT: the next line dereferences the error. It also ends the whole
            // test, so later rows are not tried after a missing error.
            ASSERT_TRUE(error) << c.rule.dump();
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        }
    }
}

TEST(DnrMatch, HostileRuleSetsStayBounded) {
    // An expression that backtracks without end gives up at its bound: no redirect, no hang.
    auto slow = one(Json::array(
        {redirect_rule(1, {{"regexFilter", "^https://a.test/(a|aa)+(a|aa)+(a|aa)+$"}})}));
    // The final "b" rules out any match, but the 80 letters can be split among the three repeated
    // groups in exponentially many ways, and plain backtracking would try them all.
    EXPECT_EQ(target_of(*slow, request("https://a.test/" + std::string(80, 'a') + "b")), "");
    // The same expression on a short address still redirects, so it is the single run that is cut
    // off and not the rule that is refused.
    EXPECT_EQ(target_of(*slow, request("https://a.test/aaaa")), kTarget);
    // More expressions than Chrome allows: the ones beyond are left out and named.
    Json many = Json::array();
    // One more than the 1000 that are kept. Each expression names its own host, so a request tells
    // whether that very rule survived; the escaped dot keeps the rule for r1 from matching r1001.
    for (int i = 1; i <= 1001; ++i)
        many.push_back(
            redirect_rule(i, {{"regexFilter", "^https://r" + std::to_string(i) + "\\.test/"}}));
    std::vector<std::string> skipped;
    auto m = DnrMatcher::build(
        Json::array({{{"id", "e"}, {"hosts", {"<all_urls>"}}, {"rules", many}}}), &skipped);
    EXPECT_EQ(m->rule_count(), 1000u);
    // Checked before skipped[0] is read, which would be out of range on an empty list.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("Regel 1001"), std::string::npos) << skipped[0];
    EXPECT_EQ(target_of(*m, request("https://r1000.test/")), kTarget);
    EXPECT_EQ(target_of(*m, request("https://r1001.test/")), "");
    // Rule sets that are no lists or hold junk build an empty matcher.
    for (const char* junk : {R"("x")", R"([1, {"id": "e", "rules": 5}, {"rules": [null, 7]}])"})
        EXPECT_EQ(DnrMatcher::build(Json::parse(junk))->rule_count(), 0u) << junk;
}

// The order of the list stands for the order of installation: what is passed second was installed
// last.
TEST(DnrMatch, SeveralExtensions) {
    auto build = [](const Json& first, const Json& second) {
        return DnrMatcher::build(
            Json::array({{{"id", "erste"}, {"hosts", {"<all_urls>"}}, {"rules", first}},
                         {{"id", "zweite"}, {"hosts", {"<all_urls>"}}, {"rules", second}}}));
    };
    const Json all = Json::object();
    // The extension installed last wins; another's block or upgrade wins over every redirect;
    // another's allow keeps only its own rules from acting.
    auto both = build(Json::array({redirect_rule(1, all, 9, {{"url", "https://eins.test/"}})}),
                      Json::array({redirect_rule(1, all, 1, {{"url", "https://zwei.test/"}})}));
    // The first extension's redirect has priority 9 and the second's 1, yet the second wins:
    // priorities are compared only within one extension.
    EXPECT_EQ(target_of(*both, request("https://a.test/")), "https://zwei.test/");
    for (const char* type : {"block", "upgradeScheme"}) {
        auto m = build(Json::array({redirect_rule(1, all)}), Json::array({rule(1, type, all)}));
        EXPECT_EQ(target_of(*m, request("https://a.test/")), "") << type;
    }
    // Within one extension an allow of equal priority stops the redirect, as the "allow alike"
    // case above shows; from another extension it does not.
    auto allowed =
        build(Json::array({redirect_rule(1, all)}), Json::array({rule(1, "allow", all)}));
    EXPECT_EQ(target_of(*allowed, request("https://a.test/")), kTarget);
}

// Dropping a rule must not change where a request ends up. With the redirect at priority 3, the
// block at 1 and the allow at 2 can never beat it and go, while the block at 5 can and stays.
// Entries that are no rules go too.
TEST(DnrMatch, OnlyRulesThatBearOnARedirectAreKept) {
    const Json all = Json::object();
    const Json rules = Json::array({rule(1, "block", all, 1), redirect_rule(2, all, 3),
                                    rule(3, "allow", all, 2), rule(4, "block", all, 5), "junk"});
    const Json kept = redirect_relevant_rules(rules);
    // Guards the two index reads below, which also fix that the kept rules stay in their given
    // order.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["id"], 2);
    EXPECT_EQ(kept[1]["id"], 4);
    // Without a redirect there is nothing a block could stop, so even that rule is dropped.
    EXPECT_TRUE(redirect_relevant_rules(Json::array({rule(1, "block", all)})).empty());
}

}  // namespace
}  // namespace tirvo::exthost
