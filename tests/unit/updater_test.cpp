/*
 * Tests the updater in two layers. The first tests are tables over its building blocks: version
 * parsing, signatures, addresses, progress steps and the install location, without any network.
 * The rest run check_for_update against a local HTTP server that a CheckFixture owns, and look at
 * the reports it sends, the files it leaves and when it ends. A test registers its server paths
 * first, then runs the check, which takes its address from an environment variable set for that
 * time. That variable belongs to the whole process, so these tests must not run side by side in
 * one process.
 */
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "updater/update_check.h"
#include "updater/update_config.h"
#include "updater/update_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using test::signed_manifest;
using test::UpdateServer;

TEST(Updater, ParseVersionTable) {
    struct Case {
        const char* text;
        std::tuple<uint64_t, uint64_t, uint64_t> want;
        bool newer;  // than 1.0.2
    };
    // A part that is not a plain number counts as 0. So "1.0.2-beta" becomes 1.0.0, which is older
    // than 1.0.2, and a part of twenty digits, too large for 64 bits, does the same. Leading v's
    // of either case, plus signs and the space in "1. 0.5" are skipped over, and a fourth part is
    // ignored.
    const Case cases[] = {
        {"V1.0.3", {1, 0, 3}, true},
        {"vv1.0.3", {1, 0, 3}, true},
        {"1.0.3", {1, 0, 3}, true},
        {"1.0.2", {1, 0, 2}, false},
        {"1.0.2.9", {1, 0, 2}, false},
        {"1.0.2-beta", {1, 0, 0}, false},
        {"1.1", {1, 1, 0}, true},
        {"2.x", {2, 0, 0}, true},
        {"+1.+0.+4", {1, 0, 4}, true},
        {"1. 0.5", {1, 0, 5}, true},
        {"1.0.99999999999999999999", {1, 0, 0}, false},
        {"", {0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_version(c.text), c.want);
        // Tuples compare from left to right, so 1.1.0 beats 1.0.2 although its last part is
        // smaller.
        EXPECT_EQ(parse_version(c.text) > parse_version("1.0.2"), c.newer);
    }
}

TEST(Updater, Ed25519WithTheRfc8032Vectors) {
    struct Case {
        const char* key;
        std::string message;
        const char* signature;
        bool valid;
    };
    const std::string af82 = "\xaf\x82";
    const char* key1 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    const char* sig1 =
        "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";
    const char* key2 = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
    const char* sig2 =
        "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";
    const char* key3 = "/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU=";
    const char* sig3 =
        "YpHWV97sJAJIJ+acOr4BowzlSKKEdDpEXjaA19taw6wY/5tTjRbykK5n92CYTcZZSnwV6XFu0o3AJ77O6h7ECg==";
    // Kept in a named string because the table stores bare pointers; a temporary would be gone
    // before the loop reads it.
    const std::string sig1_ws = std::string(" \t") + sig1 + "\r\n";
    std::string sig1_unpadded = sig1;
    // Cuts off the two "=" characters.
    sig1_unpadded.resize(sig1_unpadded.size() - 2);
    // The first three rows are the valid pairs; most later rows start from the first pair and
    // alter one thing. In the stray-bits row just the last letter of the key differs: 43 Base64
    // letters hold 258 bits, a key has 256, and the two spare ones must be zero. White space is
    // tolerated around the signature, missing filling is not.
    const Case cases[] = {
        {key1, "", sig1, true},
        {key2, "\x72", sig2, true},
        {key3, af82, sig3, true},
        {key1, "x", sig1, false},                  // another message
        {key2, "", sig1, false},                   // another key
        {key1, "", sig1_ws.c_str(), true},         // white space around the signature
        {key1, "", sig1_unpadded.c_str(), false},  // without its "=" filling
        {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "", sig1, false},   // key unpadded
        {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=", "", sig1, false},  // stray bits
        {key1, "", "5VZDAMNg", false},                                      // too short
        {"AAAA", "", sig1, false},
        {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", sig1,
         false},  // a point of small order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.signature);
        EXPECT_EQ(verify_ed25519(c.key, c.message, c.signature), c.valid);
    }
}

TEST(Updater, UpdateSignatureOverPrefixVersionAndHash) {
    const std::string sha = test::sha256_hex("setup");
    // verify_update_signature takes no key, so test::sign_update has to sign with the partner of
    // the key that the updater checks with.
    const std::string sig = test::sign_update("1.0.3", sha);
    EXPECT_EQ(update_message_prefix().size(), 12u);
    EXPECT_TRUE(verify_update_signature("1.0.3", sha, sig));
    EXPECT_TRUE(verify_update_signature("1.0.3", sha, "\n " + sig + " \n"));
    // The signature ties version and hash together: changing either one breaks it, so a signature
    // made for one release cannot vouch for another number or another file.
    EXPECT_FALSE(verify_update_signature("1.0.4", sha, sig));
    EXPECT_FALSE(verify_update_signature("1.0.3", test::sha256_hex("other"), sig));
}

TEST(Updater, BaseUrlTable) {
    struct Case {
        std::optional<std::string> override_url;
        std::string manifest, base;
    };
    const Case cases[] = {
        {std::nullopt, "https://up.test/b/latest.json", "https://up.test/b"},
        {"http://127.0.0.1:9/u/latest.json", "http://127.0.0.1:9/u/latest.json",
         "http://127.0.0.1:9/u"},
        // No path after the host: the server's root, never every address of the scheme.
        {"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/", "http://127.0.0.1:9"},
        // A "/" in the query or the fragment is no folder.
        {"http://127.0.0.1:9/latest.json?from=/a/b#x/y",
         "http://127.0.0.1:9/latest.json?from=/a/b#x/y", "http://127.0.0.1:9"},
        // Scheme and host in lower case, the scheme's own port left out, the path as given.
        {"HTTP://LocalHost:80/U/latest.json", "HTTP://LocalHost:80/U/latest.json",
         "http://localhost/U"},
        {"https://up.test:443/b/latest.json", "https://up.test:443/b/latest.json",
         "https://up.test/b"},
        {"http://127.0.0.1:9/u/../v/latest.json", "http://127.0.0.1:9/u/../v/latest.json",
         "http://127.0.0.1:9/v"},
        {"http://user:pw@127.0.0.1:9/u/latest.json", "http://user:pw@127.0.0.1:9/u/latest.json",
         "http://127.0.0.1:9/u"},
        {"http://[::1]:9/u/latest.json", "http://[::1]:9/u/latest.json", "http://[::1]:9/u"},
        // Not an http or https URL: no setup address lies under it.
        {"latest.json", "latest.json", ""},
        {" ", " ", ""},
        {"ftp://127.0.0.1/u/latest.json", "ftp://127.0.0.1/u/latest.json", ""},
        {"file:///srv/u/latest.json", "file:///srv/u/latest.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override_url.value_or("(none)"));
        // The built-in base is passed for each row, but it shows in the result just where the
        // override is missing; "/latest.json" is then added to it.
        const auto e = update_endpoints(c.override_url, "https://up.test/b");
        EXPECT_EQ(e.manifest_url, c.manifest);
        EXPECT_EQ(e.base, c.base);
    }
}

TEST(Updater, SetupUrlUnderTheBaseTable) {
    struct Case {
        std::string base, url;
        std::optional<std::string> fetched;
    };
    const std::string b = "http://127.0.0.1:9/u";
    const Case cases[] = {
        {b, "http://127.0.0.1:9/u/setup.run", "http://127.0.0.1:9/u/setup.run"},
        {b, "http://127.0.0.1:9/u/a/b/setup.run?x=1", "http://127.0.0.1:9/u/a/b/setup.run?x=1"},
        {b, "HTTP://127.0.0.1:9/u/setup.run", "http://127.0.0.1:9/u/setup.run"},
        {b, "http://127.0.0.1:9/setup.run", std::nullopt},
        // Begins with the base as text, but is fetched from the parent folder.
        {b, "http://127.0.0.1:9/u/../setup.run", std::nullopt},
        {b, "http://127.0.0.1:9/uu/setup.run", std::nullopt},
        {b, "http://127.0.0.1:90/u/setup.run", std::nullopt},
        // The base's host and port as a user name in front of another host.
        {b, "http://127.0.0.1:9@evil.test/u/setup.run", std::nullopt},
        {b, "https://127.0.0.1:9/u/setup.run", std::nullopt},
        {b, "http://127.0.0.1:9/u", std::nullopt},
        {b, "not a url", std::nullopt},
        // The root of a server: any of its paths, none of another server's.
        {"http://127.0.0.1:9", "http://127.0.0.1:9/x/setup.run", "http://127.0.0.1:9/x/setup.run"},
        {"http://127.0.0.1:9", "http://evil.test/setup.run", std::nullopt},
        {"", "http://127.0.0.1:9/u/setup.run", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.url);
        EXPECT_EQ(setup_url_under(c.url, c.base), c.fetched);
    }
}

TEST(Updater, ProgressStepArithmetic) {
    // Total 100, reads of 1 byte: a report after every third byte (3 − 0 > 2).
    auto p = DownloadProgress::start(100, 0);
    // The step is a fiftieth of the total: 100 / 50 = 2.
    EXPECT_EQ(p.step, 2u);
    std::vector<uint64_t> reported_at;
    for (int i = 0; i < 10; ++i) {
        if (p.add(1)) reported_at.push_back(p.received);
    }
    // A report needs more than the step since the last one, not just as much. The tenth byte is
    // one past the report at 9 and stays silent.
    EXPECT_EQ(reported_at, (std::vector<uint64_t>{3, 6, 9}));

    // No length and size 0: total 1, step 0; every read reports and the share counts bytes.
    auto q = DownloadProgress::start(std::nullopt, 0);
    EXPECT_EQ(q.total, 1u);
    EXPECT_EQ(q.step, 0u);
    EXPECT_TRUE(q.add(5));
    // The share is received / total, here 5 / 1. It can pass 1 when the total is not known, so
    // readers must not take it for a fraction in that case.
    EXPECT_DOUBLE_EQ(q.share(), 5.0);
    EXPECT_TRUE(q.add(1));

    // Without a length the manifest's size counts; an announced length wins over it.
    EXPECT_EQ(DownloadProgress::start(std::nullopt, 5000).total, 5000u);
    // An announced length of 0 still wins over the manifest's size, and is then raised to 1 so
    // that the share does not divide by zero.
    EXPECT_EQ(DownloadProgress::start(0, 5000).total, 1u);
    EXPECT_EQ(DownloadProgress::start(1000, 5000).step, 20u);
}

TEST(Updater, IsInstalledTable) {
    struct Case {
        const char* exe;
        std::optional<std::string> data_home, home;
        bool installed;
    };
    // Installed means below "programs" in the data folder. Without a usable data folder that is
    // .local/share under the home folder; a missing, an empty and a relative value all lead there.
    // The separator counts: /d/programsX is another folder, and /d/programs itself is not below.
    // With neither folder known the answer is no, so "/programs/x" must not match an empty root.
    const Case cases[] = {
        {"/home/a/.local/share/programs/TirvoBrowser/tirvo-browser", std::nullopt, "/home/a", true},
        {"/home/a/.local/share/programs/x", "", "/home/a", true},
        {"/d/programs/TirvoBrowser/tirvo-browser", "/d", "/home/a", true},
        {"/d/programs/TirvoBrowser/tirvo-browser", "/d/", "/home/a", true},
        // Exact comparison: Linux paths keep their case.
        {"/D/Programs/TirvoBrowser/tirvo-browser", "/d", "/home/a", false},
        {"/home/a/.local/share/programs/x", "/d", "/home/a", false},
        {"/d/programsX/tirvo-browser", "/d", std::nullopt, false},
        {"/d/programs", "/d", std::nullopt, false},
        // A relative data folder does not count; the default takes its place.
        {"rel/programs/x", "rel", std::nullopt, false},
        {"/home/a/.local/share/programs/x", "rel", "/home/a", true},
        {"/programs/x", std::nullopt, std::nullopt, false},
        {"/build/tirvo-browser", std::nullopt, "/home/a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(is_installed_at(c.exe, c.data_home, c.home), c.installed);
    }
}

TEST(Updater, SafeVersionText) {
    // The version text becomes part of the setup's file name, Tirvo-Browser-Setup-1.0.3.run for
    // example. So letters, digits, dots, hyphens and plus signs pass, while slashes, blanks, line
    // ends, underscores and non-ASCII letters do not.
    for (const char* ok : {"1.0.3", "1.0.3-beta+7", "2.x"}) EXPECT_TRUE(is_safe_version_text(ok));
    for (const char* bad : {"1.0.3/../../x", "1 0", "1.0\n", "1.0_3", "ä"})
        EXPECT_FALSE(is_safe_version_text(bad));
}

TEST(Updater, StatusJsonLeavesTheSetupOut) {
    UpdateStatus s;
    s.state = "ready";
    s.current = "1.0.2";
    s.latest = "1.0.3";
    s.message = "m";
    // Written as 1.0 in the JSON: progress is a floating-point number even when a whole one is
    // assigned.
    s.progress = 1;
    s.setup = "/x/y.run";
    EXPECT_EQ(
        update_status_json(s).dump(),
        R"({"current":"1.0.2","latest":"1.0.3","message":"m","progress":1.0,"state":"ready"})");
    // The tests in this program use 1.0.2 as the running version and 1.0.3 as the newer one.
    // Raising the program's version means adapting both.
    EXPECT_EQ(program_version(), "1.0.2");
}

// ---- check_for_update against a local server --------------------------------------------

// Sets TIRVO_UPDATE_URL for the life of the object.
struct UpdateUrl {
    // The 1 replaces a value that is already set. Where a check runs in a thread of its own, the
    // object is made before the thread starts and outlives it.
    explicit UpdateUrl(const std::string& url) { ::setenv("TIRVO_UPDATE_URL", url.c_str(), 1); }
    ~UpdateUrl() { ::unsetenv("TIRVO_UPDATE_URL"); }
};

struct CheckFixture {
    test::TempDir dir;
    UpdateServer server;
    // Built from dir, so it has to be declared after it. The folder is not created here, which
    // lets a test see whether a check made it.
    fs::path updates = dir / "updates";
    // 307200 bytes. That number returns in the messages of the oversize test, and it lies well
    // above the 100 KB file limit of the write-error test.
    std::string setup_bytes = test::patterned_bytes(300 * 1024);

    // Runs a whole check in the calling thread and returns its reports in order, the first being
    // "checking" and the last the outcome. The callback writes to a local list, so it must not be
    // called after check_for_update has returned.
    std::vector<UpdateStatus> check(const std::string& manifest_path = "/u/latest.json",
                                    const UpdateLimits& limits = {}) {
        UpdateUrl url(server.base() + manifest_path);
        std::vector<UpdateStatus> reports;
        check_for_update(
            updates, [&](UpdateStatus s) { reports.push_back(std::move(s)); }, limits);
        return reports;
    }
    void serve_manifest(const std::string& body, const std::string& path = "/u/latest.json") {
        // The body is captured by value: the handler runs later, when the caller's string may be
        // gone.
        server.http().Get(path, [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
    }
    // A signed manifest for 1.0.3 and its setup.
    void offer() {
        serve_manifest(signed_manifest("1.0.3", setup_url(), setup_bytes));
        serve_setup();
    }
    void serve_setup(const std::string& path = "/u/setup.run") {
        // Captures the fixture itself, so the bytes are read at the time of the request and the
        // fixture must stay where it is.
        server.http().Get(path, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(setup_bytes, "application/octet-stream");
        });
    }
    std::string setup_url(const std::string& path = "/u/setup.run") { return server.base() + path; }
    std::set<std::string> files() const {
        std::set<std::string> out;
        std::error_code ec;
        // With the error code a missing folder gives an empty set instead of an exception.
        // Sub-folders are listed as well as files.
        for (const auto& e : fs::directory_iterator(updates, ec)) out.insert(e.path().filename());
        return out;
    }
};

std::string last_message(const std::vector<UpdateStatus>& r) {
    return r.empty() ? "" : r.back().message;
}

TEST(UpdateCheck, ManifestFailures) {
    struct Case {
        std::string name;
        std::function<void(CheckFixture&)> serve;
        std::string state, latest, message_prefix;
    };
    // Opening brackets without an end. Such nesting has to end as an unreadable answer and must
    // not use up the stack of a parser that calls itself for each level.
    const std::string deep(200000, '[');
    // The rows follow the order of the checks. Until a version has been read and accepted, latest
    // stays empty; from the address check on it is 1.0.3 even though the state is "error". The 404
    // row is the exception: it counts as "nothing published", not as a failure, and names the
    // running version. In the "not json" row, column 16 is the second dot of 1.0.3, where the
    // number stops being valid.
    const Case cases[] = {
        {"404", [](CheckFixture&) {}, "latest", "1.0.2", "Keine Updates veröffentlicht"},
        {"500",
         [](CheckFixture& f) {
             f.server.http().Get("/u/latest.json",
                                 [](const httplib::Request&, httplib::Response& res) {
                                     res.status = 500;
                                     res.set_content("kaputt", "text/plain");
                                 });
         },
         "error", "", "Update-Server nicht erreichbar: http://127.0.0.1:"},
        {"not json", [](CheckFixture& f) { f.serve_manifest("{\"version\": 1.0.3}"); }, "error", "",
         "Antwort unlesbar: [json.exception.parse_error.101] parse error at line 1, column 16"},
        {"deep", [&](CheckFixture& f) { f.serve_manifest(deep); }, "error", "",
         "Antwort unlesbar: "},
        {"not utf-8", [](CheckFixture& f) { f.serve_manifest("{\"version\":\"\xff\"}"); }, "error",
         "", "Antwort unlesbar: "},
        {"too long", [](CheckFixture& f) { f.serve_manifest(std::string(10485761, ' ')); }, "error",
         "", "Antwort unlesbar: "},
        {"array", [](CheckFixture& f) { f.serve_manifest("[1,2]"); }, "latest", "",
         "Tirvo ist aktuell"},
        {"no version", [](CheckFixture& f) { f.serve_manifest("{\"setup\":{}}"); }, "latest", "",
         "Tirvo ist aktuell"},
        {"same", [](CheckFixture& f) { f.serve_manifest("{\"version\":\"v1.0.2\"}"); }, "latest",
         "1.0.2", "Tirvo ist aktuell"},
        {"beta", [](CheckFixture& f) { f.serve_manifest("{\"version\":\"1.0.2-beta\"}"); },
         "latest", "1.0.2-beta", "Tirvo ist aktuell"},
        {"version naming another file",
         [](CheckFixture& f) { f.serve_manifest("{\"version\":\"1.0.3/../../evil\"}"); }, "error",
         "", "Antwort unlesbar: "},
        {"outside the base",
         [](CheckFixture& f) {
             // The manifest is properly signed, so the address alone must make the check stop:
             // /setup.run lies beside the base /u, not under it.
             f.serve_manifest(signed_manifest("1.0.3", f.setup_url("/setup.run"), f.setup_bytes));
         },
         "error", "1.0.3", "Unerwartete Download-Adresse – abgebrochen"},
        {"base as a mere prefix",
         [](CheckFixture& f) {
             f.serve_manifest(
                 signed_manifest("1.0.3", f.setup_url("/uu/setup.run"), f.setup_bytes));
         },
         "error", "1.0.3", "Unerwartete Download-Adresse – abgebrochen"},
        {"bad signature",
         [](CheckFixture& f) {
             std::string m = signed_manifest("1.0.3", f.setup_url(), f.setup_bytes);
             auto j = Json::parse(m);
             // The signature is genuine and covers the right hash, but was made for 1.0.4. Just
             // the version tells it apart.
             j["setup"]["signature"] =
                 test::sign_update("1.0.4", j["setup"]["sha256"].get<std::string>());
             f.serve_manifest(j.dump());
         },
         "error", "1.0.3", "Signatur des Updates ungültig – abgebrochen"},
        {"short hash",
         [](CheckFixture& f) {
             // Here the signature does match the text "ab". The row shows that the hash must also
             // have its full form, and that this failure shares the message of a bad signature.
             Json j = {{"version", "1.0.3"},
                       {"setup",
                        {{"url", f.setup_url()},
                         {"sha256", "ab"},
                         {"signature", test::sign_update("1.0.3", "ab")}}}};
             f.serve_manifest(j.dump());
         },
         "error", "1.0.3", "Signatur des Updates ungültig – abgebrochen"},
        {"setup missing",
         [](CheckFixture& f) {
             // The manifest is in order but no handler serves the setup, so the server answers 404
             // to the download.
             f.serve_manifest(signed_manifest("1.0.3", f.setup_url(), f.setup_bytes));
         },
         "error", "1.0.3", "Download fehlgeschlagen: http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckFixture f;
        c.serve(f);
        auto r = f.check();
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(r.front().state, "checking");
        EXPECT_EQ(r.front().message, "Suche nach Updates …");
        EXPECT_EQ(r.back().state, c.state);
        EXPECT_EQ(r.back().latest, c.latest);
        // Compares the beginning only, because the server's port and the library's wording behind
        // it vary.
        EXPECT_EQ(r.back().message.rfind(c.message_prefix, 0), 0u) << r.back().message;
        EXPECT_EQ(r.back().progress, 0);
        EXPECT_FALSE(r.back().setup);
        EXPECT_EQ(r.back().current, "1.0.2");
        // Nothing is left in the updates folder by any of these; all but the failed download
        // end before the folder is even made.
        EXPECT_TRUE(f.files().empty());
        if (c.name != "setup missing") {
            EXPECT_FALSE(fs::exists(f.updates));
        }
        if (c.name == "500") {
            EXPECT_NE(r.back().message.find(": status code 500"), std::string::npos);
        }
        if (c.name == "setup missing") {
            EXPECT_NE(r.back().message.find(": status code 404"), std::string::npos);
        }
    }
}

TEST(UpdateCheck, UnreachableServer) {
    test::TempDir dir;
    UpdateUrl url("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/latest.json");
    std::vector<UpdateStatus> r;
    check_for_update(dir / "updates", [&](UpdateStatus s) { r.push_back(std::move(s)); });
    // Exactly "checking" and the outcome: a refused connection must not lead to further reports.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].state, "error");
    EXPECT_EQ(r[1].message.rfind("Update-Server nicht erreichbar: ", 0), 0u) << r[1].message;
}

TEST(UpdateCheck, RedirectedStatusNamesBothAddresses) {
    CheckFixture f;
    f.server.http().Get("/u/latest.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/u/moved.json");
    });
    f.server.http().Get("/u/moved.json",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    auto r = f.check();
    // The address that gave the status comes first, the one first asked for follows in brackets.
    EXPECT_EQ(last_message(r), "Update-Server nicht erreichbar: " + f.server.base() +
                                   "/u/moved.json: status code 403 (redirected from " +
                                   f.server.base() + "/u/latest.json)");
}

TEST(UpdateCheck, DownloadsVerifiesAndKeepsOnlyTheNewSetup) {
    CheckFixture f;
    std::string agent, encoding;
    // The captured strings are written while the server answers and read after the check has
    // returned.
    f.server.http().Get("/u/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        encoding = req.get_header_value("Accept-Encoding");
        // The hash is given in capitals; it is lower-cased before both checks.
        auto j = Json::parse(signed_manifest("V1.0.3", f.setup_url(), f.setup_bytes));
        std::string sha = j["setup"]["sha256"];
        // Signed for "1.0.3" and the lower-case hash, while the manifest says "V1.0.3" and gives
        // capitals. The check has to bring both into that form first, or the signature would not
        // match.
        j["setup"]["signature"] = test::sign_update("1.0.3", sha);
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        j["setup"]["sha256"] = sha;
        res.set_content(j.dump(), "application/json");
    });
    f.serve_setup();
    // Three things that may lie in the folder already: a sub-folder, the setup of an older
    // version, and the rest of a broken download under the very name that this one uses.
    fs::create_directories(f.updates / "keep-folder");
    test::write_whole_file(f.updates / "Tirvo-Browser-Setup-1.0.1.run", "old");
    test::write_whole_file(f.updates / "Tirvo-Browser-Setup-1.0.3.part", "stale");

    auto r = f.check();
    EXPECT_EQ(agent, "Tirvo-Browser/1.0.2");
    EXPECT_NE(encoding.find("gzip"), std::string::npos);
    // At least "checking", the start of the download, one progress report and "ready". The loop
    // below leaves out the first two and the last.
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[1].state, "downloading");
    EXPECT_EQ(r[1].message, "Lade Version 1.0.3 …");
    EXPECT_EQ(r[1].progress, 0);
    // Reports while downloading: at most about 50, rising.
    double last = 0;
    size_t progress_reports = 0;
    for (size_t i = 2; i + 1 < r.size(); ++i) {
        EXPECT_EQ(r[i].state, "downloading");
        EXPECT_GT(r[i].progress, last);
        last = r[i].progress;
        ++progress_reports;
    }
    EXPECT_GE(progress_reports, 1u);
    // A step is 307200 / 50 = 6144 bytes and a report needs more than that, so about 49 can occur;
    // the bound leaves a little room.
    EXPECT_LE(progress_reports, 51u);
    const UpdateStatus& done = r.back();
    EXPECT_EQ(done.state, "ready");
    EXPECT_EQ(done.latest, "1.0.3");
    EXPECT_EQ(done.message, "Version 1.0.3 wird beim Schließen installiert");
    EXPECT_EQ(done.progress, 1.0);
    ASSERT_TRUE(done.setup);
    EXPECT_EQ(*done.setup, f.updates / "Tirvo-Browser-Setup-1.0.3.run");
    EXPECT_EQ(test::read_whole_file(*done.setup), f.setup_bytes);
    // The hash that the installer's start checks again, in lower case.
    EXPECT_EQ(done.setup_sha256, test::sha256_hex(f.setup_bytes));
    // Only the new setup and the sub-folder remain; the setup is its owner's program.
    EXPECT_EQ(f.files(), (std::set<std::string>{"Tirvo-Browser-Setup-1.0.3.run", "keep-folder"}));
    struct stat st {};
    ASSERT_EQ(::stat(done.setup->c_str(), &st), 0);
    // The mask removes the file type, leaving the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second check for the same version is ready at once, without a download.
    auto again = f.check();
    // No "downloading" report in between: the file from the first check is found under its name
    // and taken again.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].state, "ready");
    EXPECT_EQ(again[1].setup, done.setup);
    EXPECT_EQ(again[1].setup_sha256, done.setup_sha256);
}

// A setup served without a length: the manifest's size, or 1 when it has none.
TEST(UpdateCheck, DownloadWithoutLengthCountsBytesAgainstSize) {
    CheckFixture f;
    // The last argument leaves the size out of the manifest, and the chunked answer below sends no
    // length either, so neither source gives a total.
    f.serve_manifest(signed_manifest("1.0.3", f.setup_url(), f.setup_bytes, false));
    f.server.http().Get("/u/setup.run", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                if (offset >= f.setup_bytes.size()) {
                    sink.done();
                    return true;
                }
                // 300 KB go out as four blocks of 64 KB and one of 44 KB.
                const size_t n = std::min<size_t>(64 * 1024, f.setup_bytes.size() - offset);
                sink.write(f.setup_bytes.data() + offset, n);
                return true;
            });
    });
    auto r = f.check();
    ASSERT_EQ(r.back().state, "ready") << last_message(r);
    // Total 1: the progress counts bytes.
    EXPECT_GT(r[r.size() - 2].progress, 1.0);
}

