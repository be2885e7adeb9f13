/*
 * Brings key texts to one spelling and compares them as plain strings. The suggested keys of the
 * manifest and the keys pressed later both go through normalized_shortcut, so command_for finds a
 * command by simple equality. manifest_commands builds the list that the lookup, the JSON answer
 * and the event work on. No state is kept between calls but two constant tables.
 */
#include "extension_host/commands_api.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace tirvo::exthost {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Splits at "+", reads all parts but the last as modifiers and the last as the key, then puts the
// text together anew in a fixed order: "shift+alt+k" gives "Alt+Shift+K".
std::optional<std::string> normalized_shortcut(const std::string& text) {
    static const std::vector<std::string> named = {"Comma", "Period", "Home",     "End",
                                                   "PageUp", "PageDown", "Space", "Insert",
                                                   "Delete", "Up",     "Down",     "Left",
                                                   "Right"};
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes text.size() so that a plus at the end still gives an empty last part:
    // "Ctrl+" becomes "Ctrl" and "", and the empty key then fails the name search below.
    while (start <= text.size()) {
        size_t plus = text.find('+', start);
        if (plus == std::string::npos) plus = text.size();
        parts.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    bool ctrl = false, alt = false, shift = false;
    // A modifier given twice refuses the whole text. Command and MacCtrl count as Ctrl, so
    // "Ctrl+Command+K" is a repeat too.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = lower(parts[i]);
        if (m == "ctrl" || m == "command" || m == "macctrl") {
            if (ctrl) return std::nullopt;
            ctrl = true;
        } else if (m == "alt") {
            if (alt) return std::nullopt;
            alt = true;
        } else if (m == "shift") {
            if (shift) return std::nullopt;
            shift = true;
        } else {
            return std::nullopt;
        }
    }
    // Chrome wants Ctrl or Alt, not both, and Shift only beside one of them.
    if (ctrl == alt) return std::nullopt;
    std::string key = parts.back();
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    } else {
        // Compared without case, but the table's spelling is taken: "pageup" becomes "PageUp".
        auto it = std::find_if(named.begin(), named.end(),
                               [&](const std::string& n) { return lower(n) == lower(key); });
        if (it == named.end()) return std::nullopt;
        key = *it;
    }
    return std::string(ctrl ? "Ctrl+" : "Alt+") + (shift ? "Shift+" : "") + key;
}

// Compares exactly, so the shortcut must already be in the form normalized_shortcut gives;
// "ctrl+t" would not be found.
bool browser_shortcut(const std::string& shortcut) {
    static const std::set<std::string> own = [] {
        std::set<std::string> s = {"Ctrl+T", "Ctrl+W", "Ctrl+L", "Ctrl+D", "Ctrl+R",
                                   "Ctrl+Shift+T"};
        for (char d = '1'; d <= '9'; ++d) {
            s.insert(std::string("Ctrl+") + d);
            s.insert(std::string("Ctrl+Shift+") + d);
        }
        return s;
    }();
    return own.count(shortcut) > 0;
}

std::vector<Command> manifest_commands(const HostManifest& manifest) {
    std::vector<Command> out;
    const Json* commands = json_member(manifest.raw, "commands");
    if (!commands || !commands->is_object()) return out;
    std::set<std::string> taken;
    for (auto it = commands->begin(); it != commands->end(); ++it) {
        if (!it.value().is_object() || out.size() >= 100) continue;
        Command c;
        c.name = it.key() == "_execute_browser_action" ? "_execute_action" : it.key();
        c.description = localize_text(manifest.messages,
                                      json_string(it.value(), "description").value_or(""));
        // "default" is read only without a "linux" text. A "linux" text that is no shortcut leaves
        // the command without a key; "default" is not tried then.
        if (const Json* keys = json_member(it.value(), "suggested_key")) {
            std::optional<std::string> text;
            if (keys->is_string()) text = keys->get<std::string>();
            if (keys->is_object()) {
                text = json_string(*keys, "linux");
                if (!text) text = json_string(*keys, "default");
            }
            // The insert comes last in the condition below, so only a key that passed the other
            // checks counts towards the four. A command whose key is refused is still listed, with
            // an empty shortcut.
            auto shortcut = text ? normalized_shortcut(*text) : std::nullopt;
            // Chrome allows at most four suggested shortcuts per extension; a key that the
            // browser or another command of this extension has stays unassigned.
            if (shortcut && !browser_shortcut(*shortcut) && taken.size() < 4 &&
                taken.insert(*shortcut).second)
                c.shortcut = *shortcut;
        }
        out.push_back(std::move(c));
    }
    return out;
}

Json commands_json(const std::vector<Command>& commands) {
    Json out = Json::array();
    for (const auto& c : commands) {
        out.push_back({{"name", c.name}, {"description", c.description}, {"shortcut", c.shortcut}});
    }
    return out;
}

std::optional<std::string> extension_shortcut(const std::string& key) {
    auto shortcut = normalized_shortcut(key);
    if (!shortcut || browser_shortcut(*shortcut)) return std::nullopt;
    return shortcut;
}

const Command* command_for(const std::vector<Command>& commands, const std::string& shortcut) {
    // Commands without a key hold an empty shortcut, so an empty text would otherwise match the
    // first of them.
    if (shortcut.empty()) return nullptr;
    for (const auto& c : commands) {
        // The pointer leads into the caller's list and holds only while that list is unchanged.
        if (c.shortcut == shortcut) return &c;
    }
    return nullptr;
}

Json command_event(const Command& command, const Json& tab) {
    return {{"type", "event"}, {"event", "commands.onCommand"}, {"args", {command.name, tab}}};
}

}  // namespace tirvo::exthost
