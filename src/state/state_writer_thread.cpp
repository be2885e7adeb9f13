// The state file's writer thread and the snapshots handed to it (state/state_writer.h).

#include "state/state_file.h"
#include "state/state_writer.h"

#include <system_error>
#include <thread>
#include <utility>

namespace tirvo {

StateSnapshot StateSnapshot::of(AppState state) {
    auto bookmarks = std::make_shared<const std::vector<Bookmark>>(std::move(state.bookmarks));
    state.bookmarks.clear();
    return StateSnapshot{std::move(state), std::move(bookmarks)};
}

StateSnapshot StateSnapshots::take(AppState& state) {
    if (!bookmarks_ || *bookmarks_ != state.bookmarks)
        bookmarks_ = std::make_shared<const std::vector<Bookmark>>(state.bookmarks);
    // Every other field is copied as it is; the bookmarks are set aside for the copy, so that a
    // field added to the state later is never left out.
    std::vector<Bookmark> bookmarks = std::move(state.bookmarks);
    state.bookmarks.clear();
    struct PutBack {
        AppState& state;
        std::vector<Bookmark>& bookmarks;
        ~PutBack() { state.bookmarks = std::move(bookmarks); }
    } put_back{state, bookmarks};
    return StateSnapshot{state, bookmarks_};
}

// Everything the thread uses, kept alive by the thread itself, so that a writer left behind
// by a destructor that stopped waiting still finds its state.
struct StateWriterThread::Shared {
    std::filesystem::path data_dir;
    Written written;
    Queued queued;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<StateSnapshot> pending;
    uint64_t submitted = 0;  // the number of the newest snapshot handed over
    uint64_t pending_save = 0;
    uint64_t done = 0;  // the number of the newest snapshot written or failed
    Result<void> last_result;
    bool writing = false;
    bool stop = false;
    bool threaded = false;
};

StateWriterThread::StateWriterThread(std::filesystem::path data_dir, Written written,
                                     Queued queued)
    : shared_(std::make_shared<Shared>()) {
    shared_->data_dir = std::move(data_dir);
    shared_->written = std::move(written);
    shared_->queued = std::move(queued);
    try {
        std::thread([shared = shared_] { run(shared); }).detach();
        shared_->threaded = true;
    } catch (const std::system_error&) {
        // submit writes on the caller's thread instead.
    }
}

StateWriterThread::~StateWriterThread() {
    (void)finish(kFinishBound);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->changed.notify_all();
}

void StateWriterThread::write_one(Shared& s, std::unique_lock<std::mutex>& lock) {
    StateSnapshot snapshot = std::move(*s.pending);
    s.pending.reset();
    const uint64_t save = s.pending_save;
    s.writing = true;
    lock.unlock();
    Result<void> result = write_state(snapshot.state, *snapshot.bookmarks, s.data_dir);
    // The snapshot's records are freed here rather than on the loop.
    snapshot = StateSnapshot{};
    if (s.written) s.written(save, result);
    lock.lock();
    s.writing = false;
    s.done = save;
    s.last_result = std::move(result);
    s.changed.notify_all();
}

void StateWriterThread::run(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    while (true) {
        s.changed.wait(lock, [&] { return s.pending || s.stop; });
        if (!s.pending) return;
        write_one(s, lock);
    }
}

uint64_t StateWriterThread::submit(StateSnapshot snapshot) {
    if (!snapshot.bookmarks) snapshot.bookmarks = std::make_shared<const std::vector<Bookmark>>();
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    const bool replaces = s.pending.has_value();
    // A snapshot that is replaced unwritten is freed after the lock is let go; its bookmark
    // tree is usually shared with the newer one.
    std::optional<StateSnapshot> replaced = std::move(s.pending);
    s.pending = std::move(snapshot);
    s.pending_save = ++s.submitted;
    const uint64_t save = s.submitted;
    if (!replaces && s.queued) s.queued();
    if (!s.threaded) {
        write_one(s, lock);
        return save;
    }
    lock.unlock();
    s.changed.notify_all();
    replaced.reset();
    return save;
}

std::optional<Result<void>> StateWriterThread::wait_written(uint64_t save,
                                                            std::chrono::milliseconds bound) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    if (!s.changed.wait_for(lock, bound, [&] { return s.done >= save; })) return std::nullopt;
    return s.last_result;
}

std::optional<Result<void>> StateWriterThread::finish(std::chrono::milliseconds bound) {
    uint64_t newest;
    {
        std::lock_guard lock(shared_->mutex);
        newest = shared_->submitted;
    }
    return wait_written(newest, bound);
}

bool StateWriterThread::busy() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pending.has_value() || shared_->writing;
}

}  // namespace tirvo
