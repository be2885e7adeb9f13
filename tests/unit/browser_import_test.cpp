// Import from other Chromium-family browsers: the profiles offered as sources, the version
// folders of their extensions, the copy of the extensions and the bookmark import. Every
// profile is a fixture built in a temporary folder.

#include "extensions/bookmark_import.h"
#include "extensions/extension_import.h"
#include "extensions/import_sources.h"
#include "extensions/installed.h"
#include "support/fake_platform.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace tirvo::extensions {
namespace {

namespace fs = std::filesystem;
using test::read_whole_file;
using test::TempDir;
using test::put_file;
using test::files_below;
using test::scratch_left;

// A 32-character extension id made from a letter.
std::string ext_id(char c) {
    // The import takes only folder names of exactly 32 bytes, so a repeated letter is enough to
    // stand for an id.
    return std::string(32, c);
}

// profile/Extensions/<id>/<version>/ with a manifest, a locale and an icon.
fs::path add_extension(const fs::path& profile, const std::string& id,
                       const std::string& version = "1.0_0",
                       const std::string& manifest = R"({"name":"__MSG_n__","default_locale":"en",
                           "icons":{"16":"i16.png"}})") {
    // The version folder is returned so that a test can put more files or links beside the
    // manifest.
    const fs::path folder = profile / "Extensions" / id / version;
    put_file(folder / "manifest.json", manifest);
    // The name in the default manifest is a placeholder that only this file resolves. It carries
    // the first character of the id, so the extension with the id of a's is listed as "Ext a".
    put_file(folder / "_locales" / "en" / "messages.json", R"({"n":{"message":"Ext )" + id.substr(0, 1) + R"("}})");
    put_file(folder / "i16.png", "png");
    return folder;
}

// The name is split at dots and underscores and each part is read as an unsigned 64-bit number. A
// part that is no number or does not fit counts as 0, and an empty part still takes its place:
// ".1." gives 0, 1, 0. A leading plus is accepted, a minus is not.
TEST(VersionKey, Table) {
    struct Case {
        const char* name;
        std::vector<uint64_t> key;
    } cases[] = {
        {"1.9_0", {1, 9, 0}},
        {"1.10_0", {1, 10, 0}},
        {"2.0", {2, 0}},
        {"beta", {0}},
        {"", {0}},
        {".1.", {0, 1, 0}},
        {"+3_x", {3, 0}},
        {"-1", {0}},
        {"18446744073709551615", {UINT64_MAX}},
        {"18446744073709551616", {0}},  // overflows
    };
    // Only the last component of the path goes into the key; the parent folder must not show up in
    // it.
    for (const auto& c : cases) EXPECT_EQ(version_key(fs::path("/p") / c.name), c.key) << c.name;
    // The parts compare as numbers from the left, so 9 comes before 10, although as text "1.10_0"
    // would come first.
    EXPECT_TRUE(version_key_less("1.9_0", "1.10_0"));
    // The keys are {2, 0} and {2, 0, 0}: where one is a proper prefix of the other, the shorter is
    // the smaller.
    EXPECT_TRUE(version_key_less("2.0", "2.0.0"));
    // Both names have the key {0}, so neither is less than the other. Such ties are real, and the
    // next test settles which folder wins then.
    EXPECT_FALSE(version_key_less("beta", "0"));
    EXPECT_FALSE(version_key_less("0", "beta"));
}

// A folder takes part only if it holds a manifest.json; among those the greatest version key wins.
// Without a candidate the result is empty, not an error.
TEST(NewestVersionDir, GreatestKeyWithAManifest) {
    struct Case {
        const char* name;
        std::vector<std::string> versions;  // with a manifest
        std::vector<std::string> bare;      // without one
        std::optional<std::string> want;
    } cases[] = {
        {"numeric, not text order", {"1.9_0", "1.10_0"}, {}, "1.10_0"},
        {"a proper prefix is smaller", {"2.0.0", "2.0"}, {}, "2.0.0"},
        {"a folder without manifest never wins", {"1.0_0"}, {"9.0_0"}, "1.0_0"},
        {"none with a manifest", {}, {"1.0"}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& v : c.versions) put_file(dir / v / "manifest.json", "{}");
        // These folders exist but stay empty, so a high number such as 9.0_0 must not beat 1.0_0.
        for (const auto& v : c.bare) fs::create_directories(dir / v);
        auto got = newest_version_dir(dir.path());
        if (c.want) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->filename(), *c.want) << c.name;
        } else {
            EXPECT_FALSE(got) << c.name;
        }
    }
    // Equal keys: the one listed last wins, whichever that is here.
    TempDir dir;
    put_file(dir / "beta" / "manifest.json", "{}");
    put_file(dir / "0" / "manifest.json", "{}");
    std::string last;
    // The order of a directory listing is unspecified, so the expected winner is read from the
    // same unchanged folder instead of being written down.
    for (const auto& e : fs::directory_iterator(dir.path())) last = e.path().filename();
    EXPECT_EQ(newest_version_dir(dir.path())->filename(), last);
    // A folder that does not exist gives an empty result like one without versions; no exception
    // may come out.
    EXPECT_FALSE(newest_version_dir(dir / "missing"));
}

