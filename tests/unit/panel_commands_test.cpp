// The commands behind the drawer panels of the main UI page: the data folder, the bookmark tree
// of the bookmarks panel.

#include "main/ui_commands.h"

#include "support/shell_fixture.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

size_t count_with(const std::vector<std::string>& scripts, const std::string& needle) {
    size_t n = 0;
    for (const auto& s : scripts) n += s.find(needle) != std::string::npos;
    return n;
}

Bookmark link(uint64_t id, std::string title, std::string url) {
    Bookmark b;
    b.id = id;
    b.title = std::move(title);
    b.url = std::move(url);
    return b;
}

struct Panels : test::ShellFixture {
    Panels() {
        AppState s = default_app_state();
        Bookmark folder;
        folder.id = 10;
        folder.title = "Ordner";
        Bookmark inner;
        inner.id = 11;
        inner.title = "Innen";
        inner.children = {link(12, "Tief", "https://tief.test/")};
        folder.children = {link(13, "A", "https://a.test/"), std::move(inner)};
        s.bookmarks = {std::move(folder), link(14, "B", "https://b.test/")};
        save(s);
        start();
        take_ui_scripts();
    }
};

TEST(PanelCommands, OpenFolderOpensTheDataDirectoryInTheFileManager) {
    Panels f;
    f.command(R"({"cmd":"openFolder","path":"/etc"})");  // a path in the message means nothing
    EXPECT_EQ(f.platform.fake_system().opened, std::vector<std::string>{f.dir.path().string()});
}

TEST(PanelCommands, BookmarkTreeGoesWholeAndOnlyWhenItChanged) {
    Panels f;
    f.command(R"({"cmd":"bookmarkTree"})");
    auto scripts = f.take_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    // Every level with its children, folders with a null url.
    const std::string& s = scripts[0];
    EXPECT_EQ(s.rfind("tirvo.setBookmarkTree(JSON.parse(", 0), 0u) << s;
    for (const char* part : {R"(\"id\":10)", R"(\"id\":11)", R"(\"id\":12)", R"(\"id\":13)",
                             R"(\"id\":14)", R"(\"url\":null)", "https://tief.test/"}) {
        EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
    }

    // The page has this tree: asking again sends nothing.
    f.command(R"({"cmd":"bookmarkTree"})");
    EXPECT_TRUE(f.take_ui_scripts().empty());

    // Removing a link deep in a folder leaves the bar as it was, but the tree changed.
    f.command(R"({"cmd":"removeBookmark","id":12})");
    f.take_ui_scripts();
    f.command(R"({"cmd":"bookmarkTree"})");
    scripts = f.take_ui_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].find("tief.test"), std::string::npos);
    EXPECT_NE(scripts[0].find("a.test"), std::string::npos);

    // A page that loaded afresh gets the tree again.
    f.command(R"({"cmd":"ready"})");
    f.take_ui_scripts();
    f.command(R"({"cmd":"bookmarkTree"})");
    EXPECT_EQ(count_with(f.take_ui_scripts(), "tirvo.setBookmarkTree("), 1u);
}

TEST(PanelCommands, AskingForTheTreeLeavesAnOpenPopupOpen) {
    // The panel asks after every state push; that must not close a popup opened meanwhile.
    Panels f;
    f.open_fake_popup("abc");
    f.command(R"({"cmd":"bookmarkTree"})");
    EXPECT_TRUE(f.app->views.popup.has_value());
    f.command(R"({"cmd":"openFolder"})");
    EXPECT_FALSE(f.app->views.popup.has_value());
}

}  // namespace
}  // namespace tirvo
