#pragma once

// The script that gives every extension context its chrome.* objects.

#include <string_view>

namespace tirvo::platform::gtk {

// The text of chrome_shim.js, compiled into the program: a function expression that takes the
// configuration of one extension context.
std::string_view chrome_shim_source();

}  // namespace tirvo::platform::gtk
