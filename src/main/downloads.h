#pragma once

// Downloads of the tab and popup views: the id counter, the running operations, the list the
// main UI page and the agent see and its two JSON forms. The page's downloads commands are the
// table download_commands() (commands.h).

#include "main/download_record.h"
#include "platform/platform.h"
#include "platform/web_view.h"
#include "util/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirvo {

struct App;
class EventProxy;

// How many downloads the list keeps, newest first.
inline constexpr size_t kMaxListedDownloads = 50;

// The next id of the process-wide counter: 1, 2, 3, … in a run, never saved.
uint64_t take_download_id();

// The journal of the downloads that run, a small file in the data folder, written again (into a
// staging file that is synced and renamed over it) whenever a download starts or ends. The
// next start learns from it which downloads a killed run left unfinished (repair_downloads).
inline constexpr const char* kDownloadJournalName = "downloads-running.json";
// At most this many downloads are noted, the oldest first; the address of each is cut to
// kMaxJournalUrlBytes (a data: address can be megabytes long).
inline constexpr size_t kMaxJournaledDownloads = 64;
inline constexpr size_t kMaxJournalUrlBytes = 2048;
// How often progress alone retries a journal that could not be written.
inline constexpr std::chrono::seconds kJournalRetryInterval{1};

class DownloadJournal {
  public:
    // Where the journal lives; nothing is written before this is set.
    void set_folder(std::filesystem::path folder) { folder_ = std::move(folder); }
    // Notes a record: a running one is added, a finished or failed one taken out. Writes the
    // journal when that changed it, or when an earlier write failed (then at most once per
    // kJournalRetryInterval). False when the journal is not written (errno tells why after a
    // failed write); a later call tries again.
    bool note(const DownloadRecord& record);
    size_t size() const { return entries_.size(); }
    // True once for each run of failed writes, so that the user hears of it once.
    bool take_new_failure() { return std::exchange(new_failure_, false); }
    // The last write failed and none has succeeded since.
    bool failing() const { return failing_; }

  private:
    struct Entry {
        std::string url, path;
        int64_t total = -1;
    };
    bool write();

    std::filesystem::path folder_;
    std::map<uint64_t, Entry> entries_;
    bool unwritten_ = false;
    bool failing_ = false, new_failure_ = false;
    std::chrono::steady_clock::time_point last_attempt_{};
};

// The engine's operations of the downloads that still run, by id. Used on the loop's thread
// only; an entry lives from the start of a download until it leaves "progress".
class DownloadOperations {
  public:
    // An operation already stored under the id is released.
    void remember(uint64_t id, std::shared_ptr<platform::Download> operation);
    void forget(uint64_t id);
    // A counted copy, so that the entry may go while the caller still uses the operation.
    std::shared_ptr<platform::Download> find(uint64_t id) const;
    size_t size() const { return operations_.size(); }
    // Lets go of every operation; the journal keeps them, so that the next start lists what
    // quitting stopped.
    void clear() { operations_.clear(); }

    // Noted by the download handlers the moment a download starts or ends, before its event
    // waits in the loop's queue, so that a kill meanwhile still finds it.
    DownloadJournal journal;

  private:
    std::map<uint64_t, std::shared_ptr<platform::Download>> operations_;
};

// At start-up: the downloads that the journal names are the ones a killed or quitting run left
// unfinished. Their partial files in the download folder (the engine's "{file}.wkdownload" and
// the empty file reserved for the download) are removed, and each is listed as failed,
// "Abgebrochen"; one whose file was completed before the journal could say so is listed as
// done. Then the journal and its staging file go. Nothing outside the download folder, and no
// file with content other than a partial one, is ever removed.
void repair_downloads(App& app);

// What the shell keeps between two calls of the downloads list into the main UI page.
struct DownloadsPush {
    bool waiting = false;     // the last call went out less than the coalescing time ago
    bool pending = false;     // a change arrived since and waits for the end of that time
    uint64_t generation = 0;  // counts the calls, so that only the last call's time counts
};

// What runs of the downloads beside their records (which are the model's): the engine's
// operations of the running ones, shared with the views' download handlers, and the pacing of
// the list's pushes.
struct DownloadRuntime {
    std::shared_ptr<DownloadOperations> operations = std::make_shared<DownloadOperations>();
    DownloadsPush push;
};

// Gives a view's callbacks the download handler: every download it starts gets an id, is
// remembered and reports each change as a DownloadUpdate event. A page may start one download
// per load without the user's click or key press; each further one of that load is stopped at
// once, never listed, and the first of them is told as a DownloadRefused event. Its files get
// free names in the system's download folder (download_path_chooser); the system must outlive
// every download.
void install_download_handler(platform::WebViewCallbacks& callbacks, const EventProxy& proxy,
                              std::weak_ptr<DownloadOperations> operations,
                              const platform::System& system);

DownloadRecord read_download_record(uint64_t id, const platform::Download& operation);

// The event loop's part of a DownloadUpdate: the list rule, then the call into the main UI page.
void on_download_update(App& app, DownloadRecord record);
// A page's automatic download was refused: the user hears of it in a toast.
void on_download_refused(App& app, const std::string& name);
// The coalescing time after a call into the page is over.
void on_downloads_push_due(App& app, uint64_t generation);

// Calls tirvo.setDownloads with the list and the new download's name (or null).
void push_downloads(App& app, const std::optional<std::string>& new_name);

// The reason of a download that failed because the engine's network process ended.
inline constexpr const char* kNetworkProcessEnded = "Der Netzwerkprozess wurde beendet";
// The reason of a download that a killed or quitting browser left unfinished.
inline constexpr const char* kDownloadInterrupted = "Abgebrochen";

// Cancels a running download; one that is not running (or unknown) is left alone.
void cancel_download(App& app, uint64_t id);

// Keeps the records whose state is "progress", in their order.
void clear_finished_downloads(std::vector<DownloadRecord>& list);

// The record for the main UI page: a built object, so its keys are in byte order.
Json download_record_to_json(const DownloadRecord& record);
Json downloads_to_json(const std::vector<DownloadRecord>& list);
// The list for the agent: the pretty JSON form, each record's members in declaration order.
std::string downloads_agent_text(const std::vector<DownloadRecord>& list);

// A file that would start as a program when opened on this desktop: one with an executable bit,
// one whose content type the desktop runs (System::starts_as_program), an ELF or Windows program,
// a script (a "#!" first line), a desktop entry, or a file with the ending of a program, script,
// installer, link or Java launcher. A file that cannot be read as a regular file counts as one.
bool runs_as_program(const platform::System& system, const std::filesystem::path& path);

}  // namespace tirvo
