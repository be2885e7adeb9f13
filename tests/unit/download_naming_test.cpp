// The names downloads get in the download folder and the texts of their failures, on real files
// in a temporary folder: hostile names from the server, files, links and pipes already standing
// at a name, the engine's partial files, a full range of numbered names.

#include "main/download_naming.h"

#include "support/fake_platform.h"
#include "support/one_tab_shell.h"
#include "support/temp_dir.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

namespace tirvo {
namespace {

using test::read_whole_file;
using test::TempDir;
using test::write_whole_file;

const std::vector<std::string> kPartialSuffixes = {".wkdownload", ".wkdownload~"};

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// A server's name never reaches outside the folder, never hides as dots, never holds a NUL.
TEST(SafeFileName, TakesNoFolderPartNoDotOnlyNameAndNoNul) {
    const std::pair<std::string, std::string> cases[] = {
        {"bericht.pdf", "bericht.pdf"},
        {"../x", ".._x"},
        {"../../.bashrc", ".._.._.bashrc"},
        {"a/b\\c", "a_b_c"},
        {std::string("a\0b.txt", 7), "a_b.txt"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"....", "download"},
        {".bashrc", ".bashrc"},
        {"Bericht \xC3\xA4.pdf", "Bericht \xC3\xA4.pdf"},
    };
    for (const auto& [suggested, expected] : cases) {
        EXPECT_EQ(safe_file_name(suggested), expected) << suggested;
    }
}

// A name beyond what a file system takes is cut to kMaxDownloadNameBytes on a character
// boundary, keeping a short extension; a long one goes with the cut.
TEST(SafeFileName, CutsLongNamesOnACharacterBoundaryKeepingAShortExtension) {
    struct Case {
        std::string suggested;
        std::string ext;  // what the name must end with
    } cases[] = {
        {"a" + std::string(300, 'x') + ".pdf", ".pdf"},
        {"a" +
             [] {
                 std::string s;
                 for (int i = 0; i < 150; ++i) s += "\xC3\xA4";  // ä, two bytes
                 return s;
             }() +
             ".pdf",
         ".pdf"},
        {[] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";  // €, three bytes
             return s;
         }() +
             ".tar.gz",
         ".gz"},
        {std::string(300, 'y') + "." + std::string(20, 'e'), ""},
        {std::string(300, 'z'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suggested.substr(0, 20));
        const std::string name = safe_file_name(c.suggested);
        EXPECT_LE(name.size(), kMaxDownloadNameBytes);
        EXPECT_GE(name.size(), kMaxDownloadNameBytes - 3);
        EXPECT_TRUE(is_valid_utf8(name));
        EXPECT_TRUE(ends_with(name, c.ext));
        EXPECT_TRUE(starts_with(c.suggested, name.substr(0, name.size() - c.ext.size())));
    }
}

// The engine writes "{file}.wkdownload" and moves an existing one to "{file}.wkdownload~": a
// name whose partial files are there already is taken, and every file in the folder stays.
TEST(DownloadNames, ANameIsFreeOnlyWithTheEnginesPartialFilesFree) {
    TempDir dir;
    const std::map<std::string, std::string> present = {
        {"Steuer.pdf.wkdownload", "meine halbe Steuer"},
        {"Foto.jpg.wkdownload~", "altes Foto"},
        {"a.bin", "a"},
        {"a (1).bin.wkdownload", "a1"},
        {"a (2).bin.wkdownload~", "a2"},
    };
    for (const auto& [name, bytes] : present) write_whole_file(dir / name, bytes);
    const std::pair<const char*, const char*> cases[] = {
        {"Steuer.pdf", "Steuer (1).pdf"},
        {"Foto.jpg", "Foto (1).jpg"},
        {"a.bin", "a (3).bin"},
        {"neu.txt", "neu.txt"},
    };
    for (const auto& [offered, expected] : cases) {
        SCOPED_TRACE(offered);
        auto got = reserve_download_path(dir.path(), offered, kPartialSuffixes);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, dir / expected);
        EXPECT_EQ(read_whole_file(*got), "");  // reserved as an empty file of our own
    }
    for (const auto& [name, bytes] : present) EXPECT_EQ(read_whole_file(dir / name), bytes) << name;
}

// Whatever stands at a name makes it taken, and is left as it was: a link is never followed
// (neither to a file nor to where nothing is yet), a pipe is never opened (which would hang),
// a folder is no file; a name without a stem numbers behind it.
TEST(DownloadNames, LinksPipesAndFoldersAtANameAreTakenAndLeftAlone) {
    TempDir dir, outside;
    write_whole_file(outside / "geheim", "geheim");
    std::filesystem::create_symlink(outside / "geheim", dir / "link.txt");
    std::filesystem::create_symlink(outside / "neu", dir / "lose.txt");
    ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "ordner");
    write_whole_file(dir / ".profile", "p");
    const std::pair<const char*, const char*> cases[] = {
        {"link.txt", "link (1).txt"}, {"lose.txt", "lose (1).txt"}, {"pipe.bin", "pipe (1).bin"},
        {"ordner", "ordner (1)"},     {".profile", ".profile (1)"},
    };
    for (const auto& [offered, expected] : cases) {
        SCOPED_TRACE(offered);
        auto got = reserve_download_path(dir.path(), offered, kPartialSuffixes);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, dir / expected);
    }
    EXPECT_EQ(read_whole_file(outside / "geheim"), "geheim");
    EXPECT_EQ(names_in(outside.path()), (std::set<std::string>{"geheim"}));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "lose.txt"));
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe.bin"));
    // A link standing at an engine's partial file takes the name too, and stays.
    std::filesystem::create_symlink(outside / "geheim", dir / "c.bin.wkdownload~");
    EXPECT_EQ(reserve_download_path(dir.path(), "c.bin", kPartialSuffixes), dir / "c (1).bin");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "c.bin.wkdownload~"));
    EXPECT_FALSE(std::filesystem::exists(dir / "c.bin"));
}

