// The zoom keys' levels and their step rule, and a tab's view zooming by them.

#include "main/zoom_levels.h"

#include "support/shell_fixture.h"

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
    AppState s = default_app_state();
    s.workspaces[0].tabs = {{"https://a.test/", "A"}};
    shell.save(s);
    shell.start();
    test::FakeWebView& tab = *shell.tab_view(0, 0);
    const std::pair<int, double> presses[] = {{1, 1.1}, {1, 1.25}, {-1, 1.1}, {0, 1.0}, {-1, 0.9}};
    for (const auto& [direction, zoom] : presses) {
        tab.zoom_key(direction);
        EXPECT_DOUBLE_EQ(tab.zoom(), zoom) << direction;
    }
}

}  // namespace
}  // namespace tirvo
