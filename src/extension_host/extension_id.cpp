/*
 * Hashes bytes with SHA-256 and spells the first half of the digest as letters. Folder paths and
 * decoded manifest keys both end in id_of_bytes and differ just in the bytes they feed it;
 * is_extension_id checks a text's form without hashing.
 */
#include "extension_host/extension_id.h"

#include <sodium.h>

namespace tirvo::exthost {

namespace {

std::string id_of_bytes(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string id;
    id.reserve(32);
    for (int i = 0; i < 16; ++i) {
        // High half first: the byte 0x3f gives 'd', then 'p'.
        id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
        id.push_back(static_cast<char>('a' + (digest[i] & 0x0f)));
    }
    return id;
}

}  // namespace

std::string unpacked_extension_id(const std::filesystem::path& absolute_folder) {
    // The path is hashed as spelled, so "/x/ext" and "/x/ext/" give different ids.
    return id_of_bytes(absolute_folder.native());
}

std::optional<std::string> extension_id_from_key(std::string_view key) {
    // Only the base64 body counts: lines of PEM framing ("-----BEGIN PUBLIC KEY-----") go.
    std::string body;
    size_t pos = 0;
    while (pos <= key.size()) {
        size_t end = key.find('\n', pos);
        if (end == std::string_view::npos) end = key.size();
        std::string_view line = key.substr(pos, end - pos);
        if (line.find("-----") == std::string_view::npos) body.append(line);
        pos = end + 1;
    }
    // Four base64 characters give at most three bytes, so a buffer as long as the text suffices
    // until the real length is known.
    std::string bytes(body.size(), '\0');
    size_t length = 0;
    if (body.empty() ||
        sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          body.data(), body.size(), " \t\r\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length == 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return id_of_bytes(bytes);
}

bool is_extension_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (c < 'a' || c > 'p') return false;
    }
    return true;
}

}  // namespace tirvo::exthost
