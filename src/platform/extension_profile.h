#pragma once

// The seam's extension profile of the tab context: the engine's list of unpacked extensions,
// their buttons, clicks and shortcuts, and the browser the extensions reach (ExtensionBrowser).

#include "extension_host/extension_tab.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::platform {

class WebView;

// An unpacked browser extension as the engine knows it: the id the engine gave it (which need
// not equal its folder's name) and the name it reports.
struct EngineExtension {
    std::string id;
    std::string name;
};

// A tab of the browser as extensions see it (the record lives with the extension host's
// engine-free half; its view is the address of the tab's WebView, a key only).
using ExtensionTab = exthost::ExtensionTab;

// What an extension put on its toolbar button for the shown tab: an empty text shows no badge.
// color and text_color are CSS colours in one of the forms "#rrggbb", "#rrggbbaa" or a colour
// name, empty for the browser's own; title empty is the extension's name; icon is a data:
// address of a PNG, empty for the manifest's icon; a button that is not enabled shows so and
// does nothing when clicked.
struct ExtensionBadge {
    std::string text;
    std::string color;
    std::string text_color;
    std::string title;
    std::string icon;
    bool enabled = true;

    bool operator==(const ExtensionBadge&) const = default;
};

// The shell's side of what extensions reach in the browser: its tabs and its toolbar buttons.
// The tab calls are always accepted and answer exactly once, later, on the loop's thread and
// never from inside the call (the shell changes its tabs between the engine's callbacks).
class ExtensionBrowser {
  public:
    virtual ~ExtensionBrowser() = default;

    using TabDone = std::function<void(Result<ExtensionTab>)>;
    // Opens a tab with the address (the new-tab page for an empty one) in the shown workspace;
    // active false leaves the shown tab shown.
    virtual void create_tab(const std::string& url, bool active, TabDone done) = 0;
    // Loads the address in the tab when one is given and shows the tab when active is set.
    virtual void update_tab(uint64_t id, const std::optional<std::string>& url, bool active,
                            TabDone done) = 0;
    // Closes the tabs; an unknown id fails the call before any tab is closed.
    using RemoveDone = std::function<void(Result<void>)>;
    virtual void remove_tabs(const std::vector<uint64_t>& ids, RemoveDone done) = 0;
    // Moves the tabs as chrome.tabs.move does (index −1: the end); an unknown id fails the call
    // before any tab moves. The answer: each tab as it stands after all moves, with the index
    // it moved from and to in its own step (later steps may shift it again).
    struct MovedTab {
        ExtensionTab tab;
        size_t from = 0, to = 0;
    };
    using MoveDone = std::function<void(Result<std::vector<MovedTab>>)>;
    virtual void move_tabs(const std::vector<uint64_t>& ids, int64_t index, MoveDone done) = 0;

    // The extension with this engine id changed its badge. Called on the loop's thread.
    virtual void badge_changed(const std::string& engine_id, const ExtensionBadge& badge) = 0;
    // Writing an extension's storage area failed with this reason, and it is tried again; or
    // it was written after such failures. Called on the loop's thread.
    virtual void storage_failed(const std::string& area, const std::string& reason) {
        (void)area;
        (void)reason;
    }
    virtual void storage_saved(const std::string& area) { (void)area; }
};

// The browser extensions loaded into the tab views' profile. The engine keeps them across runs,
// so the shell synchronises them with its folders at each start of the main page.
//
// Every call either is refused at once (an error carrying the engine's text, and its callback
// is never called) or is accepted and answers exactly once, later, on the loop's thread and
// never from inside the call itself, so the caller's handler has returned by then.
class ExtensionProfile {
  public:
    virtual ~ExtensionProfile() = default;

    // The extensions the profile holds. The answer is none when the engine completed the call
    // without a list.
    using ListDone = std::function<void(std::optional<std::vector<EngineExtension>>)>;
    virtual Result<void> list_extensions(ListDone done) = 0;

    // Takes one extension, by the engine's id, out of the profile.
    using RemoveDone = std::function<void(Result<void>)>;
    virtual Result<void> remove_extension(const std::string& engine_id, RemoveDone done) = 0;

    // Loads the unpacked extension in a folder (the one holding its manifest.json). The answer
    // is the loaded extension, none when the engine completed without one, or an error with the
    // engine's text (a manifest it cannot read, a version it does not run).
    using AddDone = std::function<void(Result<std::optional<EngineExtension>>)>;
    virtual Result<void> add_extension_folder(const std::filesystem::path& folder,
                                              AddDone done) = 0;

    // Gives the profile the shell's side (null takes it back); the profile keeps the pointer
    // until then and calls nothing on it afterwards.
    virtual void set_browser(ExtensionBrowser* browser) = 0;
    // The browser's tabs now. The shell tells the profile after every change; the profile
    // answers the extensions' tab queries from the newest list and tells them what changed.
    virtual void tabs_changed(const std::vector<ExtensionTab>& tabs) = 0;

    // The user clicked the extension's button while the tab was shown. The answer says what
    // follows: its popup page (a path inside the folder), or nothing more because the
    // extension heard of the click itself or its button is disabled. Unknown: the profile keeps
    // no such state, and the manifest's popup holds.
    struct ActionClick {
        enum class Kind { Unknown, Popup, Handled, Disabled } kind = Kind::Unknown;
        std::string popup;
    };
    virtual ActionClick action_clicked(const std::string& engine_id, uint64_t tab_id) {
        (void)engine_id;
        (void)tab_id;
        return {};
    }

    // The user pressed a shortcut ("Ctrl+Shift+Y", as Chrome writes it) while the tab was
    // shown; one the browser uses itself is never an extension's. handled: an extension's command has it; it
    // heard of it itself, or run_action names the extension (by engine id) whose button the
    // shortcut clicks.
    struct CommandPress {
        bool handled = false;
        std::string run_action;
    };
    virtual CommandPress command_pressed(const std::string& shortcut, uint64_t tab_id) {
        (void)shortcut;
        (void)tab_id;
        return {};
    }
};

}  // namespace tirvo::platform