TEST(UpdateCheck, HashMismatchDeletesThePartialFile) {
    CheckFixture f;
    // Other bytes of the same size: the size the manifest states bounds the download.
    f.serve_manifest(
        signed_manifest("1.0.3", f.setup_url(), std::string(f.setup_bytes.size(), 'x')));
    // The manifest is validly signed for the other bytes, so address, signature and size all pass
    // and the comparison after the download is what fails.
    f.serve_setup();
    auto r = f.check();
    EXPECT_EQ(r.back().state, "error");
    EXPECT_EQ(r.back().latest, "1.0.3");
    EXPECT_EQ(last_message(r), "Prüfsumme stimmt nicht – Update verworfen");
    EXPECT_TRUE(f.files().empty());
}

TEST(UpdateCheck, BrokenDownloadRemovesThePartialFile) {
    CheckFixture f;
    f.serve_manifest(signed_manifest("1.0.3", f.setup_url(), f.setup_bytes));
    // A length is announced, then the connection ends early.
    f.server.http().Get("/u/setup.run", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(f.setup_bytes.size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     // The first call sends 1000 of the 307200 announced bytes;
                                     // the second gives up, which closes the connection.
                                     if (offset > 0) return false;
                                     sink.write(f.setup_bytes.data(), 1000);
                                     return true;
                                 });
    });
    auto r = f.check();
    EXPECT_EQ(r.back().state, "error");
    EXPECT_EQ(last_message(r).rfind("Download abgebrochen: ", 0), 0u) << last_message(r);
    EXPECT_TRUE(f.files().empty());
}

