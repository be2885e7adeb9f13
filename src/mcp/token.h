#pragma once

// The bearer token of the agent server, kept in mcp-token.txt in the data directory.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tirvo {

// SipHash-1-3 with a 128-bit key (k0, k1 as two little-endian 64-bit words). libsodium only
// offers SipHash-2-4, so the rounds are a parameter: the tests check 2-4 against libsodium.
uint64_t siphash(int compression_rounds, int final_rounds, uint64_t k0, uint64_t k1,
                 std::string_view message);
inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view message) {
    return siphash(1, 3, k0, k1, message);
}

// A fresh token: four SipHash-1-3 values, each from its own random key over the index, the wall
// clock in nanoseconds and the process id, as 64 lower-case hex digits.
std::string make_mcp_token();

// The token of mcp-token.txt when that file is a regular file (not a link) holding UTF-8 text of
// at least 32 bytes after trimming white space: the content is then left as it is, and only
// permissions wider than the owner's are narrowed. Otherwise (missing, unreadable, a named pipe
// or another entry) a new token, which replaces the entry through a temporary file and a
// rename, readable by its owner only. A failed write is ignored: the token still serves this run.
std::string load_or_create_mcp_token(const std::filesystem::path& data_dir);

}  // namespace tirvo
