// The capture's PNG encoder: what it writes is read back with libpng's own reader and compared
// pixel by pixel with what cairo's layout meant.

#include "platform/gtk/png_writer.h"
#include "mcp/capture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tirvo::platform::gtk {
namespace {

// Builds pixel buffers in cairo's ARGB32 layout, hands them to encode_png and reads the result
// back as straight RGBA. The argb and rows helpers make the input, and decode turns the encoded
// bytes into a Decoded whose size, colour type and pixels are compared with expected values. The
// table test crosses its images with four filters and three levels; the other tests cover a large
// noisy image, refused dimensions and a refused level.
struct Decoded {
    int width = 0, height = 0;
    int colour_type = -1;       // from the file's header
    std::vector<uint8_t> rgba;  // straight RGBA, 4 bytes a pixel
};

Decoded decode(const std::vector<uint8_t>& png) {
    Decoded d;
    // The colour type sits at offset 25: 8 bytes of signature, 4 of chunk length, 4 of chunk name,
    // 4 each of width and height, then 1 of bit depth. It has to come from the file itself,
    // because the read below converts to RGBA whatever was stored.
    if (png.size() > 25) d.colour_type = png[25];
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format, so the format must be set first. When a read fails,
    // width and height stay 0 and the pixels are empty.
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
        d.rgba.clear();
        return d;
    }
    d.width = int(image.width);
    d.height = int(image.height);
    return d;
}

// cairo's ARGB32 pixel: alpha in the top byte, colours premultiplied.
uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// Rows of pixels at the given stride (in pixels), the padding filled with a pattern the
// encoder must not read into the image.
std::vector<uint32_t> rows(const std::vector<std::vector<uint32_t>>& lines, int stride_px) {
    std::vector<uint32_t> out;
    for (const auto& line : lines) {
        out.insert(out.end(), line.begin(), line.end());
        // The stride must be at least the length of the row; a shorter one would wrap the unsigned
        // difference to a huge count.
        out.insert(out.end(), size_t(stride_px) - line.size(), 0x5a5a5a5au);
    }
    return out;
}

