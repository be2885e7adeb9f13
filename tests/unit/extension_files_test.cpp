// An extension's files of one value (alarms, registered scripts, network rules) through the
// real writer into a temporary folder: what a load reads while a value is on its way, after it
// is written, after its write failed, and when the file is a link or a pipe.

#include "extension_host/extension_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tirvo::exthost {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The loop: what the writer's thread posts waits here until the test runs it.
struct Loop {
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    ExtensionFiles::Post post() {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(fn));
        };
    }
    // Runs what came until count tasks have run, waiting for them at most a while.
    void run(size_t count) {
        for (int i = 0; i < 2000 && count > 0; ++i) {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                now.swap(posted);
            }
            for (auto& fn : now) fn();
            count -= std::min(count, now.size());
            if (count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(count, 0u) << "the writer did not report";
    }
};

// Changes gathered for a millisecond, failed writes tried again within a few.
StorageWriterOptions quick() {
    using std::chrono::milliseconds;
    return {milliseconds(1), milliseconds(10), milliseconds(20)};
}

TEST(ExtensionFiles, TheNewestValueHandedOverIsReadUntilTheFileHoldsIt) {
    TempDir dir;
    std::atomic<bool> failing{false};
    StorageWriter writer(
        quick(),
        [&](const fs::path& d, const std::string& name, const std::string& text) -> Result<void> {
            if (failing) return make_error("Kein Platz mehr auf dem Gerät");
            return StorageWriter::write_file(d, name, text);
        },
        nullptr);
    Loop loop;
    ExtensionFiles files(writer, dir.path(), loop.post());
    EXPECT_FALSE(files.stored("e", "alarms.json").has_value());

    std::vector<bool> outcomes;
    files.store("e", "alarms.json", Json::array({1}), [&](Result<void> r) { outcomes.push_back(r.ok()); });
    files.store("e", "alarms.json", Json::array({2}), [&](Result<void> r) { outcomes.push_back(r.ok()); });
    // Before the writer reports, the newest value handed over holds.
    EXPECT_EQ(files.stored("e", "alarms.json"), Json::array({2}));
    loop.run(2);
    EXPECT_EQ(outcomes, (std::vector<bool>{true, true}));
    EXPECT_EQ(StorageWriter::read_stored_value(dir / "e", "alarms.json"), Json::array({2}));
    EXPECT_EQ(files.stored("e", "alarms.json"), Json::array({2}));
    // Another file of the same extension, and the same name of another one, are apart.
    EXPECT_FALSE(files.stored("e", "dnr.json").has_value());
    EXPECT_FALSE(files.stored("f", "alarms.json").has_value());

    // A failed write keeps the value for this run; the file keeps the old one.
    failing = true;
    files.store("e", "alarms.json", Json::array({3}), [&](Result<void> r) { outcomes.push_back(r.ok()); });
    loop.run(1);
    EXPECT_EQ(outcomes.back(), false);
    EXPECT_EQ(files.stored("e", "alarms.json"), Json::array({3}));
    EXPECT_EQ(StorageWriter::read_stored_value(dir / "e", "alarms.json"), Json::array({2}));
    failing = false;
    ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
    EXPECT_EQ(StorageWriter::read_stored_value(dir / "e", "alarms.json"), Json::array({3}));
}

// A file that an earlier run left, or that something else put there: a link, a pipe or text
// that is no JSON reads as none, and nothing waits on the pipe.
TEST(ExtensionFiles, FilesThatDoNotReadAreNone) {
    TempDir dir;
    StorageWriter writer(quick(), nullptr, nullptr);
    Loop loop;
    ExtensionFiles files(writer, dir.path(), loop.post());
    fs::create_directories(dir / "e");
    test::write_whole_file(dir / "elsewhere.json", R"([1])");
    fs::create_symlink(dir / "elsewhere.json", dir / "e" / "alarms.json");
    ASSERT_EQ(::mkfifo((dir / "e" / "dnr.json").c_str(), 0600), 0);
    test::write_whole_file(dir / "e" / "scripts.json", "[1,");
    for (const char* name : {"alarms.json", "dnr.json", "scripts.json"})
        EXPECT_FALSE(files.stored("e", name).has_value()) << name;
    test::write_whole_file(dir / "e" / "scripts.json", R"([{"id":"s"}])");
    EXPECT_EQ(files.stored("e", "scripts.json"), parse_json(R"([{"id":"s"}])"));
}

// The owner goes before the writer reports: what the writer posts then is dropped by the
// owner's post, and the values it had still reach the disk.
TEST(ExtensionFiles, ReportsAfterTheOwnerWentAreDropped) {
    TempDir dir;
    auto alive = std::make_shared<bool>(true);
    {
        StorageWriter writer(quick(), nullptr, nullptr);
        ExtensionFiles files(writer, dir.path(),
                             [weak = std::weak_ptr<bool>(alive)](std::function<void()> fn) {
                                 if (auto a = weak.lock(); a && *a) fn();
                             });
        *alive = false;
        files.store("e", "scripts.json", Json::array({"kept"}), [](Result<void>) { FAIL(); });
    }
    EXPECT_EQ(StorageWriter::read_stored_value(dir / "e", "scripts.json"), Json::array({"kept"}));
}

}  // namespace
}  // namespace tirvo::exthost
