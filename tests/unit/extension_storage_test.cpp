// The extension host's storage areas, their writer and the bounds of its message queues,
// without the engine.

#include "extension_host/alarms_api.h"
#include "extension_host/dnr_api.h"
#include "extension_host/message_bounds.h"
#include "extension_host/storage_area.h"
#include "extension_host/storage_writer.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <future>
#include <random>

namespace tirvo::exthost {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// ---- storage areas

// Whatever happens to an area, its size is the size of its JSON text, and a write past the
// quota changes nothing.
TEST(StorageArea, SizeFollowsTheTextThroughEveryChange) {
    struct Step {
        const char* op;  // set, remove, clear
        const char* arg;
        bool ok;
    };
    const Step steps[] = {
        {"set", R"({"a":1})", true},
        {"set", R"({"b":"zwei","c":[1,2,{"d":null}]})", true},
        {"set", R"({"a":"ersetzt"})", true},
        {"set", R"({"ä\"\\":"\u2028 und ü"})", true},
        {"remove", R"(["b","nicht da"])", true},
        {"set",
         R"({"gross":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
         false},
        {"set", R"({})", true},
        {"clear", "", true},
        {"set", R"({"z":0})", true},
        {"remove", R"(["z"])", true},
    };
    StorageArea area(96);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.op) + " " + step.arg);
        const Json before = area.values();
        bool ok = true;
        if (std::string(step.op) == "set") {
            ok = area.set(Json::parse(step.arg)).ok();
        } else if (std::string(step.op) == "remove") {
            area.remove(Json::parse(step.arg).get<std::vector<std::string>>());
        } else {
            area.clear();
        }
        EXPECT_EQ(ok, step.ok);
        if (!ok) {
            EXPECT_EQ(area.values(), before);
        }
        EXPECT_EQ(area.bytes(), to_compact_json(area.values()).size());
        EXPECT_LE(area.bytes(), 96u);
        EXPECT_EQ(area_text(area.entries()), to_compact_json(area.values()));
    }
}

TEST(StorageArea, QuotaIsTheWholeTextExactly) {
    // {"k":"…"} with n characters takes n + 8 bytes.
    StorageArea area(40);
    EXPECT_TRUE(area.set({{"k", std::string(32, 'x')}}).ok());
    EXPECT_EQ(area.bytes(), 40u);
    auto past = area.set({{"k", std::string(33, 'x')}});
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), kQuotaExceeded);
    EXPECT_EQ(area.values()["k"], std::string(32, 'x'));
    // A second key needs its comma too.
    EXPECT_FALSE(area.set({{"", nullptr}}).ok());
}

TEST(StorageArea, ChangesNameOldAndNewValuesAndTheEntriesForTheWriter) {
    StorageArea area(1000);
    area.load(Json::parse(R"({"a":1,"b":2})"));
    EXPECT_EQ(area.bytes(), to_compact_json(area.values()).size());
    auto set = area.set(Json::parse(R"({"a":3,"c":4})"));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->changes, Json::parse(R"({"a":{"oldValue":1,"newValue":3},"c":{"newValue":4}})"));
    EXPECT_EQ(set->entries, (EntryChanges{{"a", R"("a":3)"}, {"c", R"("c":4)"}}));
    const AreaChange removed = area.remove({"b", "x"});
    EXPECT_EQ(removed.changes, Json::parse(R"({"b":{"oldValue":2}})"));
    EXPECT_EQ(removed.entries, (EntryChanges{{"b", std::nullopt}}));
    // A stored file that holds no object gives an empty area.
    area.load(Json::array({1, 2}));
    EXPECT_EQ(area.values(), Json::object());
    EXPECT_EQ(area.bytes(), 2u);
}

TEST(StorageArea, RandomOperationsKeepTheCount) {
    std::mt19937 random(7);
    StorageArea area(4000);
    for (int i = 0; i < 3000; ++i) {
        const std::string key(1, static_cast<char>('a' + random() % 12));
        switch (random() % 4) {
            case 0:
            case 1: {
                Json value = random() % 2 ? Json(std::string(random() % 300, 'v'))
                                          : Json::array({static_cast<int>(random() % 1000), "ü"});
                (void)area.set({{key, value}, {key + key, i}});
                break;
            }
            case 2:
                area.remove({key});
                break;
            default:
                if (random() % 50 == 0) area.clear();
        }
        ASSERT_EQ(area.bytes(), to_compact_json(area.values()).size()) << "step " << i;
        ASSERT_LE(area.bytes(), 4000u);
    }
}

