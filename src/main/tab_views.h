#pragma once

// The engine's views of the browser's tabs, kept apart from the model (main/model.h): each tab's
// view keyed by the tab's id, the spare views that wait for the next tab and their flags, and
// the open extension popup. The model's tab operations never see a view; the shell's halves
// (main/tabs.h) put, hide and release them here.

#include "main/model.h"
#include "platform/web_view.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tirvo {

// A tab view with the new-tab page loaded in a web process of its own, kept out of sight until
// the next new-tab tab takes it, so that the tab shows its page at once. Its id is taken from
// next_id when it is built and becomes the tab's id: until then the page's events carry an id
// that no tab has, and they are dropped.
struct SpareTab {
    uint64_t id = 0;
    std::unique_ptr<platform::WebView> view;
};

// The open extension popup.
struct OpenPopup {
    std::string ext_id;
    std::unique_ptr<platform::WebView> view;
    uint64_t view_id = 0;  // the id its page's messages and focus reports carry
};

class TabViews {
  public:
    TabViews() = default;
    TabViews(const TabViews&) = delete;
    TabViews& operator=(const TabViews&) = delete;
    ~TabViews() { release_all(); }

    // The view of the tab with the id; none while the tab has not been shown yet.
    platform::WebView* of(uint64_t id) const;
    // Gives the tab its view, releasing one it had.
    void put(uint64_t id, std::unique_ptr<platform::WebView> view);
    // Hands the tab's view over and forgets it.
    std::unique_ptr<platform::WebView> take(uint64_t id);
    // Destroys the tab's view, if it has one.
    void release(uint64_t id);
    // Destroys every tab view, then the popup and the spares.
    void release_all();
    // The view of the first tab, in the order of the workspaces and their tabs, that has one.
    platform::WebView* first_in(const BrowserModel& model) const;
    size_t size() const { return tab_views_.size(); }

    std::optional<OpenPopup> popup;
    std::optional<SpareTab> spare;
    // A view without a page, in a web process of its own, for the next tab opened at an address:
    // kept once the agent has opened a tab, since an agent opens tab after tab.
    std::optional<SpareTab> address_spare;
    bool address_spare_wanted = false;
    bool spare_enabled = true;     // off with TIRVO_SPARE_TAB=0, to measure the path without
    bool spare_scheduled = false;  // a PrepareSpareTab is on its way

  private:
    std::map<uint64_t, std::unique_ptr<platform::WebView>> tab_views_;
};

}  // namespace tirvo
