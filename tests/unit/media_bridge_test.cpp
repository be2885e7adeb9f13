/*
 * Checks the media bridge from outside, by sending real HTTP requests to its loopback port. The
 * fixture fills a temporary data folder, starts a bridge on it and connects a client; a request
 * reaches a mod file only through a path that begins with the bridge's random key. Most tests use
 * the httplib client, while raw sockets serve where the request must be odd, slow or unfinished.
 * Each test gets its own folder, bridge, key and port, so a test may stop or flood its bridge
 * without touching the others. Tests that need another folder layout or other limits start a
 * bridge of their own.
 */
#include "protocol/media_bridge.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_whole_file;

// Members are destroyed in reverse order: the client closes its connection first, then the bridge
// goes, and the folder is removed last, when nothing serves from it any more.
class MediaBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "mods" / "id");
        write_whole_file(dir_ / "mods" / "id" / "clip.webm", clip_);
        // This file lies beside the mods folder, not in it. The path and link tests below try to
        // reach it, so a leak would show as "SECRET" in a body.
        write_whole_file(dir_ / "state.json", "SECRET");
        auto started = start_media_bridge(shared_);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // bridge_ without a null check.
        ASSERT_TRUE(started.ok()) << started.error();
        bridge_ = std::make_unique<MediaBridge>(std::move(started.value()));
        client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
        // Requests through client_ share one connection where the server allows it. The descriptor
        // count in the flood test relies on this.
        client_->set_keep_alive(true);
    }

    // The rest must begin with a slash, as in "/mod/id/clip.webm", because only the key is put
    // before it.
    std::string keyed(const std::string& rest) const { return "/" + bridge_->key() + rest; }

    TempDir dir_;
    // Built from dir_, so it has to stay declared after it.
    std::shared_ptr<SharedContent> shared_ = std::make_shared<SharedContent>(dir_.path());
    const std::string clip_ = test::patterned_bytes(1000);
    std::unique_ptr<MediaBridge> bridge_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(MediaBridgeTest, BaseUrlCarriesPortAndRandomKey) {
    // The key is 32 lower-case hex digits, and the address ends in "/mod" without a slash.
    EXPECT_TRUE(std::regex_match(bridge_->base_url(),
                                 std::regex(R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}/mod)")))
        << bridge_->base_url();
    EXPECT_NE(bridge_->port(), 0);
    // Both bridges run at the same time on the same content, so the ports must differ, and a key
    // from one is no use at the other.
    auto other = start_media_bridge(shared_);
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_NE(other->key(), bridge_->key());
    EXPECT_NE(other->port(), bridge_->port());
}

TEST_F(MediaBridgeTest, RangeRequestGetsThePieceWithItsHeaders) {
    auto res = client_->Get(keyed("/mod/id/clip.webm"), {{"Range", "bytes=500-"}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, clip_.substr(500));
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/webm");
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 500-999/1000");
    EXPECT_EQ(res->get_header_value("Content-Length"), "500");
    // The server library can add these headers by itself. A count of one shows that the answer
    // does not carry them twice.
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value_count("Content-Length"), 1u);
    // Content-Range counts bytes of the file as stored, so a compressed body would no longer fit
    // the numbers.
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_FALSE(res->has_header("Cache-Control"));

    // The query is not part of the file name: "clip.webm?x=1" still finds clip.webm. Both ends of
    // a range are included, so 10-19 is ten bytes.
    auto middle = client_->Get(keyed("/mod/id/clip.webm?x=1"), {{"Range", "bytes=10-19"}});
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->status, 206);
    EXPECT_EQ(middle->body, clip_.substr(10, 10));
    EXPECT_EQ(middle->get_header_value("Content-Range"), "bytes 10-19/1000");
}