// ---- the writer

// A disk for the writer: records every write, and fails while told to.
struct TestDisk {
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::vector<std::string> written;  // file names in the order written
    int fail_next = 0;                 // writes that fail from now on
    std::vector<std::pair<std::string, bool>> reports;

    StorageWriter::Write write() {
        return [this](const fs::path& dir, const std::string& name,
                      const std::string& text) -> Result<void> {
            std::lock_guard lock(mutex);
            if (fail_next > 0) {
                --fail_next;
                return make_error("No space left on device (os error 28)");
            }
            files[(dir / name).string()] = text;
            written.push_back(name);
            return {};
        };
    }
    StorageWriter::Report report() {
        return [this](const std::string& area, Result<void> outcome) {
            std::lock_guard lock(mutex);
            reports.emplace_back(area, outcome.ok());
        };
    }
    std::string file(const std::string& path) {
        std::lock_guard lock(mutex);
        return files.count(path) ? files[path] : "<none>";
    }
};

StorageWriterOptions quick() {
    StorageWriterOptions o;
    o.delay = std::chrono::milliseconds(20);
    o.retry_first = std::chrono::milliseconds(5);
    o.retry_most = std::chrono::milliseconds(20);
    return o;
}

TEST(StorageWriter, AFloodOfChangesIsWrittenInFewWholeWrites) {
    TestDisk disk;
    StorageArea area(kMaxQueuedEventBytes);
    {
        StorageWriterOptions slow = quick();
        slow.delay = std::chrono::milliseconds(200);
        StorageWriter writer(slow, disk.write(), disk.report());
        writer.open("x/local", "/d/x", "local.json", area.entries());
        for (int i = 0; i < 5000; ++i) {
            auto change = area.set({{"k" + std::to_string(i % 50), i}});
            ASSERT_TRUE(change.ok());
            writer.change("x/local", std::move(change->entries));
        }
        ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
        EXPECT_EQ(disk.file("/d/x/local.json"), to_compact_json(area.values()));
        // Gathered: a few writes of the whole area, not one per change.
        EXPECT_LE(disk.written.size(), 5u);
        writer.change("x/local", area.remove({"k1"}).entries);
    }
    // The writer's end writes what was still pending.
    EXPECT_EQ(disk.file("/d/x/local.json"), to_compact_json(area.values()));
    EXPECT_TRUE(disk.reports.empty());
}

TEST(StorageWriter, AFailedWriteIsToldOnceAndTriedAgain) {
    TestDisk disk;
    disk.fail_next = 3;
    StorageWriter writer(quick(), disk.write(), disk.report());
    writer.open("x/sync", "/d/x", "sync.json", {});
    writer.open("y/sync", "/d/y", "sync.json", {{"a", R"("a":1)"}});
    writer.change("x/sync", {{"n", R"("n":1)"}});
    // Until the disk takes it, a flush says that it is not written.
    EXPECT_FALSE(writer.flush(std::chrono::seconds(30)));
    for (int i = 0; i < 2000 && disk.file("/d/x/sync.json") == "<none>"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(disk.file("/d/x/sync.json"), R"({"n":1})");
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    std::lock_guard lock(disk.mutex);
    // Each failed try is reported, then the one success after them; the area that never
    // changed was never written.
    EXPECT_EQ(disk.reports, (std::vector<std::pair<std::string, bool>>{
                                {"x/sync", false}, {"x/sync", false}, {"x/sync", false},
                                {"x/sync", true}}));
    EXPECT_EQ(disk.files.count("/d/y/sync.json"), 0u);
}

TEST(StorageWriter, ReopeningAnAreaReplacesItsEntries) {
    TestDisk disk;
    StorageWriter writer(quick(), disk.write(), disk.report());
    writer.open("x/local", "/d/x", "local.json", {{"a", R"("a":1)"}});
    writer.change("x/local", {{"b", R"("b":2)"}});
    writer.open("x/local", "/d/x", "local.json", {{"c", R"("c":3)"}});
    writer.change("x/local", {{"d", R"("d":4)"}, {"c", std::nullopt}});
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    EXPECT_EQ(disk.file("/d/x/local.json"), R"({"d":4})");
}

// A disk that does not answer must not hold up the end of the program.
TEST(StorageWriter, ItsEndWaitsForAStuckDiskOnlyWithinItsBound) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    {
        StorageWriterOptions o = quick();
        o.final_bound = std::chrono::milliseconds(50);
        StorageWriter writer(
            o,
            [released, &entered](const fs::path&, const std::string&, const std::string&) {
                entered = true;
                released.wait();
                return Result<void>();
            },
            nullptr);
        writer.open("x/local", "/d/x", "local.json", {});
        writer.change("x/local", {{"a", R"("a":1)"}});
        EXPECT_FALSE(writer.flush(std::chrono::milliseconds(100)));
    }
    EXPECT_TRUE(entered);
    release.set_value();
}

