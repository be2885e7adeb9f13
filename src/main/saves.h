#pragma once

// Saves owns the shell's writers of the program's data apart from the state file's, and what
// the shell keeps of the files they write: the worker for the small files of the data folder
// and the extension removal list as it stands, of which ext_remove.json is the saved copy.
// main/session.h hands work to them and takes their outcomes back as SaveOutcome events.

#include "main/file_saves.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirvo {

struct Saves {
    // Writes the small files off the loop; made by the first save of one.
    std::unique_ptr<FileSaves> files;
    // The extensions to take out of the engine at the next synchronisation: read from
    // ext_remove.json when first needed, then kept here and written out after each change.
    std::optional<std::vector<std::string>> ext_remove;
};

}  // namespace tirvo
