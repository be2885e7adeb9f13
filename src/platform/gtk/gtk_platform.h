#pragma once

// The GTK 3 + WebKitGTK backend of the platform seam. This header includes no GTK or WebKit
// header, so the program's entry point can build the backend without seeing the toolkit.

#include "platform/platform.h"

#include <memory>

namespace tirvo::platform {

// The backend of this desktop. GTK is initialised on first use; without a display the platform
// still exists, but create_main_window returns the reason as its error.
std::unique_ptr<Platform> make_gtk_platform();

}  // namespace tirvo::platform