// Range values that the server library itself would refuse with 416 or split into a multipart
// answer follow the content server's rules instead.
TEST_F(MediaBridgeTest, RangeValuesFollowTheContentServerRules) {
    struct Case {
        const char* range;
        int status;
        std::string body;
        const char* content_range;
    };
    // A range that starts behind its end or past the file is ignored and gives the whole file with
    // 200. "bytes=-500" is read as 0 to 500, hence 501 bytes, and a list of ranges becomes one
    // piece with an open end.
    const Case cases[] = {
        {"bytes=100-50", 200, clip_, ""},
        {"Bytes=0-1", 200, clip_, ""},
        {"bytes=5000-", 200, clip_, ""},
        {"bytes=0-9,20-29", 206, clip_, "bytes 0-999/1000"},
        {"bytes=-500", 206, clip_.substr(0, 501), "bytes 0-500/1000"},
        {"bytes=", 206, clip_, "bytes 0-999/1000"},
    };
    for (const Case& c : cases) {
        auto res = client_->Get(keyed("/mod/id/clip.webm"), {{"Range", c.range}});
        ASSERT_TRUE(res) << c.range << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << c.range;
        EXPECT_EQ(res->body, c.body) << c.range;
        // The client returns an empty text for a header that is absent, so "" in the table means
        // that no Content-Range was sent.
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()))
            << c.range;
    }
}

