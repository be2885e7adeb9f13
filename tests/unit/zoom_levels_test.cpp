// The zoom keys' levels and their step rule, and a tab's view zooming by them.

#include "main/zoom_levels.h"

#include "support/one_tab_shell.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

TEST(ZoomLevels, EachStepGoesToTheNeighbouringLevel) {
    struct Case {
        double current;
        int direction;
        double expected;
    } cases[] = {
        {1.0, 1, 1.1},    {1.0, -1, 0.9}, {1.1, 1, 1.25}, {0.9, -1, 0.8},  {0.33, -1, 0.25},
        {0.25, -1, 0.25}, {5.0, 1, 5.0},  {4.0, 1, 5.0},  {7.0, 1, 5.0},   {7.0, -1, 5.0},
        {0.1, -1, 0.25},  {0.1, 1, 0.25}, {1.05, 1, 1.1}, {1.05, -1, 1.0}, {1.0000001, 1, 1.1},
        {2.5, 0, 1.0},    {0.25, 0, 1.0}, {1.0, 5, 1.1},  {1.0, -5, 0.9},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(next_zoom_level(c.current, c.direction), c.expected)
            << c.current << " " << c.direction;
    }
    // From 100 % up to the top and down to the bottom, every level once.
    double z = 1.0;
    int ups = 0;
    while (next_zoom_level(z, 1) != z) z = next_zoom_level(z, 1), ++ups;
    int downs = 0;
    while (next_zoom_level(z, -1) != z) z = next_zoom_level(z, -1), ++downs;
    EXPECT_EQ(ups, 9);
    EXPECT_EQ(downs, 16);
    EXPECT_DOUBLE_EQ(z, 0.25);
}

TEST(ZoomLevels, ATabZoomsByThemWithItsKeys) {
    test::ShellFixture shell;
    test::FakeWebView& tab = test::start_with_one_tab(shell, "https://a.test/");
    const std::pair<int, double> presses[] = {{1, 1.1}, {1, 1.25}, {-1, 1.1}, {0, 1.0}, {-1, 0.9}};
    for (const auto& [direction, zoom] : presses) {
        tab.zoom_key(direction);
        EXPECT_DOUBLE_EQ(tab.zoom(), zoom) << direction;
    }
}

}  // namespace
}  // namespace tirvo
