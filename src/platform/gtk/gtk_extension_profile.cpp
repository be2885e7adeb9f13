// A tab view's extension profile: the extension host of the view's context.

#include "platform/gtk/extension_host/extension_host.h"
#include "platform/gtk/gtk_backend.h"

namespace tirvo::platform::gtk {

// WebKitGTK has no loader for browser extensions of its own; the context's extension host is
// the profile every view of that context shares.
Result<ExtensionProfile*> GtkWebView::extension_profile() {
    return static_cast<ExtensionProfile*>(extension_host_);
}

}  // namespace tirvo::platform::gtk
