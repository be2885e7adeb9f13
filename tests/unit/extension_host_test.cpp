// The engine-free parts of the extension host: ids, match patterns, manifests and the
// compilation of network rules.

#include "extension_host/dnr_rules.h"
#include "extension_host/extension_id.h"
#include "extension_host/host_manifest.h"
#include "extension_host/match_pattern.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace tirvo::exthost {
namespace {

using test::TempDir;
using test::write_whole_file;

// The id is 32 letters from a to p: the first 16 bytes of the SHA-256 of the path, one letter for
// each half byte, 0 as a and 15 as p. An unpacked extension keeps its id as long as its path stays
// byte for byte the same, so a change to the derivation gives every such extension a new id.
TEST(ExtensionId, MatchesChromiumDerivationOfThePath) {
    // Expected values from an independent SHA-256 (Python's hashlib) of the path's bytes.
    EXPECT_EQ(unpacked_extension_id("/home/user/ext"), "mnhiohfdamcefpnhnbehggahkmbegajm");
    // A space and a two-byte UTF-8 letter go into the hash as they are; escaping or normalising
    // the path first would give another id.
    EXPECT_EQ(unpacked_extension_id("/tmp/a b/\xC3\xA4"), "phkagifjcikpfacgihhmchhakiekbpac");
    EXPECT_TRUE(is_extension_id(unpacked_extension_id("/x")));
    // The length of 32 is right here, but the last letter, q, lies just past p and so stands for
    // no half byte.
    EXPECT_FALSE(is_extension_id("mnhiohfdamcefpnhnbehggahkmbegajq"));
    EXPECT_FALSE(is_extension_id("abc"));
}

// A public key made for this test (1024-bit RSA, DER in base64); its id from an independent
// SHA-256 (Python's hashlib) of the decoded bytes.
constexpr const char* kTestKey =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCzhzOl7yImoTDatIHj5lny3LAQSvnIA4wjsoheqdCyAo06GR+ifwVDcCEXh9aXn+tlTp+2e1cn6mMO6AY7S1L3VYOOaO6uYnHr6QQeFhn1XUv8GzT5YSootwajytJCo+yGjTbFiFp/fTuxnpyGlvd1K+efEl6ggKSfFdRK1DPx+QIDAQAB";
constexpr const char* kTestKeyId = "nkoklepflpmdkgljgfoaapglkifijjcb";

// The key's base64 is decoded and the decoded bytes are hashed, so framing and line breaks must be
// gone before decoding. Input that leaves no bytes gives no id instead of the hash of nothing, and
// a stray character at the end spoils a key that is otherwise good.
TEST(ExtensionId, FromAManifestKeyAsChromeDerivesIt) {
    const std::string key = kTestKey;
    struct Case {
        std::string key;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {key, kTestKeyId},
        // PEM framing and line breaks, as some tools write the key, give the same id.
        {"-----BEGIN PUBLIC KEY-----\n" + key.substr(0, 64) + "\n" + key.substr(64) +
             "\n-----END PUBLIC KEY-----\n",
         kTestKeyId},
        {"dGlydm8=", "aggdeokoghlejcmbkmlnhlipjalkacjb"},  // any bytes: "tirvo"
        {"", std::nullopt},
        {"-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----", std::nullopt},
        {"kein base64!", std::nullopt},
        {key + "%", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extension_id_from_key(c.key), c.id) << c.key;
}

// One folder serves for all loads, with the manifest overwritten in between, so a reader that
// remembered an earlier result would fail here.
TEST(HostManifest, KeyGivesTheIdAndABadKeyFailsTheLoad) {
    TempDir dir;
    write_whole_file(dir / "manifest.json",
                     std::string(R"({"manifest_version": 3, "name": "K", "key": ")") + kTestKey +
                         "\"}");
    auto m = read_host_manifest(dir.path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->key_id, kTestKeyId);
    // A manifest without a key loads, with an empty key_id. That differs from a key that is there
    // but empty, which is refused below.
    write_whole_file(dir / "manifest.json", R"({"manifest_version": 3, "name": "K"})");
    m = read_host_manifest(dir.path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->key_id, "");
    // Three ways to be bad: no base64, a number instead of a string, and an empty string. All of
    // them end the load with the same message.
    for (const char* bad : {R"("key": "%%")", R"("key": 7)", R"("key": "")"}) {
        write_whole_file(dir / "manifest.json",
                         std::string(R"({"manifest_version": 3, "name": "K", )") + bad + "}");
        m = read_host_manifest(dir.path());
        ASSERT_FALSE(m) << bad;
        EXPECT_EQ(m.error(), "Der Schlüssel („key“) im Manifest ist ungültig.");
    }
}

TEST(MatchPattern, EngineListsTable) {
    struct Case {
        const char* pattern;
        std::vector<std::string> engine;  // empty: invalid
    };
    // A star as scheme becomes two entries, http before https, and the comparison below depends on
    // that order. Scheme and host are lowered while the path keeps its case. Dropping the port
    // makes the engine's entry wider than the pattern: the one for localhost:8080 no longer names
    // 8080.
    const Case cases[] = {
        {"http://127.0.0.1/*", {"http://127.0.0.1/*"}},
        {"*://*.example.com/a/*", {"http://*.example.com/a/*", "https://*.example.com/a/*"}},
        {"https://*/*", {"https://*/*"}},
        {"http://localhost:8080/x", {"http://localhost/x"}},  // the lists cannot hold a port
        {"HTTP://Example.COM/P", {"http://example.com/P"}},
        {"file:///home/*", {"file:///home/*"}},
        {"<all_urls>", {"http://*/*", "https://*/*", "file:///*", "ftp://*/*"}},
        {"http://example.com", {}},   // no path
        {"chrome://settings/*", {}},  // no scheme for extensions
        {"http://*foo.com/*", {}},    // a star inside the host
        {"http://ex*.com/*", {}},
        {"file://host/x", {}},
        {"http://:80/*", {}},
        {"http://a.com:x/*", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const auto got = engine_url_patterns(c.pattern);
        // An invalid pattern must give a failed result; a success holding an empty list would not
        // pass.
        if (c.engine.empty()) {
            EXPECT_FALSE(got) << c.pattern;
        } else {
            // ASSERT and not EXPECT, since the next line dereferences the result.
            ASSERT_TRUE(got) << c.pattern;
            EXPECT_EQ(*got, c.engine) << c.pattern;
        }
    }
}

TEST(MatchPattern, UrlMatchingTable) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    };
    const Case cases[] = {
        {"http://127.0.0.1/*", "http://127.0.0.1:4711/page.html", true},  // any port
        {"http://127.0.0.1/*", "https://127.0.0.1/", false},
        {"*://*/*", "https://a.b/", true},
        {"*://*/*", "file:///etc/passwd", false},
        {"*://*.example.com/*", "http://example.com/", true},
        {"*://*.example.com/*", "http://www.example.com/x", true},
        {"*://*.example.com/*", "http://badexample.com/", false},
        {"http://a.com/foo*", "http://a.com/foo?x=1", true},  // the query belongs to the path
        {"http://a.com/foo", "http://a.com/foo#frag", true},
        {"http://a.com/*/b", "http://a.com/x/y/b", true},
        {"http://a.com/*/b", "http://a.com/x/y/c", false},
        {"<all_urls>", "ftp://a/", true},
        {"<all_urls>", "chrome-extension://abc/", false},
        {"http://A.com/*", "http://a.COM/", true},
        {"http://a.com/*", "http://user@a.com/", true},
    };
    for (const auto& c : cases) {
        const auto pattern = parse_match_pattern(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern_matches(*pattern, c.url), c.match) << c.pattern << " " << c.url;
    }
    // Many stars against a long subject end quickly and without recursion.
    EXPECT_FALSE(glob_matches(std::string(200, '*') + "b", std::string(5000, 'a')));
}

TEST(HostManifest, ReadsWhatTheHostUses) {
    TempDir dir;
    // The text starts with a UTF-8 byte order mark, which JSON parsers may refuse, so the reader
    // has to cope with it. Paths with a leading slash, one path that leaves the folder and entries
    // without matches are mixed in to show what is cleaned and what is dropped.
    write_whole_file(dir / "manifest.json",
                     "\xEF\xBB\xBF"
                     R"({
        "manifest_version": 3, "name": "__MSG_appName__", "version": "1.2",
        "default_locale": "en",
        "content_scripts": [
            {"matches": ["http://127.0.0.1/*"], "js": ["/cs.js", "../escape.js"], "css": ["a.css"],
             "run_at": "document_start", "all_frames": true},
            {"matches": [], "js": ["none.js"]},
            {"matches": ["<all_urls>"], "js": ["idle.js"], "exclude_matches": ["http://x/*"]}
        ],
        "web_accessible_resources": [
            {"resources": ["img/*.png"], "matches": ["http://127.0.0.1/*"]},
            {"resources": ["nobody.txt"]}
        ],
        "background": {"service_worker": "sw.js"},
        "action": {"default_popup": "/popup.html"},
        "options_ui": {"page": "opt.html"},
        "declarative_net_request": {"rule_resources": [
            {"id": "a", "enabled": true, "path": "rules.json"},
            {"id": "b", "enabled": false, "path": "off.json"}]}
    })");
    std::filesystem::create_directories(dir / "_locales" / "en");
    std::filesystem::create_directories(dir / "_locales" / "de");
    write_whole_file(dir / "_locales" / "en" / "messages.json",
                     R"({"appName": {"message": "Marker"}, "only_en": {"message": "E"}})");
    // The key is in capitals here but written appName in the manifest, so the lookup must ignore
    // case.
    write_whole_file(dir / "_locales" / "de" / "messages.json",
                     R"({"APPNAME": {"message": "Markierer"}})");
    auto m = read_host_manifest(dir.path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->manifest_version, 3);
    EXPECT_EQ(m->name, "Markierer");  // the browser's language first
    // The German file lacks only_en, so its text comes from the default locale; a name found in
    // neither becomes empty text. "x " + "E" + " " + "" + "!" gives "x E !".
    EXPECT_EQ(localize_text(m->messages, "x __MSG_only_en__ __MSG_missing__!"), "x E !");
    // Three entries were written; the one with empty matches is gone, so index 1 below is the
    // third entry.
    ASSERT_EQ(m->content_scripts.size(), 2u);
    // The leading slash is taken off, and "../escape.js" is left out without costing the entry its
    // other script.
    EXPECT_EQ(m->content_scripts[0].js, std::vector<std::string>{"cs.js"});
    EXPECT_EQ(m->content_scripts[0].run_at, RunAt::DocumentStart);
    EXPECT_TRUE(m->content_scripts[0].all_frames);
    // This entry names no run_at, so the default shows.
    EXPECT_EQ(m->content_scripts[1].run_at, RunAt::DocumentIdle);
    EXPECT_EQ(m->service_worker, "sw.js");
    EXPECT_EQ(m->popup, "popup.html");
    EXPECT_EQ(m->options_page, "opt.html");
    // The rule set with enabled false is left out.
    EXPECT_EQ(m->rule_resources, std::vector<std::string>{"rules.json"});

