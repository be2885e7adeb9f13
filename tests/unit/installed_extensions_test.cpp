// The installed extensions: the list of both folders (names, icons, popups, order), enabling,
// disabling and removing, and the options page of a manifest.

#include "extensions/installed.h"
#include "support/temp_dir.h"
#include "util/url.h"

#include <gtest/gtest.h>

namespace tirvo::extensions {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::put_file;

// The result points into the caller's vector, so that vector must stay alive and unchanged while
// the pointer is used. Null means no entry has this id; the tests rely on that to show that a
// folder was left out of the list.
const ExtensionInfo* find(const std::vector<ExtensionInfo>& list, std::string_view id) {
    for (const auto& e : list) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// The keys are read as pixel sizes and the largest usable one wins: with 16, 128 and 256 the
// answer is the file under 128. The winner is picked before its value is looked at, so a 48 that
// holds an object gives no icon at all instead of falling back to 16.
TEST(PickExtensionIcon, Table) {
    struct Case {
        const char* icons;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"16":"s.png","128":"l.png","256":"h.png"})", "l.png"},  // 256 is too large
        {R"({"16":"s.png","48":{"x":1}})", std::nullopt},  // the winner is no string
        {R"({"032":"zero.png","32":"plain.png"})", "plain.png"},  // equal sizes: greater name
        {R"({"16":"s.png","+64":"plus.png"})", "plus.png"},
        {R"({"-1":"m.png","x":"x.png"," 8":"b.png"})", std::nullopt},
        {R"({"4294967296":"big.png","1":"one.png"})", "one.png"},  // overflows 32 bits
        {R"({"":"e.png","+":"p.png"})", std::nullopt},
        {R"("icon.png")", std::nullopt},  // not an object
        {R"({})", std::nullopt},
    };
    // Each row must be valid JSON, because the parse result is dereferenced unchecked. The row's
    // text is printed on failure, as the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(pick_extension_icon(*parse_json(c.icons)), c.want) << c.icons;
}

