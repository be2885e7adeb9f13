// A save of the state that fails is told once and tried again until it succeeds, and the save
// that succeeds holds every change made meanwhile. The disk is "full" through the process's
// file size limit, so the writes fail as they would on a real disk.

#include "main/session.h"
#include "support/file_size_limit.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

namespace tirvo::test {
namespace {

namespace fs = std::filesystem;

const std::string kToast =
    "tirvo.toast(\"Änderungen konnten nicht gespeichert werden: File too large (os error 27)\")";

size_t count(const std::vector<std::string>& scripts, const std::string& script) {
    return static_cast<size_t>(std::count(scripts.begin(), scripts.end(), script));
}

struct SaveFailure : ShellFixture, ::testing::Test {
    void SetUp() override {
        save(default_app_state());
        start();
        command(R"({"cmd":"ready"})");
        take_ui_scripts();
    }
    void retry() {
        platform.fake_loop().run_idle_tasks();
        handle_posted();
    }
};

TEST_F(SaveFailure, IsToldOnceRetriedAndWritesEverythingWhenSpaceComesBack) {
    {
        FileSizeLimit full(64);
        command(R"({"cmd":"setSetting","key":"sounds_enabled","value":false})");
        command(R"({"cmd":"setSetting","key":"ui_volume","value":0.1})");
        EXPECT_EQ(count(take_ui_scripts(), kToast), 1u);
        // The retry fails as well and is not told again.
        retry();
        EXPECT_EQ(count(take_ui_scripts(), kToast), 0u);
        EXPECT_TRUE(saved()->settings.sounds_enabled);
        EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
    }
    // Space is back: the retry writes both changes, without a further change to trigger it.
    retry();
    ASSERT_TRUE(saved());
    EXPECT_FALSE(saved()->settings.sounds_enabled);
    EXPECT_DOUBLE_EQ(saved()->settings.ui_volume, 0.1);
    EXPECT_TRUE(app->saves.failing.empty());
    EXPECT_FALSE(app->saves.retry_scheduled);
    EXPECT_TRUE(platform.fake_loop().idle_tasks.empty());
    // A later failure is a new episode and is told again.
    {
        FileSizeLimit full(64);
        command(R"({"cmd":"setSetting","key":"sounds_enabled","value":true})");
        EXPECT_EQ(count(take_ui_scripts(), kToast), 1u);
    }
}

TEST_F(SaveFailure, AFailureBeforeThePageIsReadyIsToldOnceItIs) {
    app->ui_ready = false;  // the page reloads
    FileSizeLimit full(64);
    command(R"({"cmd":"setSetting","key":"sounds_enabled","value":false})");
    EXPECT_EQ(count(take_ui_scripts(), kToast), 0u);
    command(R"({"cmd":"ready"})");
    retry();
    EXPECT_EQ(count(take_ui_scripts(), kToast), 1u);
    retry();
    EXPECT_EQ(count(take_ui_scripts(), kToast), 0u);
}

TEST_F(SaveFailure, OtherWritersShareTheEpisode) {
    report_save_failure(*app, "storage:abc", "No space left on device (os error 28)");
    EXPECT_EQ(take_ui_scripts(),
              std::vector<std::string>{"tirvo.toast(\"Änderungen konnten nicht gespeichert werden: "
                                       "No space left on device (os error 28)\")"});
    {
        // While the storage writer still fails, a failing state save is part of the same episode.
        FileSizeLimit full(64);
        command(R"({"cmd":"setSetting","key":"sounds_enabled","value":false})");
        EXPECT_EQ(count(take_ui_scripts(), kToast), 0u);
    }
    retry();
    report_save_success(*app, "storage:abc");
    EXPECT_TRUE(app->saves.failing.empty());
    EXPECT_FALSE(saved()->settings.sounds_enabled);
}

}  // namespace
}  // namespace tirvo::test