// With the name and all its 9999 numbered forms taken, or a folder that is none, there is no
// name, and nothing is created.
TEST(DownloadNames, NoNameWhenAllAreTakenOrTheFolderIsNone) {
    TempDir dir;
    write_whole_file(dir / "voll.bin", "");
    for (int i = 1; i <= 9999; ++i) {
        write_whole_file(dir / ("voll (" + std::to_string(i) + ").bin"), "");
    }
    EXPECT_EQ(reserve_download_path(dir.path(), "voll.bin", kPartialSuffixes), std::nullopt);
    EXPECT_EQ(names_in(dir.path()).size(), 10000u);

    write_whole_file(dir / "datei", "kein Ordner");
    EXPECT_EQ(reserve_download_path(dir / "datei", "a.bin", kPartialSuffixes), std::nullopt);
    EXPECT_EQ(reserve_download_path(dir / "fehlt", "a.bin", kPartialSuffixes), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "fehlt"));
}

// The browser's chooser names in the system's download folder, made when missing, and gives
// none when the system has no such folder.
TEST(DownloadPathChooser, NamesInTheSystemsFolderMadeWhenMissing) {
    TempDir dir;
    test::FakeSystem system;
    const platform::DownloadPathChooser choose = download_path_chooser(system);
    EXPECT_EQ(choose("a.bin", kPartialSuffixes), std::nullopt);  // no download folder

    system.download_dir = dir / "neu" / "Downloads";
    EXPECT_EQ(choose("../../a.bin", kPartialSuffixes), dir / "neu" / "Downloads" / ".._.._a.bin");
    EXPECT_EQ(choose("../../a.bin", kPartialSuffixes),
              dir / "neu" / "Downloads" / ".._.._a (1).bin");
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(dir / "neu" / "Downloads").permissions() &
                  (perms::group_write | perms::others_write),
              perms::none);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"neu"}));
}

TEST(DownloadFailureText, EachFailureHasItsGermanText) {
    using Failure = platform::DownloadSnapshot::Failure;
    const std::pair<Failure, const char*> cases[] = {
        {Failure::None, ""},
        {Failure::Cancelled, "Abgebrochen"},
        {Failure::Destination, "Die Datei konnte nicht geschrieben werden"},
        {Failure::Network, "Netzwerkfehler"},
        {Failure::NetworkProcessEnded, "Der Netzwerkprozess wurde beendet"},
        {Failure::Other, "Download fehlgeschlagen"},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(download_failure_text(failure), text) << static_cast<int>(failure);
    }
}

// A tab's download is named by the browser's chooser, and its failure listed in German.
TEST(TabDownloads, AreNamedFreeInTheDownloadFolderAndFailInGerman) {
    test::ShellFixture shell;
    test::FakeWebView& tab = test::start_with_one_tab(shell, "https://a.test/");
    App& app = *shell.app;
    const std::filesystem::path folder = shell.dir / "Downloads";
    shell.platform.fake_system().download_dir = folder;
    std::filesystem::create_directories(folder);
    write_whole_file(folder / "a.bin", "meins");
    auto d = tab.offer_download("https://a.test/a.bin", 10, "a.bin");
    ASSERT_TRUE(d);
    shell.handle_posted();
    ASSERT_EQ(app.downloads.size(), 1u);
    EXPECT_EQ(app.downloads[0].name, "a (1).bin");
    EXPECT_EQ(app.downloads[0].path, (folder / "a (1).bin").string());
    EXPECT_EQ(read_whole_file(folder / "a.bin"), "meins");
    platform::DownloadSnapshot failed = d->state;
    failed.state = platform::DownloadSnapshot::State::Failed;
    failed.failure = platform::DownloadSnapshot::Failure::Destination;
    d->update(failed);
    shell.handle_posted();
    EXPECT_EQ(app.downloads[0].state, "failed");
    EXPECT_EQ(app.downloads[0].reason, "Die Datei konnte nicht geschrieben werden");
}

}  // namespace
}  // namespace tirvo
