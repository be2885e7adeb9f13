#include "main/background_work.h"

#include "main/page_calls.h"

namespace tirvo {

void BackgroundJobs::started() {
    std::lock_guard lock(mutex_);
    ++running_;
    ++started_total_;
}

void BackgroundJobs::finished() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    idle_.notify_all();
}

bool BackgroundJobs::wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

size_t BackgroundJobs::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

uint64_t BackgroundJobs::started_total() const {
    std::lock_guard lock(mutex_);
    return started_total_;
}

bool refuse_second_import(App& app) {
    if (!app.import_running) return false;
    show_toast(app, kImportBusy);
    return true;
}

}  // namespace tirvo