TEST(UpdateCheck, PartialFileThatCannotBeCreated) {
    CheckFixture f;
    f.offer();
    // A folder in the partial file's place.
    fs::create_directories(f.updates / "Tirvo-Browser-Setup-1.0.3.part" / "x");
    // The folder is not empty, so an attempt to clear the name by a plain delete fails too and the
    // file cannot be opened.
    auto r = f.check();
    EXPECT_EQ(r.back().state, "error");
    EXPECT_EQ(last_message(r).rfind("Kann nicht speichern: ", 0), 0u) << last_message(r);
    // The system's own reason has to be part of the message, with its error number.
    EXPECT_NE(last_message(r).find("(os error "), std::string::npos);
    // What the download did not make is not its to remove.
    EXPECT_TRUE(fs::exists(f.updates / "Tirvo-Browser-Setup-1.0.3.part" / "x"));
}

TEST(UpdateCheck, WriteErrorRemovesThePartialFile) {
    CheckFixture f;
    f.offer();
    // Files may grow to 100 KB only: the write past it fails (EFBIG) instead of a signal.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Just the soft limit is lowered. The hard one stays, since an ordinary process could not
    // raise it again afterwards. The limit holds for the whole process, so it is put back right
    // after the check, before anything else writes a file.
    small.rlim_cur = 100 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = f.check();
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(last_message(r), "Schreiben fehlgeschlagen");
    EXPECT_TRUE(f.files().empty());
}

