// Every writer of the program's data against what a user's disk and other programs put in its
// way: a full disk (the process's file size limit), a read-only folder, a named pipe or a
// symbolic link in place of the file. Whatever the writer, the old file stays whole while the
// writes fail, the user is told once, the retry writes the newest text and its success ends the
// episode; nothing blocks on the pipe and nothing is written through the link.

#include "extension_host/storage_writer.h"
#include "extensions/engine_sync.h"
#include "main/extension_commands.h"
#include "main/extension_tabs.h"
#include "main/session.h"
#include "main/ui_commands.h"
#include "state/state_file.h"
#include "support/file_size_limit.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace tirvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToastStart = "tirvo.toast(\"Änderungen konnten nicht gespeichert werden: ";

// A started shell whose main UI page is ready, with the extension storage writer the host would
// run, its reports going through the shell's extension link.
struct Shell : ShellFixture {
    std::unique_ptr<ShellExtensionBrowser> link;
    std::unique_ptr<exthost::StorageWriter> storage;

    Shell() {
        save(default_app_state());
        start();
        command(R"({"cmd":"ready"})");
        take_ui_scripts();
        link = std::make_unique<ShellExtensionBrowser>(app->proxy.clone(), nullptr);
        exthost::StorageWriterOptions options;
        options.delay = 0ms;
        options.retry_first = 20ms;
        options.retry_most = 20ms;
        storage = std::make_unique<exthost::StorageWriter>(
            options, nullptr, [this](const std::string& area, Result<void> outcome) {
                if (outcome) {
                    link->storage_saved(area);
                } else {
                    link->storage_failed(area, outcome.error());
                }
            });
    }
    ~Shell() {
        storage.reset();
        link.reset();
    }
    size_t toasts() {
        size_t n = 0;
        for (const std::string& s : take_ui_scripts()) n += s.rfind(kToastStart, 0) == 0;
        return n;
    }
};

// One writer: where it writes, how the test makes it save version v, waits for that save and
// reads back which version the file holds (none when it is missing or not whole).
struct Writer {
    const char* name;
    fs::path file;  // below the data folder
    std::function<void(Shell&, int)> save;
    std::function<void(Shell&, bool failing)> settle;
    std::function<std::optional<int>(const fs::path&)> version;
};

std::optional<std::string> read_regular(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return read_whole_file(path);
}

// The number after the last occurrence of the prefix.
std::optional<int> number_after(const std::string& text, const std::string& prefix) {
    const size_t at = text.rfind(prefix);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + prefix.size());
}

void settle_loop(Shell& shell, bool) {
    shell.handle_posted();
}

const Writer kWriters[] = {
    {"state", "state.json",
     [](Shell& s, int v) {
         s.command(R"({"cmd":"setSetting","key":"ui_volume","value":0.)" + std::to_string(v) +
                   "}");
     },
     settle_loop,
     [](const fs::path& file) -> std::optional<int> {
         if (!read_regular(file)) return std::nullopt;
         std::optional<AppState> state = read_state_file(file);
         if (!state) return std::nullopt;
         return static_cast<int>(std::lround(state->settings.ui_volume * 10));
     }},
    {"extension removal list", "ext_remove.json",
     [](Shell& s, int v) { mark_extension_removal(*s.app, "e" + std::to_string(v), true); },
     settle_loop,
     [](const fs::path& file) -> std::optional<int> {
         auto text = read_regular(file);
         if (!text) return std::nullopt;
         std::optional<Json> list = parse_json(*text);
         if (!list || !list->is_array() || list->empty()) return std::nullopt;
         return number_after(list->back().get<std::string>(), "e");
     }},
    {"extension load report", "extensions-loaded.txt",
     [](Shell& s, int v) {
         ExtensionsLoaded loaded;
         loaded.results.push_back({"f" + std::to_string(v), std::string("kaputt")});
         on_extensions_loaded(*s.app, loaded);
     },
     settle_loop,
     [](const fs::path& file) -> std::optional<int> {
         auto text = read_regular(file);
         if (!text || text->size() < 2 || text->back() != '\n') return std::nullopt;
         return number_after(*text, "FEHLER\tf");
     }},
    {"extension storage", "extension-storage/abc/local.json",
     [](Shell& s, int v) {
         s.storage->replace("abc/local", s.dir / "extension-storage" / "abc", "local.json",
                            std::make_shared<const Json>(Json{{"v", v}}));
     },
     [](Shell& s, bool failing) {
         // The storage writer retries by itself; while the disk fails a short look suffices.
         (void)s.storage->flush(failing ? 300ms : 20s);
         s.handle_posted();
     },
     [](const fs::path& file) -> std::optional<int> {
         auto text = read_regular(file);
         if (!text) return std::nullopt;
         std::optional<Json> value = parse_json(*text);
         if (!value || !value->is_object() || !(*value)["v"].is_number()) return std::nullopt;
         return (*value)["v"].get<int>();
     }},
};

