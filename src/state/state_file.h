#pragma once

// The state file's text: its strict reader and its exact writer.

#include "state/app_state.h"
#include "util/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo {

// The deepest bookmark tree the state file can carry, a top-level bookmark being level 1. The
// reader refuses containers nested deeper than 127 levels along the fields it reads, and every
// tree level costs two of them (the node's object and its children array).
inline constexpr size_t kMaxFileBookmarkDepth = 62;

// Reads the text of a state file strictly: valid UTF-8, any number of leading U+FEFF skipped,
// one JSON value of AppState shape and nothing but white space after it. Nothing on any
// deviation; there is no partial result.
std::optional<AppState> read_state_text(std::string_view text);

// The same for a file. Nothing when it cannot be opened or read. The file is never changed.
std::optional<AppState> read_state_file(const std::filesystem::path& path);

// The exact text state.json holds for this state: declaration order, two-space layout, no final
// line feed. Bookmarks below kMaxFileBookmarkDepth are written as that level's last folder's
// entries (see limit_bookmark_depth), so what is written can always be read back. Invalid UTF-8
// in a text is written as U+FFFD for the same reason.
std::string render_state(const AppState& state);

// The same text into `out`, replacing its content; lets a caller that renders often keep the
// buffer's memory.
void render_state_into(const AppState& state, std::string& out);
// The same with the bookmarks given apart; the state's own are not looked at.
void render_state_into(const AppState& state, const std::vector<Bookmark>& bookmarks,
                       std::string& out);

// A settings number as the state file writes it: the shortest digits that read back as the same
// double, plain from 0.00001 up to below 1e16 (0.6, 1.0, 0.0), else in exponent form (1e+16,
// 2.5e-7); null when the value is not finite.
std::string format_state_number(double value);

// The bookmark tree as the state file keeps it: unchanged up to kMaxFileBookmarkDepth levels;
// every node deeper than that becomes, in pre-order and without children, an entry of its
// ancestor folder at level kMaxFileBookmarkDepth - 1. No node is dropped.
std::vector<Bookmark> limit_bookmark_depth(const std::vector<Bookmark>& bookmarks);

// Writes state.json in data_dir atomically: the text goes to a fresh state.json.tmp, readable by
// its owner only (a leftover entry of that name, a named pipe included, is removed first), and
// is flushed to the disk; the current state.json is copied over state.backup.json when it is
// readable, then the temporary file replaces state.json. A failure leaves the previous
// state.json (and backup) in place, removes the temporary file and gives the system's error
// text. Called from one thread at a time: in the shell, the state writer's (state_writer.h).
Result<void> write_state(const AppState& state, const std::filesystem::path& data_dir);
// The same with the bookmarks given apart (a tree shared with the loop); the state's own are
// not looked at.
Result<void> write_state(const AppState& state, const std::vector<Bookmark>& bookmarks,
                         const std::filesystem::path& data_dir);

// write_state for callers that have no one to tell of a failure (tests, tools).
void save_state(const AppState& state, const std::filesystem::path& data_dir);

// Takes the group's and others' permission bits off the state files in data_dir that are
// regular files owned by this user: state.json, its backup, its set-aside copy and their
// temporary files, as older versions left them. A symbolic link is not followed.
void narrow_state_files(const std::filesystem::path& data_dir);

// The state to start with: state.json when it is readable; otherwise an existing state.json is
// set aside as state.defekt.json and state.backup.json is tried, then the defaults. An empty
// workspace list becomes the three default workspaces, and an active_workspace out of range
// becomes 0. Never fails and writes nothing else.
AppState load_state(const std::filesystem::path& data_dir);

}  // namespace tirvo
