// Replacing a folder whole and repairing what a kill left of it, with real folders.

#include "util/folder_swap.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::files_below;
using test::read_whole_file;
using test::TempDir;

TEST(PlainName, RefusesEveryNameThatIsNotOneFolderBelowOurs) {
    using namespace std::string_literals;
    // The names are std::string and two rows use the s suffix, because a plain literal would end
    // at the zero byte: "x\0" would turn into the valid name "x".
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"abcdefghijklmnopabcdefghijklmnop", true},
        {"my.ext", true},
        {"mein-mod_2", true},
        {"ä-ü", true},
        {"", false},
        {".", false},
        {"..", false},
        {"....", false},
        {"..\0x"s, false},
        {"x\0"s, false},
        {"a/b", false},
        {"a\\b", false},
        {"c:x", false},
        {"a\nb", false},
        {"\t", false},
        {"\x1b[2J", false},
        {"\x7f", false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control bytes, so a failing row such as the one with \x1b can be
        // read in the log and does not act on the terminal.
        EXPECT_EQ(folders::is_plain_name(c.name), c.plain) << testing::PrintToString(c.name);
    }
}

// One installation with its scratch names, all below a single temporary folder so that entries can
// be renamed between them. Building it creates none of these paths: a test starts without an
// installed root and writes just the state it needs. dir has to stay first, as root and place are
// derived from it.
struct Place {
    TempDir dir;
    fs::path root = dir / "installed";
    folders::StagingPlace place{dir / "tmp-stage", dir / "tmp-aside", dir / "tmp-stage.ready"};

    // The two copies differ in the bytes of the file they share, and each has a file the other
    // lacks. A folder mixed from both therefore equals neither map.
    const std::map<std::string, std::string> old_copy{{"manifest.json", "alt"}, {"a/b.txt", "1"}};
    const std::map<std::string, std::string> new_copy{{"manifest.json", "neu"}, {"c.txt", "2"}};

    static void write(const fs::path& folder, const std::map<std::string, std::string>& files) {
        for (const auto& [name, bytes] : files) put_file(folder / name, bytes);
    }
    // The marker as a completed copy at `folder` leaves it.
    void mark(const fs::path& folder, const std::string& name = "x") {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        // The marker holds the name to install under and then the folder's device and inode
        // numbers, for example "x\n2049 77\n". A rename keeps the inode, so the marker still
        // identifies the new copy after it has moved out of staging.
        test::write_whole_file(place.marker, name + "\n" + std::to_string(st.st_dev) + " " +
                                                 std::to_string(st.st_ino) + "\n");
    }
    bool scratch_left() const {
        // symlink_status looks at the entry itself, so a dangling link under a scratch name counts
        // as left over too.
        return fs::exists(fs::symlink_status(place.staging)) ||
               fs::exists(fs::symlink_status(place.aside)) ||
               fs::exists(fs::symlink_status(place.marker)) ||
               fs::exists(fs::symlink_status(place.marker.string() + ".tmp"));
    }
};