enum class Hostile { FullDisk, ReadOnlyFolder, PipeInPlace, LinkInPlace };

struct HostileCase {
    const char* name;
    Hostile kind;
    bool writes_fail;
};

const HostileCase kHostile[] = {
    {"full disk", Hostile::FullDisk, true},
    {"read-only folder", Hostile::ReadOnlyFolder, true},
    {"named pipe in place of the file", Hostile::PipeInPlace, false},
    {"link in place of the file", Hostile::LinkInPlace, false},
};

TEST(SaveWriters, HostileFilesAndDisksAcrossEveryWriter) {
    for (const Writer& w : kWriters) {
        for (const HostileCase& h : kHostile) {
            SCOPED_TRACE(std::string(w.name) + ", " + h.name);
            Shell shell;
            const fs::path file = shell.dir.path() / w.file;
            const fs::path folder = file.parent_path();
            const fs::path staging = file.string() + ".tmp";
            TempDir outside;
            const fs::path victim = outside / "victim";

            w.save(shell, 1);
            w.settle(shell, false);
            ASSERT_EQ(w.version(file), 1);
            shell.toasts();

            std::optional<FileSizeLimit> full;
            switch (h.kind) {
                case Hostile::FullDisk:
                    full.emplace(1);
                    break;
                case Hostile::ReadOnlyFolder:
                    // Root writes into a read-only folder all the same, and the storage writer
                    // makes its own folder writable again; a folder in place of the staging copy
                    // fails the write the way the mode would.
                    fs::create_directories(staging / "inside");
                    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
                    break;
                case Hostile::PipeInPlace:
                    fs::remove(file);
                    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                    break;
                case Hostile::LinkInPlace:
                    write_whole_file(victim, "victim");
                    fs::remove(file);
                    fs::create_symlink(victim, file);
                    break;
            }
            w.save(shell, 2);
            w.settle(shell, h.writes_fail);
            w.save(shell, 3);
            w.settle(shell, h.writes_fail);

            if (h.writes_fail) {
                EXPECT_EQ(w.version(file), 1) << "the old file must stay whole";
                EXPECT_EQ(shell.toasts(), 1u);
                EXPECT_FALSE(shell.app->saves.failing.empty());
                if (h.kind == Hostile::FullDisk) {
                    EXPECT_FALSE(fs::exists(staging));
                }
            } else {
                // The entry itself is replaced by the whole file; the link's target is left as
                // it was.
                EXPECT_EQ(w.version(file), 3);
                EXPECT_EQ(shell.toasts(), 0u);
                if (h.kind == Hostile::LinkInPlace) {
                    EXPECT_EQ(read_whole_file(victim), "victim");
                }
            }

            // The disk is usable again: the retry writes the newest text without a further
            // change, and the episode ends.
            full.reset();
            if (h.kind == Hostile::ReadOnlyFolder) {
                fs::permissions(folder, fs::perms::owner_all);
                fs::remove_all(staging);
            }
            shell.platform.fake_loop().run_idle_tasks();
            shell.handle_posted();
            w.settle(shell, false);
            EXPECT_EQ(w.version(file), 3);
            EXPECT_TRUE(shell.app->saves.failing.empty());
            EXPECT_EQ(shell.toasts(), 0u);
            struct stat st{};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file is its owner's only";
        }
    }
}

// At quit the small files are waited for with the state file: a file handed over is on the disk
// when finish_saves says so, and a file that cannot be written makes it say false.
TEST(SaveWriters, TheEndOfTheBrowserWaitsForTheSmallFiles) {
    Shell shell;
    mark_extension_removal(*shell.app, "e1", true);
    EXPECT_TRUE(finish_saves(*shell.app));
    EXPECT_EQ(read_whole_file(shell.dir / "ext_remove.json"), R"(["e1"])");
    {
        FileSizeLimit full(1);
        mark_extension_removal(*shell.app, "e2", true);
        EXPECT_FALSE(finish_saves(*shell.app));
    }
    EXPECT_EQ(read_whole_file(shell.dir / "ext_remove.json"), R"(["e1"])");
}

}  // namespace
}  // namespace tirvo::test
