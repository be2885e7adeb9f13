#include "platform/gtk/gtk_backend.h"

namespace tirvo::platform::gtk {

// WebKitGTK has no loader for browser extensions of its own. Until the program's extension host
// serves the tab profile, every folder is reported as not loaded with this text.
Result<ExtensionProfile*> GtkWebView::extension_profile() {
    return make_error("Diese Engine lädt noch keine Erweiterungen");
}

}  // namespace tirvo::platform::gtk
