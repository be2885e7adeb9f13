#include "main/session.h"

#include "main/background_work.h"
#include "main/page_calls.h"
#include "state/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tirvo {

namespace {

constexpr std::string_view kStateSave = "state";
// How long a failed state save waits before it is tried again: long enough not to spin on a
// full disk, short enough that the changes are on the disk soon after space comes back.
constexpr std::chrono::seconds kSaveRetryDelay{5};
// The reason told when the last state did not reach the disk before the browser ended.
constexpr std::string_view kSaveTimedOut = "Das Schreiben dauerte zu lange.";
// The save told when the small files' writer had not finished before the browser ended.
constexpr std::string_view kFileSavesAtQuit = "files";

// A failed save is tried again after kSaveRetryDelay: the state file with the keep flag of the
// last save, each small file with its newest text. An extension's storage writer retries by
// itself and needs nothing from here.
void schedule_save_retry(App& app) {
    if (app.saves.retry_scheduled || !app.platform) return;
    app.saves.retry_scheduled = true;
    // The task only posts: it may run inside a nested loop while a handler is busy.
    app.platform->loop().run_when_idle(
        std::chrono::duration_cast<std::chrono::milliseconds>(kSaveRetryDelay),
        [proxy = app.proxy.clone()] {
            proxy.post(AgentStep{[](App& a) {
                a.saves.retry_scheduled = false;
                if (a.saves.failing.count(kStateSave)) save_session(a, a.saves.last_keep);
                if (a.saves.files) a.saves.files->retry_failed();
            }});
        });
}

StateWriterThread& state_writer(App& app) {
    if (!app.saves.state_writer) {
        // Each write counts as background work from the moment its snapshot is queued until
        // its outcome has been posted, so that whoever waits for the shell's work waits for it.
        std::shared_ptr<BackgroundJobs> jobs = app.background_jobs;
        app.saves.state_writer = std::make_unique<StateWriterThread>(
            app.data_dir,
            [proxy = app.proxy.clone(), jobs](uint64_t, const Result<void>& written) {
                proxy.post(SaveOutcome{SaveOutcome::Writer::State, std::string(kStateSave),
                                       written});
                if (jobs) jobs->finished();
            },
            [jobs] {
                if (jobs) jobs->started();
            });
    }
    return *app.saves.state_writer;
}

FileSaves& file_saves(App& app) {
    if (!app.saves.files) {
        // Counted as background work like the state file's writes.
        std::shared_ptr<BackgroundJobs> jobs = app.background_jobs;
        app.saves.files = std::make_unique<FileSaves>(
            app.data_dir,
            [proxy = app.proxy.clone(), jobs](const std::string& what,
                                              const Result<void>& written) {
                proxy.post(SaveOutcome{SaveOutcome::Writer::File, what, written});
                if (jobs) jobs->finished();
            },
            [jobs] {
                if (jobs) jobs->started();
            });
    }
    return *app.saves.files;
}

}  // namespace

void report_save_failure(App& app, std::string_view what, std::string_view reason) {
    app.saves.failing.emplace(what);
    // A toast before the main UI page is ready would be lost; the next failure of the episode
    // (the retry comes every few seconds) tells it then.
    if (app.saves.failure_told || !app.ui_ready) return;
    app.saves.failure_told = true;
    show_toast(app, std::string(kSaveFailedToast) + std::string(reason));
}

void report_save_success(App& app, std::string_view what) {
    if (auto it = app.saves.failing.find(what); it != app.saves.failing.end())
        app.saves.failing.erase(it);
    if (app.saves.failing.empty()) app.saves.failure_told = false;
}

void save_session(App& app, bool keep) {
    std::vector<WorkspaceSave> saved;
    saved.reserve(app.workspaces.size());
    for (const Workspace& ws : app.workspaces) {
        WorkspaceSave s;
        s.id = ws.id;
        s.name = ws.name;
        s.icon = ws.icon;
        s.active_tab = ws.active;
        s.tabs.reserve(ws.tabs.size());
        for (const Tab& tab : ws.tabs) s.tabs.push_back(SavedTab{tab.url, tab.title});
        saved.push_back(std::move(s));
    }
    app.saves.last_keep = keep;
    store_session(app.app_state, app.active_workspace, std::move(saved), keep);
    // The runtime workspaces are the truth between saves: the list made for this save goes to
    // the snapshot rather than being copied once more.
    std::vector<WorkspaceSave> workspaces = std::move(app.app_state.workspaces);
    app.app_state.workspaces.clear();
    // The copy is all the loop pays (the bookmark tree only when it changed); the text is
    // rendered and written on the writer thread.
    StateSnapshot snapshot = app.saves.state_snapshots.take(app.app_state);
    snapshot.state.workspaces = std::move(workspaces);
    state_writer(app).submit(std::move(snapshot));
}

void save_file(App& app, std::string name, std::string text) {
    std::string what = name;
    file_saves(app).submit(std::move(what), std::move(name), std::move(text));
}

void remove_saved_file(App& app, std::string name) {
    std::string what = name;
    file_saves(app).remove(std::move(what), std::move(name));
}

// The outcomes come in the order each writer ran its saves: for the state file and the small
// files a later success ends the episode of an earlier failure, since every save writes the
// whole text.
void on_save_outcome(App& app, const SaveOutcome& outcome) {
    if (outcome.result) {
        report_save_success(app, outcome.what);
        return;
    }
    report_save_failure(app, outcome.what, outcome.result.error());
    if (outcome.writer != SaveOutcome::Writer::ExtensionStorage) schedule_save_retry(app);
}

namespace {

// Waits for the small files' writes at most for the bound. False, after telling it, when one
// still runs then or when the last write of a file failed.
bool finish_file_saves(App& app, std::chrono::milliseconds bound) {
    if (!app.saves.files) return true;
    if (!app.saves.files->finish(bound)) {
        std::fprintf(stderr, "%s%s\n", kSaveFailedToast.data(), kSaveTimedOut.data());
        report_save_failure(app, kFileSavesAtQuit, kSaveTimedOut);
        return false;
    }
    return app.saves.files->failed() == 0;
}

}  // namespace

bool finish_saves(App& app) {
    // Both writers share one bound: the state file is waited for first, the small files with
    // what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + StateWriterThread::kFinishBound;
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    bool state_written = true;
    if (app.saves.state_writer) {
        std::optional<Result<void>> written = app.saves.state_writer->finish(left());
        if (!written) {
            std::fprintf(stderr, "%s%s\n", kSaveFailedToast.data(), kSaveTimedOut.data());
            report_save_failure(app, kStateSave, kSaveTimedOut);
            state_written = false;
        } else {
            if (!*written)
                std::fprintf(stderr, "%s%s\n", kSaveFailedToast.data(), written->error().c_str());
            on_save_outcome(app, SaveOutcome{SaveOutcome::Writer::State, std::string(kStateSave),
                                             *written});
            state_written = static_cast<bool>(*written);
        }
    }
    const bool files_written = finish_file_saves(app, left());
    return state_written && files_written;
}

}  // namespace tirvo
