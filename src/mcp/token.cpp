#include "mcp/token.h"

#include "util/file_io.h"
#include "util/text.h"

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

namespace tirvo {

namespace {

constexpr size_t kMinTokenBytes = 32;

uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void append_le(std::string& out, unsigned __int128 value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xff)));
        value >>= 8;
    }
}

constexpr const char* kTokenName = "mcp-token.txt";

// The token file's bytes, when it is a regular file in the data directory. A named pipe, a
// socket, a folder or a link in its place is unreadable like a missing file, and the open never
// blocks on such an entry. The token is a secret, so a file that an older version or the user
// left readable by others is narrowed to its owner.
std::optional<std::string> read_token_file(const std::filesystem::path& path) {
    const int fd = file_io::open_regular_for_read(path, /*follow_links=*/false);
    if (fd < 0) return std::nullopt;
    file_io::narrow_to_owner(fd);
    std::optional<std::string> bytes = file_io::read_whole_fd(fd);
    ::close(fd);
    return bytes;
}

}  // namespace

uint64_t siphash(int compression_rounds, int final_rounds, uint64_t k0, uint64_t k1,
                 std::string_view message) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const size_t whole = message.size() / 8 * 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = load_le64(bytes + i);
        s.v3 ^= m;
        for (int r = 0; r < compression_rounds; ++r) s.round();
        s.v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(message.size() & 0xff) << 56;
    for (size_t i = whole; i < message.size(); ++i) {
        last |= static_cast<uint64_t>(bytes[i]) << (8 * (i - whole));
    }
    s.v3 ^= last;
    for (int r = 0; r < compression_rounds; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int r = 0; r < final_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string make_mcp_token() {
    // sodium_init is safe to call repeatedly and from several threads; when it fails,
    // randombytes_buf still reads the system's random source.
    [[maybe_unused]] const int sodium_ready = sodium_init();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const unsigned __int128 time = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
    const auto pid = static_cast<uint32_t>(::getpid());

    std::string token;
    for (uint64_t i = 0; i < 4; ++i) {
        unsigned char key[16];
        randombytes_buf(key, sizeof key);
        std::string message;
        append_le(message, i, 8);
        append_le(message, time, 16);
        append_le(message, pid, 4);
        const uint64_t h = siphash13(load_le64(key), load_le64(key + 8), message);
        sodium_memzero(key, sizeof key);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
        token += hex;
    }
    return token;
}

std::string load_or_create_mcp_token(const std::filesystem::path& data_dir) {
    if (std::optional<std::string> bytes = read_token_file(data_dir / kTokenName);
        bytes && is_valid_utf8(*bytes)) {
        std::string trimmed = trim_unicode_white_space(*bytes);
        if (trimmed.size() >= kMinTokenBytes) return trimmed;
    }
    std::string token = make_mcp_token();
    // Written like the state file, through a temporary file and a rename, so that a crash while
    // writing never leaves an empty token file; the rename also replaces whatever unreadable
    // entry had the name. A failure is ignored: the token still serves this run.
    file_io::replace_file_durably(data_dir, kTokenName, token);
    return token;
}

}  // namespace tirvo
