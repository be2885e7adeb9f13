#pragma once

// Saves owns the shell's writers of the program's data and how their saves fare: the state
// file's writer thread and the snapshots it is handed, the worker for the small files of the
// data folder, the saves that failed and whether the user has been told, and the pending
// retry and title save. main/session.h hands work to the writers and takes their outcomes
// back as SaveOutcome events.

#include "main/file_saves.h"
#include "state/state_writer.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tirvo {

struct Saves {
    // Writes the state file off the loop (state/state_writer.h); made by the first save.
    std::unique_ptr<StateWriterThread> state_writer;
    StateSnapshots state_snapshots;
    // Writes the small files off the loop (main/file_saves.h); made by the first save of one.
    std::unique_ptr<FileSaves> files;

    // The saves that failed and have not been written since ("state", a small file, an
    // extension's storage, the download journal), and whether the user has been told of this
    // episode. A retry is on its way while retry_scheduled is set; the state file is saved
    // again with the keep flag of the last save.
    std::set<std::string, std::less<>> failing;
    bool failure_told = false;
    bool retry_scheduled = false;
    bool last_keep = true;

    // A save for a changed page title is on its way (TitleSaveDue): titles that follow within
    // the wait share it.
    bool title_save_pending = false;
};

}  // namespace tirvo
