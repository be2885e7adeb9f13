/*
 * Turns the JSON messages posted by tab pages into browser actions. The script from
 * tab_init_script runs inside the page, watches key presses and posts small objects whose "t"
 * names their kind. on_tab_ipc parses such a body, looks its kind up in kTabMessages, checks that
 * the message came by the way that row demands, and only then runs the row's handler. Malformed
 * bodies and unknown kinds are dropped without an answer.
 */
#include "main/tab_messages.h"

#include "main/extension_commands.h"
#include "main/extension_tabs.h"
#include "main/page_calls.h"
#include "main/popup.h"
#include "main/session.h"
#include "main/tabs.h"
#include "main/ui_commands.h"
#include "main/ui_state.h"
#include "state/bookmarks.h"
#include "util/json.h"
#include "util/url.h"

namespace tirvo {

namespace {
constexpr size_t kMaxDialEntries = 60;
}

// The text is built once and the reference stays valid for later calls. Its first listener sits in
// the capture phase, and a browser shortcut returns early there, so that one press is not reported
// again as "ext" or "key". Digits go by e.code: Ctrl+Shift+2 gives k "2" with shift set, whatever
// character the layout puts there. For typed text only the sort of key is sent, not the character.
const std::string& tab_init_script() {
    static const std::string script = R"JS((function () {
  if (window.top !== window || window.__tirvo) return;
  window.__tirvo = 1;
  var send = function (o) {
    try { if (window.ipc) window.ipc.postMessage(JSON.stringify(o)); } catch (e) {}
  };
  var shortcuts = ['t', 'w', 'l', 'd', 'tab', '1', '2', '3', '4', '5', '6', '7', '8', '9'];
  window.addEventListener('keydown', function (e) {
    // Only the user's own key presses count: a page can dispatch key events of its own.
    if (!e.isTrusted) return;
    if (e.ctrlKey || e.metaKey) {
      // The engine reports Ctrl+Shift+Tab with the key "Unidentified": where the key says
      // nothing, the key's place on the keyboard names it.
      var c = e.code || '';
      var k = e.key && e.key !== 'Unidentified' ? e.key.toLowerCase() : '';
      if (c.indexOf('Digit') === 0) k = c.slice(5);
      else if (c === 'Tab') k = 'tab';
      else if (!k && c.indexOf('Key') === 0) k = c.slice(3).toLowerCase();
      if (shortcuts.indexOf(k) >= 0) {
        e.preventDefault();
        e.stopImmediatePropagation();
        send({ t: 'sc', k: k, shift: e.shiftKey });
        return;
      }
    }
    // Any other shortcut may be an extension's command, named as Chrome names its keys.
    if ((e.ctrlKey || e.altKey) && !(e.ctrlKey && e.altKey) && !e.repeat) {
      var code = e.code || '', key = '';
      if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
      else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
      else if (code.indexOf('Arrow') === 0) key = code.slice(5);
      else if (['Comma', 'Period', 'Home', 'End', 'PageUp', 'PageDown', 'Space', 'Insert',
                'Delete'].indexOf(code) >= 0) key = code;
      if (key) {
        send({ t: 'ext', k: (e.ctrlKey ? 'Ctrl+' : 'Alt+') + (e.shiftKey ? 'Shift+' : '') + key });
      }
    }
    if (e.ctrlKey || e.metaKey) return;
    if (e.repeat || e.altKey) return;
    if (e.key === 'Backspace') send({ t: 'key', k: 'backspace' });
    else if (e.key === 'Enter') send({ t: 'key', k: 'enter' });
    else if (e.key === ' ') send({ t: 'key', k: 'space' });
    else if (e.key && Array.from(e.key).length === 1) send({ t: 'key', k: 'letter' });
  }, true);
  // Escape closes an extension's popup, unless its page used the key itself (closing a dialog
  // of its own): asked after the page's listeners have run.
  window.addEventListener('keydown', function (e) {
    if (e.isTrusted && e.key === 'Escape' && !e.defaultPrevented && !e.repeat) send({ t: 'esc' });
  });
})();)JS";
    return script;
}

// Accepts ASCII digits only and is true for empty text, so a caller that needs a digit must check
// the length as well, as on_shortcut does.
bool is_all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

