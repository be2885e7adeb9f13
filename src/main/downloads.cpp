#include "main/downloads.h"

#include "main/app.h"
#include "main/events.h"
#include "main/page_calls.h"
#include "main/ui_commands.h"
#include "util/file_io.h"
#include "util/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace tirvo {

namespace {

std::atomic<uint64_t> download_counter{1};

// Progress may come hundreds of times a second; the page redraws the list (and the open
// downloads menu) at most this often for it. New downloads and state changes go out at once.
constexpr std::chrono::milliseconds kPushInterval{100};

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

void on_download_starting(const EventProxy& proxy, const std::weak_ptr<DownloadOperations>& table,
                          std::shared_ptr<platform::Download> operation) {
    if (!operation) return;
    auto operations = table.lock();
    if (!operations) {
        // The browser is shutting down: nothing would show or finish this download.
        operation->cancel();
        return;
    }
    const uint64_t id = take_download_id();
    operations->remember(id, operation);
    post_download_update(proxy, read_download_record(id, *operation));
    // The operation holds this function; it must not hold the operation in turn.
    std::weak_ptr<platform::Download> weak = operation;
    operation->set_on_changed([proxy, table, id, weak] {
        auto op = weak.lock();
        if (!op) return;
        DownloadRecord record = read_download_record(id, *op);
        if (record.state != "progress") {
            if (auto t = table.lock()) t->forget(id);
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
    const uint64_t generation = ++app.download_push.generation;
    if (!app.platform) return;
    app.download_push.waiting = true;
    app.platform->loop().call_later(kPushInterval, [proxy = app.proxy.clone(), generation] {
        proxy.post(DownloadsPushDue{generation});
    });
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
    if (runs_as_program(path)) {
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

void install_download_handler(platform::WebViewCallbacks& callbacks, const EventProxy& proxy,
                              std::weak_ptr<DownloadOperations> operations) {
    callbacks.on_download = [proxy, operations](std::shared_ptr<platform::Download> operation) {
        on_download_starting(proxy, operations, std::move(operation));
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
    return r;
}

void on_download_update(App& app, DownloadRecord record) {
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
    if (state_changed || !app.download_push.waiting) {
        push_downloads(app, new_name);
    } else {
        app.download_push.pending = true;
    }
}

void on_downloads_push_due(App& app, uint64_t generation) {
    // A later call started a time of its own.
    if (generation != app.download_push.generation) return;
    app.download_push.waiting = false;
    if (app.download_push.pending) push_downloads(app, std::nullopt);
}

void push_downloads(App& app, const std::optional<std::string>& new_name) {
    std::string list = to_compact_json(downloads_to_json(app.downloads));
    const std::string script =
        page_call("setDownloads", js_json_text(list) + "," +
                                      (new_name ? js_string(*new_name) : std::string("null")));
    // The page now has this list: the next state push need not send it again.
    app.ui_pushed.insert_or_assign("downloads", std::move(list));
    app.download_push.pending = false;
    eval_ui(app, script);
    start_push_wait(app);
}

void cancel_download(App& app, uint64_t id) {
    // A counted copy: the state change that the cancel causes may remove the entry meanwhile.
    std::shared_ptr<platform::Download> operation = app.download_operations->find(id);
    if (operation) operation->cancel();
}

void clear_finished_downloads(std::vector<DownloadRecord>& list) {
    std::erase_if(list, [](const DownloadRecord& r) { return r.state != "progress"; });
}

Json download_record_to_json(const DownloadRecord& r) {
    return Json{{"id", r.id},     {"url", r.url},           {"path", r.path},
                {"name", r.name}, {"received", r.received}, {"total", r.total},
                {"state", r.state}};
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
        out.push_back(std::move(record));
    }
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool runs_as_program(const std::filesystem::path& path) {
    std::string lower = path.filename().string();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    for (std::string_view suffix : {".desktop", ".appimage", ".sh", ".bash", ".zsh", ".ksh",
                                    ".csh", ".run", ".exe"}) {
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
        program = head.substr(0, 4) == "\x7F"
                                       "ELF" ||
                  head.substr(0, 2) == "#!" || is_desktop_entry(head);
    }
    ::close(fd);
    return program;
}

bool on_download_command(App& app, std::string_view cmd, const Json& message) {
    if (cmd == "dlOpen") {
        open_download(app, json_uint(message, "dlId"));
    } else if (cmd == "dlFolder") {
        reveal_download(app, json_uint(message, "dlId"));
    } else if (cmd == "dlRoot") {
        open_download_folder(app);
    } else if (cmd == "dlCancel") {
        cancel_download(app, json_uint(message, "dlId"));
    } else if (cmd == "dlClear") {
        clear_finished_downloads(app.downloads);
        push_downloads(app, std::nullopt);
    } else {
        return false;
    }
    return true;
}

}  // namespace tirvo