// Each entry here differs from a plain extension in one point, so a wrong list of ids names the
// rule that broke. Three of them are expected to remain.
TEST(ImportableExtensions, WhichEntriesCount) {
    TempDir dir;
    const fs::path p = dir.path();
    add_extension(p, ext_id('a'));
    // One byte too short here and one too long below: the length must be exactly 32.
    add_extension(p, std::string(31, 'b'));
    add_extension(p, std::string(33, 'c'));
    // This id and the next two have the right length and an ordinary manifest, so only their being
    // on a list of excluded ids can keep them out.
    add_extension(p, "nmmhkkegccagdldgiimedpiccmgmieda");
    add_extension(p, "ghbmnnjooekpmoecnnnilnnbdlolhkhi");
    add_extension(p, "pkedcjkdefgpdelpbcmbmeomcjbeemfm");
    // The key "theme" alone marks a theme, even when its value is null.
    add_extension(p, ext_id('t'), "1.0", R"({"name":"Theme","theme":null})");
    // An object under "mod" rules the extension out only if it has a "payload"; the next entry has
    // none and counts.
    add_extension(p, ext_id('m'), "1.0", R"({"name":"Mod","mod":{"payload":{}}})");
    add_extension(p, ext_id('n'), "1.0", R"({"name":"Not a mod","mod":{"x":1}})");
    add_extension(p, ext_id('j'), "1.0", "not json");
    fs::create_directories(p / "Extensions" / ext_id('e') / "1.0");  // no manifest
    add_extension(p, "0123456789!@#$%^&*()ABCDEFGHIJKL");  // any 32 ASCII characters
    std::vector<std::string> ids;
    for (const auto& e : importable_extensions(p)) ids.push_back(e.id);
    // The entries come in listing order, which is unspecified; sorting makes the comparison
    // stable, with the digits before the letters.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"0123456789!@#$%^&*()ABCDEFGHIJKL", ext_id('a'),
                                             ext_id('n')}));
    EXPECT_EQ(count_importable_extensions(p), 3u);
    // A fresh profile has no Extensions folder at all, and that is an empty list.
    TempDir empty;
    EXPECT_TRUE(importable_extensions(empty.path()).empty());
}