TEST(StorageWriter, WritesRealFilesPrivately) {
    TempDir dir;
    const fs::path area_dir = dir / "extension-storage" / "abc";
    {
        StorageWriter writer(quick(), nullptr, nullptr);
        writer.open("abc/local", area_dir, "local.json", {});
        writer.change("abc/local", {{"k", R"("k":"ü")"}});
    }
    EXPECT_EQ(test::read_whole_file(area_dir / "local.json"), R"({"k":"ü"})");
    struct stat st {};
    ASSERT_EQ(::stat(area_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(area_dir / "local.json.tmp"));
    // A file in place of the folder: the write fails with the system's reason.
    test::write_whole_file(dir / "blocked", "");
    auto failed = StorageWriter::write_file(dir / "blocked" / "abc", "local.json", "{}");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
}

// A child process writes an area again and again and is killed at a random moment, 60 times.
// Each start reads what the last finished write left: always a whole object, never older than
// what the start before read, and no staging file is left once it has been read.
TEST(StorageWriter, SurvivesKillsAtRandomPoints) {
    TempDir dir;
    const fs::path area_dir = dir / "abc";
    std::mt19937 random(11);
    uint64_t seen = 0;
    int kills = 0, leftovers = 0, went_back = 0, damaged = 0;
    for (int round = 0; round < 60; ++round) {
        leftovers += fs::exists(area_dir / "local.json.tmp");
        const Json start = StorageWriter::read_stored(area_dir, "local.json");
        EXPECT_FALSE(fs::exists(area_dir / "local.json.tmp"));
        const uint64_t n = start.contains("n") ? start["n"].get<uint64_t>() : 0;
        went_back += n < seen;
        damaged += !start.empty() && !(start.contains("n") && start.contains("pad"));
        seen = n;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StorageWriterOptions o;
            o.delay = std::chrono::milliseconds(0);
            StorageWriter writer(o, nullptr, nullptr);
            StorageArea area(kMaxQueuedEventBytes);
            area.load(start);
            writer.open("abc/local", area_dir, "local.json", area.entries());
            for (uint64_t i = n + 1;; ++i) {
                auto change = area.set({{"n", i}, {"pad", std::string(64 * 1024, 'p')}});
                writer.change("abc/local", std::move(change->entries));
                writer.flush(std::chrono::seconds(5));
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        kills += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    EXPECT_EQ(kills, 60);
    EXPECT_EQ(went_back, 0);
    EXPECT_EQ(damaged, 0);
    EXPECT_GT(seen, 0u);  // the children did write
    (void)StorageWriter::read_stored(area_dir, "local.json");
    EXPECT_FALSE(fs::exists(area_dir / "local.json.tmp"));
    // Leftovers were found and removed on the way: a kill does land inside a write.
    RecordProperty("leftovers_removed", leftovers);
}

// ---- files of one value (alarms, registered scripts, network rules)

Result<void> wait_done(std::future<Result<void>>& done) {
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return make_error("no answer");
    return done.get();
}

// A caller that waits is told after the write that holds its value; values handed over without
// a caller are gathered into few writes of the last one; a failure is told to the caller and
// in the reports, and the file is tried again until it is written.
TEST(StorageWriter, FilesOfOneValueAreWrittenWholeAndTellTheirCaller) {
    TestDisk disk;
    StorageWriterOptions slow = quick();
    slow.delay = std::chrono::milliseconds(200);
    StorageWriter writer(slow, disk.write(), disk.report());
    for (int i = 0; i < 500; ++i)
        writer.replace("x/alarms", "/d/x", "alarms.json",
                       std::make_shared<const Json>(Json::array({i})));
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    EXPECT_EQ(disk.file("/d/x/alarms.json"), "[499]");
    EXPECT_LE(disk.written.size(), 3u);

    std::promise<Result<void>> first;
    auto answered = first.get_future();
    writer.replace("x/dnr", "/d/x", "dnr.json",
                   std::make_shared<const Json>(Json{{"dynamic", Json::array({1})}}),
                   [&](Result<void> r) { first.set_value(r); });
    ASSERT_TRUE(wait_done(answered).ok());
    EXPECT_EQ(disk.file("/d/x/dnr.json"), R"({"dynamic":[1]})");

    {
        std::lock_guard lock(disk.mutex);
        disk.fail_next = 2;
    }
    std::promise<Result<void>> second;
    auto failed = second.get_future();
    writer.replace("x/dnr", "/d/x", "dnr.json",
                   std::make_shared<const Json>(Json{{"dynamic", Json::array({1, 2})}}),
                   [&](Result<void> r) { second.set_value(r); });
    auto outcome = wait_done(failed);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().find("No space left"), std::string::npos);
    // The old value stays until the retry writes the new one.
    EXPECT_EQ(disk.file("/d/x/dnr.json"), R"({"dynamic":[1]})");
    for (int i = 0; i < 2000 && disk.file("/d/x/dnr.json") == R"({"dynamic":[1]})"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(disk.file("/d/x/dnr.json"), R"({"dynamic":[1,2]})");
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    {
        std::lock_guard lock(disk.mutex);
        EXPECT_EQ(disk.reports, (std::vector<std::pair<std::string, bool>>{
                                    {"x/dnr", false}, {"x/dnr", false}, {"x/dnr", true}}));
    }
    // What is still gathered when the writer ends is written before it goes.
    {
        StorageWriter last(slow, disk.write(), disk.report());
        last.replace("x/scripts", "/d/x", "scripts.json",
                     std::make_shared<const Json>(Json::array({"s"})));
    }
    EXPECT_EQ(disk.file("/d/x/scripts.json"), R"(["s"])");
}

// The file may grow only to a few kilobytes, as on a full disk: the write of a larger value
// fails with the system's reason, the file keeps its old value whole and no staging file stays;
// once there is room again, the writer's retry puts the new value there.
TEST(StorageWriter, AFullDiskLeavesTheOldFileWhole) {
    TempDir dir;
    const fs::path folder = dir / "extension-storage" / "abc";
    std::mutex mutex;
    std::vector<bool> reports;
    StorageWriter writer(quick(), nullptr, [&](const std::string&, Result<void> r) {
        std::lock_guard lock(mutex);
        reports.push_back(r.ok());
    });
    auto put = [&](Json value) {
        std::promise<Result<void>> p;
        auto f = p.get_future();
        writer.replace("abc/dnr", folder, "dnr.json", std::make_shared<const Json>(value),
                       [&](Result<void> r) { p.set_value(r); });
        return wait_done(f);
    };
    const Json small = {{"dynamic", Json::array({{{"id", 1}}})}};
    ASSERT_TRUE(put(small).ok());

    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    tight.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    Json large = {{"dynamic", Json::array()}};
    for (int i = 1; i <= 2000; ++i)
        large["dynamic"].push_back({{"id", i}, {"action", {{"type", "block"}}}});
    auto full = put(large);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.error().find("(os error 27)"), std::string::npos) << full.error();
    EXPECT_EQ(StorageWriter::read_stored_value(folder, "dnr.json"), small);
    EXPECT_FALSE(fs::exists(folder / "dnr.json.tmp"));

    for (int i = 0; i < 2000 && StorageWriter::read_stored_value(folder, "dnr.json") != large; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(StorageWriter::read_stored_value(folder, "dnr.json"), large);
    ASSERT_TRUE(writer.flush(std::chrono::seconds(30)));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reports.empty());
    EXPECT_FALSE(reports.front());
    EXPECT_TRUE(reports.back());
}

// Something else in place of the file, or half a file: it is neither read (nor waited on) nor
// written through; the next write puts a regular file in its place and leaves a link's target
// alone.
TEST(StorageWriter, LinksAndPipesInPlaceOfAFileAreNeitherFollowedNorWaitedOn) {
    TempDir dir;
    test::write_whole_file(dir / "fremd.json", R"({"dynamic":[{"id":9}]})");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"link", [&](const fs::path& p) { fs::create_symlink(dir / "fremd.json", p); }},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
        // What no finished write leaves: a file cut off in the middle.
        {"half", [](const fs::path& p) { test::write_whole_file(p, R"({"dynamic":[{"id":1)"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / c.what;
        fs::create_directories(folder);
        c.make(folder / "dnr.json");
        c.make(folder / "dnr.json.tmp");
        EXPECT_EQ(StorageWriter::read_stored_value(folder, "dnr.json"), std::nullopt);
        const bool folder_case = std::string(c.what) == "folder";
        EXPECT_EQ(fs::exists(fs::symlink_status(folder / "dnr.json.tmp")), folder_case);
        StorageWriter writer(quick(), nullptr, nullptr);
        std::promise<Result<void>> p;
        auto f = p.get_future();
        writer.replace("abc/dnr", folder, "dnr.json",
                       std::make_shared<const Json>(Json{{"dynamic", Json::array()}}),
                       [&](Result<void> r) { p.set_value(r); });
        const bool written = wait_done(f).ok();
        // A folder cannot be replaced by a file: that write fails, and says so.
        EXPECT_EQ(written, !folder_case);
        if (written) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "dnr.json")));
            EXPECT_EQ(StorageWriter::read_stored_value(folder, "dnr.json"),
                      (Json{{"dynamic", Json::array()}}));
        }
    }
    EXPECT_EQ(test::read_whole_file(dir / "fremd.json"), R"({"dynamic":[{"id":9}]})");
}

