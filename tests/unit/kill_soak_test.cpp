// The folder writers under kill -9: a child process imports extensions, re-imports them,
// replaces a mod (from a folder and from an archive), takes over an Opera GX mod and saves the
// state in an endless loop and is killed with
// SIGKILL at random points; after each kill the start-up repair runs, and then no installed
// extension or mod may be missing, none may be a mix of two copies, and no scratch byte may be
// left in the data directory; state.json must be whole and hold at least the last save the child
// was told had succeeded. A second soak does the same for removals.

#include "extensions/extension_import.h"
#include "extensions/import_sources.h"
#include "extensions/installed.h"
#include "main/startup.h"
#include "mods/mod_import.h"
#include "mods/mod_list.h"
#include "mods/mod_takeover.h"
#include "state/state_file.h"
#include "support/kill_child.h"
#include "support/mod_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_whole_file;
using test::TempDir;

using Files = std::map<std::string, std::string>;

constexpr int kKills = 60;
constexpr int kVersions = 3;  // 0 is installed at the start; the loop imports 1 and 2 in turn
constexpr int kFilesPerCopy = 16;
constexpr size_t kFileSize = 16 * 1024;

const char* const kIds[] = {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                            "cccccccccccccccccccccccccccccccc", "dddddddddddddddddddddddddddddddd"};

// The files of one version of an extension: every file carries the version in every byte
// pattern, so a folder made of two versions' files shows.
Files extension_files(const std::string& id, int version) {
    Files files;
    files["manifest.json"] =
        R"({"name":"Ext )" + id.substr(0, 1) + R"(","version":")" + std::to_string(version) + R"("})";
    for (int i = 0; i < kFilesPerCopy; ++i) {
        files["data/f" + std::to_string(i) + ".bin"] =
            std::string(kFileSize, static_cast<char>('A' + version)) + id + std::to_string(i);
    }
    return files;
}

// The files of one version of the mod "Blau": its manifest and media, and a payload file that
// differs per version.
Files mod_files(int version) {
    Files files;
    // Without _metadata, which the takeover of an Opera GX mod leaves out.
    for (const auto& e : test::gx_mod_entries("Blau")) {
        if (e.name.rfind("_metadata/", 0) != 0) files[e.name] = e.content;
    }
    for (int i = 0; i < kFilesPerCopy; ++i) {
        files["payload/p" + std::to_string(i) + ".bin"] =
            std::string(kFileSize, static_cast<char>('a' + version)) + std::to_string(i);
    }
    return files;
}

void write_files(const fs::path& folder, const Files& files) {
    for (const auto& [name, bytes] : files) put_file(folder / name, bytes);
}

uint64_t bytes_below(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return 0;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return fs::file_size(path, ec);
    uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) total += it->file_size(ec);
    }
    return total + 1;  // an empty scratch folder left over counts too
}