// The count that the source scan uses reads the manifests without building them; it must agree
// with the records for every kind of manifest and version folder.
TEST(CountImportableExtensions, AgreesWithTheRecords) {
    // The nesting limit lies between these two: 128 open brackets are still read, 129 make the
    // manifest invalid.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    // The object adds a level of its own around the 129, so the limit must also hold for a value
    // that is only skipped over.
    const std::string deep_object = R"({"a":)" + too_deep + "}";
    // The field want serves both functions. Where a key appears twice the last one decides, as in
    // the records, so {"mod":{"payload":1},"mod":5} is an ordinary extension. Keys count only at
    // their own level: a "theme" or "payload" deeper down or beside "mod" changes nothing.
    struct Case {
        const char* name;
        std::string manifest;
        size_t want;
    } cases[] = {
        {"plain", R"({"name":"x"})", 1},
        {"theme", R"({"theme":null})", 0},
        {"theme nested deeper", R"({"x":{"theme":{}}})", 1},
        {"mod with payload", R"({"mod":{"payload":{}}})", 0},
        {"mod payload deeper", R"({"mod":{"x":{"payload":1}}})", 1},
        {"mod without payload", R"({"mod":{"x":1}})", 1},
        {"mod not an object", R"({"mod":["payload"]})", 1},
        {"last mod wins: not a mod", R"({"mod":{"payload":1},"mod":5})", 1},
        {"last mod wins: a mod", R"({"mod":5,"mod":{"payload":1}})", 0},
        {"payload beside mod", R"({"payload":1,"mod":{}})", 1},
        {"array", "[1,2]", 1},
        {"scalar", "7", 1},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", 1},
        {"second value", "{} {}", 0},
        {"trailing blanks", "{}  \n", 1},
        {"not utf-8", "{\"name\":\"\xE4\"}", 0},
        {"broken", "{", 0},
        {"128 levels", deep_ok, 1},
        {"129 levels", too_deep, 0},
        {"too deep in an object", deep_object, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        add_extension(dir.path(), ext_id('a'), "1.0", c.manifest);
        // Both are checked against the same number rather than against each other, so a failure
        // shows which of the two departed from the rule.
        EXPECT_EQ(importable_extensions(dir.path()).size(), c.want) << c.name;
        EXPECT_EQ(count_importable_extensions(dir.path()), c.want) << c.name;
    }
    // Version folders: one without a manifest beside one with; a single entry that is a file, a
    // folder without a manifest, or a pipe in place of the manifest.
    TempDir dir;
    // This id has a usable version and, on the next line, a higher one without a manifest. It must
    // count once.
    add_extension(dir.path(), ext_id('a'), "1.0");
    fs::create_directories(dir / "Extensions" / ext_id('a') / "9.0");
    put_file(dir / "Extensions" / ext_id('b') / "1.0", "a file");
    fs::create_directories(dir / "Extensions" / ext_id('c') / "1.0");
    fs::create_directories(dir / "Extensions" / ext_id('d') / "1.0");
    // Opening a pipe for reading blocks until someone writes to it, so a scan that opened the
    // manifest without checking its file type first would hang here.
    ASSERT_EQ(::mkfifo((dir / "Extensions" / ext_id('d') / "1.0" / "manifest.json").c_str(), 0600), 0);
    // An id folder with no version below it at all.
    fs::create_directories(dir / "Extensions" / ext_id('e'));
    EXPECT_EQ(importable_extensions(dir.path()).size(), 1u);
    EXPECT_EQ(count_importable_extensions(dir.path()), 1u);
}

// One import run from start to end: the choice of version, what is copied and what is left out,
// the switch from disabled to enabled, and how the result is listed.
TEST(ImportExtensions, CopiesTheNewestVersionEnabled) {
    TempDir home, data;
    const fs::path profile = home / "Default";
    // The older version has another name and no script, so a wrong choice would show both in the
    // listing and in the missing js/bg.js.
    add_extension(profile, ext_id('a'), "1.9_0", R"({"name":"Old"})");
    const fs::path newest = add_extension(profile, ext_id('a'), "1.10_0");
    // The _metadata folder belongs to the source browser's copy and must not arrive in the
    // installed one.
    put_file(newest / "_metadata" / "verified_contents.json", "{}");
    put_file(newest / "js" / "bg.js", "code");
    add_extension(profile, ext_id('b'));
    // An installed disabled copy of b is replaced by the imported one, which is enabled.
    put_file(data / "extensions_disabled" / ext_id('b') / "manifest.json", R"({"name":"Stale"})");
    put_file(data / "extensions_disabled" / ext_id('b') / "stale.txt", "");
    // A link out of the version folder is not copied along.
    put_file(home / "secret" / "id_rsa", "KEY");
    fs::create_directory_symlink(home / "secret", newest / "ssh");

    ImportSource source;
    source.path = profile;
    auto n = import_extensions(source, data.path());
    ASSERT_TRUE(n);
    // Extensions are counted, not versions: a has two version folders but adds one, and b adds the
    // other.
    EXPECT_EQ(*n, 2u);
    const fs::path a = data / "extensions" / ext_id('a');
    EXPECT_EQ(read_whole_file(a / "js" / "bg.js"), "code");
    EXPECT_TRUE(fs::exists(a / "_locales" / "en" / "messages.json"));
    EXPECT_FALSE(fs::exists(a / "_metadata"));
    // Looking through the link would find the file if either the link itself or its target had
    // been copied.
    EXPECT_FALSE(fs::exists(a / "ssh" / "id_rsa"));
    EXPECT_FALSE(fs::exists(data / "extensions_disabled" / ext_id('b')));

    const auto list = list_extensions(data.path());
    ASSERT_EQ(list.size(), 2u);
    // The manifest only says __MSG_n__, so this name proves that the newer version was taken and
    // that its locale file came along.
    EXPECT_EQ(list[0].name, "Ext a");
    EXPECT_TRUE(list[0].enabled && list[1].enabled);
    EXPECT_TRUE(list[0].icon && list[0].icon->ends_with("/on/" + ext_id('a') + "/i16.png"));

    // Importing again copies them again, over the first copies.
    EXPECT_EQ(*import_extensions(source, data.path()), 2u);

    // A profile without Extensions gives 0 and no error.
    ImportSource none;
    none.path = home / "nothing";
    EXPECT_EQ(*import_extensions(none, data.path()), 0u);
}

TEST(ImportExtensions, FolderThatCannotBeCreated) {
    TempDir home, data;
    add_extension(home / "Default", ext_id('a'));
    // A regular file under this name makes it impossible to create the folder, whatever rights the
    // test runs with.
    put_file(data / "extensions", "a file in the way");
    ImportSource source;
    source.path = home / "Default";
    auto n = import_extensions(source, data.path());
    // This must be an error and not a count of 0, which would read like a profile without
    // extensions. The text keeps the system's error number.
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().find("(os error"), std::string::npos) << n.error();
}

TEST(ImportExtensions, ADisabledCopyIsReplacedByTheEnabledImport) {
    TempDir home, data;
    add_extension(home / "Default", ext_id('a'));
    put_file(data / "extensions_disabled" / ext_id('a') / "manifest.json", R"({"name":"alt"})");
    put_file(data / "extensions_disabled" / ext_id('a') / "old.js", "alt");
    ImportSource source;
    source.path = home / "Default";
    ASSERT_EQ(*import_extensions(source, data.path()), 1u);
    // An id may live in only one of the two folders, so the disabled copy goes as a whole,
    // including old.js, which the import does not have.
    EXPECT_FALSE(fs::exists(data / "extensions_disabled" / ext_id('a')));
    EXPECT_EQ(read_whole_file(data / "extensions" / ext_id('a') / "i16.png"), "png");
    // The staging folder and its marker are needed only during the import; nothing of them may
    // stay beside the installed extensions.
    EXPECT_FALSE(scratch_left(data.path()));
}

