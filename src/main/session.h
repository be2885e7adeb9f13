#pragma once

// Saving the session: the runtime workspaces and tabs into the saved state, handed to the
// writers off the loop, and what a save's outcome does (the toast of a failed save, its retry).

#include "main/app.h"

#include <string>
#include <string_view>

namespace tirvo {

// The toast of a save that failed: "Änderungen konnten nicht gespeichert werden: " and the
// reason.
inline constexpr std::string_view kSaveFailedToast =
    "Änderungen konnten nicht gespeichert werden: ";

// Stores the runtime workspaces and the active workspace into the App's saved state, with the
// tabs only when keep is set, and hands a copy of it to the state writer thread, which writes
// the state file; its outcome comes back to the loop as a posted step. A failed write is told
// with report_save_failure and tried again after a while until it succeeds; every later save
// writes the whole state, so the first one that succeeds holds every change made meanwhile.
void save_session(App& app, bool keep);

// Hands the newest text of the data folder's file `name` (or its removal) to the writer of the
// small files (main/file_saves.h), which writes it off the loop; its outcome comes back as a
// SaveOutcome named after the file. A failed write is told with report_save_failure and tried
// again after a while, with the newest text the file was given by then.
void save_file(App& app, std::string name, std::string text);
void remove_saved_file(App& app, std::string name);

// The one place the outcomes of the saves arrive: a success ends the writer's part of the
// failure episode, a failure is told and, unless the writer retries by itself, tried again.
void on_save_outcome(App& app, const SaveOutcome& outcome);

// Before the browser ends: waits until the newest state handed to the writer and the small
// files handed over have been written, together at most StateWriterThread::kFinishBound. True
// when they were; otherwise the failure is told (the state file's on the standard error
// stream too, as the window may be gone) and false is returned.
bool finish_saves(App& app);

// For every writer of the program's data (the state file, an extension's storage): a failed
// save of `what` shows the toast kSaveFailedToast + reason, once per failure episode; the
// episode lasts while any writer's last save failed. A failure before the main UI page is ready
// is told by the first failure after that. report_save_success(what) ends that writer's part
// of the episode. Loop thread only.
void report_save_failure(App& app, std::string_view what, std::string_view reason);
void report_save_success(App& app, std::string_view what);

}  // namespace tirvo
