// The engine-free decisions of chrome.scripting: what a call is, the files an injection reads,
// which frames of a tab it reaches from the list a web process gives, and which of the web
// process's results count. The web process's answers are outside input: the fixtures send what
// a broken or hostile one could.

#include "extension_host/scripting_api.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tirvo::exthost {
namespace {

using test::TempDir;
using test::write_whole_file;

HostManifest manifest_with_hosts(const TempDir& dir, const std::string& hosts) {
    write_whole_file(dir / "manifest.json",
                     R"({"manifest_version": 3, "name": "S", "version": "1",
                         "permissions": ["activeTab"], "host_permissions": )" + hosts + "}");
    auto m = read_host_manifest(dir.path());
    EXPECT_TRUE(m.ok()) << m.error();
    return m.value();
}

TEST(ScriptingApi, CallTable) {
    using Kind = ScriptingCall::Kind;
    struct Case {
        const char* method;
        const char* details;
        Kind kind;
        bool css, remove, frames;
        std::optional<uint64_t> tab;
    };
    const Case cases[] = {
        {"registerContentScripts", "[]", Kind::Registry, false, false, false, std::nullopt},
        {"getRegisteredContentScripts", "null", Kind::Registry, false, false, false, std::nullopt},
        {"updateContentScripts", "{}", Kind::Registry, false, false, false, std::nullopt},
        {"unregisterContentScripts", "{}", Kind::Registry, false, false, false, std::nullopt},
        {"executeScript", R"({"target": {"tabId": 3}})", Kind::Inject, false, false, false, 3},
        {"executeScript", R"({"target": {"tabId": 3, "allFrames": true}})", Kind::Inject, false,
         false, true, 3},
        {"executeScript", R"({"target": {"tabId": 3, "allFrames": false}})", Kind::Inject, false,
         false, false, 3},
        {"executeScript", R"({"target": {"tabId": 3, "frameIds": [0]}})", Kind::Inject, false,
         false, true, 3},
        {"insertCSS", R"({"target": {"tabId": 3, "frameIds": "x"}})", Kind::Inject, true, false,
         true, 3},
        // removeCSS reaches what insertCSS put into the tab, whatever frames it names.
        {"removeCSS", R"({"target": {"tabId": 3, "allFrames": true}})", Kind::Inject, true, true,
         false, 3},
        {"executeScript", R"({"target": {"tabId": -3}})", Kind::Inject, false, false, false,
         std::nullopt},
        {"executeScript", R"({"target": {"tabId": "3"}})", Kind::Inject, false, false, false,
         std::nullopt},
        {"executeScript", R"({"target": 3})", Kind::Inject, false, false, false, std::nullopt},
        {"executeScript", "[]", Kind::Inject, false, false, false, std::nullopt},
        {"executeScript", "null", Kind::Inject, false, false, false, std::nullopt},
        {"getTabs", R"({"target": {"tabId": 3}})", Kind::Unsupported, false, false, false,
         std::nullopt},
        {"", "{}", Kind::Unsupported, false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.details);
        const ScriptingCall call = scripting_call(c.method, parse_json(c.details).value());
        EXPECT_EQ(call.kind, c.kind);
        EXPECT_EQ(call.css, c.css);
        EXPECT_EQ(call.remove, c.remove);
        EXPECT_EQ(call.frames, c.frames);
        EXPECT_EQ(call.tab_id, c.tab);
    }
}

TEST(ScriptingApi, InjectionTextReadsRegularFilesOnly) {
    TempDir dir;
    write_whole_file(dir / "a.js", "one();");
    write_whole_file(dir / "b.js", "two();");
    EXPECT_EQ(injection_text(dir.path(), {"a.js", "b.js"}).value(), "one();\ntwo();\n");
    EXPECT_EQ(injection_text(dir.path(), {}).value(), "");
    EXPECT_EQ(injection_text(dir.path(), {"a.js", "c.js"}).error(), "Die Datei „c.js“ fehlt.");
    // A pipe in place of a file is never waited on, a folder is no file.
    ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);
    EXPECT_EQ(injection_text(dir.path(), {"pipe.js"}).error(), "Die Datei „pipe.js“ fehlt.");
    std::filesystem::create_directory(dir / "dir.js");
    EXPECT_FALSE(injection_text(dir.path(), {"dir.js"}).ok());
}

