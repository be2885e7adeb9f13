#pragma once

// The plain record of a browser tab as extensions see it. It lives here, below the seam, so
// that the engine-free half of the extension host can work on tabs without knowing the
// platform's views; the seam names it as platform::ExtensionTab.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tirvo::exthost {

// A tab of the browser as extensions see it. All tabs of all workspaces form one window, in the
// order of the workspaces; the shown tab of the shown workspace is the active one.
struct ExtensionTab {
    uint64_t id = 0;
    size_t index = 0;
    bool active = false;
    bool loading = false;
    std::string url;
    std::string title;
    // The tab's view, as an opaque key: it is only ever compared with the address of a view,
    // never followed. None until the tab is shown for the first time.
    const void* view = nullptr;

    bool operator==(const ExtensionTab&) const = default;
};

}  // namespace tirvo::exthost
