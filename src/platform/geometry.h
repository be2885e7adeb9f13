#pragma once

// The seam's plain geometry and colour records: rectangles, sizes and colours.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tirvo::platform {

// A rectangle in logical pixels of a window's client area, as the shell computes it.
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// A rectangle in whole pixels, as a backend places widgets.
struct IntRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const IntRect&) const = default;
};

// A colour with 8 bits per channel; alpha 255 is opaque.
struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color&) const = default;
};

struct Size {
    double w = 0, h = 0;
    bool operator==(const Size&) const = default;
};

// Rounds to the nearest whole number, halves away from zero, saturated into the signed 32-bit
// range; NaN gives 0. Every conversion from the shell's floating-point layout to pixels uses it.
inline int32_t round_saturate(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // std::round rounds halves away from zero
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// A logical rectangle scaled by a factor and taken to whole pixels. With scale 1 this is the
// logical placement GTK uses; with the monitor's factor it is the physical placement.
inline IntRect scale_rect(const Rect& r, double scale) {
    return IntRect{round_saturate(r.x * scale), round_saturate(r.y * scale),
                   round_saturate(r.w * scale), round_saturate(r.h * scale)};
}

// A logical rectangle in whole logical pixels, as GTK places widgets (it scales them itself).
inline IntRect whole_pixels(const Rect& r) {
    return scale_rect(r, 1.0);
}

}  // namespace tirvo::platform