TEST(ImportExtensions, AFullDiskLeavesTheInstalledCopyExactlyAsItWas) {
    TempDir home, data;
    const fs::path version = add_extension(home / "Default", ext_id('a'));
    // At 256 KB this file is over the limit of 64 KB set below, so copying a must fail part-way,
    // while the tiny files of b fit.
    put_file(version / "big.bin", std::string(256 * 1024, 'n'));
    add_extension(home / "Default", ext_id('b'));
    put_file(data / "extensions" / ext_id('a') / "manifest.json", R"({"name":"installiert"})");
    put_file(data / "extensions" / ext_id('a') / "data.js", "alt");
    put_file(data / "extensions_disabled" / ext_id('b') / "manifest.json", R"({"name":"aus"})");
    // Names and contents are recorded before the import, so that a half-replaced or partly deleted
    // copy shows up as well as a missing one.
    const auto installed_a = files_below(data / "extensions" / ext_id('a'));
    ImportSource source;
    source.path = home / "Default";
    // Declared outside the block so that the limit has ended before the checks run; the error is
    // only a start value that the import overwrites.
    Result<size_t> n = make_error("");
    {
        test::FileSizeLimit limit(64 * 1024);
        n = import_extensions(source, data.path());
    }
    // The small one is imported; the large one is told, and its installed copy stays whole.
    ASSERT_FALSE(n);
    // Error 27 is what Linux reports for a write beyond the file size limit. One failure does not
    // stop the rest: b is imported whether it is listed before or after a.
    EXPECT_EQ(n.error(), "1 von 2 kopiert – File too large (os error 27)");
    EXPECT_EQ(files_below(data / "extensions" / ext_id('a')), installed_a);
    EXPECT_EQ(read_whole_file(data / "extensions" / ext_id('b') / "i16.png"), "png");
    // b was copied successfully, so its disabled copy is replaced although the import as a whole
    // reports an error.
    EXPECT_FALSE(fs::exists(data / "extensions_disabled" / ext_id('b')));
    EXPECT_FALSE(scratch_left(data.path()));
}

