#include "main/file_saves.h"

#include "util/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

namespace tirvo {

namespace {

Result<void> write_file(const std::filesystem::path& dir, const std::string& name,
                        const std::optional<std::string>& text) {
    if (text) {
        if (file_io::replace_file_durably(dir, name, *text)) return {};
        return make_error(file_io::os_error_text(errno));
    }
    if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT)
        return make_error(file_io::os_error_text(errno));
    file_io::fsync_dir(dir);
    return {};
}

}  // namespace

// Everything the worker uses, kept alive by the worker itself, so that a worker left behind by
// a destructor that stopped waiting still finds its state.
struct FileSaves::Shared {
    std::filesystem::path dir;
    Outcome outcome;
    Queued queued;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Job> pending;  // by file name
    std::deque<std::string> order;       // the names of pending, oldest first
    std::map<std::string, Job> failed;   // by file name: the newest text of a failed write
    bool writing = false;
    bool stop = false;
    bool threaded = false;
};

FileSaves::FileSaves(std::filesystem::path dir, Outcome outcome, Queued queued)
    : shared_(std::make_shared<Shared>()) {
    shared_->dir = std::move(dir);
    shared_->outcome = std::move(outcome);
    shared_->queued = std::move(queued);
    try {
        std::thread([shared = shared_] { run(shared); }).detach();
        shared_->threaded = true;
    } catch (const std::system_error&) {
        // hand_over writes on the caller's thread instead.
    }
}

FileSaves::~FileSaves() {
    (void)finish(kFinishBound);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->changed.notify_all();
}

void FileSaves::submit(std::string what, std::string name, std::string text) {
    hand_over(std::move(name), Job{std::move(what), std::move(text)});
}

void FileSaves::remove(std::string what, std::string name) {
    hand_over(std::move(name), Job{std::move(what), std::nullopt});
}

void FileSaves::hand_over(std::string name, Job job) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    // A newer text makes the failed one's retry pointless.
    s.failed.erase(name);
    auto [it, added] = s.pending.insert_or_assign(name, std::move(job));
    if (added) {
        s.order.push_back(std::move(name));
        if (s.queued) s.queued();
    }
    if (!s.threaded) {
        write_one(s, lock);
        return;
    }
    lock.unlock();
    s.changed.notify_all();
}

size_t FileSaves::retry_failed() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    std::map<std::string, Job> failed = std::move(s.failed);
    s.failed.clear();
    size_t handed = 0;
    for (auto& [name, job] : failed) {
        // A text handed over since the failure is newer and already on its way.
        if (!s.pending.try_emplace(name, std::move(job)).second) continue;
        s.order.push_back(name);
        if (s.queued) s.queued();
        ++handed;
    }
    if (!s.threaded) {
        while (!s.pending.empty()) write_one(s, lock);
        return handed;
    }
    lock.unlock();
    s.changed.notify_all();
    return handed;
}

void FileSaves::write_one(Shared& s, std::unique_lock<std::mutex>& lock) {
    std::string name = std::move(s.order.front());
    s.order.pop_front();
    auto node = s.pending.extract(name);
    Job job = std::move(node.mapped());
    s.writing = true;
    lock.unlock();
    Result<void> result = write_file(s.dir, name, job.text);
    lock.lock();
    // A failed text is kept for the retry unless a newer one came meanwhile; a success ends
    // any earlier failure of the file. Both are settled before the outcome is told, so that a
    // retry it leads to finds the text.
    if (result) {
        s.failed.erase(name);
    } else if (!s.pending.count(name)) {
        s.failed.insert_or_assign(name, Job{job.what, std::move(job.text)});
    }
    lock.unlock();
    if (s.outcome) s.outcome(job.what, result);
    lock.lock();
    s.writing = false;
    s.changed.notify_all();
}

void FileSaves::run(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    while (true) {
        s.changed.wait(lock, [&] { return !s.pending.empty() || s.stop; });
        if (s.pending.empty()) return;
        write_one(s, lock);
    }
}

bool FileSaves::finish(std::chrono::milliseconds bound) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, bound, [&] { return s.pending.empty() && !s.writing; });
}

bool FileSaves::busy() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->pending.empty() || shared_->writing;
}

size_t FileSaves::failed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failed.size();
}

}  // namespace tirvo
