#pragma once

// The commands of the main UI page: a JSON object with the name in "cmd" and its fields.

#include "main/app.h"
#include "util/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tirvo {

// Field readers of the bridge messages. A message that is not an object has no members.
std::string json_str(const Json& message, std::string_view key);  // "" otherwise
uint64_t json_uint(const Json& message, std::string_view key);    // 0 otherwise
int64_t json_int(const Json& message, std::string_view key, int64_t fallback);
double json_num(const Json& message, std::string_view key, double fallback);
bool json_flag(const Json& message, std::string_view key, bool fallback);
Json json_any(const Json& message, std::string_view key);  // null otherwise

// Handles one command text of the main UI page: the entry of its name in the command tables
// (commands.h) runs, after its popup rule. A text that is no JSON does nothing; a name without an
// entry closes an open extension popup and does nothing else.
void on_ui_command(App& app, std::string_view body);

// What the toolbar's buttons and Ctrl+D do in the shown tab, for callers that hold no command
// text. None of them touches an open extension popup: a caller closes it first where the
// command would.
void go_back(App& app);
void go_forward(App& app);
void stop_active(App& app);
void reload_active(App& app);
// Bookmarks the shown tab's address, or removes its bookmark; a new-tab page is never bookmarked.
void toggle_bookmark(App& app);

}  // namespace tirvo