// Whatever stands under the scratch names when an import starts (left there by a mistake or by
// a hostile program) is replaced, never followed and never blocks.
TEST(ImportExtensions, ScratchNamesTakenByLinksAndPipesAreNeitherFollowedNorWaitedFor) {
    // Each case prepares one obstacle; outside is a folder that the import has no business in. The
    // loop then expects the same from all of them: a complete import and an untouched outside
    // folder.
    struct Case {
        const char* what;
        std::function<void(const fs::path& data, const fs::path& outside)> make;
    } cases[] = {
        {"staging folder is a link to a folder elsewhere",
         [](const fs::path& data, const fs::path& outside) {
             // Following this link would unpack the extension into the outside folder, or empty
             // that folder while clearing old staging files.
             fs::create_directory_symlink(outside, data / "tmp-ext-install");
         }},
        {"marker is a named pipe",
         [](const fs::path& data, const fs::path&) {
             // Opening the pipe to write the marker would wait for a reader that never comes. The
             // ASSERT leaves only this lambda, which is why it must return void.
             ASSERT_EQ(::mkfifo((data / "tmp-ext-install.ready").c_str(), 0600), 0);
         }},
        {"marker is a link to a file elsewhere",
         [](const fs::path& data, const fs::path& outside) {
             // Writing the marker through this link would overwrite keep.txt.
             fs::create_symlink(outside / "keep.txt", data / "tmp-ext-install.ready");
         }},
        {"the installed copy is a link to a folder elsewhere",
         [](const fs::path& data, const fs::path& outside) {
             fs::create_directories(data / "extensions");
             // Replacing the installed copy must remove the link itself and not the files of the
             // folder it points to.
             fs::create_directory_symlink(outside, data / "extensions" / ext_id('a'));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home, data, outside;
        add_extension(home / "Default", ext_id('a'));
        put_file(outside / "keep.txt", "fremd");
        // The obstacle has to stand before the import starts, because it plays the part of
        // something left over from earlier.
        c.make(data.path(), outside.path());
        ImportSource source;
        source.path = home / "Default";
        auto n = import_extensions(source, data.path());
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, 1u);
        EXPECT_EQ(read_whole_file(data / "extensions" / ext_id('a') / "i16.png"), "png");
        // The comparison is of the whole folder, so it notices an added file as well as a deleted
        // or changed one.
        EXPECT_EQ(files_below(outside.path()),
                  (std::map<std::string, std::string>{{"keep.txt", "fremd"}}));
        EXPECT_FALSE(scratch_left(data.path()));
    }
}

TEST(ImportExtensions, FolderNamesThatAreNoPlainNameAreNotImported) {
    TempDir home, data;
    // 32 bytes each, but none names one folder of ours.
    for (const std::string& id : {std::string(32, '.'), std::string(31, 'a') + "\n",
                                 std::string(31, 'a') + ":", std::string(31, 'a') + "\x7f"}) {
        // The length is right in each case, so the import must refuse the name itself: only dots,
        // a line break, a colon or a delete character.
        add_extension(home / "Default", id);
    }
    ImportSource source;
    source.path = home / "Default";
    EXPECT_EQ(*import_extensions(source, data.path()), 0u);
    // is_empty throws for a missing path, so this also expects that the import creates the folder
    // even when it has nothing to put into it.
    EXPECT_TRUE(fs::is_empty(data / "extensions"));
}

// The state that a killed import can leave is built by hand, then repaired by one call.
TEST(RepairExtensionFolders, AnIdInBothFoldersKeepsTheImportedEnabledCopy) {
    TempDir data;
    put_file(data / "extensions" / ext_id('a') / "manifest.json", R"({"name":"neu"})");
    put_file(data / "extensions_disabled" / ext_id('a') / "manifest.json", R"({"name":"alt"})");
    put_file(data / "extensions_disabled" / ext_id('b') / "manifest.json", R"({"name":"aus"})");
    // A copy cut short by a kill, beside the folders.
    put_file(data / "tmp-ext-install" / "manifest.json", R"({"name":"hal)");
    repair_extension_folders(data.path());
    EXPECT_EQ(read_whole_file(data / "extensions" / ext_id('a') / "manifest.json"), R"({"name":"neu"})");
    // With an id in both folders the disabled copy is the one to go; b exists only as disabled and
    // must neither be deleted nor enabled.
    EXPECT_FALSE(fs::exists(data / "extensions_disabled" / ext_id('a')));
    EXPECT_TRUE(fs::exists(data / "extensions_disabled" / ext_id('b') / "manifest.json"));
    // The staging folder has no .ready marker beside it, and its manifest is cut off. It is thrown
    // away, not installed.
    EXPECT_FALSE(scratch_left(data.path()));
}

// A home with browsers under .config and Opera GX in a Wine prefix.
struct Home {
    // Declared first because the constructor derives the environment from it. The scan then sees
    // only this folder and never the real home of whoever runs the tests.
    TempDir dir;
    test::FakeSystem system;
    Home() {
        system.environment["HOME"] = dir.path().string();
        system.environment["USER"] = "anna";
        system.config_dir = dir / ".config";
    }
    fs::path config(const std::string& browser) const { return dir / ".config" / browser; }
    // The user name in this path must match USER as set in the constructor, since the root is
    // built from it.
    fs::path opera_gx() const {
        return dir / ".wine/drive_c/users/anna/AppData/Roaming/Opera Software/Opera GX Stable";
    }
    // The roots are worked out anew on each call, so files added or environment changes made
    // before it are taken into account.
    std::vector<ImportSource> scan() const { return find_import_sources(browser_roots(system)); }
};

// Key and label are joined with a blank, as in "4 Opera", so that a single comparison covers both
// and the order too.
std::vector<std::string> labels(const std::vector<ImportSource>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(s.key + " " + s.label);
    return out;
}

TEST(BrowserRoots, LinuxFoldersAndTheWinePrefix) {
    // None of these browser folders is created: the roots are candidates, and whether one exists
    // is left to the search for sources. Their order matters, as it fixes the order of the sources
    // and so their keys.
    Home home;
    std::vector<std::string> roots;
    for (const auto& r : browser_roots(home.system))
        roots.push_back(r.label + "=" + fs::relative(r.user_data, home.dir.path()).string());
    EXPECT_EQ(roots, (std::vector<std::string>{
                         "Chrome=.config/google-chrome", "Chromium=.config/chromium",
                         "Edge=.config/microsoft-edge", "Brave=.config/BraveSoftware/Brave-Browser",
                         "Vivaldi=.config/vivaldi",
                         "Opera GX=.wine/drive_c/users/anna/AppData/Roaming/Opera Software/Opera "
                         "GX Stable",
                         "Opera=.config/opera"}));
    // The variable takes the place of the default .wine folder; the rest of the path stays the
    // same.
    home.system.environment["WINEPREFIX"] = (home.dir / "pfx").string();
    EXPECT_EQ(wine_user_dir(home.system), home.dir / "pfx/drive_c/users/anna");
    // A user name that is no plain folder name leads nowhere.
    home.system.environment["USER"] = "..";
    // With ".." the path would leave the users folder and end at drive_c.
    EXPECT_FALSE(wine_user_dir(home.system));
}

// A Bookmarks file with one link, and one as a fresh profile keeps it: empty roots.
constexpr const char* kOneLink =
    R"({"roots":{"bookmark_bar":{"type":"folder","children":[{"type":"url","url":"https://a.test/"}]}}})";
constexpr const char* kEmptyRoots = R"({"roots":{
    "bookmark_bar":{"type":"folder","name":"Lesezeichenleiste","children":[]},
    "other":{"type":"folder","name":"Weitere","children":[]},
    "synced":{"type":"folder","name":"Mobil","children":[]}},"version":1})";

