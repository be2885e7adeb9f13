#pragma once

// Small POSIX file helpers for the files the browser keeps in its data directory. They report
// failure by their result and never throw; errno tells the reason where the call sets one.
//
// Every entry of the data directory may be something other than a regular file: a named pipe, a
// socket, a device, a folder or a symbolic link left there by a mistake or by a hostile program.
// Opening a named pipe blocks until someone opens its other end, which would stall the event
// loop for good, so these helpers open without blocking and look at the entry before they read
// or write it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tirvo::file_io {

// The system's text for an errno code, as the program shows file-system errors: the message,
// then " (os error N)".
std::string os_error_text(int code);

// Reads from the descriptor's current offset to the end of the file.
std::optional<std::string> read_whole_fd(int fd);

// Writes every byte, retrying short writes and interrupted calls.
bool write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (a rename in it is durable only after this).
bool fsync_dir(const std::filesystem::path& dir);

// Opens a regular file for reading; -1 for anything else. The open itself never blocks, and an
// entry that is not a regular file once opened (a pipe, socket, device or folder) is closed
// again at once. With follow_links false a symbolic link is refused as well.
int open_regular_for_read(const std::filesystem::path& path, bool follow_links);

// Takes the group's and others' permission bits off an open file or folder, when this user owns
// it; the owner's bits stay. Works on the descriptor, so it changes exactly the entry that was
// opened and never the target of a link put in its place afterwards.
void narrow_to_owner(int fd);

// Narrows the regular file at path (not following a link) with narrow_to_owner. Anything else,
// or a missing entry, is left alone.
void narrow_file_to_owner(const std::filesystem::path& path);

// Creates path as a new, empty file for writing, readable and writable by its owner only. An
// entry of that name that is not a folder is removed first, whatever it is: a leftover file, a
// named pipe, a socket, or a symbolic link (the link, never its target). A folder of that name
// stays and makes the call fail. -1 on failure.
int create_fresh(const std::filesystem::path& path);

// Creates a folder of the program's (and any missing parents) for its owner only (0700); an
// existing folder is left as it is. False when there is no folder of that name afterwards.
bool make_private_dir(const std::filesystem::path& dir);

// Replaces dir/name with a file holding exactly bytes, readable by its owner only: the bytes go
// to dir/name.tmp, are flushed to the disk, and the temporary file is renamed over dir/name, so
// a crash leaves either the old file or the new one, never a partial one. False on any failure,
// with the temporary file removed again.
bool replace_file_durably(const std::filesystem::path& dir, const std::string& name,
                          std::string_view bytes);

}  // namespace tirvo::file_io
