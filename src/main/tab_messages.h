#pragma once

// Messages of tab and popup pages: shortcuts and typed keys from the init script, the speed
// dial and the alignment request of the new-tab page.

#include "main/app.h"

#include <string>
#include <string_view>

namespace tirvo {

// Runs at the start of every top-level document of a tab, in a script world of its own. It
// reports Ctrl shortcuts and typed keys over the init script's channel.
const std::string& tab_init_script();

bool is_all_digits(std::string_view text);

// A key press that is no browser shortcut, named as Chrome names its keys ("Ctrl+Shift+Y"),
// from a tab page or the main UI page: an extension's command, or its button's.
void on_extension_shortcut(App& app, const std::string& key);

// Handles one message of a tab page. Shortcut and key messages count only when they came over
// the init script's channel; the dial and align messages only from the new-tab page.
void on_tab_ipc(App& app, uint64_t tab_id, std::string_view body, std::string_view page_url,
                bool from_init_script);

}  // namespace tirvo