TEST(FindImportSources, ProfilesLabelsAndKeys) {
    Home home;
    const fs::path chrome = home.config("google-chrome");
    put_file(chrome / "Default" / "Bookmarks", kOneLink);
    put_file(chrome / "Profile 2" / "Bookmarks", kOneLink);
    put_file(chrome / "Profile 3" / "Preferences", "{}");  // nothing to import: no key used up
    // This profile has no bookmarks and is offered for its extensions alone.
    add_extension(chrome / "Profile 4", ext_id('a'));
    add_extension(chrome / "Profile 4", ext_id('b'));
    // Each of these gets a link, so only its name can keep it out. Accepted are "Default", in this
    // spelling, and "Profile" followed by a blank and more.
    for (const char* never : {"Profile", "default", "Guest Profile", "System Profile"})
        put_file(chrome / never / "Bookmarks", kOneLink);
    put_file(chrome / "Profile 1", "a file, not a folder");
    // The label is built from these names in three ways. "Person 1" gives "Chrome – Person 1", an
    // empty name leaves just "Chrome", and a name that is no string falls back to the folder,
    // "Chrome – Profile 4".
    put_file(chrome / "Local State",
        R"({"profile":{"info_cache":{"Default":{"name":"Person 1"},"Profile 2":{"name":""},
            "Profile 4":{"name":7}}}})");
    put_file(home.config("opera") / "Bookmarks", kOneLink);  // the user-data folder is the profile
    put_file(home.opera_gx() / "Bookmarks", kOneLink);

    const auto sources = home.scan();
    std::vector<std::string> got = labels(sources);
    // Chrome's profiles come in listing order; compare them as a set, then the order of the rest.
    ASSERT_EQ(got.size(), 5u);
    std::vector<std::string> chrome_labels;
    // The first root comes first with its three profiles, Default, Profile 2 and Profile 4, so the
    // first three places are theirs.
    for (size_t i = 0; i < 3; ++i) chrome_labels.push_back(sources[i].label);
    std::sort(chrome_labels.begin(), chrome_labels.end());
    EXPECT_EQ(chrome_labels, (std::vector<std::string>{"Chrome", "Chrome – Person 1",
                                                      "Chrome – Profile 4"}));
    // Keys 0 to 2 went to the three profiles before it. Had the skipped Profile 3 used one up,
    // this would be 4.
    EXPECT_EQ(got[3], "3 Opera GX");
    EXPECT_EQ(got[4], "4 Opera");
    for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(sources[i].key, std::to_string(i));
    for (const auto& s : sources) {
        if (s.label == "Chrome – Profile 4") {
            EXPECT_EQ(s.extensions, 2u);
            EXPECT_FALSE(s.has_bookmarks);
            // The key is taken from the source because it depends on the listing order; the other
            // fields are fixed.
            EXPECT_EQ(to_compact_json(import_source_to_json(s)),
                      R"({"extensions":2,"has_bookmarks":false,"key":")" + s.key +
                          R"(","label":"Chrome – Profile 4"})");
        }
    }
}

TEST(FindImportSources, WithoutLocalStateFolderNamesAreShown) {
    Home home;
    put_file(home.config("vivaldi") / "Default" / "Bookmarks", kOneLink);
    // A Local State that cannot be parsed is treated like a missing one: the profile stays on
    // offer under its folder name.
    put_file(home.config("BraveSoftware/Brave-Browser") / "Local State", "not json");
    put_file(home.config("BraveSoftware/Brave-Browser") / "Profile 7" / "Bookmarks", kOneLink);
    // The order follows the list of roots and not the order in which the folders were made above.
    EXPECT_EQ(labels(home.scan()),
              (std::vector<std::string>{"0 Brave – Profile 7", "1 Vivaldi – Default"}));
}

// Bookmarks are offered only where the file holds a link the import would add; a profile with
// nothing else to import is not listed at all.
TEST(FindImportSources, BookmarksOnlyWhereTheFileHoldsLinks) {
    // The field listed says whether the profile appears at all; has_bookmarks is compared only if
    // it does.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool extension;
        bool listed;
        bool has_bookmarks;
    };
    const Case cases[] = {
        {"a link", std::string(kOneLink), false, true, true},
        {"empty roots", std::string(kEmptyRoots), false, false, false},
        {"empty roots and an extension", std::string(kEmptyRoots), true, true, false},
        {"only folders", std::string(R"({"roots":{"other":{"type":"folder","children":[
             {"type":"folder","name":"F","children":[{"type":"folder","children":[]}]}]}}})"),
         false, false, false},
        {"a link without its address", std::string(R"({"roots":{"bookmark_bar":{"type":"folder",
             "children":[{"type":"url","name":"ohne"}]}}})"),
         false, false, false},
        {"not JSON: offered, so that the import tells why", std::string("{\"roots\":"), false,
         true, true},
        {"no file", std::nullopt, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        const fs::path profile = home.config("google-chrome") / "Default";
        // The folder is made in each case, so that a profile without a Bookmarks file is still a
        // profile.
        fs::create_directories(profile);
        if (c.file) put_file(profile / "Bookmarks", *c.file);
        if (c.extension) add_extension(profile, ext_id('a'));
        const auto sources = home.scan();
        ASSERT_EQ(sources.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(sources[0].has_bookmarks, c.has_bookmarks);
        }
    }
}

