#pragma once

// Folders below the data directory that the program names from outside input, and folders it
// replaces whole (an installed extension, a mod). A replacement is written as a staging copy
// beside the target on the same file system, flushed to the disk and put in place in one step,
// so that a kill at any moment leaves either the old copy or the new one in place, never part
// of one; the next start finishes or undoes what a kill interrupted (repair_staged_swap).
//
// All of it works on paths and values only and keeps no state, so any thread may call it.

#include "util/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tirvo::folders {

// A name that becomes exactly one path component below the data directory: not empty, not made
// of dots alone, and without "/", "\", ":", NUL or any other control character (the bytes below
// 0x20 and 0x7F). Every id that a page sends and every folder name read from an imported profile
// or an archive passes here before it names a folder; a NUL would cut the path short at the
// system call, so "..\0x" would name the parent folder.
bool is_plain_name(std::string_view name);

// Removes path with everything below it, never following a link: a link is removed itself, a
// folder is entered only through a descriptor opened without following one. A missing entry is
// no error; whatever cannot be removed stays.
void remove_tree(const std::filesystem::path& path);
// The same for the entry name inside the open folder dirfd.
void remove_tree_at(int dirfd, const char* name);

// The folder below the data directory where removed folders wait for their removal to finish.
std::filesystem::path removal_trash(const std::filesystem::path& data_dir);

// Removes the entry name of the folder root (an installed mod or extension) so that a kill at any
// moment leaves it either whole in place or gone: it is first renamed into trash, a folder on the
// same file system that the next start empties, and only then removed there, which may take long.
// Neither root nor trash is entered through a link; a link named name goes itself. When no trash
// can be made (a full disk), the entry is removed in place. True when root/name is gone.
bool remove_through_trash(const std::filesystem::path& root, std::string_view name,
                          const std::filesystem::path& trash);

// Flushes every regular file and folder of the tree at path to the disk, links not followed,
// then the folder that holds it. The first failure ends it.
Result<void> sync_tree(const std::filesystem::path& path);

// The scratch names of one kind of staged replacement. All three lie in one folder on the same
// file system as the targets, where no listing of installed folders looks. The names are fixed,
// so that start-up finds them: replacements of one place run one after another, never side by
// side (callers that move them onto worker threads keep them on one).
struct StagingPlace {
    std::filesystem::path staging;  // the new copy while it is written
    std::filesystem::path aside;    // folder holding the old copy under its name, while it is
                                    // moved out of the way (only where the system cannot
                                    // exchange two folders in one step)
    std::filesystem::path marker;   // file naming the target and the staging copy once that
                                    // copy is complete and on the disk
};

// Puts the complete copy at place.staging in as root/name and removes the old copy last. The
// copy is flushed, the marker written, and then the two folders are exchanged in one step
// (renameat2 with RENAME_EXCHANGE); where the file system cannot do that, the old copy is moved
// aside first and moved back when the second rename fails. On every failure the staging copy is
// removed and root/name is as it was before; on success nothing of the scratch names is left.
Result<void> swap_in_staged(const StagingPlace& place, const std::filesystem::path& root,
                            std::string_view name);

// What a kill during swap_in_staged left behind, made whole: a complete staging copy that the
// marker names goes in; an old copy moved aside whose target is missing comes back; then the
// staging copy, the marker and the aside folder are removed. An aside copy that cannot be put
// back stays where it is rather than being deleted.
void repair_staged_swap(const StagingPlace& place, const std::filesystem::path& root);

}  // namespace tirvo::folders
