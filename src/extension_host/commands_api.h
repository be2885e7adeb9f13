#pragma once

// The engine-free half of chrome.commands: the manifest's commands with their suggested keys,
// the shortcut each one gets here (none where the browser uses the keys itself), getAll's
// answer, which command a pressed shortcut is, and the event the extension hears of it.

#include "extension_host/host_manifest.h"
#include "util/json.h"

#include <optional>
#include <string>
#include <vector>

namespace tirvo::exthost {

struct Command {
    std::string name;         // "_execute_action" runs the extension's button
    std::string description;
    std::string shortcut;     // as Chrome writes it: "Ctrl+Shift+Y"; empty: none
};

// Chrome's form of a key text ("ctrl+shift+y" → "Ctrl+Shift+Y"): Ctrl or Alt, maybe Shift,
// and one key (A–Z, 0–9, Comma, Period, Home, End, PageUp, PageDown, Space, Insert, Delete,
// Up, Down, Left, Right). None for a text that is no such shortcut.
std::optional<std::string> normalized_shortcut(const std::string& text);

// Whether the browser uses the shortcut itself (new tab, close tab, address, bookmark, tab and
// workspace switching, reload): such a shortcut stays the browser's.
bool browser_shortcut(const std::string& shortcut);

// The manifest's commands (version 3 "_execute_action", version 2 "_execute_browser_action"
// too), with the suggested key for Linux ("linux", else "default").
std::vector<Command> manifest_commands(const HostManifest& manifest);

// getAll's answer.
Json commands_json(const std::vector<Command>& commands);

// The shortcut of a pressed key text that an extension may have: none for a text that is no
// shortcut and for one the browser keeps.
std::optional<std::string> extension_shortcut(const std::string& key);
// The extension's command with the shortcut; null when none has it.
const Command* command_for(const std::vector<Command>& commands, const std::string& shortcut);
// The commands.onCommand event of the command, with the tab shown (null for none).
Json command_event(const Command& command, const Json& tab);

}  // namespace tirvo::exthost
