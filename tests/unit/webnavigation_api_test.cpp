// Which steps of a view's loads extensions hear of: everything of a load that succeeds, and of
// a failed one the failure only, not the error page that loads in its place.

#include "extension_host/webnavigation_api.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

TEST(WebNavigationApi, StepsOfAFailedLoadAreToldAsTheFailureOnly) {
    using S = LoadStep;
    const int a = 0, b = 0;  // two views, by their addresses
    const void* one = &a;
    const void* two = &b;
    struct Step {
        const void* view;
        LoadStep step;
        const char* url;
        bool told;
    };
    const Step steps[] = {
        {one, S::Started, "https://a.test/", true},
        {one, S::Committed, "https://a.test/", true},
        {one, S::Finished, "https://a.test/", true},
        {one, S::Started, "https://gone.test/", true},
        {one, S::Failed, "https://gone.test/", true},
        // The error page at the failed address, and the engine's finish at the one before.
        {one, S::Started, "https://gone.test/", false},
        {one, S::Committed, "https://gone.test/", false},
        {one, S::Finished, "https://a.test/", false},
        // Another view loads meanwhile as usual.
        {two, S::Started, "https://b.test/", true},
        {two, S::Finished, "https://b.test/", true},
        // Another load in the first view ends the failure.
        {one, S::Started, "https://c.test/", true},
        {one, S::Finished, "https://c.test/", true},
        // A failure right after a failure is told again.
        {one, S::Failed, "https://x.test/", true},
        {one, S::Failed, "https://y.test/", true},
        {one, S::Committed, "https://y.test/", false},
    };
    LoadSteps loads;
    for (const auto& s : steps) {
        EXPECT_EQ(loads.told(s.view, s.step, s.url), s.told)
            << (s.view == one ? "one " : "two ") << static_cast<int>(s.step) << " " << s.url;
    }
    // A view that goes takes its failure along; a new view at the same address starts afresh.
    loads.forget(one);
    EXPECT_TRUE(loads.told(one, S::Committed, "https://y.test/"));
    loads.forget(two);  // nothing failed there
    EXPECT_TRUE(loads.told(two, S::Finished, ""));
}

}  // namespace
}  // namespace tirvo::exthost
