#include "main/downloads.h"

#include "main/app.h"
#include "main/commands.h"
#include "main/download_naming.h"
#include "main/events.h"
#include "main/page_calls.h"
#include "main/session.h"
#include "main/ui_commands.h"
#include "util/file_io.h"
#include "util/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tirvo {

namespace {

std::atomic<uint64_t> download_counter{1};

// Progress may come hundreds of times a second; the page redraws the list (and the open
// downloads menu) at most this often for it. New downloads and state changes go out at once.
constexpr std::chrono::milliseconds kPushInterval{100};
// The journal's name among the saves whose failures are told together.
constexpr std::string_view kDownloadJournalSave = "downloads";

const char* state_text(platform::DownloadSnapshot::State state) {
    switch (state) {
        case platform::DownloadSnapshot::State::Done:
            return "done";
        case platform::DownloadSnapshot::State::Failed:
            return "failed";
        case platform::DownloadSnapshot::State::Progress:
            break;
    }
    return "progress";
}

void post_download_update(const EventProxy& proxy, DownloadRecord record) {
    // Once the loop has ended the record is dropped.
    proxy.post(DownloadUpdate{std::move(record)});
}

// What one view's pages have started without the user: a page load may start one download of
// its own, and the refusal of further ones is told once per load.
struct AutomaticDownloads {
    std::optional<uint64_t> used_by_load;
    std::optional<uint64_t> told_for_load;
};

// Stops a download that is not to be, and keeps it until the engine has reported the end, so
// that its file is cleaned up; then it lets go of itself.
void refuse_download(const std::shared_ptr<platform::Download>& operation) {
    operation->set_on_changed([keep = operation]() mutable {
        if (!keep || keep->snapshot().state == platform::DownloadSnapshot::State::Progress) return;
        std::shared_ptr<platform::Download> last = std::move(keep);
        last->set_on_changed({});
    });
    operation->cancel();
}

void on_download_starting(const EventProxy& proxy, const std::weak_ptr<DownloadOperations>& table,
                          AutomaticDownloads& automatic,
                          std::shared_ptr<platform::Download> operation) {
    if (!operation) return;
    auto operations = table.lock();
    if (!operations) {
        // The browser is shutting down: nothing would show or finish this download.
        operation->cancel();
        return;
    }
    const platform::DownloadOrigin origin = operation->origin();
    if (!origin.user_gesture) {
        if (automatic.used_by_load == origin.load_id) {
            if (automatic.told_for_load != origin.load_id) {
                automatic.told_for_load = origin.load_id;
                proxy.post(DownloadRefused{to_valid_utf8_lossy(
                    std::filesystem::path(operation->snapshot().path).filename().string())});
            }
            refuse_download(operation);
            return;
        }
        automatic.used_by_load = origin.load_id;
    }
    const uint64_t id = take_download_id();
    operations->remember(id, operation);
    DownloadRecord first = read_download_record(id, *operation);
    operations->journal.note(first);
    post_download_update(proxy, std::move(first));
    // The operation holds this function; it must not hold the operation in turn.
    std::weak_ptr<platform::Download> weak = operation;
    operation->set_on_changed([proxy, table, id, weak] {
        auto op = weak.lock();
        if (!op) return;
        DownloadRecord record = read_download_record(id, *op);
        if (record.state != "progress") {
            if (auto t = table.lock()) {
                t->forget(id);
                t->journal.note(record);
            }
        }
        post_download_update(proxy, std::move(record));
    });
}

DownloadRecord* find_record(App& app, uint64_t id) {
    for (DownloadRecord& r : app.downloads) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// Starts the coalescing time after a call into the page: progress arriving within it waits for
// its end. Every call starts it anew.
void start_push_wait(App& app) {
    const uint64_t generation = ++app.download_runtime.push.generation;
    if (!app.platform) return;
    app.download_runtime.push.waiting = true;
    app.platform->loop().call_later(kPushInterval, [proxy = app.proxy.clone(), generation] {
        proxy.post(DownloadsPushDue{generation});
    });
}

// The first bytes of text, at most max_bytes, cut before a character that would not fit.
std::string utf8_prefix(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return to_valid_utf8_lossy(text);
    size_t keep = max_bytes;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return to_valid_utf8_lossy(text.substr(0, keep));
}

std::string error_text(int err) {
    if (err == ENOSPC || err == EDQUOT) return "Kein Speicherplatz mehr frei";
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// A path as JSON text keeps every byte: bytes outside printable ASCII and "%" are written as
// %XX, since file names need not be UTF-8.
std::string encode_path(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c < 0x20 || c >= 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> decode_path(const std::string& text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool has_suffix(const std::string& lower_name, std::string_view suffix) {
    return lower_name.size() > suffix.size() &&
           lower_name.compare(lower_name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_desktop_entry(std::string_view head) {
    // The group header may follow comment lines and blank lines.
    size_t at = 0;
    if (head.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
    while (at < head.size()) {
        const size_t end = std::min(head.find('\n', at), head.size());
        std::string_view line = head.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line == "[Desktop Entry]") return true;
        if (!line.empty() && line.front() != '#') return false;
        at = end + 1;
    }
    return false;
}

void open_download(App& app, uint64_t id) {
    const DownloadRecord* r = find_record(app, id);
    // Only what finished and is still there: a running download is a partial file, a failed one
    // a leftover or someone else's file of that name by now.
    if (!r || r->state != "done" || r->path.empty()) return;
    const std::filesystem::path path = r->path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    platform::System& system = app.platform->system();
    // A program would start with the user's rights at one click; the folder shows it instead,
    // so that the user decides. Failures to start are ignored.
    if (runs_as_program(system, path)) {
        (void)system.reveal_file(path);
    } else {
        (void)system.open_path(path);
    }
}

void reveal_download(App& app, uint64_t id) {
    const DownloadRecord* r = find_record(app, id);
    if (!r || r->path.empty()) return;
    (void)app.platform->system().reveal_file(r->path);
}

void open_download_folder(App& app) {
    if (auto folder = app.platform->system().downloads_dir()) {
        (void)app.platform->system().open_path(*folder);
    }
}

}  // namespace

uint64_t take_download_id() {
    return download_counter.fetch_add(1, std::memory_order_relaxed);
}

void DownloadOperations::remember(uint64_t id, std::shared_ptr<platform::Download> operation) {
    operations_[id] = std::move(operation);
}

void DownloadOperations::forget(uint64_t id) {
    operations_.erase(id);
}

std::shared_ptr<platform::Download> DownloadOperations::find(uint64_t id) const {
    auto it = operations_.find(id);
    return it == operations_.end() ? nullptr : it->second;
}

bool DownloadJournal::note(const DownloadRecord& record) {
    bool changed = false;
    if (record.state == "progress") {
        if (!entries_.count(record.id) && entries_.size() < kMaxJournaledDownloads) {
            Entry e;
            e.url = utf8_prefix(record.url, kMaxJournalUrlBytes);
            e.path = record.path;
            e.total = record.total;
            entries_.emplace(record.id, std::move(e));
            changed = true;
        }
    } else {
        changed = entries_.erase(record.id) > 0;
    }
    if (!changed && !unwritten_) return true;
    // Progress comes many times a second: a journal that could not be written is tried again
    // with it, but at most once a second, while a change is written at once.
    const auto now = std::chrono::steady_clock::now();
    if (!changed && now - last_attempt_ < kJournalRetryInterval) return false;
    last_attempt_ = now;
    return write();
}

bool DownloadJournal::write() {
    if (folder_.empty()) return true;
    bool ok;
    if (entries_.empty()) {
        // Nothing runs: no journal at all, so that a start finds nothing to repair.
        ok = ::unlink((folder_ / kDownloadJournalName).c_str()) == 0 || errno == ENOENT;
        if (ok) file_io::fsync_dir(folder_);
    } else {
        Json list = Json::array();
        for (const auto& [id, e] : entries_) {
            list.push_back(Json{{"url", e.url}, {"path", encode_path(e.path)}, {"total", e.total}});
        }
        ok = file_io::replace_file_durably(folder_, kDownloadJournalName,
                                           to_compact_json(Json{{"downloads", std::move(list)}}));
    }
    const int err = errno;
    unwritten_ = !ok;
    if (!ok && !failing_) new_failure_ = true;
    failing_ = !ok;
    errno = err;
    return ok;
}

namespace {

// The largest journal a start reads: 64 entries of a cut address and a path fit many times.
constexpr off_t kMaxJournalBytes = 1 << 20;

// The record of a download that the journal names; its partial files are removed. Only files
// directly inside the download folder are touched, and of the download's own file only the
// empty one that was reserved for it: one with content and no partial file beside it is the
// finished download.
DownloadRecord repair_download(const std::string& url, const std::string& path, int64_t total,
                               const std::optional<std::filesystem::path>& folder) {
    DownloadRecord r;
    r.id = take_download_id();
    r.url = url;
    r.path = path;
    r.name = to_valid_utf8_lossy(std::filesystem::path(path).filename().string());
    r.total = total;
    r.state = "failed";
    r.reason = kDownloadInterrupted;
    const std::filesystem::path p(path);
    const std::string name = p.filename().string();
    if (!folder || !p.is_absolute() || p != p.lexically_normal() || name.empty() || name == "." ||
        name == ".." || p.parent_path() != folder->lexically_normal()) {
        return r;
    }
    const std::string partial = path + ".wkdownload";
    struct stat st;
    const bool has_partial = ::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (has_partial) {
        r.received = st.st_size;
        ::unlink(partial.c_str());
    }
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size == 0) {
            ::unlink(path.c_str());
        } else if (!has_partial) {
            r.state = "done";
            r.reason.clear();
            r.received = st.st_size;
            if (r.total < 0) r.total = st.st_size;
        }
    }
    return r;
}

}  // namespace

void repair_downloads(App& app) {
    app.download_runtime.operations->journal.set_folder(app.data_dir);
    const std::filesystem::path journal = app.data_dir / kDownloadJournalName;
    // A staging copy that a kill left is never the journal.
    ::unlink((journal.string() + ".tmp").c_str());
    std::optional<Json> parsed;
    if (const int fd = file_io::open_regular_for_read(journal, false); fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size <= kMaxJournalBytes) {
            if (auto text = file_io::read_whole_fd(fd)) parsed = parse_json(*text);
        }
        ::close(fd);
    }
    const std::optional<std::filesystem::path> folder = app.platform->system().downloads_dir();
    size_t repaired = 0;
    if (parsed && parsed->is_object()) {
        if (const Json* list = json_member(*parsed, "downloads"); list && list->is_array()) {
            for (const Json& e : *list) {
                if (repaired == kMaxJournaledDownloads) break;
                if (!e.is_object()) continue;
                const auto path = decode_path(json_string(e, "path").value_or(""));
                if (!path || path->empty()) continue;
                const Json* total = json_member(e, "total");
                const int64_t size =
                    total && total->is_number_integer() ? total->get<int64_t>() : -1;
                DownloadRecord r = repair_download(
                    utf8_prefix(json_string(e, "url").value_or(""), kMaxJournalUrlBytes), *path,
                    size, folder);
                app.downloads.insert(app.downloads.begin(), std::move(r));
                ++repaired;
            }
        }
    }
    if (app.downloads.size() > kMaxListedDownloads) app.downloads.resize(kMaxListedDownloads);
    // Whatever stands under the journal's name (a damaged file, a pipe, a link) goes with it.
    if (::unlink(journal.c_str()) == 0) file_io::fsync_dir(app.data_dir);
}

void install_download_handler(platform::WebViewCallbacks& callbacks, const EventProxy& proxy,
                              std::weak_ptr<DownloadOperations> operations,
                              const platform::System& system) {
    callbacks.choose_download_path = download_path_chooser(system);
    auto automatic = std::make_shared<AutomaticDownloads>();
    callbacks.on_download = [proxy, operations,
                             automatic](std::shared_ptr<platform::Download> operation) {
        on_download_starting(proxy, operations, *automatic, std::move(operation));
    };
}

DownloadRecord read_download_record(uint64_t id, const platform::Download& operation) {
    const platform::DownloadSnapshot s = operation.snapshot();
    DownloadRecord r;
    r.id = id;
    r.url = s.url;
    r.path = s.path;
    r.name = to_valid_utf8_lossy(std::filesystem::path(s.path).filename().string());
    r.received = s.received;
    r.total = s.total;
    r.state = state_text(s.state);
    if (s.state == platform::DownloadSnapshot::State::Failed) {
        r.reason = download_failure_text(s.failure);
    }
    return r;
}

void on_download_update(App& app, DownloadRecord record) {
    // Again here: a write that failed in the handler is retried, and the user told of it as of
    // every failed save, once per episode.
    DownloadJournal& journal = app.download_runtime.operations->journal;
    if (!journal.note(record) && journal.take_new_failure()) {
        report_save_failure(app, kDownloadJournalSave, error_text(errno));
    } else if (!journal.failing()) {
        report_save_success(app, kDownloadJournalSave);
    }
    DownloadRecord* existing = find_record(app, record.id);
    const bool is_new = existing == nullptr;
    const bool state_changed = is_new || existing->state != record.state;
    std::optional<std::string> new_name;
    if (is_new) {
        new_name = record.name;
        app.downloads.insert(app.downloads.begin(), std::move(record));
    } else {
        *existing = std::move(record);
    }
    // A running download cut from the list keeps its operation; its next update brings it back
    // at the front, as a new one.
    if (app.downloads.size() > kMaxListedDownloads) app.downloads.resize(kMaxListedDownloads);
    if (state_changed || !app.download_runtime.push.waiting) {
        push_downloads(app, new_name);
    } else {
        app.download_runtime.push.pending = true;
    }
}

void on_download_refused(App& app, const std::string& name) {
    show_toast(app, "Weitere Downloads ohne Klick blockiert: Diese Seite wollte auch „" + name +
                        "“ herunterladen");
}

void on_downloads_push_due(App& app, uint64_t generation) {
    // A later call started a time of its own.
    if (generation != app.download_runtime.push.generation) return;
    app.download_runtime.push.waiting = false;
    if (app.download_runtime.push.pending) push_downloads(app, std::nullopt);
}

void push_downloads(App& app, const std::optional<std::string>& new_name) {
    std::string list = to_compact_json(downloads_to_json(app.downloads));
    const std::string script =
        page_call("setDownloads", js_json_text(list) + "," +
                                      (new_name ? js_string(*new_name) : std::string("null")));
    // The page now has this list: the next state push need not send it again.
    app.pushed.keys.insert_or_assign("downloads", std::move(list));
    app.download_runtime.push.pending = false;
    eval_ui(app, script);
    start_push_wait(app);
}

void cancel_download(App& app, uint64_t id) {
    // A counted copy: the state change that the cancel causes may remove the entry meanwhile.
    std::shared_ptr<platform::Download> operation = app.download_runtime.operations->find(id);
    if (operation) operation->cancel();
}

void clear_finished_downloads(std::vector<DownloadRecord>& list) {
    std::erase_if(list, [](const DownloadRecord& r) { return r.state != "progress"; });
}

Json download_record_to_json(const DownloadRecord& r) {
    return Json{{"id", r.id},       {"url", r.url},           {"path", r.path},
                {"name", r.name},   {"received", r.received}, {"total", r.total},
                {"state", r.state}, {"reason", r.reason}};
}

Json downloads_to_json(const std::vector<DownloadRecord>& list) {
    Json out = Json::array();
    for (const DownloadRecord& r : list) out.push_back(download_record_to_json(r));
    return out;
}

std::string downloads_agent_text(const std::vector<DownloadRecord>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const DownloadRecord& r : list) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["id"] = r.id;
        record["url"] = r.url;
        record["path"] = r.path;
        record["name"] = r.name;
        record["received"] = r.received;
        record["total"] = r.total;
        record["state"] = r.state;
        record["reason"] = r.reason;
        out.push_back(std::move(record));
    }
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool runs_as_program(const platform::System& system, const std::filesystem::path& path) {
    std::string lower = path.filename().string();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    // Windows ignores trailing dots and spaces of a name, and so does a runner that follows it.
    while (!lower.empty() && (lower.back() == '.' || lower.back() == ' ')) lower.pop_back();
    // The endings are a second net under the desktop's own judgement below, for the types its
    // database lacks (many systems know no batch files or Windows links).
    for (std::string_view suffix :
         {".desktop", ".appimage", ".sh",  ".bash", ".zsh", ".ksh", ".csh", ".run",  ".exe",
          ".bat",     ".cmd",      ".com", ".lnk",  ".msi", ".msp", ".jar", ".jnlp", ".scr",
          ".pif",     ".cpl",      ".ps1", ".vbs",  ".vbe", ".wsf", ".hta"}) {
        if (has_suffix(lower, suffix)) return true;
    }
    // Opening never blocks (a named pipe in the file's place) and reads only a regular file.
    const int fd = file_io::open_regular_for_read(path, true);
    if (fd < 0) return true;
    struct stat st;
    bool program = ::fstat(fd, &st) != 0 || (st.st_mode & 0111) != 0;
    if (!program) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        const std::string_view head(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        program = head.substr(0, 4) ==
                      "\x7F"
                      "ELF" ||
                  head.substr(0, 2) == "#!" || head.substr(0, 2) == "MZ" ||
                  is_desktop_entry(head) ||
                  system.starts_as_program(path.filename().string(), head);
    }
    ::close(fd);
    return program;
}

namespace {

constexpr UiCommand kDownloadCommands[] = {
    {"dlOpen", PopupRule::Close,
     [](App& app, const Json& m) { open_download(app, json_uint(m, "dlId")); }},
    {"dlFolder", PopupRule::Close,
     [](App& app, const Json& m) { reveal_download(app, json_uint(m, "dlId")); }},
    {"dlRoot", PopupRule::Close, [](App& app, const Json&) { open_download_folder(app); }},
    {"dlCancel", PopupRule::Close,
     [](App& app, const Json& m) { cancel_download(app, json_uint(m, "dlId")); }},
    {"dlClear", PopupRule::Close,
     [](App& app, const Json&) {
         clear_finished_downloads(app.downloads);
         push_downloads(app, std::nullopt);
     }},
};

}  // namespace

UiCommandTable download_commands() { return kDownloadCommands; }

}  // namespace tirvo