TEST(UpdateCheck, RenameThatFailsKeepsWhatWasThere) {
    CheckFixture f;
    f.offer();
    // Something that cannot be replaced by a rename holds the setup file's name.
    fs::create_directories(f.updates / "Tirvo-Browser-Setup-1.0.3.run" / "inside");
    auto r = f.check();
    EXPECT_EQ(last_message(r), "Setup konnte nicht abgelegt werden");
    // The downloaded .part file must be gone as well, although it was complete and its hash was
    // right.
    EXPECT_EQ(f.files(), (std::set<std::string>{"Tirvo-Browser-Setup-1.0.3.run"}));
    EXPECT_TRUE(fs::exists(f.updates / "Tirvo-Browser-Setup-1.0.3.run" / "inside"));
}

TEST(UpdateCheck, ASetupOfAnotherVersionIsReplacedOnlyOnceTheNewOneIsWhole) {
    CheckFixture f;
    fs::create_directories(f.updates);
    // The name fits the offered version but the content does not. A setup is reused by its hash,
    // not by its name, so this one has to be fetched again.
    test::write_whole_file(f.updates / "Tirvo-Browser-Setup-1.0.3.run", "an older download");
    f.offer();
    auto r = f.check();
    EXPECT_EQ(r.back().state, "ready");
    EXPECT_EQ(test::read_whole_file(f.updates / "Tirvo-Browser-Setup-1.0.3.run"), f.setup_bytes);
}

