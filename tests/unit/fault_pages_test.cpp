// The pages shown in place of the engine's: each kind's German texts, and the web's address and
// reason as text only, however hostile, long or broken they are.

#include "main/fault_pages.h"

#include "support/one_tab_shell.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tirvo {
namespace {

using Kind = platform::PageFault::Kind;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(FaultPages, EachKindHasItsGermanTexts) {
    const std::string url = "https://a.test/seite";
    struct Case {
        platform::PageFault fault;
        std::vector<std::string> texts;
        bool reload_button;
    } cases[] = {
        {{Kind::LoadFailed, url, "Could not connect: Connection refused"},
         {"<title>Seite nicht erreichbar</title>", "<h1>Die Seite konnte nicht geladen werden</h1>",
          "Die Adresse https://a.test/seite ist nicht erreichbar.",
          "<code>Could not connect: Connection refused</code>"},
         false},
        {{Kind::RefusedRedirect, url, ""},
         {"<title>Seite nicht erreichbar</title>",
          "Der Server hat auf eine Adresse weitergeleitet, die eine Webseite nicht öffnen darf "
          "(eine lokale Datei oder eine Seite des Browsers)."},
         false},
        {{Kind::BlockedPort, url, ""},
         {"<title>Seite nicht erreichbar</title>",
          "Der Browser-Kern hat diese Adresse gesperrt (unsicherer Port)."},
         false},
        {{Kind::Crashed, url, ""},
         {"<title>Seite abgestürzt</title>", "<h1>Die Seite ist abgestürzt</h1>",
          "Der Prozess, der diese Seite anzeigte, wurde beendet. Neu laden öffnet sie erneut.",
          "<code>https://a.test/seite</code>",
          "data-uri=\"https://a.test/seite\">Neu laden</button>"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault.kind));
        const std::string html = fault_page_html(c.fault);
        EXPECT_TRUE(starts_with(html, "<!doctype html><html lang=\"de\">"));
        EXPECT_TRUE(ends_with(html, "</main></body></html>"));
        for (const std::string& t : c.texts) EXPECT_NE(html.find(t), std::string::npos) << t;
        // Only the crash page has a script, its own button's.
        EXPECT_EQ(count_of(html, "<script"), c.reload_button ? 1u : 0u);
        // The browser's own views show the same, but nothing for a crash.
        EXPECT_EQ(chrome_fault_page_html(c.fault), c.fault.kind == Kind::Crashed ? "" : html);
    }
}

// Markup, quotes and script in the address and the reason stay text: nothing of them opens an
// element or leaves the attribute the address stands in.
TEST(FaultPages, TheWebsTextsStayText) {
    const std::string url = "https://a.test/\"><script>alert(1)</script><x a='";
    const std::string reason = "<img src=x onerror=alert(2)> & \"'";
    for (Kind kind : {Kind::LoadFailed, Kind::Crashed}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::string html = fault_page_html({kind, url, reason});
        EXPECT_EQ(html.find("alert(1)</script>"), std::string::npos);
        EXPECT_EQ(html.find("<img"), std::string::npos);
        EXPECT_EQ(html.find("<x "), std::string::npos);
        EXPECT_EQ(html.find("a='"), std::string::npos);
        EXPECT_NE(html.find("https://a.test/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;x "
                            "a=&#39;"),
                  std::string::npos);
        EXPECT_EQ(count_of(html, "<script"), kind == Kind::Crashed ? 1u : 0u);
    }
    EXPECT_NE(fault_page_html({Kind::LoadFailed, url, reason})
                  .find("&lt;img src=x onerror=alert(2)&gt; &amp; &quot;&#39;"),
              std::string::npos);
}

// A huge address is shown whole and the page stays whole; bytes that are not UTF-8 are
// replaced, so the page is valid UTF-8 whatever the web sent.
TEST(FaultPages, HugeAndBrokenTextsGiveAWholeValidPage) {
    const std::string huge = "https://a.test/" + std::string(1 << 20, 'a') + "<";
    const std::string escaped = "https://a.test/" + std::string(1 << 20, 'a') + "&lt;";
    const std::string page = fault_page_html({Kind::Crashed, huge, ""});
    // Whole in the text and in the button's attribute.
    const size_t code = page.find("<code>");
    ASSERT_NE(code, std::string::npos);
    EXPECT_EQ(page.compare(code + 6, escaped.size() + 7, escaped + "</code>"), 0);
    const size_t attribute = page.find("data-uri=\"");
    ASSERT_NE(attribute, std::string::npos);
    EXPECT_EQ(page.compare(attribute + 10, escaped.size() + 2, escaped + "\">"), 0);
    EXPECT_TRUE(ends_with(page, "</main></body></html>"));

    for (Kind kind : {Kind::LoadFailed, Kind::RefusedRedirect, Kind::BlockedPort, Kind::Crashed}) {
        const std::string html =
            fault_page_html({kind, "https://a.test/\xFF\xC3", "Fehler \xE2\x82 am Ende \xC0"});
        EXPECT_TRUE(is_valid_utf8(html)) << static_cast<int>(kind);
        EXPECT_NE(html.find("https://a.test/\xEF\xBF\xBD"), std::string::npos);
    }
    EXPECT_NE(fault_page_html({Kind::LoadFailed, "https://a.test/", "Fehler \xE2\x82"})
                  .find("Fehler \xEF\xBF\xBD"),
              std::string::npos);
}

// A tab shows the browser's pages; the main UI page shows the same for a failed load and
// nothing for a crash, since the browser builds it again.
TEST(FaultPages, TabsAndTheBrowsersOwnViewsGetTheirPages) {
    test::ShellFixture shell;
    test::FakeWebView& tab = test::start_with_one_tab(shell, "https://a.test/");
    tab.load_started("https://kaputt.test/");
    tab.load_failed("Verbindung abgelehnt");
    EXPECT_NE(tab.fault_html.find("<title>Seite nicht erreichbar</title>"), std::string::npos);
    EXPECT_NE(tab.fault_html.find("Verbindung abgelehnt"), std::string::npos);
    tab.web_process(platform::WebProcessState::Ended);
    EXPECT_NE(tab.fault_html.find("<title>Seite abgestürzt</title>"), std::string::npos);

    const platform::FaultPageMaker& chrome = shell.ui().options.fault_page;
    ASSERT_TRUE(chrome);
    EXPECT_EQ(chrome({Kind::Crashed, "tirvo://app/index.html", ""}), "");
    EXPECT_NE(chrome({Kind::LoadFailed, "tirvo://app/index.html", "weg"}).find("weg"),
              std::string::npos);
}

}  // namespace
}  // namespace tirvo
