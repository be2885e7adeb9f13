#include "main/zoom_levels.h"

#include <array>

namespace tirvo {

namespace {

// The zoom levels of the zoom keys, as browsers offer them.
constexpr std::array<double, 17> kZoomLevels{0.25, 0.33, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                             1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0, 5.0};

}  // namespace

double next_zoom_level(double current, int direction) {
    if (direction > 0) {
        for (double level : kZoomLevels) {
            if (level > current + 1e-6) return level;
        }
        return kZoomLevels.back();
    }
    if (direction < 0) {
        for (auto it = kZoomLevels.rbegin(); it != kZoomLevels.rend(); ++it) {
            if (*it < current - 1e-6) return *it;
        }
        return kZoomLevels.front();
    }
    return 1.0;
}

}  // namespace tirvo