TEST(UpdateCheck, RedirectToALocalFileIsNotFollowed) {
    CheckFixture f;
    // The file offers a far higher version. Had the redirect been followed, the check would have
    // gone on with 9.0.0 instead of reporting that the server cannot be reached.
    test::write_whole_file(f.dir / "local.json", "{\"version\":\"9.0.0\"}");
    const std::string target = "file://" + (f.dir / "local.json").string();
    f.server.http().Get("/u/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(target);
    });
    auto r = f.check();
    EXPECT_EQ(r.back().state, "error");
    EXPECT_EQ(last_message(r).rfind("Update-Server nicht erreichbar: ", 0), 0u) << last_message(r);
}

// A named pipe in the setup file's place would block a plain read for ever, and a link in the
// partial file's place would let the download write elsewhere.
TEST(UpdateCheck, PipeAndLinkInTheFilesPlaces) {
    CheckFixture f;
    f.offer();
    fs::create_directories(f.updates);
    // A pipe without a writer: opening it for reading in the usual way waits until somebody
    // writes. The test would hang here instead of failing.
    ASSERT_EQ(::mkfifo((f.updates / "Tirvo-Browser-Setup-1.0.3.run").c_str(), 0600), 0);
    test::write_whole_file(f.dir / "elsewhere", "untouched");
    fs::create_symlink(f.dir / "elsewhere", f.updates / "Tirvo-Browser-Setup-1.0.3.part");
    auto r = f.check();
    ASSERT_EQ(r.back().state, "ready") << last_message(r);
    EXPECT_EQ(test::read_whole_file(f.dir / "elsewhere"), "untouched");
    // symlink_status looks at the entry itself, so a link to a regular file would not pass for
    // one.
    EXPECT_EQ(fs::symlink_status(*r.back().setup).type(), fs::file_type::regular);
    EXPECT_EQ(test::read_whole_file(*r.back().setup), f.setup_bytes);
}

