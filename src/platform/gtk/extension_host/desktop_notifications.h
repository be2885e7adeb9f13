#pragma once

// The desktop's notification service (org.freedesktop.Notifications on the session bus) as the
// extension host uses it: show, replace and close notifications, and hear the user's clicks and
// closes. Every call is asynchronous with a bound of its own; a desktop without the service
// answers with a failure, never with a wait.

#include "extension_host/notifications_api.h"
#include "util/result.h"

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tirvo::platform::gtk {

class DesktopNotifications {
  public:
    using Action = std::function<void(uint32_t id, const std::string& key)>;
    using Closed = std::function<void(uint32_t id, uint32_t reason)>;
    DesktopNotifications(Action on_action, Closed on_closed);
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    using Done = std::function<void(Result<uint32_t>)>;
    // Shows the notification (in place of replaces when not 0) with app_name as the sender's
    // name and icon as an absolute file path (empty: none).
    void notify(const std::string& app_name, const exthost::DesktopNotification& n,
                const std::filesystem::path& icon, uint32_t replaces, Done done);
    void close(uint32_t id);

  private:
    void connect();
    void connected(GDBusConnection* bus, const std::string& error);
    void send(std::function<void(GDBusConnection*)> call);

    Action on_action_;
    Closed on_closed_;
    GDBusConnection* bus_ = nullptr;
    bool connecting_ = false;
    std::string failure_;  // why the bus could not be reached
    std::vector<std::function<void(GDBusConnection*)>> waiting_;
    std::vector<guint> subscriptions_;
    GCancellable* cancellable_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tirvo::platform::gtk