// The names in the data directory that only a running import or save may hold.
bool is_scratch_name(const std::string& name) {
    return name.rfind("tmp-", 0) == 0 ||
           (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
}

struct Soak {
    TempDir dir;
    fs::path data = dir / "data";
    fs::path profiles[kVersions];
    fs::path mod_folders[kVersions];
    fs::path mod_archives[kVersions];
    // An Opera GX whose one mod is taken over as mods/<its extension id>.
    fs::path opera_base = dir / "Roaming";
    static constexpr const char* kGxId = "gggggggggggggggggggggggggggggggg";

    Soak() {
        for (int v = 0; v < kVersions; ++v) {
            profiles[v] = dir / ("profile" + std::to_string(v));
            mod_folders[v] = dir / ("mod" + std::to_string(v));
            mod_archives[v] = dir / ("mod" + std::to_string(v) + ".zip");
            for (const char* id : kIds) {
                write_files(profiles[v] / "Extensions" / id / "1.0_0", extension_files(id, v));
            }
            write_files(mod_folders[v], mod_files(v));
            std::vector<test::ZipEntry> entries;
            for (const auto& [name, bytes] : mod_files(v)) entries.push_back({name, bytes});
            test::write_whole_file(mod_archives[v], test::make_zip(entries));
        }
        // Version 0 installed: three extensions enabled, one disabled, and the mod.
        for (const char* id : kIds) write_files(data / "extensions" / id, extension_files(id, 0));
        fs::rename(data / "extensions" / kIds[3], (fs::create_directories(data / "extensions_disabled"),
                                                   data / "extensions_disabled" / kIds[3]));
        write_files(data / "mods" / "blau", mod_files(0));
        write_files(opera_base / "Opera Software" / "Opera GX Stable" / "Default" / "Extensions" /
                        kGxId / "1.0_0",
                    mod_files(1));
        write_files(data / "mods" / kGxId, mod_files(2));
    }

    // The child's saves: each one's next_id, written to ack_fd once write_state succeeded.
    uint64_t next_id = 0;
    int ack_fd = -1;

    // A save of the state between the steps, told to the parent once it succeeded.
    void save() {
        AppState state = default_app_state();
        state.next_id = ++next_id;
        if (write_state(state, data) && ack_fd >= 0) {
            (void)!::write(ack_fd, &state.next_id, sizeof state.next_id);
        }
    }

    // One round of the child's work.
    void work_round() {
        for (int v = 1; v < kVersions; ++v) {
            extensions::ImportSource source;
            source.path = profiles[v];
            (void)extensions::import_extensions(source, data);
            save();
            (void)mods::install_mod_folder(data, mod_folders[v]);
            save();
            (void)mods::import_mod_file(data, mod_archives[3 - v]);
            save();
        }
        (void)mods::take_over_opera_gx_mods(data, {opera_base});
        save();
    }

    // The version a folder holds whole, or -1.
    template <class Make>
    static int version_of(const fs::path& folder, Make make) {
        const Files found = test::files_below(folder);
        for (int v = 0; v < kVersions; ++v) {
            if (found == make(v)) return v;
        }
        return -1;
    }
};

TEST(KillSoak, ImportsAndReplacesSurviveSigkillAtRandomPoints) {
    Soak soak;
    // How long one round takes here, so that the kills fall all over it.
    const auto started = std::chrono::steady_clock::now();
    soak.work_round();
    const auto round = std::chrono::steady_clock::now() - started;
    std::printf("one round of imports: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(round).count()));
    const auto round_us = std::max<int64_t>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(round).count());

    std::mt19937_64 random(std::random_device{}());
    // The kills fall anywhere in a round and a half; on a machine so busy that a round takes
    // long, in the first 600 ms, so that the soak stays well under a minute.
    std::uniform_int_distribution<int64_t> delay_us(0, std::min<int64_t>(round_us * 3 / 2, 600000));
    int kills = 0, lost = 0, half_loaded = 0, interrupted = 0, lost_saves = 0,
        kills_after_a_save = 0;
    uint64_t bytes_left = 0;
    for (int i = 0; i < kKills; ++i) {
        bool killed = false;
        const uint64_t acked = test::run_and_kill(
            std::chrono::microseconds(delay_us(random)), &killed, [&](int ack_fd) {
                soak.ack_fd = ack_fd;
                soak.next_id = static_cast<uint64_t>(i + 1) * 1000000;
                for (;;) soak.work_round();
            });
        ASSERT_TRUE(killed);
        ++kills;

        for (const auto& entry : fs::directory_iterator(soak.data)) {
            if (is_scratch_name(entry.path().filename().string())) {
                ++interrupted;
                break;
            }
        }
        repair_data_dir(soak.data);

        if (acked > 0) {
            ++kills_after_a_save;
            const auto saved = read_state_file(soak.data / "state.json");
            if (!saved || saved->next_id < acked) ++lost_saves;
        }
        for (const char* id : kIds) {
            const bool enabled = fs::exists(extensions::extensions_dir(soak.data) / id);
            const bool disabled = fs::exists(extensions::disabled_extensions_dir(soak.data) / id);
            if (!enabled && !disabled) ++lost;
            if (enabled && disabled) ++half_loaded;  // one id twice is no whole state either
        }
        for (const char* mod : {"blau", Soak::kGxId}) {
            if (!fs::exists(mods::mods_dir(soak.data) / mod)) ++lost;
        }
        // What the program would load: every listed extension and mod must be one whole version.
        for (const auto& ext : extensions::list_extensions(soak.data)) {
            const fs::path folder = (ext.enabled ? extensions::extensions_dir(soak.data)
                                                 : extensions::disabled_extensions_dir(soak.data)) /
                                    ext.id;
            if (Soak::version_of(folder, [&](int v) { return extension_files(ext.id, v); }) < 0)
                ++half_loaded;
        }
        for (const auto& mod : mods::list_mods(soak.data, "dark")) {
            if (Soak::version_of(mods::mods_dir(soak.data) / mod.id, mod_files) < 0) ++half_loaded;
        }
        for (const auto& entry : fs::directory_iterator(soak.data)) {
            const std::string name = entry.path().filename().string();
            if (is_scratch_name(name)) bytes_left += bytes_below(entry.path());
        }
    }
    std::printf("kill soak: %d kills (%d inside an import), %d lost, %d half copies loaded, "
                "%llu bytes left behind, %d acknowledged saves lost (%d kills after a save)\n",
                kills, interrupted, lost, half_loaded, static_cast<unsigned long long>(bytes_left),
                lost_saves, kills_after_a_save);
    RecordProperty("kills", kills);
    RecordProperty("lost", lost);
    RecordProperty("half_copies_loaded", half_loaded);
    RecordProperty("bytes_left", std::to_string(bytes_left));
    EXPECT_EQ(kills, kKills);
    EXPECT_GT(interrupted, 0) << "no kill fell inside an import";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(half_loaded, 0);
    EXPECT_EQ(bytes_left, 0u);
    EXPECT_EQ(lost_saves, 0);
}

// Removals under kill -9: the child installs and removes the mod and an extension in turn. After
// each kill and the start-up repair, each is either installed whole or gone, and no scratch byte
// is left; a removal that deletes in place would leave part of a mod installed.
TEST(KillSoak, RemovalsLeaveAWholeCopyOrNothing) {
    Soak soak;
    const std::string ext_id = kIds[0];
    extensions::ImportSource source;
    source.path = soak.profiles[1];
    auto round = [&] {
        (void)mods::install_mod_folder(soak.data, soak.mod_folders[1]);
        mods::remove_mod(soak.data, "blau");
        extensions::uninstall_extension(soak.data, ext_id);
        (void)extensions::import_extensions(source, soak.data);
    };
    const auto started = std::chrono::steady_clock::now();
    round();
    const auto round_us = std::max<int64_t>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count());
    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<int64_t> delay_us(0, std::min<int64_t>(round_us * 3 / 2, 400000));
    int kills = 0, half = 0, removed = 0;
    uint64_t bytes_left = 0;
    for (int i = 0; i < kKills; ++i) {
        bool killed = false;
        test::run_and_kill(std::chrono::microseconds(delay_us(random)), &killed, [&](int) {
            for (;;) round();
        });
        ASSERT_TRUE(killed);
        ++kills;
        repair_data_dir(soak.data);
        const fs::path mod = mods::mods_dir(soak.data) / "blau";
        if (!fs::exists(mod)) {
            ++removed;
        } else if (Soak::version_of(mod, mod_files) < 0) {
            ++half;
        }
        const fs::path ext = extensions::extensions_dir(soak.data) / ext_id;
        if (fs::exists(ext) &&
            Soak::version_of(ext, [&](int v) { return extension_files(ext_id, v); }) < 0)
            ++half;
        for (const auto& entry : fs::directory_iterator(soak.data)) {
            if (is_scratch_name(entry.path().filename().string()))
                bytes_left += bytes_below(entry.path());
        }
    }
    std::printf("removal kill soak: %d kills, %d with the mod removed, %d half copies, %llu bytes "
                "left behind\n",
                kills, removed, half, static_cast<unsigned long long>(bytes_left));
    EXPECT_EQ(kills, kKills);
    EXPECT_EQ(half, 0);
    EXPECT_EQ(bytes_left, 0u);
}

}  // namespace
}  // namespace tirvo