TEST(UpdateCheck, OneCheckAtATime) {
    CheckFixture f;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // The handler holds the first check in the middle of its request until the test sets release.
    // The mutex guards both flags.
    f.server.http().Get("/u/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        // The condition is tested before each wait, so a release that came earlier is not missed.
        cv.wait(lock, [&] { return release; });
        res.set_content("{\"version\":\"1.0.2\"}", "application/json");
    });
    UpdateUrl url(f.server.base() + "/u/latest.json");
    std::vector<UpdateStatus> first;
    std::thread t([&] {
        check_for_update(f.updates, [&](UpdateStatus s) { first.push_back(std::move(s)); });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    // The first check waits for its manifest now; a second one does nothing at all.
    std::vector<UpdateStatus> second;
    // Returns at once without calling its callback, not even for "checking".
    check_for_update(f.updates, [&](UpdateStatus s) { second.push_back(std::move(s)); });
    EXPECT_TRUE(second.empty());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    t.join();
    // Read only after join(), because until then the other thread may still add to the list.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].message, "Tirvo ist aktuell");
    // Once it has ended, checks run again.
    auto third = f.check();
    // release is still true, so the handler answers this request without waiting.
    EXPECT_EQ(third.size(), 2u);
}

// ---- hostile servers: slow, oversize, and a quit while they hold a check -------------

// A body that trickles at one byte a second for as long as the client reads, and ends as soon
// as the test is over, so the server's thread is never left waiting.
struct Trickle {
    // Shared with the providers handed out, so the flag outlives this object for a server thread
    // that looks at it late.
    std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);
    ~Trickle() { over->store(true); }
    httplib::ContentProviderWithoutLength provider() const {
        return [over = over](size_t, httplib::DataSink& sink) {
            // Ten waits of 100 ms make the second between two bytes. The flag and the connection
            // are looked at before each one, so the provider ends within about a tenth of a
            // second.
            for (int i = 0; i < 10; ++i) {
                if (over->load() || !sink.is_writable()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return sink.write("x", 1);
        };
    }
};

// The bounds that the tests use instead of a minute, so that each ends within seconds.
UpdateLimits short_limits() {
    UpdateLimits l;
    // Bounds the manifest request as a whole. A trickle keeps the connection busy, so a limit on
    // silence alone would not end it.
    l.manifest_deadline = std::chrono::milliseconds(1500);
    // Bounds how long a transfer may stay slow. The download has no fixed deadline here, as a
    // large setup may well take its time.
    l.low_speed_time = std::chrono::seconds(2);
    return l;
}

TEST(UpdateCheck, SlowServersAreBounded) {
    {
        // The manifest: its whole request has a deadline.
        CheckFixture f;
        // Declared after the fixture and so destroyed before it: the flag is set while the server
        // still exists, and its thread can finish.
        Trickle trickle;
        f.server.http().Get("/u/latest.json", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", trickle.provider());
        });
        auto r = f.check("/u/latest.json", short_limits());
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r.back().state, "error");
        // The server did answer, so the failure lies in reading the body and gets another message
        // than a server that cannot be reached.
        EXPECT_EQ(last_message(r).rfind("Antwort unlesbar: ", 0), 0u) << last_message(r);
    }
    {
        // The setup: a transfer slower than the low-speed limit ends.
        CheckFixture f;
        Trickle trickle;
        f.serve_manifest(signed_manifest("1.0.3", f.setup_url(), f.setup_bytes));
        f.server.http().Get("/u/setup.run", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", trickle.provider());
        });
        // The manifest arrives at once here, so its deadline plays no part; two seconds at one
        // byte each are what ends the transfer.
        auto r = f.check("/u/latest.json", short_limits());
        EXPECT_EQ(r.back().state, "error");
        EXPECT_EQ(last_message(r).rfind("Download abgebrochen: ", 0), 0u) << last_message(r);
    }
}

