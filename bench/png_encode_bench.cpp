// The screenshot's PNG encoder beside its floor, libpng at compression level 1 without row
// filters, and beside cairo's own PNG writer, which the captures used before. The image is a
// 1000 × 680 page as a snapshot hands it over (cairo ARGB32, opaque): a white page with lines
// of text, a coloured header with a gradient, buttons and a photograph-like area of smooth
// noise, so that the filters and the compressor meet what a page shows.

#include "platform/gtk/png_writer.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tirvo::platform::gtk::encode_png;
using tirvo::platform::gtk::PixelImage;
using tirvo::platform::gtk::PngFilter;
using tirvo::platform::gtk::PngOptions;

constexpr int kWidth = 1000;
constexpr int kHeight = 680;

cairo_surface_t* page_image() {
    static cairo_surface_t* surface = [] {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_pattern_t* header = cairo_pattern_create_linear(0, 0, kWidth, 80);
        cairo_pattern_add_color_stop_rgb(header, 0, 0.10, 0.20, 0.45);
        cairo_pattern_add_color_stop_rgb(header, 1, 0.55, 0.15, 0.50);
        cairo_set_source(cr, header);
        cairo_rectangle(cr, 0, 0, kWidth, 80);
        cairo_fill(cr);
        cairo_pattern_destroy(header);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 28);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, 24, 52);
        cairo_show_text(cr, "Nachrichten aus aller Welt");
        cairo_select_font_face(cr, "serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 15);
        cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
        for (int line = 0; line < 26; ++line) {
            cairo_move_to(cr, 24, 120 + line * 20);
            const std::string text = "Zeile " + std::to_string(line) +
                                     ": Ein Absatz mit gewöhnlichem Text, Zahlen 0123456789, "
                                     "Umlauten äöüß und Satzzeichen – „so“ …";
            cairo_show_text(cr, text.c_str());
        }
        for (int b = 0; b < 4; ++b) {
            cairo_set_source_rgb(cr, 0.2 + 0.15 * b, 0.5, 0.8 - 0.1 * b);
            cairo_rectangle(cr, 24 + b * 140, 640, 120, 30);
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        // The photograph: smooth colour fields with a little grain, as decoded JPEGs look.
        cairo_surface_flush(s);
        uint8_t* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        uint32_t seed = 12345;
        for (int y = 110; y < 410; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
            for (int x = 660; x < 980; ++x) {
                seed = seed * 1103515245u + 12345u;
                const int grain = int((seed >> 16) % 9) - 4;
                const auto channel = [&](double v) {
                    return uint32_t(std::clamp(int(v) + grain, 0, 255));
                };
                const uint32_t r = channel(128 + 100 * std::sin(x / 37.0) * std::cos(y / 53.0));
                const uint32_t g = channel(140 + 80 * std::sin((x + y) / 61.0));
                const uint32_t bl = channel(110 + 90 * std::cos(y / 29.0));
                row[x] = 0xff000000u | (r << 16) | (g << 8) | bl;
            }
        }
        cairo_surface_mark_dirty(s);
        return s;
    }();
    return surface;
}

PixelImage pixels() {
    cairo_surface_t* s = page_image();
    return {cairo_image_surface_get_data(s), kWidth, kHeight, cairo_image_surface_get_stride(s),
            true};
}

void encode(benchmark::State& state, PngOptions options) {
    const PixelImage image = pixels();
    size_t size = 0;
    for (auto _ : state) {
        auto png = encode_png(image, options);
        if (!png) {
            state.SkipWithError(png.error().c_str());
            return;
        }
        size = png->size();
        benchmark::DoNotOptimize(png->data());
    }
    state.counters["bytes"] = double(size);
}

// What the captures use.
void BM_Screenshot(benchmark::State& state) {
    encode(state, PngOptions{});
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMillisecond);

// The floor: the fastest level that still compresses, and no filter pass.
void BM_Level1Floor(benchmark::State& state) {
    encode(state, PngOptions{1, PngFilter::None});
}
BENCHMARK(BM_Level1Floor)->Unit(benchmark::kMillisecond);

// Other fast settings, to show what the chosen one weighs against.
void BM_Settings(benchmark::State& state) {
    const PngFilter filters[] = {PngFilter::None, PngFilter::Sub, PngFilter::Up, PngFilter::All};
    encode(state, PngOptions{int(state.range(0)), filters[state.range(1)]});
}
BENCHMARK(BM_Settings)
    ->ArgNames({"level", "filter"})
    ->ArgsProduct({{1, 2, 3, 6}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// The captures' writer before: cairo's own, at zlib's default level with every filter.
void BM_CairoWriter(benchmark::State& state) {
    cairo_surface_t* s = page_image();
    size_t size = 0;
    for (auto _ : state) {
        std::vector<uint8_t> png;
        if (cairo_surface_write_to_png_stream(s, &append, &png) != CAIRO_STATUS_SUCCESS) {
            state.SkipWithError("cairo");
            return;
        }
        size = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = double(size);
}
BENCHMARK(BM_CairoWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
