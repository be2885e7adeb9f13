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

// Handles one command text of the main UI page.
void on_ui_command(App& app, std::string_view body);

}  // namespace tirvo
