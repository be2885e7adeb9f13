#include "main/session.h"

#include "main/background_work.h"
#include "main/page_calls.h"
#include "state/session.h"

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

void schedule_save_retry(App& app) {
    if (app.save_retry_scheduled || !app.platform) return;
    app.save_retry_scheduled = true;
    // The task only posts: it may run inside a nested loop while a handler is busy.
    app.platform->loop().run_when_idle(
        std::chrono::duration_cast<std::chrono::milliseconds>(kSaveRetryDelay),
        [proxy = app.proxy.clone()] {
            proxy.post(AgentStep{[](App& a) {
                a.save_retry_scheduled = false;
                if (a.failing_saves.count(kStateSave)) save_session(a, a.last_save_keep);
            }});
        });
}

// The outcome of a write of the state file, in the order of the saves: a later success ends
// the episode of an earlier failure, since every save writes the whole state.
void on_state_written(App& app, const Result<void>& written) {
    if (written) {
        report_save_success(app, kStateSave);
        return;
    }
    report_save_failure(app, kStateSave, written.error());
    schedule_save_retry(app);
}

StateWriterThread& state_writer(App& app) {
    if (!app.state_writer) {
        // Each write counts as background work from the moment its snapshot is queued until
        // its outcome has been posted, so that whoever waits for the shell's work waits for it.
        std::shared_ptr<BackgroundJobs> jobs = app.background_jobs;
        app.state_writer = std::make_unique<StateWriterThread>(
            app.data_dir,
            [proxy = app.proxy.clone(), jobs](uint64_t, const Result<void>& written) {
                proxy.post(AgentStep{[written](App& a) { on_state_written(a, written); }});
                if (jobs) jobs->finished();
            },
            [jobs] {
                if (jobs) jobs->started();
            });
    }
    return *app.state_writer;
}

}  // namespace

void report_save_failure(App& app, std::string_view what, std::string_view reason) {
    app.failing_saves.emplace(what);
    // A toast before the main UI page is ready would be lost; the next failure of the episode
    // (the retry comes every few seconds) tells it then.
    if (app.save_failure_told || !app.ui_ready) return;
    app.save_failure_told = true;
    show_toast(app, std::string(kSaveFailedToast) + std::string(reason));
}

void report_save_success(App& app, std::string_view what) {
    if (auto it = app.failing_saves.find(what); it != app.failing_saves.end())
        app.failing_saves.erase(it);
    if (app.failing_saves.empty()) app.save_failure_told = false;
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
    app.last_save_keep = keep;
    store_session(app.app_state, app.active_workspace, std::move(saved), keep);
    // The runtime workspaces are the truth between saves: the list made for this save goes to
    // the snapshot rather than being copied once more.
    std::vector<WorkspaceSave> workspaces = std::move(app.app_state.workspaces);
    app.app_state.workspaces.clear();
    // The copy is all the loop pays (the bookmark tree only when it changed); the text is
    // rendered and written on the writer thread.
    StateSnapshot snapshot = app.state_snapshots.take(app.app_state);
    snapshot.state.workspaces = std::move(workspaces);
    state_writer(app).submit(std::move(snapshot));
}

bool finish_saves(App& app) {
    if (!app.state_writer) return true;
    std::optional<Result<void>> written = app.state_writer->finish(StateWriterThread::kFinishBound);
    if (!written) {
        std::fprintf(stderr, "%s%s\n", kSaveFailedToast.data(), kSaveTimedOut.data());
        report_save_failure(app, kStateSave, kSaveTimedOut);
        return false;
    }
    if (!*written) std::fprintf(stderr, "%s%s\n", kSaveFailedToast.data(), written->error().c_str());
    on_state_written(app, *written);
    return static_cast<bool>(*written);
}

}  // namespace tirvo
