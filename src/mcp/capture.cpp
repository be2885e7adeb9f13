/*
 * Turns the outcome of a view capture into a tool reply: a capture error becomes a failure text,
 * and bytes that is_whole_png accepts go through base64_encode into a single image item.
 */
#include "mcp/capture.h"

#include <sodium.h>

namespace tirvo {

namespace {

uint32_t read_be32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           uint32_t{b[at + 3]};
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return "";
    // The length macro counts the terminating NUL too: 3 bytes give 5, of which 4 characters stay
    // after the resize.
    const size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the terminating NUL
    return out;
}

bool is_whole_png(std::span<const uint8_t> bytes) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < sizeof kSignature) return false;
    for (size_t i = 0; i < sizeof kSignature; ++i) {
        if (bytes[i] != kSignature[i]) return false;
    }
    size_t at = sizeof kSignature;
    bool first = true;
    // A chunk takes 12 bytes besides its data: length, type and checksum. The subtraction cannot
    // wrap, since at never passes the end.
    while (bytes.size() - at >= 12) {
        const uint64_t length = read_be32(bytes, at);
        const bool is_ihdr = bytes[at + 4] == 'I' && bytes[at + 5] == 'H' && bytes[at + 6] == 'D' &&
                             bytes[at + 7] == 'R';
        const bool is_iend = bytes[at + 4] == 'I' && bytes[at + 5] == 'E' && bytes[at + 6] == 'N' &&
                             bytes[at + 7] == 'D';
        if (first && !is_ihdr) return false;
        first = false;
        // Compared by subtraction and in 64 bits, so even a length of 0xFFFFFFFF cannot overflow
        // the sum below.
        if (length > bytes.size() - at - 12) return false;
        at += 12 + length;
        // IEND must carry no data and end the file; bytes after it fail the test too.
        if (is_iend) return length == 0 && at == bytes.size();
    }
    return false;
}

ToolReply shape_capture(const Result<std::vector<uint8_t>>& png) {
    if (!png) return ToolReply::failure("Aufnahme fehlgeschlagen: " + png.error());
    if (!is_whole_png(*png)) {
        return ToolReply::failure("Aufnahme fehlgeschlagen: das PNG-Bild ist unvollständig");
    }
    std::vector<Json> items;
    items.push_back(image_content(base64_encode(*png)));
    return ToolReply::content(std::move(items));
}

}  // namespace tirvo
