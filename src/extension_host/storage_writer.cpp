#include "extension_host/storage_writer.h"

#include "util/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace tirvo::exthost {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct StorageWriter::Shared {
    StorageWriterOptions options;
    Write write;
    Report report;

    std::mutex mutex;
    std::condition_variable wake;  // the thread waits here for changes, flushes and the end
    std::condition_variable done;  // flush() and the end wait here for the thread
    std::map<std::string, Pending> pending;
    Clock::time_point due;
    bool stop = false;
    bool finished = false;
    uint64_t flush_asked = 0, flush_done = 0;
    uint64_t generation = 0;  // counts the wakes for new changes
    bool flush_clean = true;  // nothing was left unwritten by the last flush

    // What is pending for an area starts anew from these entries or this value (mutex held).
    Pending& reopen(const std::string& key, Area area) {
        Pending& p = pending[key];
        p.opened = std::move(area);
        p.entries.clear();
        return p;
    }
    // Sets the time the pending changes are due and wakes the thread for it (mutex held).
    void due_at(Clock::time_point when) {
        due = when;
        ++generation;
        wake.notify_all();
    }

    // The thread's own: the areas as written, and those that wait for a write.
    std::map<std::string, Area> areas;
    std::set<std::string> dirty;
};

StorageWriter::StorageWriter(StorageWriterOptions options, Write write, Report report)
    : shared_(std::make_shared<Shared>()) {
    shared_->options = options;
    shared_->write = write ? std::move(write) : Write(&StorageWriter::write_file);
    shared_->report = std::move(report);
    thread_ = std::thread(&StorageWriter::run, shared_);
}

StorageWriter::~StorageWriter() {
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->wake.notify_all();
    const bool ended = shared_->done.wait_for(lock, shared_->options.final_bound,
                                              [&] { return shared_->finished; });
    lock.unlock();
    // A disk that does not answer must not hold up the end of the program; the thread keeps
    // what it shares alive and ends on its own.
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

StorageWriter::Area StorageWriter::make_area(const fs::path& dir, const std::string& name,
                                             std::map<std::string, std::string> entries,
                                             std::shared_ptr<const Json> whole) {
    Area area;
    area.dir = dir;
    area.name = name;
    area.entries = std::move(entries);
    area.whole = std::move(whole);
    return area;
}

void StorageWriter::open(const std::string& area, const fs::path& dir, const std::string& name,
                         std::map<std::string, std::string> entries) {
    std::lock_guard lock(shared_->mutex);
    shared_->reopen(area, make_area(dir, name, std::move(entries), nullptr));
    if (shared_->pending.size() == 1) shared_->due_at(Clock::now() + shared_->options.delay);
}

void StorageWriter::change(const std::string& area, EntryChanges entries) {
    if (entries.empty()) return;
    std::lock_guard lock(shared_->mutex);
    const bool was_idle = shared_->pending.empty();
    Pending& p = shared_->pending[area];
    for (auto& [key, text] : entries) p.entries[key] = std::move(text);
    if (was_idle) shared_->due_at(Clock::now() + shared_->options.delay);
}

void StorageWriter::replace(const std::string& file, const fs::path& dir,
                            const std::string& name, std::shared_ptr<const Json> value,
                            Done done) {
    std::lock_guard lock(shared_->mutex);
    const bool was_idle = shared_->pending.empty();
    Pending& p = shared_->reopen(file, make_area(dir, name, {}, std::move(value)));
    p.replaced = true;
    if (done) {
        p.waiters.push_back(std::move(done));
        shared_->due_at(Clock::now());
    } else if (was_idle) {
        shared_->due_at(Clock::now() + shared_->options.delay);
    }
}

bool StorageWriter::flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(shared_->mutex);
    const uint64_t asked = ++shared_->flush_asked;
    shared_->wake.notify_all();
    if (!shared_->done.wait_for(
            lock, bound, [&] { return shared_->flush_done >= asked || shared_->finished; })) {
        return false;
    }
    return shared_->flush_done >= asked && shared_->flush_clean;
}

Result<void> StorageWriter::write_file(const fs::path& dir, const std::string& name,
                                       const std::string& text) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    fs::permissions(dir, fs::perms::owner_all, ec);
    if (!file_io::replace_file_durably(dir, name, text)) {
        const int err = errno;
        std::string reason = std::error_code(err, std::generic_category()).message();
        return make_error(reason + " (os error " + std::to_string(err) + ")");
    }
    return {};
}