TEST(ListExtensions, ManifestMembersTable) {
    TempDir dir;
    const fs::path on = dir / "extensions";
    const fs::path off = dir / "extensions_disabled";
    // An array parses, so this folder is still listed, with its folder name standing in for the
    // missing name. A manifest that does not parse, as in "broken", drops the folder from the
    // list.
    put_file(on / "arr" / "manifest.json", "[]");
    put_file(on / "nomanifest" / "x.txt", "");
    put_file(on / "broken" / "manifest.json", "{");
    put_file(on / "file", "{}");
    put_file(on / "nullaction" / "manifest.json",
        R"({"name":"N","action":null,"browser_action":{"default_icon":"ba.png"},
            "icons":{"48":"icons/48.png"}})");
    put_file(on / "x" / "manifest.json",
        R"({"name":"X","version":"1.2","action":{"default_icon":"img/a b.png",
            "default_popup":"/popup.html"}})");
    put_file(off / "x2" / "manifest.json",
        R"({"name":"X2","browser_action":{"default_icon":"img/a b.png","default_popup":"///"}})");
    // Two precedences at once: the action's own icons beat the top-level "icons", even though 128
    // is the larger size there, and 32 beats 16 within the action. The empty popup counts as no
    // popup, unlike the "///" of x2, which is present and becomes empty once its slashes are
    // stripped.
    put_file(on / "iconobj" / "manifest.json",
        R"({"name":"I","action":{"default_icon":{"16":"a16.png","32":"a32.png"},"default_popup":""},
            "icons":{"128":"i128.png"}})");
    // A member with the empty name is no action.
    put_file(on / "emptykey" / "manifest.json", R"({"":{"default_icon":"e.png","default_popup":"p.html"}})");
    // The placeholder is looked up in the messages of the default locale without regard to case:
    // appName finds APPNAME.
    put_file(on / "localized" / "manifest.json",
        R"({"name":"__MSG_appName__","default_locale":"fr","version":7})");
    put_file(on / "localized" / "_locales" / "fr" / "messages.json",
        R"({"APPNAME":{"message":"Bonjour"}})");

    const auto list = list_extensions(dir.path());
    // Six folders from the enabled side (arr, nullaction, x, iconobj, emptykey, localized) plus x2
    // from the disabled side.
    EXPECT_EQ(list.size(), 7u);
    EXPECT_FALSE(find(list, "emptykey")->icon || find(list, "emptykey")->popup);
    EXPECT_FALSE(find(list, "nomanifest") || find(list, "broken") || find(list, "file"));

    const ExtensionInfo* arr = find(list, "arr");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->name, "arr");
    EXPECT_EQ(arr->version, "");
    EXPECT_FALSE(arr->icon || arr->popup);

    // Icons are complete internal URLs with an "on" or "off" segment for the folder the extension
    // lies in, and with spaces percent-encoded. Popups stay paths relative to the extension,
    // without the leading slash.
    const std::string ext = internal_base(InternalHost::Ext);
    // A present null "action" hides "browser_action": the icon comes from "icons".
    EXPECT_EQ(find(list, "nullaction")->icon, ext + "/on/nullaction/icons/48.png");

    const ExtensionInfo* x = find(list, "x");
    EXPECT_EQ(x->icon, ext + "/on/x/img/a%20b.png");
    EXPECT_EQ(x->popup, "popup.html");
    EXPECT_EQ(x->version, "1.2");
    EXPECT_TRUE(x->enabled);

    const ExtensionInfo* x2 = find(list, "x2");
    EXPECT_EQ(x2->icon, ext + "/off/x2/img/a%20b.png");
    EXPECT_EQ(x2->popup, "");  // only slashes: present, but empty
    EXPECT_FALSE(x2->enabled);

    const ExtensionInfo* io = find(list, "iconobj");
    EXPECT_EQ(io->icon, ext + "/on/iconobj/a32.png");
    EXPECT_EQ(io->popup, std::nullopt);

    const ExtensionInfo* loc = find(list, "localized");
    EXPECT_EQ(loc->name, "Bonjour");
    EXPECT_EQ(loc->version, "");  // not a string
}

TEST(ListExtensions, SortedByLowerCasedNameStably) {
    TempDir dir;
    // Both "Alpha" folders compare equal; the enabled one comes first, whatever the names.
    put_file(dir / "extensions" / "1" / "manifest.json", R"({"name":"beta"})");
    put_file(dir / "extensions" / "2" / "manifest.json", R"({"name":"Alpha"})");
    put_file(dir / "extensions_disabled" / "3" / "manifest.json", R"({"name":"alpha"})");
    put_file(dir / "extensions" / "4" / "manifest.json", R"({"name":"abc"})");
    put_file(dir / "extensions" / "5" / "manifest.json", R"({"name":"ab"})");
    put_file(dir / "extensions" / "6" / "manifest.json", R"({"name":"Ärger"})");
    std::vector<std::string> names;
    for (const auto& e : list_extensions(dir.path())) names.push_back(e.name);
    // "Ärger" comes last and not beside "alpha": its first UTF-8 byte is greater than that of any
    // ASCII letter.
    EXPECT_EQ(names, (std::vector<std::string>{"ab", "abc", "Alpha", "alpha", "beta", "Ärger"}));
    EXPECT_TRUE(name_less_ci("ab", "abc"));
    // Names that differ only in case must compare as not less, or the tie between the two "alpha"
    // entries would not keep their order.
    EXPECT_FALSE(name_less_ci("ALPHA", "alpha"));
    EXPECT_TRUE(name_less_ci("alpha", "BETA"));
}

