#pragma once

// A download as the shell lists it, and the event that carries its changes to the loop.

#include <cstdint>
#include <string>

namespace tirvo {

struct DownloadRecord {
    uint64_t id = 0;       // from the process-wide download counter, 1, 2, 3, … in a run
    std::string url;       // "" when the engine gives none
    std::string path;      // the file the download writes, as the file system names it
    std::string name;      // the last part of path as text (invalid UTF-8 replaced), or ""
    int64_t received = 0;  // bytes so far
    int64_t total = 0;     // bytes expected; -1 when the server gave no length
    std::string state;     // "progress", "done" or "failed"
    std::string reason;    // why a failed download failed, in German; "" when the engine gave none
};

// A download started or changed: one record, new or changed.
struct DownloadUpdate {
    DownloadRecord record;
};

// A page's further download without the user's click was refused; name is its file's name.
struct DownloadRefused {
    std::string name;
};

// The short wait after a call of the downloads list into the main UI page is over; generation
// tells which call it followed.
struct DownloadsPushDue {
    uint64_t generation = 0;
};

}  // namespace tirvo
