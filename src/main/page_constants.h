#pragma once

// The constants that the program's own pages share with the core: the settings' defaults and
// the addresses a bookmark or a speed-dial tile may open. The core is their one source; the
// content server hands them to the pages as api/constants.js, which every page loads before
// its own scripts, so that a change here is a change there.

#include "util/json.h"

#include <string>

namespace tirvo {

// The constants as one object: {"defaults": the settings of a fresh profile as the pages see
// them, "openable": the address starts that may open}.
Json page_constants();

// A script that defines window.tirvoConstants as a frozen copy of the constants (the program
// serves page_constants(); a test may serve others); the property can be neither replaced nor
// changed by a later script of the page.
std::string page_constants_script(const Json& constants);

}  // namespace tirvo
