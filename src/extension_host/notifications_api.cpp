/*
 * Checks the options of chrome.notifications calls, turns them into what the desktop service
 * shows, and turns that service's answers back into extension events. notification_request sorts a
 * call by method; create and update go through prepare, which reads the registry but adds no
 * entry. An entry appears only through shown(), with the service's id, so until then update, clear
 * and id_of do not find the notification. Its options are kept because an update may carry just a
 * few of them.
 */
#include "extension_host/notifications_api.h"

#include "extension_host/host_manifest.h"

#include <algorithm>

namespace tirvo::exthost {

namespace {

constexpr size_t kMaxText = 2000;
constexpr size_t kMaxNotifications = 100;

std::string text(const Json& options, const char* key) {
    std::string out = json_string(options, key).value_or("");
    if (out.size() > kMaxText) {
        // The cut moves back over UTF-8 continuation bytes so that no character is split. With a
        // three-byte character at offsets 1999 to 2001, byte 2000 is a continuation and byte 1999
        // is not, so 1999 bytes stay.
        size_t cut = kMaxText;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// The desktop service reads a small markup in the body: what the extension writes is text.
std::string escaped(const std::string& in) {
    std::string out;
    for (const char c : in) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else {
            out += c;
        }
    }
    return out;
}

// Builds the whole notification from a full set of options; an update must therefore pass its
// merged options, or the check for title and message refuses it.
Result<DesktopNotification> desktop_form(const Json& o) {
    static const char* const types[] = {"basic", "image", "list", "progress"};
    const std::string type = json_string(o, "type").value_or("");
    if (std::find(std::begin(types), std::end(types), type) == std::end(types))
        return make_error("Ungültiger Benachrichtigungstyp „" + type + "“.");
    if (!json_string(o, "title") || !json_string(o, "message"))
        return make_error("Some of the required properties are missing: type, iconUrl, title and message.");
    DesktopNotification n;
    n.summary = text(o, "title");
    // Shortened first and escaped after, so that the cut cannot fall inside an entity such as
    // "&amp;". The body may thus grow past kMaxText.
    n.body = escaped(text(o, "message"));
    if (const auto context = json_string(o, "contextMessage"); context && !context->empty())
        n.body += "\n" + escaped(text(o, "contextMessage"));
    if (const Json* items = json_member(o, "items"); items && items->is_array()) {
        for (const auto& item : *items) {
            if (!item.is_object()) continue;
            n.body += "\n" + escaped(text(item, "title")) + " " + escaped(text(item, "message"));
            // Tested after the item is added: the item that crosses the bound is still shown
            // whole, and those behind it are left out.
            if (n.body.size() > kMaxText) break;
        }
    }
    if (const auto icon = json_string(o, "iconUrl"); icon && !icon->empty()) {
        // Only the extension's own files; an address elsewhere is not fetched for the desktop.
        std::string path = *icon;
        const std::string scheme = "chrome-extension://";
        if (path.rfind(scheme, 0) == 0) {
            const size_t slash = path.find('/', scheme.size());
            path = slash == std::string::npos ? "" : path.substr(slash + 1);
        }
        if (path.find("://") == std::string::npos && path.rfind("data:", 0) != 0) {
            if (auto clean = clean_relative_path(path)) n.icon = *clean;
        }
    }
    n.actions = {"default", ""};
    if (const Json* buttons = json_member(o, "buttons"); buttons && buttons->is_array()) {
        // Chrome shows at most two buttons.
        for (size_t i = 0; i < buttons->size() && i < 2; ++i) {
            // Key and label must be pushed together, since the service reads the list in pairs; a
            // button that is no object still gets an empty label. The keys are those
            // notification_event understands.
            n.actions.push_back("button-" + std::to_string(i));
            n.actions.push_back((*buttons)[i].is_object() ? text((*buttons)[i], "title") : "");
        }
    }
    const auto priority = json_signed(o, "priority").value_or(0);
    // Priority 2 and above gives 2, 0 and 1 give 1, and anything negative gives 0.
    n.urgency = priority >= 2 ? 2 : priority < 0 ? 0 : 1;
    if (json_bool(o, "requireInteraction").value_or(false)) n.expire_timeout = 0;
    return n;
}

}  // namespace

Result<std::optional<NotificationRegistry::Shown>> NotificationRegistry::prepare(
    std::string_view method, const std::string& id, const Json& options) {
    if (!options.is_object()) return make_error("Ungültige Angaben für die Benachrichtigung.");
    if (method == "create") {
        Shown s;
        // The first generated id is "tirvo-1". The counter moves before the options are checked,
        // so a refused create uses up its number too.
        s.id = id.empty() ? "tirvo-" + std::to_string(++next_) : id;
        // A known id adds no entry, so it is let through even when the registry is full.
        if (auto it = entries_.find(s.id); it != entries_.end()) {
            // Chrome shows a notification of a known id anew, in place of the old one.
            s.replaces = it->second.service_id;
        } else if (entries_.size() >= kMaxNotifications) {
            return make_error("Zu viele Benachrichtigungen (höchstens 100).");
        }
        auto n = desktop_form(options);
        if (!n) return make_error(n.error());
        s.notification = std::move(*n);
        return std::optional<Shown>(std::move(s));
    }
    if (method == "update") {
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::optional<Shown>();
        // Works on a copy, so a refused update leaves the stored options as they were. Merging is
        // by top-level key: a stored title "A" and message "B" with an update of message "C" gives
        // "A" and "C", while a new items list replaces the old one whole.
        Json merged = it->second.options;
        for (auto kv = options.begin(); kv != options.end(); ++kv) merged[kv.key()] = kv.value();
        auto n = desktop_form(merged);
        if (!n) return make_error(n.error());
        return std::optional<Shown>(Shown{id, std::move(*n), it->second.service_id});
    }
    return make_error("notifications." + std::string(method) +
                      " wird von diesem Browser nicht unterstützt.");
}

void NotificationRegistry::shown(const std::string& id, const Json& options, uint32_t service_id) {
    Json merged = options;
    if (auto it = entries_.find(id); it != entries_.end() && merged.is_object()) {
        Json old = it->second.options;
        for (auto kv = merged.begin(); kv != merged.end(); ++kv) old[kv.key()] = kv.value();
        merged = std::move(old);
    }
    // Stores the merged set and the latest service id, which the next update passes on as the one
    // to replace.
    entries_[id] = {std::move(merged), service_id};
}

std::optional<uint32_t> NotificationRegistry::clear(const std::string& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // Read before the erase, which ends the entry's life. Afterwards id_of no longer finds this
    // service id.
    const uint32_t service = it->second.service_id;
    entries_.erase(it);
    return service;
}

Json NotificationRegistry::all() const {
    Json out = Json::object();
    for (const auto& [id, entry] : entries_) out[id] = true;
    return out;
}

std::string NotificationRegistry::id_of(uint32_t service_id) const {
    for (const auto& [id, entry] : entries_) {
        // 0 is an entry's default and stands for no notification, so it never matches.
        if (entry.service_id == service_id && service_id != 0) return id;
    }
    return "";
}

std::optional<Json> notification_event(const std::string& id, std::string_view action_key) {
    if (action_key == "default") return Json{{"event", "notifications.onClicked"}, {"args", {id}}};
    if (action_key == "button-0" || action_key == "button-1") {
        // The key's last character becomes the button's index: "button-1" gives 1.
        return Json{{"event", "notifications.onButtonClicked"},
                    {"args", {id, action_key.back() - '0'}}};
    }
    return std::nullopt;
}

std::optional<Json> notification_closed_event(const std::string& id, uint32_t reason) {
    // 1 expired, 2 dismissed by the user, 3 closed by a call (clear: no event), 4 other.
    if (reason == 3) return std::nullopt;
    return Json{{"event", "notifications.onClosed"}, {"args", {id, reason == 2}}};
}

NotificationRequest notification_request(NotificationRegistry& registry, std::string_view method,
                                         const Json& args) {
    NotificationRequest out;
    const std::string id = json_string(args, "id").value_or("");
    if (method == "getAll" || method == "getPermissionLevel") {
        out.service = false;
        out.answer = method == "getAll" ? registry.all() : Json("granted");
        return out;
    }
    if (method == "clear") {
        out.kind = NotificationRequest::Kind::Close;
        out.close = registry.clear(id);
        out.answer = Json(out.close.has_value());
        return out;
    }
    const Json* options = json_member(args, "options");
    // Missing options are passed as null, which prepare refuses because it is no object.
    auto prepared = registry.prepare(method, id, options ? *options : Json());
    if (!prepared) {
        out.answer = make_error(prepared.error());
        return out;
    }
    // The outer result held no error; the inner optional is what may be empty here.
    if (!*prepared) {
        out.answer = Json(false);  // an update of an unknown id
        return out;
    }
    out.kind = NotificationRequest::Kind::Show;
    out.shown = std::move(**prepared);
    if (options) out.options = *options;
    out.create = method == "create";
    return out;
}

std::filesystem::path notification_icon(const std::filesystem::path& folder,
                                        const std::string& icon) {
    namespace fs = std::filesystem;
    if (icon.empty()) return {};
    std::error_code ec;
    // Resolves links and "..", and fails for a file that does not exist, which ends in an empty
    // path.
    const fs::path real = fs::canonical(folder / icon, ec);
    // The added "/" keeps a sibling out: for the folder "/x/ext", "/x/ext2/a.png" does not match.
    // The folder is compared as given, so it must already be resolved and have no trailing slash.
    if (!ec && fs::is_regular_file(real, ec) && real.native().rfind(folder.native() + "/", 0) == 0)
        return real;
    return {};
}

}  // namespace tirvo::exthost