TEST(ScriptingApi, FramesChosenFromTheWebProcessList) {
    TempDir dir;
    const HostManifest m = manifest_with_hosts(dir, R"(["https://a.test/*"])");
    const std::string listed = R"([
        {"frameId": 0, "url": "https://a.test/"},
        {"frameId": 5, "url": "https://a.test/inner"},
        {"frameId": 6, "url": "https://other.test/"},
        {"frameId": 5, "url": "https://other.test/twice"},
        {"frameId": -1, "url": "https://a.test/neg"},
        {"frameId": 7},
        {"url": "https://a.test/noid"},
        "text", null, [1, 2]
    ])";
    using Frames = std::vector<PageFrame>;
    // All frames: those it may reach, each once, in the list's order.
    EXPECT_EQ(chosen_frames(listed, true, {}, m, false, 9).value(),
              (Frames{{0, "https://a.test/"}, {5, "https://a.test/inner"}}));
    // Named frames: exactly those, each must be there and reachable.
    EXPECT_EQ(chosen_frames(listed, false, {5, 0}, m, false, 9).value(),
              (Frames{{5, "https://a.test/inner"}, {0, "https://a.test/"}}));
    EXPECT_EQ(chosen_frames(listed, false, {6}, m, false, 9).error(), kNoHostAccess);
    EXPECT_EQ(chosen_frames(listed, false, {7}, m, false, 9).error(),
              "No frame with id 7 in tab 9.");
    EXPECT_EQ(chosen_frames(listed, false, {}, m, false, 9).value(), Frames{});

    // A top frame it may not reach fails all frames; activeTab reaches the top frame only.
    const std::string foreign = R"([{"frameId": 0, "url": "https://b.test/"},
                                     {"frameId": 2, "url": "https://b.test/in"}])";
    EXPECT_EQ(chosen_frames(foreign, true, {}, m, false, 1).error(), kNoHostAccess);
    EXPECT_EQ(chosen_frames(foreign, true, {}, m, true, 1).value(),
              (Frames{{0, "https://b.test/"}}));
    EXPECT_EQ(chosen_frames(foreign, false, {2}, m, true, 1).error(), kNoHostAccess);
}

TEST(ScriptingApi, BrokenFrameListsAreRefused) {
    TempDir dir;
    const HostManifest m = manifest_with_hosts(dir, R"(["<all_urls>"])");
    const std::string invalid = "Der Webprozess hat ungültig geantwortet.";
    for (const std::string& listed : {std::string(), std::string("{}"), std::string("[1,"),
                                      std::string("\"frames\""), std::string("null")}) {
        EXPECT_EQ(chosen_frames(listed, true, {}, m, false, 1).error(), invalid) << listed;
    }
    // More frames than the bound: the whole list is refused.
    Json many = Json::array();
    for (uint64_t i = 0; i <= kMaxPageFrames + 1; ++i)
        many.push_back({{"frameId", i}, {"url", "https://a.test/"}});
    EXPECT_EQ(chosen_frames(many.dump(), true, {}, m, false, 1).error(), invalid);
    many.erase(many.size() - 1);
    EXPECT_EQ(chosen_frames(many.dump(), true, {}, m, false, 1).value().size(),
              kMaxPageFrames + 1);
    // Nested entries are no frames; a list nested past the parser's depth is no list.
    Json deep = Json::array();
    for (int i = 0; i < 20; ++i) deep = Json::array({deep});
    EXPECT_TRUE(chosen_frames(Json::array({deep}).dump(), true, {}, m, false, 1).value().empty());
    for (int i = 0; i < 300; ++i) deep = Json::array({deep});
    EXPECT_EQ(chosen_frames(deep.dump(), true, {}, m, false, 1).error(), invalid);
}

TEST(ScriptingApi, FrameResultsOnlyForFramesAsked) {
    const auto r = frame_results(R"({"results": [
        {"frameId": 0, "result": 1},
        {"frameId": 4, "result": {"a": [2]}},
        {"frameId": 4, "result": "again"},
        {"frameId": 8, "result": "not asked"},
        {"frameId": 5},
        {"result": "no id"}, 7, null
    ]})",
                                 {0, 4, 5});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->top, Json(1));
    EXPECT_EQ(r->others, (Json{{{"frameId", 4}, {"result", {{"a", {2}}}}},
                               {{"frameId", 5}, {"result", nullptr}}}));
    EXPECT_FALSE(frame_results(R"({"results": []})", {0})->top.has_value());

    EXPECT_EQ(frame_results(R"({"error": "Seite weg"})", {0}).error(), "Seite weg");
    for (const char* broken : {"", "[]", R"({"results": {}})", R"({"error": 5})", "\"x\""}) {
        EXPECT_EQ(frame_results(broken, {0}).error(), "Der Webprozess hat ungültig geantwortet.")
            << broken;
    }
}

TEST(ScriptingApi, DocumentPatternTable) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://a.test/x/y?q=1#f", "https://a.test/x/y"},
        {"http://a.test:8080/p", "http://a.test/p"},
        {"https://a.test", "https://a.test/"},
        {"https://a.test?q", "https://a.test/"},
        {"http://[::1]:80/x", "http://[::1]:80/x"},
        {"file:///home/u/a.html", "file:///home/u/a.html"},
        {"http://", "http:///"},
        {"http:///x", "http:///x"},
        {"about:blank", std::nullopt},
        {"chrome-extension://abc/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, pattern] : cases) EXPECT_EQ(document_pattern(url), pattern) << url;
}

}  // namespace
}  // namespace tirvo::exthost
