// The helpers shared by the extension and mod code: URL paths, manifests, localised names, the
// folder copy (with links, pipes and cycles in the source), mod ids and media entries.

#include "extensions/folder_helpers.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tirvo::extensions {
namespace {

namespace fs = std::filesystem;
using test::read_whole_file;
using test::TempDir;
using test::write_whole_file;

// Segments are split at both slashes, and empty, "." and ".." segments are dropped, not resolved:
// "a/../b" becomes "a/b" and not "b", so no result can climb out of a folder. Escaping works on
// UTF-8 bytes, which is why the one letter "ä" becomes the two escapes %C3%A4.
TEST(EncodeUrlPath, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"/./../", ""},
        {"a/b.js", "a/b.js"},
        {"a\\b.js", "a/b.js"},
        {"/a//b/", "a/b"},
        {"a/../b", "a/b"},
        {"my file.png", "my%20file.png"},
        {"100%", "100%25"},
        {"ä", "%C3%A4"},
        {"a-b_c.d~e", "a-b_c.d~e"},
        {"?#&", "%3F%23%26"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_url_path(c.in), c.out) << c.in;
}

// A value here means that the bytes are one JSON text, not that they are an object: "[1]" is
// accepted, so a caller that needs an object has to check for it. Leading byte-order marks and
// white space at the end are tolerated. The code page row fails because the lone byte E4 before
// "n" is not valid UTF-8.
TEST(ReadManifest, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        bool parses;
    } cases[] = {
        {"plain", R"({"name":"x"})", true},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"name\":\"x\"}", true},
        {"trailing white space", "{\"name\":\"x\"}\n  ", true},
        {"a second value", R"({"name":"x"} {})", false},
        {"legacy code page", "{\"name\":\"M\xE4nner\"}", false},
        {"an array is still JSON", "[1]", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        // Each row gets its own folder, so no row can read the manifest of the one before it.
        TempDir dir;
        write_whole_file(dir / "manifest.json", c.bytes);
        EXPECT_EQ(read_manifest(dir.path()).has_value(), c.parses) << c.name;
    }
    TempDir missing;
    EXPECT_FALSE(read_manifest(missing.path()));
    // A named pipe in place of the manifest is not waited on.
    ASSERT_EQ(::mkfifo((missing / "manifest.json").c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer comes, and none does here. A
    // regression would therefore show as a hanging test, not as a failed expectation.
    EXPECT_FALSE(read_manifest(missing.path()));
}

class LocalizeMessage : public ::testing::Test {
  protected:
    // Writing the same locale again replaces its messages, which lets a test change one locale
    // between two lookups.
    void locale(const std::string& name, const std::string& messages) {
        fs::create_directories(dir / "_locales" / name);
        write_whole_file(dir / "_locales" / name / "messages.json", messages);
    }
    // Has to stay above dir, which is initialised from it; members are built in the order of their
    // declaration.
    TempDir tmp;
    fs::path dir = tmp.path();
};

TEST_F(LocalizeMessage, TextsThatAreNotMessageReferencesStay) {
    // The entry with the empty key is a trap: if "__MSG__" were read as a reference with an empty
    // name, the answer would be "leer" and not the text itself.
    locale("de", R"({"":{"message":"leer"}})");
    for (const char* text : {"abcde", "__MSG_", "__MSG_name_", "Name", "__MSG__"}) {
        EXPECT_EQ(localize_message(dir, Json::object(), text), text);
    }
    // The shortest reference is the six characters of "__MSG_" plus the two closing underscores,
    // eight in all. "__MSG__" has seven, so there the prefix and the ending would have to share an
    // underscore.
    EXPECT_EQ(localize_message(dir, Json::object(), "__MSG___"), "leer");
}

// Locales are added from the weakest to the strongest, so each new answer shows the newcomer
// winning: "de" comes before the manifest's default_locale, and that before "en". Names match
// without regard to case, an entry without a message is passed over, and a name found nowhere is
// answered with the bare name.
TEST_F(LocalizeMessage, LocaleOrderAndMatching) {
    locale("en", R"({"appName":{"message":"English"},"other":{"message":"x"}})");
    EXPECT_EQ(localize_message(dir, Json::object(), "__MSG_APPNAME__"), "English");
    locale("fr", R"({"appName":{"message":"Français"}})");
    EXPECT_EQ(localize_message(dir, Json{{"default_locale", "fr"}}, "__MSG_appName__"), "Français");
    locale("de", R"({"APPNAME":{"nomessage":1},"appname":{"message":"Deutsch"}})");
    EXPECT_EQ(localize_message(dir, Json{{"default_locale", "fr"}}, "__MSG_appName__"), "Deutsch");
    EXPECT_EQ(localize_message(dir, Json::object(), "__MSG_missing__"), "missing");
}

TEST_F(LocalizeMessage, UnusableLocaleFilesMoveOn) {
    // One byte-order mark is enough to make a messages file unusable, unlike a manifest, where
    // read_manifest accepts even two. The lookup then goes on to "en" instead of failing.
    locale("de", "\xEF\xBB\xBF{\"n\":{\"message\":\"mit BOM\"}}");
    locale("en", R"({"n":{"message":"en"}})");
    EXPECT_EQ(localize_message(dir, Json::object(), "__MSG_n__"), "en");
    locale("de", R"(["not an object"])");
    EXPECT_EQ(localize_message(dir, Json::object(), "__MSG_n__"), "en");
}

TEST_F(LocalizeMessage, DefaultLocaleThatIsNotAPlainNameIsNotUsedAsAPath) {
    // A messages.json outside the locales folder, reachable only through "..".
    fs::create_directories(dir / "_locales");
    // With ".." as the locale, a plain join gives _locales/../messages.json, which is this file.
    // The answer "outside" would therefore show that the value had been used as a path.
    write_whole_file(dir / "messages.json", R"({"n":{"message":"outside"}})");
    locale("en_US", R"({"n":{"message":"us"}})");
    // The last name is built with its length of 4 so that the zero byte and the "x" stay in it; as
    // a C string it would end after "de".
    for (const std::string& bad : std::vector<std::string>{"..", "", "../..", "a/b", "a\\b", std::string("de\0x", 4)}) {
        EXPECT_EQ(localize_message(dir, Json{{"default_locale", bad}}, "__MSG_n__"), "us") << bad;
    }
}

TEST(CopyDirRecursive, CopiesTreeAndReplacesFilesOfTheSameName) {
    TempDir src, dst;
    fs::create_directories(src / "a/b");
    write_whole_file(src / "top.txt", "top");
    write_whole_file(src / "a/b/deep.txt", "deep");
    // The target already holds a folder and two files, because the copy merges into what is there:
    // same names are overwritten, and keep.txt, which the source lacks, survives.
    fs::create_directories(dst / "a");
    write_whole_file(dst / "top.txt", "old");
    write_whole_file(dst / "keep.txt", "keep");
    ASSERT_TRUE(copy_dir_recursive(src.path(), dst.path()));
    EXPECT_EQ(read_whole_file(dst / "top.txt"), "top");
    EXPECT_EQ(read_whole_file(dst / "a/b/deep.txt"), "deep");
    EXPECT_EQ(read_whole_file(dst / "keep.txt"), "keep");
}

TEST(CopyDirRecursive, LinksPipesAndCycles) {
    TempDir outside, src, dst;
    write_whole_file(outside / "id_ed25519", "secret");
    fs::create_directories(src / "sub");
    write_whole_file(src / "sub/real.txt", "inside");
    fs::create_symlink(outside / "id_ed25519", src / "key");       // a file outside
    fs::create_symlink(outside.path(), src / "ssh");               // a folder outside
    fs::create_symlink(src / "sub/real.txt", src / "alias.txt");   // a file inside
    fs::create_symlink(src.path(), src / "sub/loop");              // back to an ancestor
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    // Entries that are left out do not count as errors: the copy still reports success with two
    // links to the outside and a pipe in the source.
    ASSERT_TRUE(copy_dir_recursive(src.path(), dst.path()));
    // fs::exists follows links and the outside targets still exist, so this would also notice a
    // link that was copied as a link.
    EXPECT_FALSE(fs::exists(dst / "key"));
    EXPECT_FALSE(fs::exists(dst / "ssh"));
    EXPECT_FALSE(fs::exists(dst / "pipe"));
    EXPECT_EQ(read_whole_file(dst / "alias.txt"), "inside");
    EXPECT_EQ(read_whole_file(dst / "sub/real.txt"), "inside");
    // Looks one level below the loop, so an empty folder named "loop" would be accepted; what must
    // not happen is that the ancestor's content appears again inside it.
    EXPECT_FALSE(fs::exists(dst / "sub/loop/sub"));
}

TEST(CopyDirRecursive, ALinkInTheTargetIsReplacedNotWrittenThrough) {
    TempDir outside, src, dst;
    write_whole_file(src / "f.txt", "new");
    write_whole_file(outside / "victim", "victim");
    // Opening dst/f.txt for writing would follow this link and overwrite the victim, so the link
    // itself has to go before the new file is made.
    fs::create_symlink(outside / "victim", dst / "f.txt");
    ASSERT_TRUE(copy_dir_recursive(src.path(), dst.path()));
    EXPECT_EQ(read_whole_file(outside / "victim"), "victim");
    EXPECT_EQ(read_whole_file(dst / "f.txt"), "new");
}

TEST(CopyDirRecursive, TheFirstErrorEndsTheCopyAndKeepsWhatWasCopied) {
    if (::geteuid() == 0) {
        // Root reads every file regardless of its mode; use a dangling link instead.
        TempDir src, dst;
        write_whole_file(src / "a.txt", "a");
        // A link whose target is missing is an error, whereas a link to an existing target outside
        // the source is skipped without one.
        fs::create_symlink(src / "gone", src / "broken");
        auto result = copy_dir_recursive(src.path(), dst.path());
        EXPECT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
        return;
    }
    TempDir src, dst;
    write_whole_file(src / "locked.txt", "x");
    ::chmod((src / "locked.txt").c_str(), 0);
    auto result = copy_dir_recursive(src.path(), dst.path());
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
}

// Each character outside ASCII letters, digits, "_" and "-" becomes one dash, counted by
// characters and not by bytes: "日本" is six bytes but gives two dashes. Dashes are neither merged
// nor trimmed, so different names can share a slug.
TEST(ModSlug, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Mein Mod", "mein-mod"},
        {"Übergröße", "-bergr--e"},
        {"A_b-9.x", "a_b-9-x"},
        {" Mein Mod! ", "-mein-mod--"},
        {"日本", "--"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mod_slug(c.in), c.out) << c.in;
}

// Strings and the "path" of an object are collected in document order, and an empty string is
// kept. "tracks" is followed for an object inside a list, here one whose path is the number 1, but
// the same key in an object at the top yields nothing. Other values are skipped without an error.
TEST(MediaPaths, Table) {
    using V = std::vector<std::string>;
    struct Case {
        const char* json;
        V out;
    } cases[] = {
        {R"("a.mp3")", {"a.mp3"}},
        {R"(["a", {"path": "b"}, 3, null, {"path": 1, "tracks": ["c", {"path": "d"}]}, ""])",
         {"a", "b", "c", "d", ""}},
        {R"({"path": "x"})", {"x"}},
        {R"({"tracks": ["x"]})", {}},
        {R"(42)", {}},
        {R"(null)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(media_paths(Json::parse(c.json)), c.out) << c.json;
}

}  // namespace
}  // namespace tirvo::extensions
