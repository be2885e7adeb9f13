// The page host itself: what a test sees when the engine's web process ends under a page.

#include "pages/page_host.h"

#include "platform/gtk/gtk_backend.h"

#include <gtest/gtest.h>

namespace tirvo::test::pages {
namespace {

void end_web_process(PageHost& h) {
    webkit_web_view_terminate_web_process(static_cast<platform::gtk::GtkWebView&>(h.view()).view());
}

// Once the page's process has gone, a script fails at once and says why, where the engine would
// answer every script with an "unsupported result" until the view loads again; a case run under
// the fallback is set aside and run once more on a fresh page, and only then do failures count.
TEST(PageHostEngine, ACaseTheEngineEndsUnderRunsOnceMoreOnAFreshPage) {
    PageHost& h = PageHost::get();
    h.open("index.html");
    end_web_process(h);
    ASSERT_TRUE(h.spin_until([&] { return h.page_ended(); }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(h.try_eval("1 + 1"), std::nullopt);
    EXPECT_FALSE(h.spin_until([] { return false; }, 10000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms) << "a wait outlived the page";

    h.open("index.html");
    EXPECT_EQ(h.eval("1 + 1"), 2);
    int runs = 0;
    h.once_more_if_the_engine_ends("index.html", [&] {
        ++runs;
        h.eval("window.__mark = 1; null");
        if (runs == 1) {
            end_web_process(h);
            // What the case checks fails while the page is gone, and is set aside.
            EXPECT_TRUE(h.spin_until([&] { return h.eval("window.__mark") == 1; }, 10000ms));
        }
        EXPECT_EQ(h.eval("window.__mark"), 1);
    });
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(h.page_ended());
}

}  // namespace
}  // namespace tirvo::test::pages
