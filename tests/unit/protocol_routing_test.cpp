/*
 * Sends URIs straight to handle_protocol_request over a temporary data directory and compares the
 * status, the full header list and the body of the answers. App-host URIs are answered from
 * embedded assets and from two texts held in the shared content; ext and mod URIs are answered
 * from files on disk. The fixture writes those files before each test, and its shared content
 * lives across the requests of one test, so a text set between two requests shows up in the
 * second. The last two tests need no fixture: one checks the helpers that build and recognise
 * internal URIs, the other compares the embedded set with the ui folder.
 */
#include "assets/embedded_assets.h"
#include "protocol/content_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_whole_file;

// The fallback text equals no body expected here, so a body that can't be read shows up as an
// ordinary mismatch.
std::string body_of(const ProtocolResponse& response) {
    return response.body_bytes().value_or("<unreadable>");
}

// The 404 answer; on the ext and mod hosts it is sandboxed like every other answer there.
void expect_not_found(const ProtocolResponse& response, const std::string& context,
                      bool sandboxed = false) {
    // These are EXPECT checks, so one wrong answer reports status, headers and body together, with
    // the context naming the table row.
    EXPECT_EQ(response.status, 404) << context;
    // The whole list is compared, order included. An additional header therefore fails too, which
    // is how a refused origin is shown to get no Access-Control-Allow-Origin.
    HeaderList expected = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-cache"}};
    // The sandbox header has to be appended last, because the comparison below depends on the
    // order.
    if (sandboxed) expected.emplace_back("Content-Security-Policy", "sandbox");
    EXPECT_EQ(response.headers, expected) << context;
    EXPECT_EQ(body_of(response), "404") << context;
}

// The data directory of one test: two extensions (one enabled, one disabled, with the same id
// and different icons), a mod with a wallpaper, and files just outside the served folders that
// an escaping path would reach.
class ProtocolRoutingTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so shared_ already exists when these files appear and a
    // request has to find them at the time it is made.
    void SetUp() override {
        fs::create_directories(dir_ / "extensions" / "e1");
        fs::create_directories(dir_ / "extensions_disabled" / "e1");
        fs::create_directories(dir_ / "mods" / "id" / "sub");
        write_whole_file(dir_ / "extensions" / "e1" / "icon.png", "ENABLED");
        // The same path under both folders with different bytes: the body alone tells which folder
        // a request was served from.
        write_whole_file(dir_ / "extensions_disabled" / "e1" / "icon.png", "DISABLED");
        write_whole_file(dir_ / "mods" / "id" / "wall.webm", "WALL");
        write_whole_file(dir_ / "mods" / "id" / "sub" / "deep.mp3", "DEEP");
        write_whole_file(dir_ / "mods" / "id" / "a+b.txt", "PLUS");
        // The percent sign is followed by ".t", which is no pair of hex digits, so the name is
        // only found if decoding leaves such a sign as it stands.
        write_whole_file(dir_ / "mods" / "id" / "100%.txt", "PERCENT");
        write_whole_file(dir_ / "mods" / "id" / "\xC3\xA4.png", "UMLAUT");
        // The name is U+FFFD in UTF-8. A request for %E4.png decodes to a lone byte that is
        // invalid UTF-8, is turned into this character and so finds this file.
        write_whole_file(dir_ / "mods" / "id" / "\xEF\xBF\xBD.png", "REPLACED");
        write_whole_file(dir_ / "mods" / "id" / ".hidden", "HIDDEN");
        // This x lies inside the served mods folder, the next one a level above it. The body would
        // show which of them a path with ".." had reached.
        write_whole_file(dir_ / "mods" / "x", "MODS-X");
        write_whole_file(dir_ / "x", "DATA-X");
        // Sits two levels above mods/id, so id/..\..\state.json would land exactly here if ".."
        // were followed.
        write_whole_file(dir_ / "state.json", "SECRET");
    }

    // Each call builds a fresh request but uses the same shared_, so nothing carries over between
    // calls except what a test sets there.
    ProtocolResponse get(const std::string& uri, HeaderList headers = {}) {
        ProtocolRequest request;
        request.uri = uri;
        request.headers = std::move(headers);
        return handle_protocol_request(shared_, request);
    }

    // The order of these two members matters: shared_ is initialised from dir_.path(), so dir_
    // must be built first. On destruction shared_ goes first, while the directory still exists.
    TempDir dir_;
    SharedContent shared_{dir_.path()};
};

