// The serving decision for chrome-extension:// requests without the engine: what an address
// names, who gets every file and who only the web-accessible ones, and the generated
// background page.

#include "extension_host/extension_pages.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

// Thirty-two letters from a to p, the form Chrome gives extension ids. The "another extension" row
// below uses the same letters reversed, so it is just as well formed and differs only in value.
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";
// No slash at the end: rows add their own path, and some add text straight after the id to build
// lookalikes such as kOwn + ".evil".
const std::string kOwn = "chrome-extension://" + kId;

HostManifest manifest() {
    HostManifest m;
    m.name = "Probe";
    m.background_scripts = {"bg/one.js", "/two.js"};
    m.web_accessible.push_back({{"img/*"}, {"http://127.0.0.1/*"}});
    m.web_accessible.push_back({{"public.txt"}, {}});
    return m;
}

TEST(ExtensionPages, AddressesNameAFileInsideTheFolder) {
    struct Case {
        std::string uri;
        std::string id;
        // Empty when the address names no servable file. The id is still expected then, as long as
        // the scheme is right; an empty id marks an address that is not an extension's at all.
        std::optional<std::string> relative;
    };
    // Escapes are decoded before the path is judged: /a/%2e%2e/%2e%2e/etc/passwd becomes
    // a/../../etc/passwd, which climbs one level above the folder and is refused. An encoded
    // backslash or NUL is refused too, but malformed escapes such as %zz%4 stay as literal text.
    const std::vector<Case> cases = {
        {kOwn + "/popup.html", kId, "popup.html"},
        {kOwn + "/a/b.js?x=1#frag", kId, "a/b.js"},
        {kOwn + "/sp%61ce%20name.txt", kId, "space name.txt"},
        {kOwn + "/./a//b.js", kId, "a/b.js"},
        {kOwn + "/../outside", kId, std::nullopt},
        {kOwn + "/a/%2e%2e/%2e%2e/etc/passwd", kId, std::nullopt},
        {kOwn + "/a%5cb", kId, std::nullopt},
        {kOwn + "/a%00b", kId, std::nullopt},
        {kOwn + "/", kId, std::nullopt},
        {kOwn, kId, std::nullopt},
        {kOwn + "/%zz%4", kId, "%zz%4"},
        {"http://" + kId + "/popup.html", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = parse_extension_address(c.uri);
        EXPECT_EQ(a.id, c.id) << c.uri;
        EXPECT_EQ(a.relative, c.relative) << c.uri;
    }
}

TEST(ExtensionPages, WhoGetsWhichFile) {
    using Kind = PageServing::Kind;
    const auto m = manifest();
    struct Case {
        const char* what;
        std::string relative;
        // Filled by position: the Origin header if one was sent, whether the background asks, the
        // address the view shows, and the address of a load the browser itself started.
        PageRequester who;
        Kind kind;
    };
    // Equals the address the loop builds for "popup.html", so that row gets its file although the
    // view still shows about:blank.
    const std::string uri_of_popup = kOwn + "/popup.html";
    const std::vector<Case> cases = {
        {"own document", "secret.js", {std::nullopt, false, kOwn + "/popup.html", ""}, Kind::File},
        {"own origin header", "secret.js", {kOwn, false, std::nullopt, ""}, Kind::File},
        {"background", "secret.js", {std::nullopt, true, std::nullopt, ""}, Kind::File},
        {"a load the browser started",
         "popup.html",
         {std::nullopt, false, "about:blank", uri_of_popup},
         Kind::File},
        {"a web page", "secret.js", {std::nullopt, false, "http://127.0.0.1/", ""}, Kind::NotFound},
        {"a web page, web-accessible",
         "img/a.png",
         {std::nullopt, false, "http://127.0.0.1/x", ""},
         Kind::File},
        {"a page the entry does not match",
         "img/a.png",
         {std::nullopt, false, "https://elsewhere.test/", ""},
         Kind::NotFound},
        {"any page",
         "public.txt",
         {std::nullopt, false, "https://elsewhere.test/", ""},
         Kind::File},
        // The Origin header is the asker when there is one, whatever the view shows.
        {"foreign origin",
         "secret.js",
         {"http://127.0.0.1", false, kOwn + "/popup.html", ""},
         Kind::NotFound},
        {"foreign origin, web-accessible",
         "public.txt",
         {"http://127.0.0.1", true, std::nullopt, ""},
         Kind::File},
        {"another extension",
         "secret.js",
         {"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba", false, std::nullopt, ""},
         Kind::NotFound},
        {"an origin that only starts like ours",
         "secret.js",
         {kOwn + ".evil", false, std::nullopt, ""},
         Kind::NotFound},
        {"a view url that only starts like ours",
         "secret.js",
         {std::nullopt, false, kOwn + "x/popup.html", ""},
         Kind::NotFound},
        {"no view", "secret.js", {std::nullopt, false, std::nullopt, ""}, Kind::NotFound},
        {"background page, own",
         kBackgroundPage,
         {std::nullopt, true, std::nullopt, ""},
         Kind::BackgroundPage},
        {"background page, web",
         kBackgroundPage,
         {std::nullopt, false, "http://127.0.0.1/", ""},
         Kind::NotFound},
    };
    for (const auto& c : cases) {
        auto s = serving_decision(m, kId, c.relative, kOwn + "/" + c.relative, c.who);
        EXPECT_EQ(s.kind, c.kind) << c.what;
        // The path is compared only for files; the other kinds leave it open here.
        if (s.kind == Kind::File) {
            EXPECT_EQ(s.relative, c.relative) << c.what;
        }
        // The allowed origin is the asker's own, and only for what is served.
        EXPECT_EQ(s.allow_origin, s.kind == Kind::NotFound ? std::nullopt : c.who.origin_header)
            << c.what;
    }
}

TEST(ExtensionPages, TheGeneratedBackgroundPage) {
    auto m = manifest();
    // Compares the whole text, so script order and line breaks count. Both "bg/one.js" and
    // "/two.js" must come out with exactly one leading slash.
    EXPECT_EQ(background_page_html(m),
              "<!DOCTYPE html><meta charset=\"utf-8\"><title>Probe</title>\n"
              "<script src=\"/bg/one.js\"></script>\n<script src=\"/two.js\"></script>\n");
    // The background scripts are still set, so this also checks that the worker takes their place
    // instead of joining them.
    m.service_worker = "sw.js";
    // The module type is read from the raw manifest JSON, here {"background":{"type":"module"}}.
    m.raw = {{"background", {{"type", "module"}}}};
    EXPECT_EQ(background_page_html(m),
              "<!DOCTYPE html><meta charset=\"utf-8\"><title>Probe</title>\n"
              "<script type=\"module\" src=\"/sw.js\"></script>\n");
    // A script path that leaves the folder is never put into the page.
    m.service_worker = "../../x.js";
    EXPECT_EQ(background_page_html(m).find("x.js"), std::string::npos);
}

}  // namespace
}  // namespace tirvo::exthost