TEST(FindImportSources, HostileFilesDoNotStallTheScan) {
    Home home;
    const fs::path chrome = home.config("google-chrome");
    fs::create_directories(chrome / "Default");
    // Neither pipe has a writer, so opening one for reading would block the scan for good.
    ASSERT_EQ(::mkfifo((chrome / "Local State").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((chrome / "Default" / "Bookmarks").c_str(), 0600), 0);
    put_file(chrome / "Profile 1" / "Bookmarks", kOneLink);
    // Without readable names the label falls back to the folder. Default has nothing but a pipe to
    // offer, so it is left out and takes no key.
    EXPECT_EQ(labels(home.scan()), (std::vector<std::string>{"0 Chrome – Profile 1"}));
    // No known folders at all: nothing.
    test::FakeSystem bare;
    EXPECT_TRUE(find_import_sources(browser_roots(bare)).empty());
}

// ---- bookmarks

ImportSource bookmark_source(const fs::path& profile, const std::string& bookmarks) {
    put_file(profile / "Bookmarks", bookmarks);
    ImportSource s;
    // The label comes back in the title of the folder that gathers the other roots, "Weitere
    // (Chrome – Person 1)".
    s.label = "Chrome – Person 1";
    s.path = profile;
    s.has_bookmarks = true;
    return s;
}

// Three links are worth importing: A, B and C. The rest are entries to leave out: an empty folder,
// an address that occurs a second time, a link without an address, and an entry of another type
// that does have one.
constexpr const char* kBookmarks = R"({"roots":{
    "bookmark_bar":{"type":"folder","name":"Leiste","children":[
        {"type":"url","name":"A","url":"https://a.test/"},
        {"type":"folder","name":"F","children":[{"type":"url","name":"B","url":"https://b.test/"}]},
        {"type":"folder","name":"Empty","children":[]}]},
    "other":{"type":"folder","name":"Other","children":[
        {"type":"url","name":"A again","url":"https://a.test/"},
        {"type":"url","name":"C","url":"https://c.test/"},
        {"type":"url","name":"no url"},
        {"type":"separator","name":"S","url":"https://s.test/"}]},
    "synced":{"type":"folder","name":"Synced","children":[]}}})";

TEST(ImportBookmarks, BarAtTheTopOtherRootsInOneFolder) {
    TempDir dir;
    AppState state;
    state.next_id = 100;
    const ImportSource source = bookmark_source(dir.path(), kBookmarks);
    auto n = import_bookmarks(source, state);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 3u);
    ASSERT_EQ(state.bookmarks.size(), 3u);
    // These references point into the vector and may dangle once it grows, so they are used only
    // before the second import.
    const Bookmark& a = state.bookmarks[0];
    const Bookmark& f = state.bookmarks[1];
    const Bookmark& more = state.bookmarks[2];
    EXPECT_EQ(a.title, "A");
    EXPECT_EQ(f.title, "F");
    ASSERT_EQ(f.children.size(), 1u);
    EXPECT_EQ(more.title, "Weitere (Chrome – Person 1)");
    ASSERT_EQ(more.children.size(), 1u);
    EXPECT_EQ(more.children[0].url, "https://c.test/");
    // Ids in post-order: A 101, B 102, F 103, the bar 104 (dropped), C 105, other 106
    // (dropped), then the gathering folder 107.
    EXPECT_EQ(a.id, 101u);
    EXPECT_EQ(f.children[0].id, 102u);
    EXPECT_EQ(f.id, 103u);
    EXPECT_EQ(more.children[0].id, 105u);
    EXPECT_EQ(more.id, 107u);
    // next_id holds the last id given out, not the next free one. The folder "Empty" and the empty
    // synced root take no id, or the number would be higher than 107.
    EXPECT_EQ(state.next_id, 107u);

    // A second import finds every link known: nothing is added, no id is taken.
    auto again = import_bookmarks(source, state);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(state.bookmarks.size(), 3u);
    EXPECT_EQ(state.next_id, 107u);
}