// What the app host answers for a served name: the embedded bytes when the file is part of
// this build, 404 otherwise.
void expect_asset(const ProtocolResponse& response, const std::string& name,
                  const std::string& type, const std::string& context) {
    // The lookup decides what to expect, so the routing table holds whether or not a given asset
    // was built in.
    const auto bytes = find_embedded_asset(name);
    if (!bytes) {
        expect_not_found(response, context + " (" + name + " not built in)");
        return;
    }
    EXPECT_EQ(response.status, 200) << context;
    const HeaderList expected = {{"Content-Type", type}, {"Cache-Control", "no-cache"}};
    EXPECT_EQ(response.headers, expected) << context;
    // get_if gives null when the body holds another alternative than a string_view, for example an
    // owned copy.
    const auto* view = std::get_if<std::string_view>(&response.body);
    // Has to be an ASSERT, since the next lines dereference the pointer. It leaves only this
    // helper; the caller's loop goes on with its next row.
    ASSERT_NE(view, nullptr) << context << ": assets are served in place";
    // Compares addresses, not text: an equal copy elsewhere in memory would fail. The size is
    // checked as well, because a shortened view could start at the same address.
    EXPECT_EQ(view->data(), bytes->data()) << context;
    EXPECT_EQ(view->size(), bytes->size()) << context;
}

TEST_F(ProtocolRoutingTest, AppHostAssetsInEveryUriForm) {
    constexpr const char* kHtml = "text/html; charset=utf-8";
    struct Case {
        std::string uri;
        std::string name;  // "" means 404
        std::string type;
    };
    // Query and fragment are cut off and the path is decoded before the name is looked up:
    // "app.%6As" becomes "app.js", as %6A is "j". The name must then match exactly, so another
    // case, a doubled slash or a "./" gives 404, although the mod host accepts the last two inside
    // a path. An empty path after the host means index.html, while a wholly empty URI is a 404.
    const Case cases[] = {
        {"tirvo://app/", "index.html", kHtml},
        {"tirvo://app", "index.html", kHtml},
        {"tirvo://app/index.html", "index.html", kHtml},
        {"tirvo://app/index.html?x=1", "index.html", kHtml},
        {"tirvo://app/index.html#top", "index.html", kHtml},
        {"tirvo://app/?x=1", "index.html", kHtml},
        {"http://tirvo.app/index.html", "index.html", kHtml},
        {"https://tirvo.app/index.html", "index.html", kHtml},
        {"http://tirvo.app/", "index.html", kHtml},
        {"tirvo://app/menu.html", "menu.html", kHtml},
        {"tirvo://app/newtab.html", "newtab.html", kHtml},
        {"tirvo://app/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/app.%6As", "app.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/urls.js", "urls.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/bridge.js", "bridge.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/theme.js", "theme.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/chrome.js", "chrome.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/panels.js", "panels.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/menus.js", "menus.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/wallpaper.js", "wallpaper.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/menu.js", "menu.js", "text/javascript; charset=utf-8"},
        {"tirvo://app/app.css", "app.css", "text/css; charset=utf-8"},
        {"tirvo://app/icon.svg", "icon.svg", "image/svg+xml"},
        {"tirvo://app/icon.%73vg", "icon.svg", "image/svg+xml"},
        {"tirvo://app/default-wallpaper.jpg", "default-wallpaper.jpg", "image/jpeg"},
        {"tirvo://app/INDEX.HTML", "", ""},
        {"tirvo://app//index.html", "", ""},
        {"tirvo://app/index.html/", "", ""},
        {"tirvo://app/./index.html", "", ""},
        {"tirvo://app/unknown.html", "", ""},
        {"tirvo://app/api/other.json", "", ""},
        {"TIRVO://app/index.html", "", ""},
        {"tirvo://APP/index.html", "", ""},
        {"http://tirvo.APP/index.html", "", ""},
        {"http://example.com/index.html", "", ""},
        {"ftp://tirvo.app/index.html", "", ""},
        {"tirvo://other/index.html", "", ""},
        {"tirvo://%61pp/index.html", "", ""},     // the label is not decoded
        {"app/index.html", "index.html", kHtml},  // no prefix: the text is taken as it stands
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const ProtocolResponse response = get(c.uri);
        if (c.name.empty()) {
            expect_not_found(response, c.uri);
        } else {
            expect_asset(response, c.name, c.type, c.uri);
        }
    }
}

