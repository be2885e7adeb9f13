#include "protocol/media_bridge.h"
#include "support/temp_dir.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_whole_file;

class MediaBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "mods" / "id");
        write_whole_file(dir_ / "mods" / "id" / "clip.webm", clip_);
        write_whole_file(dir_ / "state.json", "SECRET");
        auto started = start_media_bridge(shared_);
        ASSERT_TRUE(started.ok()) << started.error();
        bridge_ = std::make_unique<MediaBridge>(std::move(started.value()));
        client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_->port());
        client_->set_keep_alive(true);
    }

    std::string keyed(const std::string& rest) const { return "/" + bridge_->key() + rest; }

    TempDir dir_;
    std::shared_ptr<SharedContent> shared_ = std::make_shared<SharedContent>(dir_.path());
    const std::string clip_ = test::patterned_bytes(1000);
    std::unique_ptr<MediaBridge> bridge_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(MediaBridgeTest, BaseUrlCarriesPortAndRandomKey) {
    EXPECT_TRUE(std::regex_match(bridge_->base_url(),
                                 std::regex(R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}/mod)")))
        << bridge_->base_url();
    EXPECT_NE(bridge_->port(), 0);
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
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value_count("Content-Length"), 1u);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_FALSE(res->has_header("Cache-Control"));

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
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()))
            << c.range;
    }
}

TEST_F(MediaBridgeTest, WholeFileAndHead) {
    const std::string big = test::patterned_bytes(5 * 1024 * 1024 + 123);
    write_whole_file(dir_ / "mods" / "id" / "music.mp3", big);
    auto whole = client_->Get(keyed("/mod/id/music.mp3"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mpeg");
    EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(whole->body == big);

    auto head = client_->Head(keyed("/mod/id/clip.webm"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
    EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(head->body, "");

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
    wrong_key[0] = wrong_key[0] == '0' ? '1' : '0';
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
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_EQ(res->body, "404") << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain") << path;
    }

    auto post = client_->Post(keyed("/mod/id/clip.webm"), "x=1", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
    auto put = client_->Put(keyed("/mod/id/clip.webm"), "x", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    auto post_unkeyed = client_->Post("/mod/id/clip.webm", "x=1", "text/plain");
    ASSERT_TRUE(post_unkeyed);
    EXPECT_EQ(post_unkeyed->status, 404);
}

TEST_F(MediaBridgeTest, OriginRulesHoldOverHttpToo) {
    auto page = client_->Get(keyed("/mod/id/clip.webm"), {{"Origin", "tirvo://app"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Access-Control-Allow-Origin"), "tirvo://app");
    // A mod's files are others' work: a document among them gets no origin of ours.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "sandbox");

    for (const char* origin : {"https://example.com", "null", "http://127.0.0.1:1234"}) {
        auto res = client_->Get(keyed("/mod/id/clip.webm"), {{"Origin", origin}});
        ASSERT_TRUE(res) << origin;
        EXPECT_EQ(res->status, 404) << origin;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << origin;
    }
}

TEST_F(MediaBridgeTest, StopClosesThePort) {
    const uint16_t port = bridge_->port();
    bridge_->stop();
    bridge_->stop();
    httplib::Client after("127.0.0.1", port);
    after.set_connection_timeout(1);
    EXPECT_FALSE(after.Get("/"));
}

}  // namespace
}  // namespace tirvo
