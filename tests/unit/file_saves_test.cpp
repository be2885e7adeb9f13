// The worker that writes the shell's small files: the newest text wins, every queued write is
// answered once, a failed file keeps its newest text for the retry, and under kill -9 a file is
// always one whole text, with the leftover staging copy removed by the next start.

#include "main/file_saves.h"

#include "main/startup.h"
#include "support/file_size_limit.h"
#include "support/kill_child.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

namespace tirvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The outcomes and queued writes a FileSaves reported, as its owner would count them.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<std::string, Result<void>>> outcomes;
    std::atomic<int> queued{0};

    FileSaves make(const fs::path& dir) {
        return FileSaves(
            dir,
            [this](const std::string& what, const Result<void>& result) {
                std::lock_guard lock(mutex);
                outcomes.emplace_back(what, result);
            },
            [this] { ++queued; });
    }
    size_t failures() {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& [what, result] : outcomes) n += !result;
        return n;
    }
};

TEST(FileSaves, TheNewestTextWinsAndEveryQueuedWriteIsAnsweredOnce) {
    TempDir dir;
    Reports reports;
    {
        FileSaves saves = reports.make(dir.path());
        for (int i = 0; i <= 300; ++i) {
            saves.submit("a", "a.txt", "a" + std::to_string(i));
            if (i % 3 == 0) saves.submit("b", "b.txt", "b" + std::to_string(i));
        }
        // A removal handed over after a text takes its place; one of a missing file succeeds.
        saves.submit("c", "c.txt", "c");
        saves.remove("c", "c.txt");
        saves.remove("d", "d.txt");
        ASSERT_TRUE(saves.finish(20s));
        EXPECT_FALSE(saves.busy());
    }
    EXPECT_EQ(read_whole_file(dir / "a.txt"), "a300");
    EXPECT_EQ(read_whole_file(dir / "b.txt"), "b300");
    EXPECT_FALSE(fs::exists(dir / "c.txt"));
    EXPECT_FALSE(fs::exists(dir / "d.txt"));
    EXPECT_EQ(static_cast<size_t>(reports.queued.load()), reports.outcomes.size());
    EXPECT_EQ(reports.failures(), 0u);
    // Texts that came while an older one waited were never written.
    EXPECT_LT(reports.outcomes.size(), 300u + 100u + 3u);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// A failed file is kept with its newest text: the retry writes that one, a newer text in the
// meantime replaces the retry, and a success leaves nothing to retry.
TEST(FileSaves, AFailedFileIsRetriedWithItsNewestText) {
    TempDir dir;
    write_whole_file(dir / "list.json", "old");
    Reports reports;
    FileSaves saves = reports.make(dir.path());
    // Hands the text over and waits until the worker is done with it.
    const auto save = [&](const char* text) {
        saves.submit("list", "list.json", text);
        return saves.finish(20s);
    };
    {
        FileSizeLimit full(1);
        ASSERT_TRUE(save("first"));
        ASSERT_TRUE(save("second"));
        EXPECT_EQ(saves.failed(), 1u);
        EXPECT_EQ(reports.failures(), 2u);
        EXPECT_EQ(read_whole_file(dir / "list.json"), "old");
        EXPECT_FALSE(fs::exists(dir / "list.json.tmp"));
        // Still full: the retry fails again and keeps the text.
        EXPECT_EQ(saves.retry_failed(), 1u);
        ASSERT_TRUE(saves.finish(20s));
        EXPECT_EQ(saves.failed(), 1u);
        std::lock_guard lock(reports.mutex);
        EXPECT_NE(reports.outcomes.back().second.error().find("(os error 27)"), std::string::npos)
            << reports.outcomes.back().second.error();
    }
    EXPECT_EQ(saves.retry_failed(), 1u);
    ASSERT_TRUE(saves.finish(20s));
    EXPECT_EQ(read_whole_file(dir / "list.json"), "second");
    EXPECT_EQ(saves.failed(), 0u);
    EXPECT_EQ(saves.retry_failed(), 0u);

    // A failed file given a newer text before the retry: the newer text is what is written.
    {
        FileSizeLimit full(1);
        ASSERT_TRUE(save("third"));
    }
    ASSERT_TRUE(save("fourth"));
    EXPECT_EQ(saves.failed(), 0u);
    EXPECT_EQ(saves.retry_failed(), 0u);
    EXPECT_EQ(read_whole_file(dir / "list.json"), "fourth");
    EXPECT_EQ(static_cast<size_t>(reports.queued.load()), reports.outcomes.size());
}

// The writer killed at random points while it replaces three files over and over: each file
// is missing (never written yet) or one whole text, never older than the last text the child
// saw written, and the start-up repair removes every staging copy a kill left.
TEST(FileSavesKills, EveryFileIsOneWholeTextAfterEveryKill) {
    constexpr int kKills = 60;
    constexpr size_t kTextSize = 64 * 1024;
    const char* const kNames[] = {"ext_remove.json", "extensions-loaded.txt", "other.txt"};
    // Text n of a file: its number, then filler that carries the number in every byte.
    const auto text_of = [&](uint64_t n) {
        std::string text = std::to_string(n) + ":";
        text.append(kTextSize, static_cast<char>('a' + n % 26));
        return text;
    };
    TempDir dir;
    std::mt19937 random(std::random_device{}());
    int broken = 0, older_than_acked = 0, interrupted = 0, left_after_repair = 0;
    uint64_t next = 1;
    for (int kill = 0; kill < kKills; ++kill) {
        bool killed = false;
        const uint64_t first = next;
        const uint64_t acked = run_and_kill(
            std::chrono::microseconds(random() % 30000), &killed, [&](int ack_fd) {
                FileSaves saves(dir.path(), {});
                for (uint64_t n = first;; ++n) {
                    for (const char* name : kNames) saves.submit(name, name, text_of(n));
                    // Every few rounds the child waits and acknowledges what is on the disk.
                    if (n % 4 == 0 && saves.finish(10s))
                        (void)!::write(ack_fd, &n, sizeof n);
                }
            });
        ASSERT_TRUE(killed);
        next += 100000;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().extension() == ".tmp") ++interrupted;
        }
        for (const char* name : kNames) {
            const fs::path file = dir / name;
            if (!fs::exists(file)) continue;
            const std::string text = read_whole_file(file);
            const uint64_t n = std::strtoull(text.c_str(), nullptr, 10);
            if (text != text_of(n)) ++broken;
            if (acked > 0 && n < acked) ++older_than_acked;
        }
        repair_data_dir(dir.path());
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().extension() == ".tmp") ++left_after_repair;
        }
    }
    std::printf("file saves kill soak: %d kills, %d staging copies found, %d broken files, "
                "%d older than acknowledged, %d staging copies left after the repair\n",
                kKills, interrupted, broken, older_than_acked, left_after_repair);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(older_than_acked, 0);
    EXPECT_EQ(left_after_repair, 0);
}

}  // namespace
}  // namespace tirvo::test