// A child process adds network rules and moves an alarm, one answered call after the other,
// and tells the parent each call it got answered; it is killed at a random moment, 40 times.
// Whatever was answered is in the files the next start reads, whole.
TEST(StorageWriter, AnsweredRulesAndAlarmsSurviveKillsAtRandomPoints) {
    TempDir dir;
    const fs::path folder = dir / "extension-storage" / "abc";
    const double base = 4e12;
    std::mt19937 random(5);
    int64_t answered = 0;
    int lost = 0, damaged = 0, kills = 0;
    for (int round = 0; round < 40; ++round) {
        const auto dnr_stored = StorageWriter::read_stored_value(folder, "dnr.json");
        const auto alarms_stored = StorageWriter::read_stored_value(folder, "alarms.json");
        DnrState dnr{HostManifest{}};
        AlarmStore alarms;
        if (dnr_stored) dnr.restore(*dnr_stored);
        if (alarms_stored) alarms.restore(*alarms_stored);
        damaged += answered > 0 && (!dnr_stored || !alarms_stored);
        bool changed = false;
        const Json rules = *dnr.call("getDynamicRules", Json::object(), &changed);
        std::set<int64_t> ids;
        for (const auto& r : rules) ids.insert(r["id"].get<int64_t>());
        for (int64_t i = 1; i <= answered; ++i) lost += !ids.count(i);
        const Json moved = *alarms.call("get", {{"name", "n"}}, 0, &changed);
        if (answered > 0)
            lost += moved.is_null() || moved["scheduledTime"].get<double>() < base + answered;
        const int64_t start = ids.empty() ? 0 : *ids.rbegin();

        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            StorageWriter writer(StorageWriterOptions{}, nullptr, nullptr);
            auto store = [&](const char* name, Json value) {
                std::promise<Result<void>> p;
                auto f = p.get_future();
                writer.replace(std::string("abc/") + name, folder, std::string(name) + ".json",
                               std::make_shared<const Json>(std::move(value)),
                               [&](Result<void> r) { p.set_value(r); });
                if (!f.get()) ::_exit(3);
            };
            for (int64_t i = start + 1;; ++i) {
                bool ch = false;
                const Json add = {{"addRules",
                                   {{{"id", i},
                                     {"action", {{"type", "block"}}},
                                     {"condition", {{"urlFilter", "/r" + std::to_string(i)}}}}}}};
                if (!dnr.call("updateDynamicRules", add, &ch)) ::_exit(4);
                store("dnr", dnr.stored());
                if (!alarms.call("create", {{"name", "n"}, {"info", {{"when", base + i}}}}, 0, &ch))
                    ::_exit(5);
                store("alarms", alarms.stored());
                if (::write(pipe_fds[1], &i, sizeof i) != sizeof i) ::_exit(6);
            }
        }
        ::close(pipe_fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(3000 + random() % 25000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        kills += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        int64_t told = 0;
        while (::read(pipe_fds[0], &told, sizeof told) == sizeof told) answered = told;
        ::close(pipe_fds[0]);
    }
    EXPECT_EQ(kills, 40);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(damaged, 0);
    EXPECT_GT(answered, 0);
    RecordProperty("answered_calls", static_cast<int>(answered));
}

// ---- message queues

TEST(BoundedEvents, RefusesPastEitherBoundAndKeepsOrder) {
    struct Case {
        const char* name;
        size_t max_items, max_bytes;
        size_t each;      // bytes of one event's text
        size_t accepted;  // how many of 10 fit
    };
    const Case cases[] = {
        {"by number", 4, 1000, 10, 4},
        {"by bytes", 100, 35, 10, 3},
        {"one too large", 100, 5, 10, 0},
        {"all fit", 10, 100, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedEvents queue(c.max_items, c.max_bytes);
        size_t accepted = 0;
        for (int i = 0; i < 10; ++i) {
            // "xxxxxxxx" with quotes: 10 bytes.
            Json item = std::string(c.each - 2, static_cast<char>('0' + i));
            accepted += queue.push(item);
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(queue.size(), c.accepted);
        EXPECT_LE(queue.bytes(), c.max_bytes);
        const Json taken = queue.take();
        ASSERT_EQ(taken.size(), c.accepted);
        for (size_t i = 0; i < taken.size(); ++i)
            EXPECT_EQ(taken[i].get<std::string>()[0], static_cast<char>('0' + i));
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(queue.bytes(), 0u);
        // Emptied, it takes events again.
        EXPECT_EQ(queue.push(Json(std::string(c.each - 2, 'n'))), c.accepted > 0);
    }
}

TEST(BoundedEvents, HandsALongQueueOverInPieces) {
    BoundedEvents queue(100, 1000);
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(queue.push(Json(std::string(98, 'a' + i))));  // 100 each
    std::vector<size_t> pieces;
    std::string order;
    while (!queue.empty()) {
        const Json piece = queue.take(250);
        pieces.push_back(piece.size());
        for (const Json& item : piece) order += item.get<std::string>()[0];
    }
    EXPECT_EQ(pieces, (std::vector<size_t>{2, 2, 2, 2, 1}));
    EXPECT_EQ(order, "abcdefghi");
    EXPECT_EQ(queue.bytes(), 0u);
    // An event larger than the piece still goes, alone.
    ASSERT_TRUE(queue.push(Json(std::string(500, 'x'))));
    ASSERT_TRUE(queue.push(Json(std::string(5, 'y'))));
    EXPECT_EQ(queue.take(250).size(), 1u);
    EXPECT_EQ(queue.take(250).size(), 1u);
}

TEST(PerKeyLimit, EachKeyHasItsOwnBound) {
    PerKeyLimit limit(2);
    EXPECT_TRUE(limit.take("a"));
    EXPECT_TRUE(limit.take("a"));
    EXPECT_FALSE(limit.take("a"));
    EXPECT_TRUE(limit.take("b"));
    limit.give_back("a");
    EXPECT_EQ(limit.held("a"), 1u);
    EXPECT_TRUE(limit.take("a"));
    limit.give_back("c");  // nothing held: nothing happens
    EXPECT_EQ(limit.held("c"), 0u);
}

TEST(ErrorFlood, FiftyAMinuteTheFiftiethSaysSoAndANewMinuteStartsAgain) {
    ErrorFlood flood;
    for (int i = 1; i < 50; ++i) EXPECT_EQ(flood.told(7, "Fehler"), "Fehler") << i;
    EXPECT_EQ(flood.told(7, "Fehler"), "(weitere Fehler in dieser Minute werden nicht gezeigt)");
    EXPECT_EQ(flood.told(7, "Fehler"), std::nullopt);
    EXPECT_EQ(flood.told(8, "wieder"), "wieder");
    // A huge text is cut; the minute counts from the first error it sees, also minute 0.
    ErrorFlood fresh;
    EXPECT_EQ(fresh.told(0, std::string(10000, 'x'))->size(), 4000u);
}

}  // namespace
}  // namespace tirvo::exthost
