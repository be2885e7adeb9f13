/*
 * Checks the string helpers behind the address bar with tables: the internal addresses, which
 * addresses may be opened, and how typed text becomes an address or a search. The helpers are
 * called directly with literals, so no window or shell is started. Each table loop prints its
 * input on failure, which identifies the row.
 */
#include "util/url.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

constexpr const char* kSearch = "https://www.startpage.com/search?q=%s";

TEST(InternalUrls, NewtabUrlIsBuiltFromTheAppBase) {
    EXPECT_EQ(internal_base(InternalHost::App), "tirvo://app");
    EXPECT_EQ(internal_base(InternalHost::Ext), "tirvo://ext");
    EXPECT_EQ(newtab_url(), "tirvo://app/newtab.html");
    // A query after the page's address still counts as the new-tab page, but the scheme must be
    // lower case, unlike in is_openable_address.
    EXPECT_TRUE(is_newtab_url("tirvo://app/newtab.html?x"));
    EXPECT_FALSE(is_newtab_url("TIRVO://app/newtab.html"));
}

TEST(OpenableAddresses, WebAndAboutStartsInAnyAsciiCase) {
    const std::pair<const char*, bool> cases[] = {
        {"http://a.test/", true},
        {"HTTPS://a.test/", true},
        {"hTtP://", true},
        {"about:blank", true},
        {"ABOUT:", true},
        {"http:a.test", false},  // the scheme alone is not enough
        {"https:/a.test", false},
        {" https://a.test/", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"file:///etc/passwd", false},
        {"tirvo://app/index.html", false},
        {"view-source:https://a.test/", false},
        {"chrome-extension://id/x.html", false},
        {"\xEF\xBD\x88ttp://a.test/", false},  // a full-width h
        {"abou", false},
        {"", false},
    };
    for (const auto& [url, openable] : cases) EXPECT_EQ(is_openable_address(url), openable) << url;
}

TEST(NormalizeInput, Table) {
    struct Case {
        const char* input;
        std::string expected;
    };
    const std::string q = "https://www.startpage.com/search?q=";
    // The rows cover the choices in turn: blank text, with a no-break space counting as blank,
    // gives the new-tab page, and known schemes stay as typed. Otherwise a space means a search,
    // even in "shop.test/a b". The local names match by prefix and get http, hence "localhostfoo".
    // A dot at either end or only after the slash makes no host.
    const Case cases[] = {
        {"", "tirvo://app/newtab.html"},
        {" \t\xC2\xA0 ", "tirvo://app/newtab.html"},
        {"HTTPS://Example.COM/A", "HTTPS://Example.COM/A"},
        {"  http://x.test/  ", "http://x.test/"},
        {"about:blank", "about:blank"},
        {"View-Source:http://a", "View-Source:http://a"},
        {"data:text/plain,hi", "data:text/plain,hi"},
        {"chrome-extension://abc/p.html", "chrome-extension://abc/p.html"},
        {"edge://settings", "edge://settings"},
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"http://a b", "http://a b"},  // a space after a known scheme is kept
        {"shop.test", "https://shop.test"},
        {"shop.test/a b", q + "shop%2Etest%2Fa%20b"},
        {"localhost:3000", "http://localhost:3000"},
        {"LOCALHOST:3000", "http://LOCALHOST:3000"},
        {"127.0.0.10", "http://127.0.0.10"},
        {"localhostfoo", "http://localhostfoo"},
        {"word.", q + "word%2E"},
        {".word", q + "%2Eword"},
        {"foo/bar.baz", q + "foo%2Fbar%2Ebaz"},
        {"a.b c.d", q + "a%2Eb%20c%2Ed"},
        {"\xC3\x9C+", q + "%C3%9C%2B"},
        {"tab\tinside", q + "tab%09inside"},  // a tab is not a space: one search word
        {"single", q + "single"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_input(c.input, kSearch), c.expected) << c.input;
}

TEST(NormalizeInput, TemplateWithoutPlaceholderOrWithSeveral) {
    // Without a placeholder the typed words are dropped; with several, each one gets the encoded
    // words.
    EXPECT_EQ(normalize_input("x y", "https://s.test/"), "https://s.test/");
    EXPECT_EQ(normalize_input("x y", "https://s.test/?a=%s&b=%s"),
              "https://s.test/?a=x%20y&b=x%20y");
}

}  // namespace
}  // namespace tirvo