TEST(ImportBookmarks, KnownLinksAndEmptyBar) {
    TempDir dir;
    AppState state;
    state.next_id = 5;
    Bookmark known;
    known.id = 1;
    known.title = "Known";
    known.url = "https://b.test/";
    state.bookmarks.push_back(known);
    // The raw string needs the delimiter J because the address below contains a closing bracket
    // followed by a quote, which would end a plain one.
    const ImportSource source = bookmark_source(dir.path(), R"J({"roots":{
        "bookmark_bar":{"type":"folder","children":[
            {"type":"folder","name":"F","children":[{"type":"url","url":"https://b.test/"}]}]},
        "synced":{"type":"folder","children":[{"type":"url","name":"D","url":"javascript:alert(1)"}]}}})J");
    auto n = import_bookmarks(source, state);
    ASSERT_TRUE(n);
    // Only D is new. The link in F is already known, so F is left empty and is dropped, and the
    // bar adds nothing at the top.
    EXPECT_EQ(*n, 1u);
    // The bookmark from before stays in first place and the gathering folder is appended after it.
    ASSERT_EQ(state.bookmarks.size(), 2u);
    EXPECT_EQ(state.bookmarks[1].title, "Weitere (Chrome – Person 1)");
    // The address is kept as it is; what may open it is decided where it is opened.
    EXPECT_EQ(state.bookmarks[1].children[0].url, "javascript:alert(1)");
}

TEST(ImportBookmarks, FailuresChangeNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no Bookmarks file
        std::string error_part;
    } cases[] = {
        {"missing", std::nullopt, "Keine Lesezeichen-Datei gefunden"},
        {"not json", std::string("{\"roots\":"), "parse error"},
        {"not utf-8", std::string("{\"roots\":\"\xFF\"}"), "parse error"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ImportSource source;
        source.path = dir.path();
        if (c.file) put_file(dir / "Bookmarks", *c.file);
        AppState state;
        // A start value other than zero shows whether a failed import has taken or reset ids.
        state.next_id = 9;
        auto n = import_bookmarks(source, state);
        ASSERT_FALSE(n) << c.name;
        EXPECT_NE(n.error().find(c.error_part), std::string::npos) << c.name << ": " << n.error();
        // The JSON library puts its own tag in front of its messages; that part must not reach the
        // user.
        EXPECT_EQ(n.error().find("[json.exception"), std::string::npos) << n.error();
        EXPECT_TRUE(state.bookmarks.empty());
        EXPECT_EQ(state.next_id, 9u);
    }
    // A pipe in place of the file is no file.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "Bookmarks").c_str(), 0600), 0);
    ImportSource source;
    source.path = dir.path();
    AppState state;
    // The message is the one for a missing file, and it must come without waiting for a writer.
    EXPECT_EQ(import_bookmarks(source, state).error(), "Keine Lesezeichen-Datei gefunden");
}

TEST(ImportBookmarks, OddShapesImportNothingWithoutError) {
    // All of these parse as JSON but lack the expected structure at some level. Unlike a parse
    // error, that counts as a file without links.
    for (const char* file : {"{}", "[]", R"({"roots":[]})", R"({"roots":{"bookmark_bar":[]}})",
                             R"({"roots":{"other":{"type":"folder","children":{}}}})"}) {
        TempDir dir;
        AppState state;
        auto n = import_bookmarks(bookmark_source(dir.path(), file), state);
        ASSERT_TRUE(n) << file;
        EXPECT_EQ(*n, 0u) << file;
        EXPECT_TRUE(state.bookmarks.empty()) << file;
    }
}

TEST(ImportBookmarks, DeeplyNestedFileCannotExhaustTheStack) {
    // Folders nested a hundred thousand deep, with a link at the bottom and one at the top.
    std::string deep;
    // A function that calls itself once per level would need a hundred thousand stack frames, be
    // it in parsing, in walking the tree or in freeing it.
    const int levels = 100000;
    for (int i = 0; i < levels; ++i) deep += R"({"type":"folder","children":[)";
    deep += R"({"type":"url","url":"https://deep.test/"})";
    // Each level opened an object and an array, so each needs both closed, the array first.
    for (int i = 0; i < levels; ++i) deep += "]}";
    TempDir dir;
    AppState state;
    // The top link stands beside the deep chain in the same folder, so leaving out the chain must
    // not cost its neighbour.
    auto n = import_bookmarks(
        bookmark_source(dir.path(),
                        R"({"roots":{"bookmark_bar":{"type":"folder","children":[)"
                        R"({"type":"url","url":"https://top.test/"},)" +
                            deep + "]}}}"),
        state);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);  // what lies too deep is left out
    EXPECT_EQ(state.bookmarks.at(0).url, "https://top.test/");
}

TEST(CountBookmarkLinks, FoldersThroughTheirChildren) {
    Bookmark link;
    link.url = "u";
    Bookmark folder;
    folder.children = {link, link};
    Bookmark outer;
    outer.children = {folder, link};
    // The inner folder holds 2 links, the outer one adds 1 and the last stands alone, which makes
    // 4. The folders themselves are not counted.
    EXPECT_EQ(count_bookmark_links({outer, link}), 4u);
    EXPECT_EQ(count_bookmark_links({}), 0u);
}

}  // namespace
}  // namespace tirvo::extensions
