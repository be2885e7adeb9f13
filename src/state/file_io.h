#pragma once

// Small POSIX file helpers of the state library. They report failure by their result and never
// throw; errno tells the reason.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tirvo::state_io {

// Reads from the descriptor's current offset to the end of the file.
std::optional<std::string> read_whole_fd(int fd);

// Writes every byte, retrying short writes and interrupted calls.
bool write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (a rename in it is durable only after this).
bool fsync_dir(const std::filesystem::path& dir);

}  // namespace tirvo::state_io
