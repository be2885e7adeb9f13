#include "extension_host/extension_id.h"

#include <sodium.h>

namespace tirvo::exthost {

std::string unpacked_extension_id(const std::filesystem::path& absolute_folder) {
    const std::string& bytes = absolute_folder.native();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string id;
    id.reserve(32);
    for (int i = 0; i < 16; ++i) {
        id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
        id.push_back(static_cast<char>('a' + (digest[i] & 0x0f)));
    }
    return id;
}

bool is_extension_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (c < 'a' || c > 'p') return false;
    }
    return true;
}

}  // namespace tirvo::exthost