TEST_F(ProtocolRoutingTest, NewtabJsonIsACopyTakenAtEachRequest) {
    // In the third form %2F decodes to a slash before the route is chosen, so it reaches the same
    // answer as a plain "api/newtab.json".
    for (const char* uri : {"tirvo://app/api/newtab.json", "http://tirvo.app/api/newtab.json",
                            "tirvo://app/api%2Fnewtab.json?t=1"}) {
        const ProtocolResponse before = get(uri);
        EXPECT_EQ(before.status, 200) << uri;
        const HeaderList expected = {{"Content-Type", "application/json"},
                                     {"Cache-Control", "no-cache"}};
        EXPECT_EQ(before.headers, expected) << uri;
        EXPECT_EQ(body_of(before), "{}") << uri;
    }
    // Must be fetched before the set below; the later check on it proves that the answer doesn't
    // refer to the shared text.
    const ProtocolResponse held = get("tirvo://app/api/newtab.json");
    shared_.set_newtab_json(R"({"dim":0.4})");
    EXPECT_EQ(body_of(get("tirvo://app/api/newtab.json")), R"({"dim":0.4})");
    EXPECT_EQ(body_of(held), "{}");  // an answer already given keeps its own copy
    EXPECT_EQ(shared_.newtab_json(), R"({"dim":0.4})");
    EXPECT_EQ(shared_.data_dir(), dir_.path());
}

TEST_F(ProtocolRoutingTest, PageConstantsAreTheScriptLastSet) {
    const HeaderList expected = {{"Content-Type", "text/javascript; charset=utf-8"},
                                 {"Cache-Control", "no-cache"}};
    // Before a script is set the answer is status 200 with an empty body, not a 404.
    const ProtocolResponse unset = get("tirvo://app/api/constants.js");
    EXPECT_EQ(unset.status, 200);
    EXPECT_EQ(unset.headers, expected);
    EXPECT_EQ(body_of(unset), "");
    shared_.set_page_constants("window.x = 1;");
    for (const char* uri : {"tirvo://app/api/constants.js", "https://tirvo.app/api/constants.js",
                            "tirvo://app/api%2Fconstants.js?t=1#x"}) {
        const ProtocolResponse response = get(uri);
        EXPECT_EQ(response.status, 200) << uri;
        EXPECT_EQ(response.headers, expected) << uri;
        EXPECT_EQ(body_of(response), "window.x = 1;") << uri;
    }
    EXPECT_EQ(shared_.page_constants(), "window.x = 1;");
    // Near misses: a wrong letter case, the name without "api/", a trailing slash, and the right
    // path on the other two hosts.
    for (const char* uri : {"tirvo://app/api/Constants.js", "tirvo://app/constants.js",
                            "tirvo://app/api/constants.js/", "tirvo://ext/api/constants.js",
                            "tirvo://mod/api/constants.js"}) {
        expect_not_found(get(uri), uri, uri[8] != 'a');
    }
}