TEST(PngWriter, ReadsBackAsThePixelsMeant) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint32_t>> pixels;
        int stride_px;
        bool has_alpha;
        int colour_type;            // what the file is written as
        std::vector<uint8_t> rgba;  // what a reader sees, row by row
    };
    // In the translucent row, red 64 at alpha 128 comes back as 64 * 255 / 128 = 127.5, rounded to
    // 128, and red 1 at alpha 1 comes back as 255.
    const std::vector<Case> cases = {
        {"opaque: no alpha channel",
         {{argb(255, 10, 20, 30), argb(255, 255, 0, 128)},
          {argb(255, 0, 0, 0), argb(255, 1, 2, 3)}},
         2,
         true,
         PNG_COLOR_TYPE_RGB,
         {10, 20, 30, 255, 255, 0, 128, 255, 0, 0, 0, 255, 1, 2, 3, 255}},
        {"padded rows: the padding stays out",
         {{argb(255, 9, 8, 7)}, {argb(255, 6, 5, 4)}},
         3,
         true,
         PNG_COLOR_TYPE_RGB,
         {9, 8, 7, 255, 6, 5, 4, 255}},
        {"translucent: colours un-premultiplied, clear pixels black",
         {{argb(128, 64, 0, 128), argb(0, 0, 0, 0), argb(255, 200, 100, 50), argb(1, 1, 0, 1)}},
         4,
         true,
         PNG_COLOR_TYPE_RGB_ALPHA,
         {128, 0, 255, 128, 0, 0, 0, 0, 200, 100, 50, 255, 255, 0, 255, 1}},
        {"RGB24: the top byte means nothing",
         {{0x00112233u, 0x7f445566u}},
         2,
         false,
         PNG_COLOR_TYPE_RGB,
         {0x11, 0x22, 0x33, 255, 0x44, 0x55, 0x66, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image below is given a bare pointer into this vector, so the vector has to outlive
        // all twelve encodings of the case.
        const std::vector<uint32_t> data = rows(c.pixels, c.stride_px);
        const PixelImage image{reinterpret_cast<const uint8_t*>(data.data()),
                               int(c.pixels[0].size()), int(c.pixels.size()), c.stride_px * 4,
                               c.has_alpha};
        for (const PngFilter filter :
             {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::All}) {
            for (const int level : {0, 1, 9}) {
                SCOPED_TRACE("level " + std::to_string(level) + ", filter " +
                             std::to_string(int(filter)));
                auto png = encode_png(image, {level, filter});
                ASSERT_TRUE(png.ok()) << png.error();
                EXPECT_TRUE(is_whole_png(*png));
                const Decoded d = decode(*png);
                EXPECT_EQ(d.colour_type, c.colour_type);
                EXPECT_EQ(d.width, image.width);
                EXPECT_EQ(d.height, image.height);
                EXPECT_EQ(d.rgba, c.rgba);
            }
        }
    }
}

TEST(PngWriter, AWholePageSizedImageRoundTrips) {
    // Wide enough that the compressor's output comes in several pieces.
    const int w = 1280, h = 720;
    std::vector<uint32_t> data(size_t(w) * h);
    uint32_t seed = 7;
    for (auto& p : data) {
        seed = seed * 1664525u + 1013904223u;
        // The full top byte makes the pixels opaque, so premultiplied and straight colours are
        // equal and can be compared byte by byte. Noise compresses badly, which keeps the output
        // large.
        p = 0xff000000u | (seed >> 8);
    }
    auto png = encode_png({reinterpret_cast<const uint8_t*>(data.data()), w, h, w * 4, true});
    ASSERT_TRUE(png.ok()) << png.error();
    const Decoded d = decode(*png);
    // This must hold before the loop, which indexes the decoded bytes without a bounds check.
    ASSERT_EQ(d.rgba.size(), data.size() * 4);
    for (size_t i = 0; i < data.size(); i += 997) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d.rgba[i * 4], uint8_t(data[i] >> 16));
        EXPECT_EQ(d.rgba[i * 4 + 1], uint8_t(data[i] >> 8));
        EXPECT_EQ(d.rgba[i * 4 + 2], uint8_t(data[i]));
    }
}

TEST(PngWriter, RefusesImagesWithoutPixelsOrWithATooNarrowStride) {
    const std::vector<uint32_t> data(16, 0xffffffffu);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    struct Case {
        const char* name;
        PixelImage image;
    };
    // The last case needs 4 * 4 = 16 bytes a row but gives a stride of 12.
    for (const Case& c :
         {Case{"no data", {nullptr, 2, 2, 8, true}}, Case{"no width", {bytes, 0, 2, 8, true}},
          Case{"no height", {bytes, 2, 0, 8, true}}, Case{"negative", {bytes, -2, 2, 8, true}},
          Case{"stride short of a row", {bytes, 4, 2, 12, true}}}) {
        SCOPED_TRACE(c.name);
        auto png = encode_png(c.image);
        ASSERT_FALSE(png.ok());
        EXPECT_NE(png.error().find("keine gültige Größe"), std::string::npos) << png.error();
    }
}

// libpng's own refusal reaches the caller as its text, and nothing is left half written.
TEST(PngWriter, ALevelLibpngRefusesIsAnErrorWithItsText) {
    const std::vector<uint32_t> data(4, 0xff102030u);
    // Size and stride are valid here, 2 pixels * 4 bytes = 8, so the level of 42 is the one thing
    // left to refuse.
    auto png = encode_png({reinterpret_cast<const uint8_t*>(data.data()), 2, 2, 8, true},
                          {42, PngFilter::Sub});
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().rfind("PNG konnte nicht geschrieben werden: ", 0), 0u) << png.error();
}

}  // namespace
}  // namespace tirvo::platform::gtk
