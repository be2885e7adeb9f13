#pragma once

// The engine-free half of chrome.notifications: Chrome's options checked and turned into what
// the desktop's notification service (org.freedesktop.Notifications) shows, the icon file it
// may show, one extension's notifications by their ids, and the events the service's answers
// become.

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::exthost {

// One Notify call of the desktop service.
struct DesktopNotification {
    std::string summary;
    std::string body;
    std::string icon;  // a path inside the extension's folder; empty: none
    // Pairs of action key and label: "default" (a click on the notification) and one per
    // button, "button-0", "button-1".
    std::vector<std::string> actions;
    uint8_t urgency = 1;       // 0 low, 1 normal, 2 critical
    int32_t expire_timeout = -1;  // -1: the service's choice, 0: until the user closes it

    bool operator==(const DesktopNotification&) const = default;
};

class NotificationRegistry {
  public:
    // The notification to show for create(id, options) or update(id, options): the id it
    // gets (a new one for an empty id) and what the service shows, or Chrome's error. An update
    // of an unknown id is none (Chrome answers false). Nothing is kept until shown() confirms.
    struct Shown {
        std::string id;
        DesktopNotification notification;
        std::optional<uint32_t> replaces;  // the service's id of the one it updates
    };
    Result<std::optional<Shown>> prepare(std::string_view method, const std::string& id,
                                         const Json& options);
    // The service showed it under its own id.
    void shown(const std::string& id, const Json& options, uint32_t service_id);
    // Takes the notification out; its service id when it was shown.
    std::optional<uint32_t> clear(const std::string& id);
    // getAll's answer: { id: true } for every notification.
    Json all() const;
    // Which of this extension's notifications the service means; empty when none.
    std::string id_of(uint32_t service_id) const;

  private:
    struct Entry {
        Json options;
        uint32_t service_id = 0;
    };
    std::map<std::string, Entry> entries_;
    uint64_t next_ = 0;
};

// What a chrome.notifications call of an extension page asks (args: the call's message, with
// id and options): an answer known at once (getAll, getPermissionLevel, a refused call, an
// update of an unknown id: false), a notification taken out (clear: the service's id to close
// when it was shown, and the answer), or one to show. service: the call reaches the desktop's
// service (all but getAll and getPermissionLevel).
struct NotificationRequest {
    enum class Kind { Answer, Close, Show } kind = Kind::Answer;
    Result<Json> answer = Json();
    bool service = true;
    std::optional<uint32_t> close;
    NotificationRegistry::Shown shown;
    Json options = Json::object();  // kept with the notification once the service shows it
    bool create = false;            // the answer once shown: its id; for an update true
};
NotificationRequest notification_request(NotificationRegistry& registry, std::string_view method,
                                         const Json& args);

// The file the desktop shows as the notification's icon (iconUrl, a path in the extension's
// folder): only a regular file inside the folder, links resolved, goes to the desktop; empty
// for none.
std::filesystem::path notification_icon(const std::filesystem::path& folder,
                                        const std::string& icon);

// The event an answer of the service is for one notification: ActionInvoked with its key, or
// NotificationClosed with its reason. { "event", "args" } as extensions get them; none for
// answers Chrome has no event for.
std::optional<Json> notification_event(const std::string& id, std::string_view action_key);
std::optional<Json> notification_closed_event(const std::string& id, uint32_t reason);

}  // namespace tirvo::exthost