    // Access needs both a listed resource and an origin that its matches cover. The port 9999 does
    // not matter, as the pattern names none.
    EXPECT_TRUE(is_web_accessible(*m, "img/a.png", "http://127.0.0.1:9999"));
    EXPECT_FALSE(is_web_accessible(*m, "img/a.png", "https://evil.test"));
    // Being a content script does not make a file accessible to pages; it has to be listed as a
    // resource.
    EXPECT_FALSE(is_web_accessible(*m, "cs.js", "http://127.0.0.1:9999"));
    // The entry lists the file but has no matches, and that opens it to nobody instead of
    // everybody.
    EXPECT_FALSE(is_web_accessible(*m, "nobody.txt", "http://127.0.0.1:9999"));
}

TEST(HostManifest, RefusesWhatItCannotRun) {
    struct Case {
        const char* manifest;  // null: no file
        const char* message_part;
    };
    // A missing manifest_version is refused like an unsupported one, with no version assumed. Just
    // a part of the message is compared, so the rest of the wording may change.
    const Case cases[] = {
        {nullptr, "manifest.json"},
        {"[1]", "manifest.json"},
        {"{not json", "manifest.json"},
        {R"({"manifest_version": 1, "name": "a"})", "Manifest-Version"},
        {R"({"manifest_version": 4, "name": "a"})", "Manifest-Version"},
        {R"({"name": "a"})", "Manifest-Version"},
        {R"({"manifest_version": 2})", "Name"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so that the case without a file does not find a manifest
        // left by another.
        TempDir dir;
        if (c.manifest) write_whole_file(dir / "manifest.json", c.manifest);
        auto m = read_host_manifest(dir.path());
        ASSERT_FALSE(m) << (c.manifest ? c.manifest : "(none)");
        EXPECT_NE(m.error().find(c.message_part), std::string::npos) << m.error();
    }
    // A named pipe in place of the manifest is refused without blocking.
    TempDir dir;
    // Nobody opens the pipe for writing, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(mkfifo((dir / "manifest.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_host_manifest(dir.path()));
}

TEST(HostManifest, CleanRelativePaths) {
    // Empty and "." segments fall away, which also removes the leading slash.
    EXPECT_EQ(clean_relative_path("/a//./b.js"), "a/b.js");
    // Refused although it would resolve to "b", inside the folder: ".." is not resolved at all.
    EXPECT_FALSE(clean_relative_path("a/../b"));
    EXPECT_FALSE(clean_relative_path("a\\b"));
    // Nothing is left once the empty segments are gone, and an empty path names no file.
    EXPECT_FALSE(clean_relative_path("///"));
    // The length is given because a string_view made from the bare literal would end at the null
    // byte and pass just "a".
    EXPECT_FALSE(clean_relative_path(std::string_view("a\0b", 3)));
}

TEST(DnrRules, UrlFilterTable) {
    struct Case {
        const char* filter;
        const char* regex;
    };
    const Case cases[] = {
        {"/blocked/", "/blocked/"},
        {"||ads.example.com^",
         "^[a-z][a-z0-9+.-]*://([^/:]*\\.)?ads\\.example\\.com([^a-zA-Z0-9_.%-].*)?$"},
        {"|http://a.com/x|", "^http://a\\.com/x$"},
        {"a*b?c(d)", "a.*b\\?c\\(d\\)"},
        {"^x^", "[^a-zA-Z0-9_.%-]x([^a-zA-Z0-9_.%-].*)?$"},
        {"", ".*"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_filter_regex(c.filter), c.regex) << c.filter;
}

TEST(DnrRules, CompilationTable) {
    // Nine elements go in. Rules 1, 2, 3 and 7 compile, rule 7 into three entries and the others
    // into one each, which makes six; the remaining five are reported as skipped. In the compiled
    // list an ignore-previous-rules entry takes back the entries before it, so order carries the
    // priorities.
    const Json rules = Json::parse(R"([
        {"id": 1, "priority": 1, "action": {"type": "block"},
         "condition": {"urlFilter": "/blocked/", "resourceTypes": ["script", "xmlhttprequest"]}},
        {"id": 2, "priority": 1, "action": {"type": "allow"},
         "condition": {"urlFilter": "/blocked/ok", "resourceTypes": ["xmlhttprequest"]}},
        {"id": 3, "action": {"type": "upgradeScheme"},
         "condition": {"requestDomains": ["upgrade.test"], "resourceTypes": ["main_frame"]}},
        {"id": 4, "action": {"type": "redirect", "redirect": {"url": "javascript:void 0"}},
         "condition": {"urlFilter": "x"}},
        {"id": 5, "action": {"type": "block"}, "condition": {"initiatorDomains": ["a.com"]}},
        {"id": 6, "action": {"type": "block"}, "condition": {"regexFilter": "a|b"}},
        {"id": 7, "priority": 0, "action": {"type": "block"},
         "condition": {"urlFilter": "track", "excludedRequestDomains": ["good.test"],
                       "excludedResourceTypes": ["image"]}},
        {"id": 8, "action": {"type": "block"}, "condition": {"resourceTypes": ["nope"]}},
        "junk"
    ])");
    auto compiled = compile_dnr_rules(rules);
    ASSERT_TRUE(compiled);
    const Json& r = compiled->rules;
    // Rule 7 (priority 0) first, then block, allow of priority 1, with the upgrade before them.
    ASSERT_EQ(r.size(), 6u) << r.dump();
    EXPECT_EQ(r[0]["trigger"]["url-filter"], "track");
    EXPECT_EQ(r[0]["action"]["type"], "block");
    // The rule names just an excluded type, so the compiled entry has to list the types that
    // remain.
    const auto types = r[0]["trigger"]["resource-type"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(types.begin(), types.end(), "image"), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "script"), 1);
    // Without main_frame the document appears only for frames.
    EXPECT_EQ(r[1]["trigger"]["resource-type"], Json::array({"document"}));
    // A load-context holds for its whole trigger. Put on the first entry it would limit scripts
    // and the other types to frames as well, so the document gets an entry of its own.
    EXPECT_EQ(r[1]["trigger"]["load-context"], Json::array({"child-frame"}));
    // The exception follows its own block entries and comes before those of higher priority.
    // Placed after them, it would cancel them for good.test too.
    EXPECT_EQ(r[2]["action"]["type"], "ignore-previous-rules");  // excluded good.test
    EXPECT_NE(r[2]["trigger"]["url-filter"].get<std::string>().find("good\\.test"),
              std::string::npos);
    EXPECT_EQ(r[3]["action"]["type"], "make-https");
    // main_frame becomes a document in the top frame, the counterpart of the child-frame entry
    // above.
    EXPECT_EQ(r[3]["trigger"]["load-context"], Json::array({"top-frame"}));
    // Block before allow at one priority, so that the allow takes back what it names.
    EXPECT_EQ(r[4]["action"]["type"], "block");
    // xmlhttprequest is called "raw" here, and the list is not in the order the rule gave.
    EXPECT_EQ(r[4]["trigger"]["resource-type"], Json::array({"raw", "script"}));
    EXPECT_EQ(r[5]["action"]["type"], "ignore-previous-rules");
    EXPECT_EQ(r[5]["trigger"]["url-filter"], "/blocked/ok");
    // A rule that cannot be compiled is reported and the others still load.
    ASSERT_EQ(compiled->skipped.size(), 5u);
    // Joined into one string, so the search below does not depend on the order of the reports. The
    // element that is no object has no id and appears as "Regel ?".
    const std::string skipped = Json(compiled->skipped).dump();
    for (const char* id : {"Regel 4", "Regel 5", "Regel 6", "Regel 8", "Regel ?"}) {
        EXPECT_NE(skipped.find(id), std::string::npos) << id << skipped;
    }
    // Input that is no array fails as a whole, unlike a bad element inside one.
    EXPECT_FALSE(compile_dnr_rules(Json::object()));
}

TEST(DnrRules, KeysThatAreNoneOfChromesArePassedOver) {
    // A key none of Chrome's, as the catifier sample writes "resourceType", is passed over as
    // Chrome passes it over; the rule holds for every type but the top document.
    auto typo = compile_dnr_rules(Json::parse(R"([{"id": 1, "action": {"type": "block"},
        "condition": {"urlFilter": "*.jpg", "resourceType": ["image"]}}])"));
    ASSERT_TRUE(typo);
    // An unknown key is no reason to skip a rule, whereas rule 8 above, whose known key holds just
    // an unknown type, is skipped.
    EXPECT_TRUE(typo->skipped.empty());
    ASSERT_FALSE(typo->rules.empty());
}

}  // namespace
}  // namespace tirvo::exthost
