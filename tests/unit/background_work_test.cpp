// Work run off the loop: a result that start-up waits for within a bound, taken exactly once,
// either by start-up or later on the loop.

#include "main/background_work.h"

#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <future>

namespace tirvo::test {
namespace {

struct EarlyResults : ShellFixture, ::testing::Test {
    EarlyResults() { start(); }
    std::vector<int> late;
    std::shared_ptr<EarlyResult<int>> start_work(std::shared_future<void> release) {
        return EarlyResult<int>::start(
            *app,
            [release] {
                release.wait();
                return 7;
            },
            [this](App&, int value) { late.push_back(value); });
    }
};

TEST_F(EarlyResults, TakenInTimeIsNotHandedOverAgain) {
    std::promise<void> go;
    auto slot = start_work(go.get_future().share());
    go.set_value();
    EXPECT_EQ(slot->take(std::chrono::seconds(60)), 7);
    finish_background();
    EXPECT_TRUE(late.empty());
}

TEST_F(EarlyResults, ABoundThatPassesLeavesItToTheLoop) {
    std::promise<void> go;
    auto slot = start_work(go.get_future().share());
    EXPECT_EQ(slot->take(std::chrono::milliseconds(0)), std::nullopt);
    go.set_value();
    finish_background();
    EXPECT_EQ(late, std::vector<int>{7});
    // Once handed over it is gone.
    EXPECT_EQ(slot->take(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(EarlyResults, AfterTheLoopEndedTheResultIsDropped) {
    std::promise<void> go;
    auto slot = start_work(go.get_future().share());
    app->queue->close();
    go.set_value();
    ASSERT_TRUE(app->background_jobs->wait_idle(std::chrono::seconds(60)));
    handle_posted();
    EXPECT_TRUE(late.empty());
}

}  // namespace
}  // namespace tirvo::test