TEST(SetExtensionEnabled, MovesBetweenTheFolders) {
    TempDir dir;
    put_file(dir / "extensions" / "x" / "manifest.json", "{}");
    put_file(dir / "extensions" / "my.ext" / "manifest.json", "{}");
    ASSERT_TRUE(set_extension_enabled(dir.path(), "x", false));
    EXPECT_TRUE(fs::exists(dir / "extensions_disabled" / "x" / "manifest.json"));
    // The old place must be empty too: a copy left there would make the same id both enabled and
    // disabled.
    EXPECT_FALSE(fs::exists(dir / "extensions" / "x"));
    ASSERT_TRUE(set_extension_enabled(dir.path(), "x", true));
    EXPECT_TRUE(fs::exists(dir / "extensions" / "x" / "manifest.json"));
    // A dot among other characters is a plain folder name.
    ASSERT_TRUE(set_extension_enabled(dir.path(), "my.ext", false));
    EXPECT_TRUE(fs::exists(dir / "extensions_disabled" / "my.ext"));

    auto missing = set_extension_enabled(dir.path(), "nothing", true);
    // This must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(ExtensionIds, ThatAreNoPlainFolderNameTouchNothing) {
    TempDir dir;
    put_file(dir / "extensions" / "victim" / "manifest.json", "{}");
    // Joined to the extensions folder, the id "../outside" would lead here.
    put_file(dir / "outside" / "keep.txt", "keep");
    for (const char* id : {"", ".", "..", "...", "../outside", "a/b", "a\\b", "c:", "/",
                           "extensions/victim"}) {
        EXPECT_FALSE(is_plain_folder_name(id)) << id;
        // A refused id reports success and does nothing, whereas a well-formed id with no folder
        // behind it is an error.
        EXPECT_TRUE(set_extension_enabled(dir.path(), id, false)) << id;
        uninstall_extension(dir.path(), id);
    }
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
    EXPECT_TRUE(fs::exists(dir / "extensions" / "victim" / "manifest.json"));
    // The refusal comes before the folder for disabled extensions is created.
    EXPECT_FALSE(fs::exists(dir / "extensions_disabled"));
    EXPECT_TRUE(is_plain_folder_name("my.ext"));
}

TEST(UninstallExtension, DeletesBothCopies) {
    TempDir dir;
    put_file(dir / "extensions" / "x" / "a" / "b.js", "");
    // The same id in both folders: one call has to clear the two of them.
    put_file(dir / "extensions_disabled" / "x" / "manifest.json", "{}");
    put_file(dir / "elsewhere" / "keep.txt", "keep");
    fs::create_directory_symlink(dir / "elsewhere", dir / "extensions" / "x" / "link");
    uninstall_extension(dir.path(), "x");
    uninstall_extension(dir.path(), "x");  // nothing left: no failure either
    EXPECT_FALSE(fs::exists(dir / "extensions" / "x"));
    EXPECT_FALSE(fs::exists(dir / "extensions_disabled" / "x"));
    // A link inside goes, not what it points at.
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep.txt"));
}

// "options_page" wins whenever it is a string, even an empty one. With any other type, such as the
// number 5, "page" inside "options_ui" is used, and "options_ui" itself must be an object.
TEST(ExtensionOptionsPage, Table) {
    struct Case {
        const char* manifest;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"options_page":""})", ""},
        {R"({"options_ui":{"page":"opt.html"}})", "opt.html"},
        {R"({"options_page":"a.html","options_ui":{"page":"b.html"}})", "a.html"},
        {R"({"options_page":5,"options_ui":{"page":"b.html"}})", "b.html"},
        {R"({"options_ui":"b.html"})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extension_options_page(*parse_json(c.manifest)), c.want) << c.manifest;
}

// "enabled" and the icon are left unset, so the expected text also pins their defaults. A missing
// icon is written as null and its key is kept. The comparison is of exact text, with the keys in
// alphabetical order.
TEST(ExtensionInfoToJson, NullsForMissingIconAndPopup) {
    ExtensionInfo info;
    info.id = "i";
    info.name = "N";
    info.version = "1";
    info.popup = "p.html";
    EXPECT_EQ(to_compact_json(extension_info_to_json(info)),
              R"({"enabled":false,"icon":null,"id":"i","name":"N","popup":"p.html","version":"1"})");
}

}  // namespace
}  // namespace tirvo::extensions
