#pragma once

// FileSaves owns the writes of the shell's small files in the data folder (the list of
// extensions to take out of the engine, the report of the last extension load): one worker
// thread writes them, each staged beside the file, flushed to the disk and swapped in with
// file_io::replace_file_durably, so that the loop never waits for the disk and a kill leaves
// the old file or the new one. Only the newest text of a file is written: a text handed over
// while an older one still waits replaces it. The outcome of every write is handed to the
// owner; a file whose write failed keeps its newest text here until retry_failed hands it to
// the worker again or a newer text comes.

#include "util/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tirvo {

class FileSaves {
  public:
    // Called on the worker thread after each write, in the order the writes ran, with the
    // writer's name given to submit and the result (the system's reason on failure).
    using Outcome = std::function<void(const std::string& what, const Result<void>& result)>;
    // Called, under the worker's lock, when a file gets a write waiting where none waited: each
    // call is followed by exactly one call of the outcome.
    using Queued = std::function<void()>;

    FileSaves(std::filesystem::path dir, Outcome outcome, Queued queued = {});
    // Waits for the waiting writes at most kFinishBound; a worker held up longer by the disk is
    // left to end by itself.
    ~FileSaves();
    FileSaves(const FileSaves&) = delete;
    FileSaves& operator=(const FileSaves&) = delete;

    // Hands over the newest text of dir/name, written as `what`. Without a thread (the system
    // had none to give) the file is written here and now.
    void submit(std::string what, std::string name, std::string text);
    // Hands over the removal of dir/name: the file is gone once it is done (a missing file
    // counts as removed).
    void remove(std::string what, std::string name);
    // Hands every file whose last write failed to the worker again, with its newest text. The
    // number of files handed over.
    size_t retry_failed();
    // Waits until no write waits or runs, at most for the bound; false when one still does.
    bool finish(std::chrono::milliseconds bound);
    // True while a write waits or runs.
    bool busy() const;
    // The files whose last write failed and that wait for a retry.
    size_t failed() const;

    static constexpr std::chrono::seconds kFinishBound{5};

  private:
    struct Job {
        std::string what;
        std::optional<std::string> text;  // none: the file is removed
    };
    struct Shared;
    void hand_over(std::string name, Job job);
    static void run(const std::shared_ptr<Shared>& shared);
    static void write_one(Shared& shared, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<Shared> shared_;
};

}  // namespace tirvo
