// chrome.notifications without the desktop: which icon file an extension may hand to the
// desktop's notification service, against a folder with links, pipes and ways out of it.

#include "extension_host/notifications_api.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tirvo::exthost {
namespace {

namespace fs = std::filesystem;

TEST(NotificationsApi, OnlyRegularFilesInsideTheFolderAreShownAsIcons) {
    test::TempDir dir;
    const fs::path folder = fs::canonical(dir.path()) / "ext";
    test::put_file(folder / "img" / "icon.png", "png");
    test::put_file(dir / "ext-other" / "secret.png", "png");
    test::put_file(dir / "outside.png", "png");
    fs::create_symlink(folder / "img" / "icon.png", folder / "inner-link.png");
    fs::create_symlink(dir / "outside.png", folder / "outer-link.png");
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    struct Case {
        const char* icon;
        bool shown;
    };
    const Case cases[] = {
        {"img/icon.png", true},
        {"./img/../img/icon.png", true},
        {"inner-link.png", true},  // a link that stays inside
        {"outer-link.png", false},
        {"../outside.png", false},
        {"../ext-other/secret.png", false},  // a sibling whose name starts like the folder
        {"pipe.png", false},
        {"img", false},
        {"missing.png", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const fs::path icon = notification_icon(folder, c.icon);
        if (c.shown) {
            EXPECT_EQ(icon, folder / "img" / "icon.png") << c.icon;
        } else {
            EXPECT_TRUE(icon.empty()) << c.icon << " gave " << icon;
        }
    }
}

}  // namespace
}  // namespace tirvo::exthost