TEST(UpdateCheck, OversizeSetupsStopAtTheirBound) {
    struct Case {
        const char* what;
        bool manifest_size;     // the manifest states the setup's size
        bool announced_length;  // the answer announces 5 GiB instead of sending without length
        std::string message;
    };
    // With a size in the manifest that size is the bound, 300 * 1024 = 307200. Without one the
    // limit set below applies, 1 << 20 = 1048576. Both bounds have to hold whether the server
    // announces too much or just keeps sending.
    const Case cases[] = {
        {"endless, beyond the stated size", true, false,
         "Download abgebrochen: Das Setup ist größer als 307200 Bytes"},
        {"endless, beyond the limit", false, false,
         "Download abgebrochen: Das Setup ist größer als 1048576 Bytes"},
        {"announced beyond the stated size", true, true,
         "Download abgebrochen: Das Setup ist größer als 307200 Bytes"},
        {"announced beyond the limit", false, true,
         "Download abgebrochen: Das Setup ist größer als 1048576 Bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CheckFixture f;
        f.serve_manifest(signed_manifest("1.0.3", f.setup_url(), f.setup_bytes, c.manifest_size));
        // Shared because the provider is copied into the handler; all copies have to add to the
        // same counter.
        auto sent = std::make_shared<std::atomic<uint64_t>>(0);
        auto endless = [sent](size_t, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'z');
            *sent += block.size();
            // The source ends by itself after 64 MB, so that a check that does not stop fails the
            // test instead of running on. The block is counted before it is written, so the
            // counter includes one that the client refused.
            return *sent < (uint64_t{64} << 20) && sink.write(block.data(), block.size());
        };
        f.server.http().Get("/u/setup.run", [&](const httplib::Request&, httplib::Response& res) {
            if (c.announced_length) {
                // The 64-bit type is needed: 5 << 30 does not fit into an int.
                res.set_content_provider(uint64_t{5} << 30, "application/octet-stream",
                                         [endless](size_t offset, size_t, httplib::DataSink& sink) {
                                             return endless(offset, sink);
                                         });
            } else {
                res.set_chunked_content_provider("application/octet-stream", endless);
            }
        });
        UpdateLimits limits;
        limits.max_setup = 1 << 20;
        auto r = f.check("/u/latest.json", limits);
        EXPECT_EQ(r.back().state, "error");
        EXPECT_EQ(last_message(r), c.message);
        // Nothing of it stays on disk, and the check read little more than the bound.
        EXPECT_TRUE(f.files().empty());
        // Well above the 1 MB bound, because the server can write ahead into the buffers of the
        // connection before it notices the end.
        EXPECT_LT(sent->load(), uint64_t{16} << 20);
    }
}

