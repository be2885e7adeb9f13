#pragma once

// PNG encoding of the view captures with libpng. The pixels are cairo's image layout (32 bits a
// pixel in native byte order, premultiplied alpha), so a snapshot is encoded from its surface's
// data as it is, one row at a time.

#include "util/result.h"

#include <cstdint>
#include <vector>

namespace tirvo::platform::gtk {

struct PixelImage {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;         // bytes from one row to the next
    bool has_alpha = true;  // cairo's ARGB32; false for RGB24, whose top byte means nothing
};

// The row filters libpng tries; each costs a pass over the row.
enum class PngFilter { None, Sub, Up, All };

struct PngOptions {
    int level = 1;  // zlib's compression level, 0 to 9
    PngFilter filter = PngFilter::Sub;
};

// A whole PNG file. An image whose every pixel is opaque is written without an alpha channel;
// otherwise the colours are un-premultiplied, as a PNG's alpha is straight. Fails with libpng's
// message when it gives up, or when the image has no pixels or is larger than PNG allows.
Result<std::vector<uint8_t>> encode_png(const PixelImage& image, const PngOptions& options = {});

}  // namespace tirvo::platform::gtk
