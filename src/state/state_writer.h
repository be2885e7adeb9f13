#pragma once

// The state file is written on a thread of its own. The loop hands over a snapshot of the state
// (a copy of the records; the text is rendered here, off the loop) and goes on; the writer
// writes it exactly as write_state does. While a snapshot is being written only the newest of
// the ones handed over since waits: a later one holds every change of an earlier one, so the
// earlier ones are dropped unwritten.

#include "state/app_state.h"
#include "util/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tirvo {

// What the writer writes: the state without its bookmarks, and the bookmark tree beside it,
// shared and never changed, since it is the one part that grows large.
struct StateSnapshot {
    AppState state;  // its bookmarks are empty
    std::shared_ptr<const std::vector<Bookmark>> bookmarks;

    // The whole of a state, its bookmarks moved in.
    static StateSnapshot of(AppState state);
};

// Takes the snapshots of one state as it changes. The records are copied each time except the
// bookmark tree, which is copied only when it differs from the one of the last snapshot and is
// shared with that snapshot otherwise: comparing costs far less than copying.
class StateSnapshots {
  public:
    // The state is left as it was.
    StateSnapshot take(AppState& state);

  private:
    std::shared_ptr<const std::vector<Bookmark>> bookmarks_;
};

class StateWriterThread {
  public:
    // Called on the writer thread when a snapshot has been written or has failed, with the
    // number submit gave it and write_state's result. Results come in the order of the saves.
    using Written = std::function<void(uint64_t save, const Result<void>& result)>;
    // Called, under the writer's lock, when a snapshot takes the free place in the queue rather
    // than replacing one that waits: each call is followed by exactly one call of written.
    using Queued = std::function<void()>;

    StateWriterThread(std::filesystem::path data_dir, Written written, Queued queued = {});
    // Waits for the newest snapshot at most kFinishBound; the thread is left to end by itself
    // when the disk is slower than that.
    ~StateWriterThread();
    StateWriterThread(const StateWriterThread&) = delete;
    StateWriterThread& operator=(const StateWriterThread&) = delete;

    // Hands a snapshot over; it replaces one that has not been started yet. Returns the save's
    // number (counting from 1). Without a thread (the system had none to give) the snapshot is
    // written here and now.
    uint64_t submit(StateSnapshot snapshot);
    uint64_t submit(AppState state) { return submit(StateSnapshot::of(std::move(state))); }

    // Waits until save `save` or a later one has been written or has failed, at most for the
    // bound. The result of that write, or nothing when the bound passed first.
    std::optional<Result<void>> wait_written(uint64_t save, std::chrono::milliseconds bound);
    // The same for the newest save handed over; a success when there has been none.
    std::optional<Result<void>> finish(std::chrono::milliseconds bound);
    // True while a snapshot waits or is being written.
    bool busy() const;

    static constexpr std::chrono::seconds kFinishBound{5};

  private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);
    static void write_one(Shared& shared, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<Shared> shared_;
};

}  // namespace tirvo
