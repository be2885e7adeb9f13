#pragma once

// The engine-free half of chrome.commands: the manifest's commands with their suggested keys,
// the shortcut each one gets here (none where the browser uses the keys itself), getAll's
// answer, and which command a pressed shortcut is.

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

}  // namespace tirvo::exthost