TEST_F(ProtocolRoutingTest, ExtAndModHostsAndTheirPathRules) {
    struct Case {
        std::string uri;
        std::optional<std::string> body;  // nothing means 404
    };
    // On the ext host only the exact first part "off" selects the disabled folder; "other" and
    // "OFF" fall to the enabled one. On the mod host a backslash separates like a slash, and empty
    // or "." parts are skipped, but not at the start of the path. A ".." is refused even where it
    // would stay inside: id/../x names mods/x, which exists, and still gives 404.
    const Case cases[] = {
        {"tirvo://ext/on/e1/icon.png", "ENABLED"},
        {"http://tirvo.ext/on/e1/icon.png", "ENABLED"},
        {"https://tirvo.ext/on/e1/icon.png?v=2", "ENABLED"},
        {"tirvo://ext/off/e1/icon.png", "DISABLED"},
        {"tirvo://ext/other/e1/icon.png", "ENABLED"},
        {"tirvo://ext/OFF/e1/icon.png", "ENABLED"},
        {"tirvo://ext/%6Fff/e1/icon.png", "DISABLED"},  // the path, state included, is decoded
        {"tirvo://ext/on", std::nullopt},
        {"tirvo://ext/e1", std::nullopt},
        {"tirvo://ext/off", std::nullopt},
        {"tirvo://ext/on/e1", std::nullopt},  // a folder
        {"tirvo://ext/on/e1/../../extensions_disabled/e1/icon.png", std::nullopt},
        {"tirvo://ext/on/../state.json", std::nullopt},

        {"tirvo://mod/id/wall.webm", "WALL"},
        {"http://tirvo.mod/id/wall.webm", "WALL"},
        {"tirvo://mod/id/./wall.webm", "WALL"},
        {"tirvo://mod/id//wall.webm", "WALL"},
        {"tirvo://mod/id/wall.webm/.", "WALL"},
        {"tirvo://mod/id\\wall.webm", "WALL"},
        {"tirvo://mod/id%5Csub%5Cdeep.mp3", "DEEP"},
        {"tirvo://mod/id/sub/deep.mp3#t=3", "DEEP"},
        {"tirvo://mod/id/a+b.txt", "PLUS"},
        {"tirvo://mod/id/100%.txt", "PERCENT"},
        {"tirvo://mod/id/%C3%A4.png", "UMLAUT"},
        {"tirvo://mod/id/%E4.png", "REPLACED"},  // invalid UTF-8 becomes U+FFFD
        {"tirvo://mod/id/.hidden", "HIDDEN"},    // a dot file is a plain name
        {"tirvo://mod/x", "MODS-X"},
        {"tirvo://mod/id/../x", std::nullopt},
        {"tirvo://mod/../x", std::nullopt},
        {"tirvo://mod/%2e%2e/x", std::nullopt},
        {"tirvo://mod/%2E%2E%2Fx", std::nullopt},
        {"tirvo://mod/id/..\\..\\state.json", std::nullopt},
        {"tirvo://mod/id/%2e%2e%5c%2e%2e%5cstate.json", std::nullopt},
        {"tirvo://mod//x", std::nullopt},                        // root
        {"tirvo://mod/\\x", std::nullopt},                       // root
        {"tirvo://mod/%5C%5Cserver%5Cshare%5Cx", std::nullopt},  // UNC
        {"tirvo://mod/C:x", std::nullopt},                       // drive
        {"tirvo://mod/c:/x", std::nullopt},                      // drive
        {"tirvo://mod/./x", std::nullopt},                       // leading "."
        {"tirvo://mod/.", std::nullopt},
        {"tirvo://mod/", std::nullopt},  // no components: the mods folder itself
        {"tirvo://mod", std::nullopt},
        {"tirvo://mod/id", std::nullopt},  // a folder
        {"tirvo://mod/id/", std::nullopt},
        {"tirvo://mod/id/missing.webm", std::nullopt},
        // Without the NUL check this would open id/wall.webm, the name cut at the NUL.
        {"tirvo://mod/id/wall.webm%00.png", std::nullopt},
        {"tirvo://mod/id/wall.webm%00", std::nullopt},
    };
    for (const Case& c : cases) {
        const ProtocolResponse response = get(c.uri);
        // The files there are others' work: a document among them runs without an origin of
        // ours.
        if (!c.body) {
            expect_not_found(response, c.uri, true);
            continue;
        }
        EXPECT_EQ(response.status, 200) << c.uri;
        // The type is taken from the answer itself, so here it is only required to be present and
        // to come first; the range check below names a concrete one. Content-Length follows from
        // the expected body, for example 4 for "WALL".
        const HeaderList expected = {{"Content-Type", response.header("Content-Type").value_or("")},
                                     {"Accept-Ranges", "bytes"},
                                     {"Content-Length", std::to_string(c.body->size())},
                                     {"Content-Security-Policy", "sandbox"}};
        EXPECT_EQ(response.headers, expected) << c.uri;
        EXPECT_EQ(body_of(response), *c.body) << c.uri;
    }
    // A range answer is sandboxed too.
    const ProtocolResponse piece = get("tirvo://mod/id/wall.webm", {{"Range", "bytes=1-2"}});
    // Both ends of a byte range count, starting from zero: bytes 1-2 of "WALL" are "AL", so the
    // length is 2 and the total after the slash stays 4.
    EXPECT_EQ(piece.status, 206);
    const HeaderList expected = {{"Content-Type", "video/webm"},
                                 {"Accept-Ranges", "bytes"},
                                 {"Content-Range", "bytes 1-2/4"},
                                 {"Content-Length", "2"},
                                 {"Content-Security-Policy", "sandbox"}};
    EXPECT_EQ(piece.headers, expected);
    EXPECT_EQ(body_of(piece), "AL");
}

