#pragma once

// Writes the extensions' storage areas to disk on a thread of its own. The loop hands over each
// change as it happens (the entry texts it changed, never the whole area); the writer keeps its
// own copy of every area's entries, gathers the changes of a short while and writes each
// changed area once, whole, through a staging file that is synced and renamed over the old one.
// A failed write is reported and tried again later; what is pending when the writer goes is
// written before it ends. Besides areas of entries it writes files that hold one value, given
// whole each time (an extension's alarms, registered scripts and network rules).

#include "extension_host/storage_area.h"
#include "util/result.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tirvo::exthost {

struct StorageWriterOptions {
    // How long changes are gathered before their area is written.
    std::chrono::milliseconds delay{300};
    // The wait before a failed area is tried again: doubled after every failure, up to the most.
    std::chrono::milliseconds retry_first{1000};
    std::chrono::milliseconds retry_most{30000};
    // How long the writer's end waits for the last writes before it gives up on them.
    std::chrono::milliseconds final_bound{5000};
};

class StorageWriter {
  public:
    // Writes the text as dir/name in one step; the error text on failure.
    using Write = std::function<Result<void>(const std::filesystem::path& dir,
                                             const std::string& name, const std::string& text)>;
    // Called on the writer's thread: every failed write of an area (with the error text) and
    // its first success after failures (ok).
    using Report = std::function<void(const std::string& area, Result<void> outcome)>;

    StorageWriter(StorageWriterOptions options, Write write, Report report);
    // Writes what is pending, waiting at most options.final_bound for it.
    ~StorageWriter();
    StorageWriter(const StorageWriter&) = delete;
    StorageWriter& operator=(const StorageWriter&) = delete;

    // Names the file of an area and its entries as they stand (loaded from that file).
    // Nothing is written until the area changes.
    void open(const std::string& area, const std::filesystem::path& dir, const std::string& name,
              std::map<std::string, std::string> entries);
    // Takes in one change of the area; cheap: the entries are written later, on the thread.
    void change(const std::string& area, EntryChanges entries);
    // Hands over the value a file of one value is to hold now, under its own name among the
    // areas (for the reports). Cheap: the value is turned into text and written on the thread;
    // of values handed over while a write runs only the last is written next. The value must
    // not change afterwards: the thread reads it. done, when given, is called on the thread
    // once the first write that holds this value (or a later one) has finished: ok when it is
    // on the disk, the error text when it failed (it is tried again all the same). With done
    // the write starts at once, without gathering.
    using Done = std::function<void(Result<void>)>;
    void replace(const std::string& file, const std::filesystem::path& dir,
                 const std::string& name, std::shared_ptr<const Json> value, Done done = nullptr);

    // Writes everything pending now and waits for it, at most for the bound; false when
    // something is still unwritten then (a failing disk, the bound passed).
    bool flush(std::chrono::milliseconds bound);

    // An area's stored object as the last finished write left it, and nothing else: the
    // staging file a killed write left beside it is removed first. Empty when there is none,
    // it is no regular file, or it holds no object.
    static Json read_stored(const std::filesystem::path& dir, const std::string& name);
    // A file of one value as the last finished write left it, any JSON value; the staging file
    // is removed first. A link, a pipe or anything else but a regular file is not read (nor
    // waited on), and neither is a file that does not parse: none then.
    static std::optional<Json> read_stored_value(const std::filesystem::path& dir,
                                                 const std::string& name);

    // The default write: file_io's durable replace, with the folder created (0700).
    static Result<void> write_file(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& text);

  private:
    struct Area {
        std::filesystem::path dir;
        std::string name;
        std::map<std::string, std::string> entries;  // the writer's own copy
        std::shared_ptr<const Json> whole;            // a file of one value: written instead
        std::vector<Done> waiters;                    // told after the next write
        bool failing = false;
        std::chrono::milliseconds retry{0};
        std::chrono::steady_clock::time_point retry_at;
    };
    static Area make_area(const std::filesystem::path& dir, const std::string& name,
                          std::map<std::string, std::string> entries,
                          std::shared_ptr<const Json> whole);
    struct Pending {
        std::optional<Area> opened;
        std::map<std::string, std::optional<std::string>> entries;
        bool replaced = false;  // opened holds a new whole value
        std::vector<Done> waiters;
    };
    struct Shared;

    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace tirvo::exthost