TEST_F(MediaBridgeTest, WholeFileAndHead) {
    // The size is above the four mebibytes that bound a range answer, which shows that a request
    // without Range is not cut. The odd 123 bytes would reveal a lost tail.
    const std::string big = test::patterned_bytes(5 * 1024 * 1024 + 123);
    write_whole_file(dir_ / "mods" / "id" / "music.mp3", big);
    auto whole = client_->Get(keyed("/mod/id/music.mp3"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mpeg");
    EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(big.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print five mebibytes of bytes.
    EXPECT_TRUE(whole->body == big);

    // HEAD announces the length GET would send, 1000, but carries no body.
    auto head = client_->Head(keyed("/mod/id/clip.webm"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
    EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(head->body, "");

    // With no bytes to send, the answer must still state a length of 0, or a client on a
    // kept-alive connection could not tell where it ends.
    write_whole_file(dir_ / "mods" / "id" / "empty.ogg", "");
    auto empty = client_->Get(keyed("/mod/id/empty.ogg"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->get_header_value("Content-Type"), "audio/ogg");
    EXPECT_EQ(empty->get_header_value("Content-Length"), "0");
    EXPECT_EQ(empty->body, "");
}

TEST_F(MediaBridgeTest, RefusesWhatIsNotAKeyedModFile) {
    std::string wrong_key = bridge_->key();
    // One digit is changed and the key stays 32 hex digits, so only comparing its value can refuse
    // it.
    wrong_key[0] = wrong_key[0] == '0' ? '1' : '0';
    // The list covers a wrong, missing, shortened and lengthened key, then paths beside "/mod/",
    // folders, and ways out of the mods folder: plain dots, encoded dots, encoded backslashes and
    // an encoded zero byte before a harmless ending.
    const std::string paths[] = {
        "/" + wrong_key + "/mod/id/clip.webm",
        "/mod/id/clip.webm",
        "/" + bridge_->key().substr(0, 31) + "/mod/id/clip.webm",
        "/" + bridge_->key() + "x/mod/id/clip.webm",
        keyed("/app/index.html"),
        keyed("/modx/id/clip.webm"),
        keyed("/mod"),
        keyed("/mod/"),
        keyed("/mod/id"),
        keyed("/mod/id/../../state.json"),
        keyed("/mod/%2e%2e/state.json"),
        keyed("/mod/id/%2E%2E%5C..%5Cstate.json"),
        keyed("/mod/id/clip.webm%00.png"),
        "/",
    };
    for (const std::string& path : paths) {
        auto res = client_->Get(path);
        ASSERT_TRUE(res) << path;
        // The answer is the same in each case, so a caller cannot tell a wrong key from a missing
        // file.
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body, "404") << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain") << path;
    }

    // Methods, as raw requests: only GET and HEAD are served, on keyed paths only.
    struct MethodCase {
        std::string method;
        std::string target;
        bool with_body;
        int status;
    };
    // The order of the checks shows here. Without the key even POST gets 404, so the path is
    // judged before the method. With the key, BREW on a missing file gets 405, so the method is
    // judged before the file is looked up.
    const std::vector<MethodCase> methods = {
        {"POST", keyed("/mod/id/clip.webm"), true, 405},
        {"PUT", keyed("/mod/id/clip.webm"), true, 405},
        {"DELETE", keyed("/mod/id/clip.webm"), false, 405},
        {"OPTIONS", keyed("/mod/id/clip.webm"), false, 405},
        {"BREW", keyed("/mod/id/clip.webm"), false, 405},
        {"BREW", keyed("/mod/id/missing.webm"), false, 405},
        {"POST", "/mod/id/clip.webm", true, 404},
        {"BREW", "/mod/id/clip.webm", false, 404},
    };
    for (const MethodCase& c : methods) {
        SCOPED_TRACE(c.method + " " + c.target);
        const std::string body = c.with_body ? "x=1" : "";
        // The request is written by hand so that an invented method such as BREW goes out as it
        // stands. The length of 3 matches the body "x=1".
        const test::RawResponse r = test::exchange(
            bridge_->port(), c.method + " " + c.target +
                                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                 (c.with_body ? "Content-Length: 3\r\n" : "") + "\r\n" + body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, std::to_string(c.status));
        // A 405 answer has to name the methods that do work; a 404 gives no such hint.
        EXPECT_EQ(r.header("allow"), c.status == 405 ? "GET, HEAD" : "");
    }
}

// A media element asks for piece after piece; they come over one kept-alive connection.
TEST_F(MediaBridgeTest, PiecesComeOverOneConnection) {
    // A raw socket proves that one connection is reused, where a client library might quietly
    // connect again.
    const int fd = test::connect_to(bridge_->port());
    ASSERT_GE(fd, 0);
    // The blank line that ends the headers is left out, so each use below can add a Range line
    // first or close the request at once.
    const std::string get = "GET " + keyed("/mod/id/clip.webm") + " HTTP/1.1\r\nHost: x\r\n";
    for (const char* range : {"bytes=0-9", "bytes=10-19", "bytes=990-"}) {
        SCOPED_TRACE(range);
        ASSERT_TRUE(test::send_all(fd, get + "Range: " + range + "\r\n\r\n"));
        std::string raw = test::read_until(fd, "\r\n\r\n", 5s);
        const test::RawResponse head = test::parse_response(raw);
        ASSERT_EQ(head.status, 206) << raw;
        const size_t length = std::stoul(head.header("content-length"));
        // The first read may already hold some or all of the body. The full size is the header
        // part, four bytes for the blank line and the announced length, for example ten for
        // "bytes=0-9".
        while (raw.size() < raw.find("\r\n\r\n") + 4 + length) {
            const std::string more = test::read_until(fd, "", 100ms);
            // An empty read leaves the loop, so a stalled server makes the check for completeness
            // fail and does not hang the test.
            if (more.empty()) break;
            raw += more;
        }
        EXPECT_TRUE(test::parse_response(raw).complete);
        EXPECT_NE(head.header("connection"), "close");
    }
    // A 404 keeps the connection too.
    ASSERT_TRUE(test::send_all(fd, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(test::parse_response(test::read_until(fd, "404", 5s)).status, 404);
    // No Range line this time, so the same connection now answers with 200.
    ASSERT_TRUE(test::send_all(fd, get + "\r\n"));
    EXPECT_EQ(test::parse_response(test::read_until(fd, "\r\n\r\n", 5s)).status, 200);
    ::close(fd);
}

// Only what a media element or an image shows is served; a mod's pages, scripts and other
// files are not.
TEST_F(MediaBridgeTest, ServesOnlyImagesSoundsAndVideos) {
    // The ending alone decides, in upper or lower case: all the files hold the same five bytes,
    // and a name without an ending is refused.
    const std::pair<const char*, int> files[] = {
        {"a.png", 200}, {"a.jpg", 200},  {"a.svg", 200},  {"a.mp3", 200},       {"a.ogg", 200},
        {"a.mp4", 200}, {"a.WEBM", 200}, {"a.html", 404}, {"a.js", 404},        {"a.json", 404},
        {"a.css", 404}, {"a.txt", 404},  {"a.wasm", 404}, {"noextension", 404},
    };
    for (const auto& [name, status] : files) {
        write_whole_file(dir_ / "mods" / "id" / name, "bytes");
        auto res = client_->Get(keyed(std::string("/mod/id/") + name));
        ASSERT_TRUE(res) << name;
        EXPECT_EQ(res->status, status) << name;
        EXPECT_EQ(res->body, status == 200 ? "bytes" : "404") << name;
        // A refused type must stay refused when a range is asked for, since that request takes the
        // 206 path for served files.
        auto ranged = client_->Get(keyed(std::string("/mod/id/") + name), {{"Range", "bytes=1-"}});
        ASSERT_TRUE(ranged) << name;
        EXPECT_EQ(ranged->status, status == 200 ? 206 : 404) << name;
    }
}

// A symbolic link in a mod may point within the mods folder, never out of it.
TEST_F(MediaBridgeTest, NeverFollowsALinkOutOfTheModsFolder) {
    // A second temporary folder stands for anything on the disk outside the data folder.
    TempDir outside;
    write_whole_file(outside / "secret.png", "SECRET");
    write_whole_file(outside / "secret.txt", "SECRET");
    fs::create_directories(outside / "folder");
    write_whole_file(outside / "folder" / "inner.png", "SECRET");
    const fs::path mod = dir_ / "mods" / "m1";
    fs::create_directories(mod);
    fs::create_directories(dir_ / "mods" / "m2");
    write_whole_file(mod / "real.png", "REAL");
    write_whole_file(dir_ / "mods" / "m2" / "shared.png", "SHARED");
    fs::create_symlink(outside / "secret.png", mod / "link.png");
    fs::create_symlink(outside / "secret.txt", mod / "link.txt");
    fs::create_symlink(dir_ / "state.json", mod / "state.png");
    // A relative target is resolved from the link's own folder: from mods/m1 two steps up lead to
    // the data folder and its state.json.
    fs::create_symlink("../../state.json", mod / "relative.png");
    // Here the link is a folder in the middle of the path and inner.png is an ordinary file, so
    // looking at the last name alone would not catch it.
    fs::create_directory_symlink(outside / "folder", mod / "folder");
    fs::create_symlink("real.png", mod / "alias.png");
    fs::create_symlink("../m2/shared.png", mod / "shared.png");
    // The first step stays inside the mod and only the second leaves it, so the final target has
    // to be judged.
    fs::create_symlink(mod / "link.png", mod / "chain.png");

    const std::pair<const char*, std::string> cases[] = {
        {"link.png", "404"},     {"link.txt", "404"},         {"state.png", "404"},
        {"relative.png", "404"}, {"folder/inner.png", "404"}, {"chain.png", "404"},
        {"real.png", "REAL"},    {"alias.png", "REAL"},       {"shared.png", "SHARED"},
    };
    for (const auto& [name, body] : cases) {
        // Each link is tried as a whole file and as a range, so neither way of answering can skip
        // the check. An empty text means that no Range header is sent.
        for (const char* range : {"", "bytes=0-"}) {
            httplib::Headers headers;
            if (*range) headers.emplace("Range", range);
            auto res = client_->Get(keyed(std::string("/mod/m1/") + name), headers);
            ASSERT_TRUE(res) << name;
            EXPECT_EQ(res->body, body) << name << " " << range;
            EXPECT_EQ(res->status, body == "404" ? 404 : (*range ? 206 : 200)) << name;
        }
    }
}

// A mods folder that is itself a link (a data folder moved elsewhere) is its real place.
TEST(MediaBridgeLinks, AModsFolderThatIsALinkStillServes) {
    TempDir data;
    TempDir elsewhere;
    fs::create_directories(elsewhere / "mods" / "m1");
    write_whole_file(elsewhere / "mods" / "m1" / "wall.jpg", "JPEG");
    // Inside the data folder "mods" is only a link, so the real path of wall.jpg lies elsewhere.
    // Files must be compared with the resolved mods folder, or each one would count as outside.
    fs::create_directory_symlink(elsewhere / "mods", data / "mods");
    auto bridge = start_media_bridge(std::make_shared<SharedContent>(data.path()));
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    httplib::Client client("127.0.0.1", bridge->port());
    auto res = client.Get("/" + bridge->key() + "/mod/m1/wall.jpg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "JPEG");
}

// Local programs without the key try to lock the bridge out or exhaust the process. While they
// are connected, an honest client is answered and the bridge's descriptors stay bounded.
TEST_F(MediaBridgeTest, HostileClientsCannotLockOutAnHonestClient) {
    const std::string honest =
        "GET " + keyed("/mod/id/clip.webm") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const LoopbackHttpLimits limits = media_bridge_limits();
    // The groups hold connections in different states: headers that never finish, nothing sent, a
    // finished request left idle, and a body that announces 100000 bytes but sends one. The last
    // value is the whole group for 14 clients and the bridge's own connection limit for 300, so
    // the table follows a change of that limit.
    const std::vector<test::Attack> attacks = {
        {"14 slow-header clients", 14, "GET / HTTP/1.1\r\nHost: x\r\n", "X-Slow: 1\r\n", 14},
        {"300 slow-header clients", 300, "GET / HTTP/1.1\r\nHost: x\r\n", "X-Slow: 1\r\n",
         limits.connections},
        {"300 idle connections", 300, "", "", limits.connections},
        {"300 idle keep-alive connections", 300, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "",
         limits.connections},
        {"300 bodies that never come", 300,
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx", "", limits.connections},
    };
    test::expect_served_under_attack(bridge_->port(), attacks, honest,
                                     [&](const test::RawResponse& r) {
                                         EXPECT_EQ(r.status, 200);
                                         EXPECT_TRUE(r.body == clip_);
                                     });
}

TEST_F(MediaBridgeTest, AHeaderFloodIsRefusedEarly) {
    // Counted before client_ sends anything. httplib connects on the first request, and both ends
    // of that connection belong to this process.
    const size_t before = test::open_descriptor_count();
    // The flood uses a valid key and path, so it is the amount of headers that gets it refused.
    test::expect_header_flood_refused(bridge_->port(),
                                      "GET " + keyed("/mod/id/clip.webm") + " HTTP/1.1\r\n");
    auto res = client_->Get(keyed("/mod/id/clip.webm"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The client's kept-alive connection, both ends, and the flood's end if not yet closed.
    EXPECT_LE(test::open_descriptor_count(), before + 4);
}

TEST(MediaBridgeLimits, AConnectionThatStopsMidRequestTimesOut) {
    TempDir dir;
    fs::create_directories(dir / "mods" / "id");
    write_whole_file(dir / "mods" / "id" / "a.png", "PNG");
    LoopbackHttpLimits limits = media_bridge_limits();
    // The shortest whole second keeps the test quick; the other limits stay as the bridge normally
    // has them.
    limits.idle_timeout_s = 1;
    auto bridge = start_media_bridge(std::make_shared<SharedContent>(dir.path()), limits);
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    const std::string target = "/" + bridge->key() + "/mod/id/a.png";
    // Headers that never end.
    const int fd = test::connect_to(bridge->port());
    ASSERT_GE(fd, 0);
    // The path is valid and the last header line is left open, so the server can only wait for
    // more.
    test::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Half: ");
    // Sent while the half request is still open: one waiting connection must not hold up another.
    const test::RawResponse honest = test::exchange(
        bridge->port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_EQ(honest.status, 200);
    EXPECT_EQ(honest.body, "PNG");
    // The wait is far longer than the timeout of one second, so a slow machine does not fail the
    // test.
    EXPECT_TRUE(test::ends_within(fd, 15s));
    ::close(fd);
}

TEST_F(MediaBridgeTest, OriginRulesHoldOverHttpToo) {
    // The app's own origin is accepted and named exactly in the answer, not as "*".
    auto page = client_->Get(keyed("/mod/id/clip.webm"), {{"Origin", "tirvo://app"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Access-Control-Allow-Origin"), "tirvo://app");
    // A mod's files are others' work: a document among them gets no origin of ours.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "sandbox");

    // A right key does not help a foreign page. "null" is what browsers send for sandboxed
    // documents and other opaque origins, so it is refused like a named site.
    for (const char* origin : {"https://example.com", "null", "http://127.0.0.1:1234"}) {
        auto res = client_->Get(keyed("/mod/id/clip.webm"), {{"Origin", origin}});
        ASSERT_TRUE(res) << origin;
        EXPECT_EQ(res->status, 404) << origin;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << origin;
    }
}

TEST_F(MediaBridgeTest, StopClosesThePort) {
    // Read before stopping, while the bridge still has its port.
    const uint16_t port = bridge_->port();
    bridge_->stop();
    // A second call must do no harm, since the fixture destroys the bridge after this test as
    // well.
    bridge_->stop();
    // A new client is needed: it has no open connection to reuse, so the request fails only if
    // nothing accepts on the port.
    httplib::Client after("127.0.0.1", port);
    after.set_connection_timeout(1);
    EXPECT_FALSE(after.Get("/"));
}

}  // namespace
}  // namespace tirvo