TEST_F(ProtocolRoutingTest, OriginRules) {
    struct Case {
        // No value sends no Origin header at all, which is served; an empty string sends the
        // header with an empty value, which is refused.
        std::optional<std::string> origin;
        bool served_by_app, served_by_mod;
    };
    const Case cases[] = {
        {std::nullopt, true, true},
        {"tirvo://app", true, true},
        // Pages of the ext and mod hosts are others' files: they may not read the app host.
        {"tirvo://ext", false, true},
        {"tirvo://mod", false, true},
        {"null", false, false},  // an opaque origin (sandboxed frame, data: URL)
        {"", false, false},
        {"https://example.com", false, false},
        {"http://tirvo.app", false, false},  // a public domain name, not one of ours
        {"https://tirvo.app", false, false},
        {"tirvo://APP", false, false},
        {"tirvo://app/", false, false},
        {"tirvo://application", false, false},
        {"tirvo://other", false, false},
    };
    for (const std::string& uri :
         {std::string("tirvo://app/api/newtab.json"), std::string("tirvo://app/api/constants.js"),
          std::string("tirvo://mod/id/wall.webm")}) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        const bool app = uri.rfind("tirvo://app/", 0) == 0;
        for (const Case& c : cases) {
            HeaderList headers = {{"Accept", "*/*"}};
            if (c.origin) headers.emplace_back("Origin", *c.origin);
            const ProtocolResponse response = get(uri, headers);
            const std::string context = uri + " from " + c.origin.value_or("<none>");
            // The inner brackets pick the column for the host first, and only then is the result
            // negated.
            if (!(app ? c.served_by_app : c.served_by_mod)) {
                // A refused origin gets the same 404 as a missing file, sandboxed on the mod host
                // and without any grant header.
                expect_not_found(response, context, !app);
                continue;
            }
            EXPECT_EQ(response.status, 200) << context;
            // back() on an empty list is undefined, so the test stops here instead.
            ASSERT_FALSE(response.headers.empty());
            if (c.origin) {
                // The grant comes after all other headers and repeats the caller's own origin, not
                // "*".
                EXPECT_EQ(response.headers.back(), (std::pair<std::string, std::string>(
                                                       "Access-Control-Allow-Origin", *c.origin)))
                    << context;
            } else {
                EXPECT_FALSE(response.header("Access-Control-Allow-Origin")) << context;
            }
        }
    }

    // The header name is matched without regard to case, and a 404 for one of our own pages
    // carries the grant too, so the page can read the status.
    const ProtocolResponse missing = get("tirvo://mod/id/missing", {{"origin", "tirvo://app"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), "tirvo://app");
    // If the upper-case name were not recognised, the request would count as one without an origin
    // and be answered with 200.
    expect_not_found(get("tirvo://app/api/newtab.json", {{"ORIGIN", "https://example.com"}}),
                     "upper-case header name");
}

TEST(InternalUris, SchemeFormAndOrigins) {
    // The path is put in as given: "%20" stays and is not encoded a second time to "%2520".
    EXPECT_EQ(internal_scheme_uri(InternalHost::Mod, "id/a%20b.mp3"), "tirvo://mod/id/a%20b.mp3");
    // The base carries no slash at its end; the helper puts one between base and path.
    EXPECT_EQ(internal_scheme_uri(InternalHost::App, "index.html"),
              internal_base(InternalHost::App) + "/index.html");
    EXPECT_TRUE(is_internal_origin(internal_base(InternalHost::App)));
    // An ext origin counts as internal although the app host refuses its requests, so this check
    // alone doesn't tell whether a page may read the app host.
    EXPECT_TRUE(is_internal_origin(internal_base(InternalHost::Ext)));
    EXPECT_FALSE(is_internal_origin("http://127.0.0.1:8080"));
}

TEST(EmbeddedAssets, MatchTheFilesOfUi) {
    const fs::path ui = fs::path(TIRVO_SOURCE_DIR) / "ui";
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(ui)) {
        // Subfolders are neither entered nor counted, and dot files are skipped, so neither may be
        // among the embedded assets or the count at the end differs.
        if (!entry.is_regular_file() || entry.path().filename().native().front() == '.') continue;
        ++files;
        const std::string name = entry.path().filename().string();
        const auto bytes = find_embedded_asset(name);
        // The value is dereferenced on the next line, so a missing asset has to end the test here.
        ASSERT_TRUE(bytes) << name << " is not embedded (re-run the build)";
        EXPECT_EQ(std::string(*bytes), test::read_whole_file(entry.path())) << name;
    }
    // The loop shows that each counted file is embedded; equal numbers then show that nothing is
    // embedded that has no file, such as one deleted from ui since.
    EXPECT_EQ(embedded_assets().size(), files);
    // Lookup respects letter case, in line with the 404 for INDEX.HTML on the app host.
    EXPECT_FALSE(find_embedded_asset("ICON.SVG"));
}

}  // namespace
}  // namespace tirvo
