#include "platform/gtk/png_writer.h"

#include <png.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

namespace tirvo::platform::gtk {

namespace {

// What the callbacks leave for the caller; libpng's error path leaves by longjmp, so they
// carry no C++ object that needs a destructor beyond the output they append to.
struct Sink {
    std::vector<uint8_t>* out = nullptr;
    char message[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        failed = true;
    } catch (const std::length_error&) {
        failed = true;
    }
    // Left only outside the handler: a longjmp out of a catch block would skip the end of the
    // exception's life.
    if (failed) png_error(png, "zu wenig Speicher für das Bild");
}

void on_flush(png_structp) {}

int png_filters(PngFilter filter) {
    switch (filter) {
        case PngFilter::None:
            return PNG_FILTER_NONE;
        case PngFilter::Sub:
            return PNG_FILTER_SUB;
        case PngFilter::Up:
            return PNG_FILTER_UP;
        case PngFilter::All:
            return PNG_ALL_FILTERS;
    }
    return PNG_FILTER_SUB;
}

bool all_opaque(const PixelImage& image) {
    if (!image.has_alpha) return true;
    for (int y = 0; y < image.height; ++y) {
        const auto* px = reinterpret_cast<const uint32_t*>(image.data + size_t(y) * image.stride);
        uint32_t alpha = 0xff000000u;
        for (int x = 0; x < image.width; ++x) alpha &= px[x];
        if (alpha != 0xff000000u) return false;
    }
    return true;
}

// One row of cairo's pixels as PNG samples: R, G, B and, with alpha, A straight.
void convert_row(const uint32_t* px, int width, bool alpha, uint8_t* out) {
    for (int x = 0; x < width; ++x) {
        const uint32_t p = px[x];
        uint8_t r = uint8_t(p >> 16), g = uint8_t(p >> 8), b = uint8_t(p);
        if (alpha) {
            const uint32_t a = p >> 24;
            if (a != 255 && a != 0) {
                r = uint8_t((r * 255u + a / 2) / a);
                g = uint8_t((g * 255u + a / 2) / a);
                b = uint8_t((b * 255u + a / 2) / a);
            } else if (a == 0) {
                r = g = b = 0;
            }
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out[3] = uint8_t(a);
            out += 4;
        } else {
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out += 3;
        }
    }
}

// The libpng part. Nothing in here owns memory past a longjmp: the output and the row buffer
// belong to the caller, and libpng's own structures are freed on both ways out.
bool write_png(const PixelImage& image, const PngOptions& options, bool alpha, Sink& sink,
               uint8_t* row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, &on_error, &on_warning);
    if (!png) {
        std::snprintf(sink.message, sizeof sink.message, "libpng startet nicht");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(sink.message, sizeof sink.message, "libpng startet nicht");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, &on_write, &on_flush);
    png_set_compression_level(png, options.level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, png_filters(options.filter));
    // Fewer, larger pieces for the output callback.
    png_set_compression_buffer_size(png, 1 << 16);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        convert_row(reinterpret_cast<const uint32_t*>(image.data + size_t(y) * image.stride),
                    image.width, alpha, row);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const PixelImage& image, const PngOptions& options) {
    // PNG's own limit on each side; libpng's default user limit is lower still.
    if (!image.data || image.width <= 0 || image.height <= 0 || image.width > 1000000 ||
        image.height > 1000000 || image.stride < image.width * 4) {
        return make_error("das Bild hat keine gültige Größe (" + std::to_string(image.width) +
                          " × " + std::to_string(image.height) + ")");
    }
    const bool alpha = !all_opaque(image);
    std::vector<uint8_t> out;
    std::vector<uint8_t> row;
    try {
        // A screenshot of a page compresses to a fraction of its pixels at the fast levels.
        out.reserve(size_t(image.width) * size_t(image.height) / 2 + 1024);
        row.resize(size_t(image.width) * (alpha ? 4 : 3));
    } catch (const std::bad_alloc&) {
        return make_error("zu wenig Speicher für das Bild");
    }
    Sink sink;
    sink.out = &out;
    if (!write_png(image, options, alpha, sink, row.data())) {
        return make_error(std::string("PNG konnte nicht geschrieben werden: ") + sink.message);
    }
    return out;
}

}  // namespace tirvo::platform::gtk