namespace {

void on_shortcut(App& app, const Json& m) {
    const std::string k = json_str(m, "k");
    const bool shift = json_flag(m, "shift", false);
    if (k == "tab") {
        cycle_tab(app, shift ? -1 : 1);
    } else if (k == "d") {
        // As the toolbar's star: an open extension popup closes first.
        close_popup(app);
        toggle_bookmark(app);
    } else if (k == "l") {
        focus_address(app);
    } else if (k == "t") {
        new_tab(app, newtab_url(), true);
        play_sound(app, "TAB_INSERT");
    } else if (k == "w") {
        // close_tab erases the Tab from its workspace, so this pointer must not be used after the
        // call; the id goes in by value.
        if (Tab* tab = active_tab(app)) {
            close_tab(app, tab->id);
            play_sound(app, "TAB_CLOSE");
        }
    } else if (k.size() == 1 && is_all_digits(k)) {
        const uint64_t n = static_cast<uint64_t>(k[0] - '0');
        // Key 1 is index 0 and key 9 index 8. A 0, which the script's list does not hold, also
        // gives index 0 instead of wrapping round below zero.
        const uint64_t i = n == 0 ? 0 : n - 1;
        if (shift) {
            select_workspace(app, i);
            play_sound(app, "TAB_SLASH");
        } else if (app.active_workspace < app.workspaces.size()) {
            const Workspace& ws = app.workspaces[app.active_workspace];
            // A digit past the last tab does nothing: with three tabs, 5 is ignored, and 9 means
            // the ninth tab, not the last one.
            if (i < ws.tabs.size()) select_tab(app, ws.tabs[i].id);
        }
    }
}

// Replaces the whole speed dial, so an empty or absent list clears it. The sending tab's id goes
// along as the one new-tab page not to reload.
void on_dial(App& app, uint64_t tab_id, const Json& m) {
    std::vector<Dial> dial;
    if (const Json* list = json_member(m, "list"); list && list->is_array()) {
        for (const Json& entry : *list) {
            // The limit counts entries that were accepted; one that parse_dial_entry rejects takes
            // up no place.
            if (dial.size() >= kMaxDialEntries) break;
            if (auto d = parse_dial_entry(app.app_state.settings.search_engine, entry))
                dial.push_back(std::move(*d));
        }
    }
    app.app_state.speed_dial = std::move(dial);
    update_newtab_info(app);
    save_session(app, true);
    reload_newtabs_except(app, tab_id);
}

}  // namespace

void on_extension_shortcut(App& app, const std::string& key) {
    platform::ExtensionProfile* profile =
        app.extension_browser ? app.extension_browser->profile() : nullptr;
    // The longest name the tab script builds, "Ctrl+Shift+PageDown", has 19 characters, so 64
    // leaves ample room while keeping oversized strings from the engine.
    if (!profile || key.empty() || key.size() > 64) return;
    const Tab* shown = active_tab(app);
    const auto press = profile->command_pressed(key, shown ? shown->id : 0);
    // An empty run_action means that the press leaves no button action for the browser to carry
    // out.
    if (press.run_action.empty()) return;
    for (const auto& info : app.installed_extensions) {
        // run_action holds the engine's id of the extension, while the popup is opened by the id
        // in installed_extensions, so each installed one is translated until one matches.
        if (engine_extension_id(app, info.id) == press.run_action) {
            toggle_ext_popup(app, info.id);
            return;
        }
    }
}

namespace {

// Where a message of a tab page counts from. A page's own script could post a shortcut or a key
// on the page's channel: only the init script's channel carries the user's real key presses. The
// speed dial and the alignment request are the new-tab page's own.
enum class MessageSource { InitScript, NewtabPage };

// One kind of message. run is a plain function pointer, so a lambda placed in the table cannot
// capture anything and must work from its arguments.
struct TabMessage {
    std::string_view type;  // the message's "t"
    MessageSource source;
    void (*run)(App& app, uint64_t tab_id, const Json& message);
};

// Each type occurs once, so the order of the rows does not matter. A new kind needs a row here
// with the source that may send it; without one on_tab_ipc drops it.
constexpr TabMessage kTabMessages[] = {
    {"sc", MessageSource::InitScript,
     [](App& app, uint64_t, const Json& m) { on_shortcut(app, m); }},
    {"ext", MessageSource::InitScript,
     [](App& app, uint64_t, const Json& m) { on_extension_shortcut(app, json_str(m, "k")); }},
    {"key", MessageSource::InitScript,
     [](App& app, uint64_t, const Json& m) {
         // A message without a string "k" is passed on as a letter.
         const auto k = json_string(m, "k");
         eval_ui(app, page_call("key", js_string(k.value_or("letter"))));
     }},
    {"esc", MessageSource::InitScript,
     [](App& app, uint64_t tab_id, const Json&) {
         // tab_id is the id of the view that sent the message, so Escape pressed in an ordinary
         // tab leaves an open popup alone.
         if (is_open_popup(app, tab_id)) close_popup(app);
     }},
    {"dial", MessageSource::NewtabPage, on_dial},
    {"align", MessageSource::NewtabPage,
     [](App& app, uint64_t, const Json&) { align_newtabs(app); }},
};

}  // namespace

void on_tab_ipc(App& app, uint64_t tab_id, std::string_view body, std::string_view page_url,
                bool from_init_script) {
    auto parsed = parse_json(body);
    if (!parsed) return;
    const Json& m = *parsed;
    const auto t = json_string(m, "t");
    if (!t) return;
    for (const TabMessage& message : kTabMessages) {
        if (message.type != *t) continue;
        // The two sources are proved differently: the channel for key presses, the address of the
        // page for the new-tab page's own requests.
        const bool counts = message.source == MessageSource::InitScript
                                ? from_init_script
                                : is_newtab_url(page_url);
        if (counts) message.run(app, tab_id, m);
        // The search ends here even when the message did not count, since no other row has this
        // type.
        return;
    }
}

}  // namespace tirvo
