#include "mcp/token.h"

#include "util/text.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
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

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The token is a secret: the file is created for its owner only, and a file that existed with
// wider permissions is narrowed before the new token goes in.
void write_token_file(const std::filesystem::path& path, const std::string& token) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return;
    }
    size_t done = 0;
    while (done < token.size()) {
        const ssize_t n = ::write(fd, token.data() + done, token.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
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
    const std::filesystem::path path = data_dir / "mcp-token.txt";
    if (std::optional<std::string> bytes = read_file(path); bytes && is_valid_utf8(*bytes)) {
        std::string trimmed = trim_unicode_white_space(*bytes);
        if (trimmed.size() >= kMinTokenBytes) return trimmed;
    }
    std::string token = make_mcp_token();
    write_token_file(path, token);
    return token;
}

}  // namespace tirvo