// Quitting waits for no transfer: a check that a trickling server holds, in its manifest or in
// its download, ends at once and reports nothing more.
TEST(UpdateCheck, StopEndsATransferAtOnce) {
    for (const bool in_download : {false, true}) {
        SCOPED_TRACE(in_download ? "download" : "manifest");
        CheckFixture f;
        Trickle trickle;
        std::atomic<bool> held{false};
        auto slow = [&](const httplib::Request&, httplib::Response& res) {
            // Tells the test that the request has arrived. It is atomic because the server's
            // thread sets it and the test's thread polls it.
            held = true;
            res.set_chunked_content_provider("application/octet-stream", trickle.provider());
        };
        if (in_download) {
            f.serve_manifest(signed_manifest("1.0.3", f.setup_url(), f.setup_bytes));
            f.server.http().Get("/u/setup.run", slow);
        } else {
            f.server.http().Get("/u/latest.json", slow);
        }
        std::mutex m;
        std::vector<UpdateStatus> reports;
        bool stopped = false;
        size_t before_stop = 0;
        UpdateUrl url(f.server.base() + "/u/latest.json");
        std::thread check([&] {
            // The default bounds: only the stop can end this within the test's time.
            check_for_update(f.updates, [&](UpdateStatus s) {
                std::lock_guard lock(m);
                reports.push_back(std::move(s));
            });
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Leaves time for the answer to begin, so that the stop meets a running transfer and not
        // one about to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard lock(m);
            stopped = true;
            before_stop = reports.size();
            // Called with the lock held that the callback also takes, so no report can slip in
            // between the count and the stop. It follows that stop_update_transfers must not wait
            // for the check to end: a check that is just reporting would wait for this lock.
            stop_update_transfers();
        }
        check.join();
        EXPECT_TRUE(stopped);
        // A stopped check ends silently, with neither an error nor a result, so the last report is
        // the one from before the stop.
        EXPECT_EQ(reports.size(), before_stop);
        EXPECT_EQ(reports.back().state, in_download ? "downloading" : "checking");
    }
    // A check after the stop runs as usual.
    CheckFixture f;
    // The stop must not stay in force: it ends the transfers of its moment, and a later check goes
    // through to the end.
    f.offer();
    EXPECT_EQ(f.check().back().state, "ready");
}

}  // namespace
}  // namespace tirvo