// Whatever stands in place of the trash, the entry is removed, and nothing outside is touched.
TEST(RemoveThroughTrash, RemovesTheEntryWhateverStandsInPlaceOfTheTrash) {
    const struct {
        const char* name;
        std::function<void(const fs::path& trash, const fs::path& outside)> prepare;
    } cases[] = {
        {"no trash yet", [](const fs::path&, const fs::path&) {}},
        {"leftovers under the names it would take first",
         [](const fs::path& trash, const fs::path&) {
             // Fills the names made of entry, process id and counter, from 0 to 7, with folders
             // that are not empty, so a rename onto one of them fails.
             for (int i = 0; i < 8; ++i)
                 put_file(trash / ("blau." + std::to_string(::getpid()) + "." + std::to_string(i)) / "alt", "x");
         }},
        {"a file", [](const fs::path& trash, const fs::path&) { put_file(trash, "x"); }},
        {"a link out",
         [](const fs::path& trash, const fs::path& outside) {
             fs::create_directory_symlink(outside, trash);
         }},
        {"a pipe",
         [](const fs::path& trash, const fs::path&) { ASSERT_EQ(::mkfifo(trash.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, outside;
        put_file(outside / "precious", "p");
        const fs::path root = dir / "mods", trash = dir / "tmp-removed";
        put_file(root / "blau" / "manifest.json", "{}");
        put_file(root / "blau" / "a" / "b" / "c.bin", std::string(4096, 'c'));
        put_file(root / "rot" / "manifest.json", "{}");
        c.prepare(trash, outside.path());
        EXPECT_TRUE(folders::remove_through_trash(root, "blau", trash));
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "blau")));
        EXPECT_EQ(files_below(root / "rot").size(), 1u);
        // Comparing the whole map catches both a loss and an addition, such as the removed entry
        // being moved into the folder behind the link.
        EXPECT_EQ(files_below(outside.path()), (std::map<std::string, std::string>{{"precious", "p"}}));
    }
    // A name that is no single entry, and a missing entry.
    TempDir dir;
    put_file(dir / "mods" / "x", "x");
    // ".." would mean the temporary folder that holds mods, so it is refused. A missing entry
    // counts as success, because the wanted state is already reached.
    EXPECT_FALSE(folders::remove_through_trash(dir / "mods", "..", dir / "t"));
    EXPECT_TRUE(folders::remove_through_trash(dir / "mods", "fehlt", dir / "t"));
    EXPECT_TRUE(fs::exists(dir / "mods" / "x"));
}

TEST(SwapInStaged, PutsTheCopyInWholeAndLeavesNoScratch) {
    Place p;
    // First install, then a replacement of it.
    for (const auto* copy : {&p.old_copy, &p.new_copy}) {
        // The swap uses up the staging copy, so each round writes a new one. In the first round
        // the root does not exist yet and the swap has to create it; in the second, a/b.txt of the
        // old copy must be gone.
        Place::write(p.place.staging, *copy);
        ASSERT_TRUE(folders::swap_in_staged(p.place, p.root, "x"));
        EXPECT_EQ(files_below(p.root / "x"), *copy);
        EXPECT_FALSE(p.scratch_left());
    }
}

TEST(SwapInStaged, AFailureLeavesTheInstalledCopyAsItWas) {
    Place p;
    Place::write(p.root / "x", p.old_copy);
    // No staging copy at all, a hostile name, and a root that is a file.
    auto missing = folders::swap_in_staged(p.place, p.root, "x");
    EXPECT_FALSE(missing);
    Place::write(p.place.staging, p.new_copy);
    EXPECT_FALSE(folders::swap_in_staged(p.place, p.root, ".."));
    // A refused swap removes its staging copy as well, which is why the next attempt has to write
    // it again.
    EXPECT_FALSE(p.scratch_left());
    Place::write(p.place.staging, p.new_copy);
    put_file(p.dir / "file-root", "f");
    EXPECT_FALSE(folders::swap_in_staged(p.place, p.dir / "file-root", "x"));
    EXPECT_EQ(files_below(p.root / "x"), p.old_copy);
    EXPECT_EQ(read_whole_file(p.dir / "file-root"), "f");
    EXPECT_FALSE(p.scratch_left());
}

// Each row is the disk as a kill at one point of swap_in_staged leaves it; the repair must end
// with exactly one whole copy in place and no scratch name left.
TEST(RepairStagedSwap, EveryInterruptedStateEndsWithOneWholeCopy) {
    enum Expect { Old, New };
    struct Case {
        const char* what;
        std::function<void(Place&)> make;
        Expect expect;
    };
    const Case cases[] = {
        {"nothing to repair", [](Place& p) { Place::write(p.root / "x", p.old_copy); }, Old},
        {"killed while copying: a part without a marker",
         [](Place& p) {
             Place::write(p.root / "x", p.old_copy);
             // "ne" is the start of "neu", a file cut off while it was written. Without a marker
             // the staging folder counts as incomplete and is discarded.
             put_file(p.place.staging / "manifest.json", "ne");
         },
         Old},
        {"killed while the marker was written",
         [](Place& p) {
             Place::write(p.root / "x", p.old_copy);
             Place::write(p.place.staging, p.new_copy);
             // A marker counts only under its final name; this half-written one proves nothing,
             // although the copy beside it is whole.
             put_file(p.place.marker.string() + ".tmp", "x\n1");
         },
         Old},
        {"the copy complete, not yet swapped",
         [](Place& p) {
             Place::write(p.root / "x", p.old_copy);
             Place::write(p.place.staging, p.new_copy);
             // From the marker on, the new copy is known to be whole, so the repair completes the
             // swap instead of undoing it.
             p.mark(p.place.staging);
         },
         New},
        {"the copy complete, a first install",
         [](Place& p) {
             Place::write(p.place.staging, p.new_copy);
             p.mark(p.place.staging);
         },
         New},
        {"exchanged: the old copy under the staging name",
         [](Place& p) {
             Place::write(p.place.staging, p.new_copy);
             // The order matters: the marker records the new folder's inode before the rename. The
             // old copy then written to staging is another folder with another inode, which tells
             // the repair that the exchange is done and must not be repeated.
             p.mark(p.place.staging);
             fs::create_directories(p.root);
             fs::rename(p.place.staging, p.root / "x");
             Place::write(p.place.staging, p.old_copy);
         },
         New},
        {"old copy moved aside, the new one not complete",
         [](Place& p) {
             // The copy lies aside under its own name, so the repair can tell where it belongs
             // even without a marker.
             Place::write(p.place.aside / "x", p.old_copy);
             put_file(p.place.staging / "c.txt", "2");
             fs::create_directories(p.root);
         },
         Old},
        {"old copy moved aside, the new one complete",
         [](Place& p) {
             Place::write(p.place.aside / "x", p.old_copy);
             Place::write(p.place.staging, p.new_copy);
             p.mark(p.place.staging);
             fs::create_directories(p.root);
         },
         New},
        {"old copy aside, the new one in place",
         [](Place& p) {
             // Without a marker, a copy that stands in the root wins over the one aside, which is
             // then just a leftover.
             Place::write(p.place.aside / "x", p.old_copy);
             Place::write(p.root / "x", p.new_copy);
         },
         New},
        {"a marker naming a folder outside",
         [](Place& p) {
             Place::write(p.root / "x", p.old_copy);
             Place::write(p.place.staging, p.new_copy);
             // The inode matches, so the name alone has to make the repair reject this marker.
             p.mark(p.place.staging, "..");
         },
         Old},
        {"an entry aside whose name no swap gives",
         [](Place& p) {
             Place::write(p.root / "x", p.old_copy);
             // The newline makes this no plain name, so the entry is removed and not moved into
             // the root.
             Place::write(p.place.aside / "a\nb", p.new_copy);
         },
         Old},
        {"a marker that is a named pipe",
         [](Place& p) {
             Place::write(p.root / "x", p.old_copy);
             Place::write(p.place.staging, p.new_copy);
             // Reading the pipe would wait for a writer; it has to count as no marker, and the
             // staging copy goes.
             ASSERT_EQ(::mkfifo(p.place.marker.c_str(), 0600), 0);
         },
         Old},
        {"a staging name that links to a folder elsewhere",
         [](Place& p) {
             Place::write(p.root / "x", p.old_copy);
             Place::write(p.dir / "elsewhere", p.new_copy);
             fs::create_directory_symlink(p.dir / "elsewhere", p.place.staging);
             // The marker fits the real folder, while the staging name is a link with an inode of
             // its own. Following the link would wrongly make the two match.
             p.mark(p.dir / "elsewhere");
         },
         Old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Place p;
        c.make(p);
        folders::repair_staged_swap(p.place, p.root);
        // The comparison covers the complete content, so a file missing from the expected copy or
        // left from the other one fails the row.
        EXPECT_EQ(files_below(p.root / "x"), c.expect == Old ? p.old_copy : p.new_copy);
        EXPECT_FALSE(p.scratch_left());
        // A folder elsewhere that a link led to is never touched.
        if (fs::exists(p.dir / "elsewhere")) {
            EXPECT_EQ(files_below(p.dir / "elsewhere"), p.new_copy);
        }
    }
}

TEST(RepairStagedSwap, AnOldCopyThatCannotGoBackIsKept) {
    Place p;
    Place::write(p.place.aside / "x", p.old_copy);
    // The root is a file, so the copy cannot be renamed back into it.
    put_file(p.root, "kein Ordner");
    folders::repair_staged_swap(p.place, p.root);
    // Here a scratch name has to survive the repair: the folder aside is the last copy, and
    // clearing it after the failed rename would lose the installation.
    EXPECT_EQ(files_below(p.place.aside / "x"), p.old_copy);
}

}  // namespace
}  // namespace tirvo
