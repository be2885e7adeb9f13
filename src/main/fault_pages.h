#pragma once

// The pages a view shows in place of the engine's own when a page cannot be shown: a load that
// failed, a refused server redirect, a blocked address, a crashed web process. This module owns
// their look and their German texts; the backend only decides when to show which.

#include "platform/web_view.h"

#include <string>

namespace tirvo {

// The page for a tab or a popup. The address and the engine's reason are the web's and go in as
// text only, never as markup or script; bytes that are not UTF-8 are replaced.
std::string fault_page_html(const platform::PageFault& fault);

// The page for one of the browser's own views (the UI, the menu): the same for a failed load,
// none for a crash, since the browser builds such a view again itself.
std::string chrome_fault_page_html(const platform::PageFault& fault);

}  // namespace tirvo