std::optional<Json> StorageWriter::read_stored_value(const fs::path& dir,
                                                     const std::string& name) {
    std::error_code ec;
    fs::remove(dir / (name + ".tmp"), ec);
    const int fd = file_io::open_regular_for_read(dir / name, false);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text = file_io::read_whole_fd(fd);
    ::close(fd);
    return text ? parse_json(*text) : std::nullopt;
}

Json StorageWriter::read_stored(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    fs::remove(dir / (name + ".tmp"), ec);
    const int fd = file_io::open_regular_for_read(dir / name, true);
    if (fd < 0) return Json::object();
    std::optional<std::string> text = file_io::read_whole_fd(fd);
    ::close(fd);
    std::optional<Json> value = text ? parse_json(*text) : std::nullopt;
    return value && value->is_object() ? std::move(*value) : Json::object();
}

void StorageWriter::run(std::shared_ptr<Shared> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        // The earliest moment something is due: the gathered changes, or a failed area's retry.
        std::optional<Clock::time_point> next;
        if (!s->pending.empty()) next = s->due;
        for (const std::string& name : s->dirty) {
            const Area& a = s->areas[name];
            if (a.failing) next = next ? std::min(*next, a.retry_at) : a.retry_at;
        }
        const uint64_t seen = s->generation;
        auto woken = [&] {
            return s->stop || s->flush_asked > s->flush_done || s->generation != seen;
        };
        if (next) {
            s->wake.wait_until(lock, *next, woken);
        } else {
            s->wake.wait(lock, woken);
        }
        // Changes that came while waiting bring a new time: look again.
        if (!(s->stop || s->flush_asked > s->flush_done || (next && Clock::now() >= *next)))
            continue;

        const bool forced = s->stop || s->flush_asked > s->flush_done;
        const uint64_t flush_asked = s->flush_asked;
        const bool stopping = s->stop;
        std::map<std::string, Pending> taken = std::move(s->pending);
        s->pending.clear();
        lock.unlock();

        for (auto& [name, p] : taken) {
            if (p.replaced) {
                // A new value of a failing file keeps its failure, so that its next success is
                // told, and its wait before the next try.
                Area& a = s->areas[name];
                p.opened->failing = a.failing;
                p.opened->retry = a.retry;
                p.opened->retry_at = a.retry_at;
                p.opened->waiters = std::move(a.waiters);
                for (Done& d : p.waiters) p.opened->waiters.push_back(std::move(d));
                a = std::move(*p.opened);
                s->dirty.insert(name);
                continue;
            }
            if (p.opened) s->areas[name] = std::move(*p.opened);
            auto found = s->areas.find(name);
            if (found == s->areas.end() || p.entries.empty()) continue;
            for (auto& [key, text] : p.entries) {
                if (text) {
                    found->second.entries[key] = std::move(*text);
                } else {
                    found->second.entries.erase(key);
                }
            }
            s->dirty.insert(name);
        }
        const Clock::time_point now = Clock::now();
        for (auto it = s->dirty.begin(); it != s->dirty.end();) {
            Area& a = s->areas[*it];
            // A caller waiting for its value is answered now, not after the failure's wait.
            if (a.failing && !forced && now < a.retry_at && a.waiters.empty()) {
                ++it;
                continue;
            }
            Result<void> outcome =
                s->write(a.dir, a.name, a.whole ? to_compact_json(*a.whole) : area_text(a.entries));
            for (Done& d : a.waiters) d(outcome);
            a.waiters.clear();
            if (outcome) {
                if (a.failing && s->report) s->report(*it, outcome);
                a.failing = false;
                a.retry = std::chrono::milliseconds(0);
                it = s->dirty.erase(it);
                continue;
            }
            if (s->report) s->report(*it, outcome);
            a.failing = true;
            a.retry = a.retry.count() == 0 ? s->options.retry_first
                                           : std::min(a.retry * 2, s->options.retry_most);
            a.retry_at = Clock::now() + a.retry;
            ++it;
        }

        lock.lock();
        if (forced) {
            s->flush_done = flush_asked;
            s->flush_clean = s->dirty.empty() && s->pending.empty();
            s->done.notify_all();
        }
        if (stopping) {
            // One last try for each area at the end; what still fails is lost with the run,
            // and was reported.
            s->finished = true;
            s->done.notify_all();
            return;
        }
    }
}

}  // namespace tirvo::exthost
