#pragma once

// Work whose cost grows with what comes from outside (another browser's profile, a mod archive,
// a folder of extensions) runs on a thread of its own. The loop only starts it and, once the
// result is posted back as a step like every other event, swaps the finished result in; so a
// large import never holds up drawing, input or the pages' messages.

#include "main/app.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace tirvo {

// The jobs the shell has started and that have not yet posted their result.
class BackgroundJobs {
  public:
    void started();
    void finished();
    // Waits until no job runs, at most for the bound; false when one still runs then.
    bool wait_idle(std::chrono::milliseconds bound);
    size_t running() const;
    // Every job started so far, finished or not.
    uint64_t started_total() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    size_t running_ = 0;
    uint64_t started_total_ = 0;
};

// Runs work on a new thread and then done(app, result) on the loop's thread. The work gets
// nothing of the App: what it needs is captured by value when it is started. When the loop has
// ended before the work is done, the result is dropped; the writers under the work leave
// nothing half done either way.
template <class R>
void run_in_background(App& app, std::function<R()> work, std::function<void(App&, R)> done) {
    std::shared_ptr<BackgroundJobs> jobs = app.background_jobs;
    jobs->started();
    try {
        std::thread([jobs, proxy = app.proxy.clone(), work, done]() mutable {
            auto result = std::make_shared<R>(work());
            proxy.post(AgentStep{
                [done = std::move(done), result](App& a) { done(a, std::move(*result)); }});
            jobs->finished();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had (the system's limit): the work runs here, late but not lost.
        jobs->finished();
        done(app, work());
    }
}

// A result that start-up wants by a certain step, worked out on a worker meanwhile. take()
// waits for it at most for the bound; when the bound passes, start-up goes on without it, and
// the result is handed to late(app, result) on the loop when it comes. Whichever comes first
// takes it, exactly once.
template <class T>
class EarlyResult {
  public:
    using Late = std::function<void(App&, T)>;
    static std::shared_ptr<EarlyResult> start(App& app, std::function<T()> work, Late late) {
        auto slot = std::make_shared<EarlyResult>();
        run_in_background<bool>(
            app,
            [slot, work = std::move(work)] {
                T value = work();
                {
                    std::lock_guard lock(slot->mutex_);
                    slot->value_ = std::move(value);
                }
                slot->ready_.notify_all();
                return true;
            },
            [slot, late = std::move(late)](App& a, bool) {
                std::unique_lock lock(slot->mutex_);
                if (slot->taken_ || !slot->value_) return;
                slot->taken_ = true;
                T value = std::move(*slot->value_);
                slot->value_.reset();
                lock.unlock();
                late(a, std::move(value));
            });
        return slot;
    }

    std::optional<T> take(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, bound, [this] { return value_.has_value() || taken_; }) ||
            taken_) {
            return std::nullopt;
        }
        taken_ = true;
        std::optional<T> value = std::move(value_);
        value_.reset();
        return value;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool taken_ = false;
};

// The text the user sees when an import is asked for while another one still runs.
inline constexpr const char* kImportBusy = "Ein Import läuft bereits. Warte, bis er fertig ist.";

// True, after telling the user, when an import runs now; the caller then starts none.
bool refuse_second_import(App& app);

}  // namespace tirvo
