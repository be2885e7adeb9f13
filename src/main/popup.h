#pragma once

// The extension popup: the page an extension's toolbar button opens, in a view of the tab
// profile (where the extension is loaded) over the top right corner of the tab area. At most
// one is open; close_popup (page_calls.h) is the closing step that many operations share.

#include "main/app.h"
#include "platform/geometry.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tirvo {

// Where a popup opens for this content rectangle, in logical pixels: 400 × 580, 8 px in from
// the rectangle's right edge (at 0 when that is not right of 0) and 4 px below its top.
platform::Rect popup_bounds(const platform::Rect& content_rect);

// The extension button's click: closes the popup when it is this extension's, else closes any
// other and opens this one's, or tells the user why it cannot open. A closing click (the page
// saw its press while this extension's popup was open) never opens it, also when the press,
// taking the focus from the popup, has closed it already.
void toggle_ext_popup(App& app, const std::string& ext_id, bool closing_click = false);

// The view of this id is the open popup's.
bool is_open_popup(const App& app, uint64_t view_id);

// A view lost the keyboard focus: when it is the open popup's, the popup closes, as a click
// outside it closes other browsers' popups.
void on_view_focus_lost(App& app, uint64_t view_id);

}  // namespace tirvo
