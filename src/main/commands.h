#pragma once

// The commands of the main UI page as data: each command's name, what it does to an open
// extension popup, and its handler, which reads the message's fields itself. Each area keeps its
// table next to its code; one lookup over all of them serves on_ui_command.

#include "util/json.h"

#include <span>
#include <string_view>

namespace tirvo {

struct App;

// Whether a command leaves an open extension popup open. Layout, the window's own drags and the
// menu keep it (the menu may open over the popup), and so does an extension's shortcut, which
// toggles it; every other command closes it before it runs.
enum class PopupRule { Close, Keep };

struct UiCommand {
    std::string_view name;
    PopupRule popup;
    void (*run)(App& app, const Json& message);
};

using UiCommandTable = std::span<const UiCommand>;

// The tables of the areas, each defined with the code it calls.
UiCommandTable download_commands();   // dlOpen, dlFolder, dlRoot, dlCancel, dlClear
UiCommandTable mod_commands();        // importModFile, importModFolder, importOperaMods, removeMod
UiCommandTable extension_commands();  // extOptions, extEnable, extRemove, imports, refreshSources

// Every table of the main UI page's commands; each name occurs in one of them once.
std::span<const UiCommandTable> ui_command_tables();

// The entry of a name; none for a name no table has.
const UiCommand* find_ui_command(std::string_view name);

// The popup rule, then the handler.
void run_ui_command(App& app, const UiCommand& command, const Json& message);

}  // namespace tirvo
