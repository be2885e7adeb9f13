#pragma once

// The browser's side of what extensions reach: the tabs as chrome.tabs sees and changes them,
// and the badges extensions put on their toolbar buttons. The link to the tab profile is made
// once a tab has a view; from then on the profile hears of every change of the tabs.

#include "main/app.h"
#include "platform/extension_profile.h"
#include "util/json.h"

#include <map>
#include <string>
#include <vector>

namespace tirvo {

class ShellExtensionBrowser : public platform::ExtensionBrowser {
  public:
    // profile null: the tab views have no profile; the link then does nothing.
    ShellExtensionBrowser(EventProxy proxy, platform::ExtensionProfile* profile);
    ~ShellExtensionBrowser() override;
    ShellExtensionBrowser(const ShellExtensionBrowser&) = delete;
    ShellExtensionBrowser& operator=(const ShellExtensionBrowser&) = delete;

    void create_tab(const std::string& url, bool active, TabDone done) override;
    void update_tab(uint64_t id, const std::optional<std::string>& url, bool active,
                    TabDone done) override;
    void remove_tabs(const std::vector<uint64_t>& ids, RemoveDone done) override;
    void move_tabs(const std::vector<uint64_t>& ids, int64_t index, MoveDone done) override;
    void badge_changed(const std::string& engine_id,
                       const platform::ExtensionBadge& badge) override;
    void storage_failed(const std::string& area, const std::string& reason) override;
    void storage_saved(const std::string& area) override;

    platform::ExtensionProfile* profile() const { return profile_; }
    // Tells the profile of the tabs when they differ from what it was told last.
    void tell(const std::vector<platform::ExtensionTab>& tabs);
    // The badges by engine id; an extension that never set one has none.
    const std::map<std::string, platform::ExtensionBadge>& badges() const { return badges_; }
    void set_badge(const std::string& engine_id, const platform::ExtensionBadge& badge);

  private:
    EventProxy proxy_;
    platform::ExtensionProfile* profile_;
    std::vector<platform::ExtensionTab> told_;
    bool told_once_ = false;
    std::map<std::string, platform::ExtensionBadge> badges_;
};

// Every tab of every workspace as extensions see it, in order.
std::vector<platform::ExtensionTab> extension_tab_list(const App& app);

// Run after every event of the loop: links the tab profile once a tab has a view, then tells it
// of the tabs when they changed.
void update_extension_tabs(App& app);

// The badge of the extension with this engine id, for the extension list of the UI state:
// { "text", "color", "textColor" }, or null when it shows none.
Json extension_badge_json(const App& app, const std::string& engine_id);

// What the extension set on its button for the shown tab, for the same list: { "title",
// "icon", "enabled" } (empty texts for the manifest's own), or null when it told nothing.
Json extension_action_json(const App& app, const std::string& engine_id);

}  // namespace tirvo
