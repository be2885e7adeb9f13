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

// What the web process gets for an injection into frames, for style sheets, functions and
// files, in the page's world and the extension's.
TEST(ScriptingApi, FrameJobTable) {
    TempDir dir;
    write_whole_file(dir / "a.js", "one();");
    write_whole_file(dir / "a.css", "p {}");
    // A handler name that would end the prelude's text were it not quoted.
    const InjectingExtension ext{dir.path(), "chrome-extension://abc", "welt", "h\"]; evil(); //",
                                 "PRELUDE();"};
    auto job = [&](bool css, const char* details) {
        return frame_job(css, parse_json(details).value(), ext);
    };

    auto sheet = job(true, R"({"target": {"tabId": 1, "allFrames": true}, "files": ["a.css"]})");
    ASSERT_TRUE(sheet.ok()) << sheet.error();
    EXPECT_EQ(sheet->job, (Json{{"css", "p {}\n"}}));
    EXPECT_TRUE(sheet->all_frames);
    EXPECT_FALSE(sheet->script.has_value());
    EXPECT_EQ(job(true, R"({"target": {"tabId": 1, "frameIds": [3, 3, 0]}, "css": "b {}"})")->frame_ids,
              (std::vector<uint64_t>{3, 0}));

    auto files = job(false, R"({"target": {"tabId": 1, "frameIds": [2]}, "files": ["a.js"]})");
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(files->job["code"], "one();\n");
    EXPECT_EQ(files->job["uri"], "chrome-extension://abc/a.js");
    EXPECT_EQ(files->job["world"], "welt");
    const std::string prelude = files->job["prelude"].get<std::string>();
    EXPECT_NE(prelude.find(json_quote(ext.handler)), std::string::npos);
    EXPECT_EQ(prelude.find("h\"];"), std::string::npos);
    EXPECT_NE(prelude.find(json_quote(kFrameCalls)), std::string::npos);
    EXPECT_EQ(prelude.substr(prelude.size() - 10), "PRELUDE();");
    ASSERT_TRUE(files->script.has_value());
    EXPECT_EQ(files->script->files, (std::vector<std::string>{"a.js"}));

    auto func = job(false, R"({"target": {"tabId": 1, "allFrames": true}, "world": "MAIN",
                               "func": "() => 1"})");
    ASSERT_TRUE(func.ok()) << func.error();
    EXPECT_EQ(func->job["function"], true);
    EXPECT_EQ(func->job["uri"], "chrome-extension://abc/");
    EXPECT_EQ(func->job["code"].get<std::string>().rfind("(async function () {\n", 0), 0u);
    EXPECT_FALSE(func->job.contains("world"));
    EXPECT_FALSE(func->job.contains("prelude"));

    EXPECT_EQ(job(false, R"({"target": {"tabId": 1, "allFrames": true}, "files": ["b.js"]})").error(),
              "Die Datei „b.js“ fehlt.");
    EXPECT_EQ(job(true, R"({"target": {"tabId": 1, "allFrames": true}, "files": ["b.css"]})").error(),
              "Die Datei „b.css“ fehlt.");
    for (const char* bad : {"null", "[]", R"({"target": {"tabId": 1}, "files": ["../a.js"]})",
                            R"({"files": ["a.js"]})"}) {
        EXPECT_FALSE(job(false, bad).ok()) << bad;
        EXPECT_FALSE(job(true, bad).ok()) << bad;
    }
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

// The answer of an injection in frames waits for every part, in whatever order they come,
// puts the top frame first, and is sent once; the first failure is the answer.
TEST(ScriptingApi, FrameAnswersComeOnceWhenEveryPartCame) {
    std::vector<Result<Json>> sent;
    auto answers = [&] {
        auto a = std::make_unique<FrameAnswers>([&](Result<Json> r) { sent.push_back(std::move(r)); });
        a->expect();  // the web process
        a->expect();  // the top frame in the extension's world
        return a;
    };
    FrameResults others;
    others.others = Json::array({{{"frameId", 4}, {"result", "vier"}}});

    auto a = answers();
    a->frames(others);
    EXPECT_TRUE(sent.empty());
    a->top(Json("oben"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value(), (Json{{{"frameId", 0}, {"result", "oben"}},
                                     {{"frameId", 4}, {"result", "vier"}}}));
    a->top(Json("noch einmal"));  // a part too many changes nothing
    EXPECT_EQ(sent.size(), 1u);

    sent.clear();
    auto b = answers();
    b->top(make_error("Skript fehlgeschlagen"));
    b->frames(make_error("Seite weg"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].error(), "Skript fehlgeschlagen");

    // The main world's top frame comes from the web process; nothing to ask of it is a part.
    sent.clear();
    auto c = std::make_unique<FrameAnswers>([&](Result<Json> r) { sent.push_back(std::move(r)); });
    c->expect();
    FrameResults with_top;
    with_top.top = Json(nullptr);
    c->frames(with_top);
    EXPECT_EQ(sent.at(0).value(), (Json{{{"frameId", 0}, {"result", nullptr}}}));
    sent.clear();
    auto d = answers();
    d->skip();
    d->top(Json(1));
    EXPECT_EQ(sent.at(0).value(), (Json{{{"frameId", 0}, {"result", 1}}}));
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
