// The agent token file, the token's hash and the status the UI shows.

#include "mcp/server.h"
#include "mcp/token.h"
#include "support/held_port.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>

namespace tirvo {
namespace {

using test::read_whole_file;
using test::TempDir;
using test::write_whole_file;

// The whole string has to match, so 63 or 65 digits, an upper-case digit or a trailing line end
// all fail.
bool is_generated_token(const std::string& t) {
    return std::regex_match(t, std::regex("[0-9a-f]{64}"));
}

// The general function takes its round counts as arguments. With 2 and 4 it must agree with
// libsodium's crypto_shorthash, which is SipHash-2-4. siphash13 is then held to fixed vectors.
TEST(SipHash, TwoFourRoundsMatchLibsodiumSoTheOneThreeFormIsTheSameCode) {
    // sodium_init gives 0 the first time, 1 when the library is already set up and a negative
    // number on failure, so both 0 and 1 pass.
    ASSERT_GE(sodium_init(), 0);
    unsigned char key[crypto_shorthash_KEYBYTES];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i);
    uint64_t k0 = 0, k1 = 0;
    // SipHash reads its key as two little-endian words. Going from the highest byte down gives k0
    // = 0x0706050403020100 and k1 = 0x0f0e0d0c0b0a0908 on a machine of either byte order.
    for (int i = 7; i >= 0; --i) k0 = (k0 << 8) | key[i];
    for (int i = 15; i >= 8; --i) k1 = (k1 << 8) | key[i];
    std::string message;
    // Every length from empty to several whole blocks with a tail.
    for (int n = 0; n < 64; ++n) {
        unsigned char out[crypto_shorthash_BYTES];
        crypto_shorthash(out, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key);
        uint64_t expected = 0;
        for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[i];
        EXPECT_EQ(siphash(2, 4, k0, k1, message), expected) << "length " << n;
        // Appending after the check keeps the message at exactly n bytes, 00 to n−1, while length
        // n is tested. The loop leaves 64 bytes behind, enough for the 63-byte prefix needed
        // below.
        message.push_back(static_cast<char>(n));
    }
    // The published SipHash-1-3 vectors: the key 00 01 … 0f over the messages 00 01 … (n−1).
    const std::vector<std::pair<size_t, std::array<uint8_t, 8>>> vectors = {
        {0, {0xdc, 0xc4, 0x0f, 0x05, 0x58, 0x01, 0xac, 0xab}},
        {1, {0x93, 0xca, 0x57, 0x7d, 0xf3, 0x9b, 0xf4, 0xc9}},
        {7, {0x40, 0x11, 0xb1, 0x9b, 0x98, 0x7d, 0x92, 0xd3}},
        {8, {0x8e, 0x9a, 0x29, 0x8d, 0x11, 0x95, 0x90, 0x36}},
        {15, {0x56, 0x99, 0x51, 0x2a, 0x6d, 0xd8, 0x20, 0xd3}},
        {63, {0xa8, 0xb3, 0xbb, 0xb7, 0x62, 0x90, 0x19, 0x9d}},
    };
    for (const auto& [n, bytes] : vectors) {
        uint64_t expected = 0;
        for (int i = 7; i >= 0; --i) expected = (expected << 8) | bytes[i];
        EXPECT_EQ(siphash13(k0, k1, message.substr(0, n)), expected) << "length " << n;
    }
}

TEST(McpToken, MadeWhenMissingAndKeptForTheOwnerOnly) {
    TempDir dir;
    const std::string token = load_or_create_mcp_token(dir.path());
    EXPECT_TRUE(is_generated_token(token)) << token;
    EXPECT_EQ(read_whole_file(dir / "mcp-token.txt"), token);  // no line end, no BOM
    struct stat st {};
    ASSERT_EQ(::stat((dir / "mcp-token.txt").c_str(), &st), 0);
    // The mask drops the file type bits that stat also puts into st_mode, so only the permissions
    // are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second start reads the same token.
    EXPECT_EQ(load_or_create_mcp_token(dir.path()), token);
    EXPECT_NE(make_mcp_token(), token);
}

TEST(McpToken, FileContentsTable) {
    const std::string t32(32, 'k');
    struct Case {
        const char* name;
        std::string content;
        std::string expected;  // "" means a new generated token replaces the file
    };
    // The limit of 32 bytes counts after trimming: the 31-byte case is 33 bytes in the file and is
    // still replaced. White space inside a token stays, and a text that is long enough is still
    // refused when it is not UTF-8.
    const std::vector<Case> cases = {
        {"with a line end", t32 + "\n", t32},
        {"white space around, also Unicode", "\xE2\x80\x83 \t" + t32 + "\r\n", t32},
        {"exactly 32 bytes", t32, t32},
        {"31 bytes after trimming", " " + std::string(31, 'k') + " ", ""},
        {"a user's own token with inner spaces", "mein eigenes Token mit Leerzeichen!!",
         "mein eigenes Token mit Leerzeichen!!"},
        {"not UTF-8", std::string(40, 'k') + "\xff", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a token written by the case before from being read
        // here.
        TempDir dir;
        write_whole_file(dir / "mcp-token.txt", c.content);
        const std::string token = load_or_create_mcp_token(dir.path());
        if (c.expected.empty()) {
            EXPECT_TRUE(is_generated_token(token)) << token;
            EXPECT_EQ(read_whole_file(dir / "mcp-token.txt"), token);
        } else {
            EXPECT_EQ(token, c.expected);
            // Only the returned token is trimmed. A file with an accepted token keeps its line end
            // and spaces.
            EXPECT_EQ(read_whole_file(dir / "mcp-token.txt"), c.content);  // left as it was
        }
    }
}

// Four bytes are too short for a token, so the file is replaced. The chmod to 0644 comes first so
// that the old wide mode would show if the replacement kept it.
TEST(McpToken, AReplacedFileIsNarrowedToTheOwner) {
    TempDir dir;
    write_whole_file(dir / "mcp-token.txt", "kurz");
    ASSERT_EQ(::chmod((dir / "mcp-token.txt").c_str(), 0644), 0);
    const std::string token = load_or_create_mcp_token(dir.path());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "mcp-token.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_whole_file(dir / "mcp-token.txt"), token);
}

TEST(McpToken, AnUnwritableFolderStillGivesATokenForThisRun) {
    TempDir dir;
    // The parent folder is missing, so the token cannot be saved. The caller still gets a usable
    // one, which the next start cannot read back.
    const auto missing = dir / "does-not-exist";
    EXPECT_TRUE(is_generated_token(load_or_create_mcp_token(missing)));
}

// The "error" key appears only when the optional holds a text; it is left out, not written as
// null. The comparison is on exact text, so the alphabetical key order counts too.
TEST(McpStatus, ThreeShapes) {
    McpStatus off{false, false, std::nullopt, mcp_url(47800), "tok", 47800};
    EXPECT_EQ(
        to_compact_json(mcp_status_json(off)),
        R"({"enabled":false,"port":47800,"running":false,"token":"tok","url":"http://127.0.0.1:47800/mcp"})");
    McpStatus failed{true, false, std::string("Port 1: x"), mcp_url(1), "tok", 1};
    EXPECT_EQ(
        to_compact_json(mcp_status_json(failed)),
        R"({"enabled":true,"error":"Port 1: x","port":1,"running":false,"token":"tok","url":"http://127.0.0.1:1/mcp"})");
}

TEST(McpStatus, StartUpStepsOffAndTaken) {
    TempDir dir;
    // Even when the server is switched off, the token file is made and the address filled in, so
    // the status is complete before the user turns it on.
    const McpStatus off = start_agent_server(dir.path(), false, 47800, nullptr);
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.running);
    EXPECT_FALSE(off.error);
    EXPECT_EQ(off.url, "http://127.0.0.1:47800/mcp");
    EXPECT_EQ(off.token, read_whole_file(dir / "mcp-token.txt"));

    // A port another program holds.
    auto held = std::make_unique<test::HeldPort>();
    const uint16_t port = held->port();
    ASSERT_NE(port, 0);
    const McpStatus taken = start_agent_server(dir.path(), true, port, nullptr);
    // The port has to stay held until start_agent_server has returned; freed earlier, the start
    // could succeed.
    held.reset();
    EXPECT_TRUE(taken.enabled);
    EXPECT_FALSE(taken.running);
    ASSERT_TRUE(taken.error);
    // rfind with position 0 tests for a prefix only. The rest of the message is left open because
    // it may differ between systems.
    EXPECT_EQ(taken.error->rfind("Port " + std::to_string(port) + ": ", 0), 0u) << *taken.error;
    // Both starts use the same folder, so the second one reads the token the first one saved.
    EXPECT_EQ(taken.token, off.token);
}

}  // namespace
}  // namespace tirvo
