/*
 * Turns an unpacked extension folder into a HostManifest and answers path and access questions
 * about it. File bytes go through one reader, are parsed as JSON and then picked apart member by
 * member, while names of files inside the folder go through clean_relative_path. A bad version,
 * name or key stops the reading with an error; other malformed members are skipped or left at
 * their defaults. The result holds cleaned paths, but web-accessible globs and match patterns stay
 * as written until is_web_accessible interprets them for a request.
 */
#include "extension_host/host_manifest.h"

#include "extension_host/extension_id.h"
#include "extension_host/match_pattern.h"
#include "util/file_io.h"

#include <unistd.h>

#include <algorithm>

namespace tirvo::exthost {

namespace fs = std::filesystem;

// The descriptor belongs to this function once it is open, so it is closed before returning,
// whatever the read gave.
std::optional<std::string> read_extension_file(const fs::path& path) {
    const int fd = file_io::open_regular_for_read(path, true);
    if (fd < 0) return std::nullopt;
    auto bytes = file_io::read_whole_fd(fd);
    ::close(fd);
    return bytes;
}

namespace {

// Missing file and invalid JSON both come back as none, so callers cannot tell them apart. Leading
// UTF-8 byte order marks are cut off before parsing. The view points into bytes, which must
// therefore outlive the parse.
std::optional<Json> read_json_file(const fs::path& path) {
    auto bytes = read_extension_file(path);
    if (!bytes) return std::nullopt;
    std::string_view text = *bytes;
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return parse_json(text);
}

// A missing key or a value that is no array gives an empty list, and items that are not strings
// are dropped, so one bad item does not cost the others.
std::vector<std::string> string_list(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    const Json* list = json_member(object, key);
    if (!list || !list->is_array()) return out;
    for (const auto& item : *list) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The messages of one locale folder with lower-cased keys; empty when missing or unreadable.
Json locale_messages(const fs::path& folder, const std::string& locale) {
    Json out = Json::object();
    // The locale comes from the manifest and becomes a folder name, so separators and dots are
    // refused: "en_US" passes, while "../x" would lead out of _locales.
    if (locale.empty() || locale.find_first_of("/\\.") != std::string::npos) return out;
    auto messages = read_json_file(folder / "_locales" / locale / "messages.json");
    if (!messages || !messages->is_object()) return out;
    for (auto it = messages->begin(); it != messages->end(); ++it) {
        if (it.value().is_object() && json_string(it.value(), "message")) {
            // Lower-casing here pairs with the lower-casing in localize_text, which makes the
            // lookup ignore case. Keys that differ only in case share one slot, and the one
            // visited last stays.
            out[lower_ascii(it.key())] = it.value();
        }
    }
    return out;
}

// Folds a missing, non-string or refused path into the empty string, which HostManifest uses for
// "none".
std::string page_path(const Json& object, std::string_view key) {
    auto value = json_string(object, key);
    if (!value) return "";
    return clean_relative_path(*value).value_or("");
}

}  // namespace

std::optional<std::string> clean_relative_path(std::string_view path) {
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string out;
    size_t pos = 0;
    // The bound includes path.size() so that the empty rest after a trailing slash is still a
    // valid substr position. A last segment without a slash ends at the clamped size. For example,
    // "/js//./a.js" gives the segments "", "js", "", "." and "a.js", and the result is "js/a.js".
    while (pos <= path.size()) {
        const size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view segment = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (segment.empty() || segment == ".") continue;
        // A ".." is refused outright instead of being resolved, so even "a/../b" gives none.
        if (segment == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += segment;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Expects messages with lower-case keys, as locale_messages builds them. Inserted text is not
// scanned again, and placeholders inside a message are left as they are. In "Hi __MSG_App__!" the
// marker starts at 3, the key spans 9 to 11 and the scan goes on at 14 with "!".
std::string localize_text(const Json& messages, const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t start = text.find("__MSG_", pos);
        if (start == std::string::npos) break;
        const size_t end = text.find("__", start + 6);
        // A marker without its closing "__" is no marker: the loop ends and the rest of the text,
        // marker included, is copied unchanged below.
        if (end == std::string::npos) break;
        out.append(text, pos, start - pos);
        const std::string key = lower_ascii(text.substr(start + 6, end - start - 6));
        if (const Json* entry = json_member(messages, key)) {
            out += json_string(*entry, "message").value_or("");
        }
        pos = end + 2;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// The order matters: the version is settled first because web-accessible files and background are
// read differently for 2 and 3, and the messages are loaded before the name that needs them.
Result<HostManifest> read_host_manifest(const fs::path& folder) {
    auto raw = read_json_file(folder / "manifest.json");
    if (!raw || !raw->is_object()) {
        return make_error("Die Datei manifest.json in „" + folder.string() +
                          "“ fehlt oder ist kein gültiges JSON-Objekt.");
    }
    HostManifest m;
    const auto version = json_unsigned(*raw, "manifest_version");
    if (!version || (*version != 2 && *version != 3)) {
        return make_error("Die Manifest-Version wird nicht unterstützt (nur 2 und 3).");
    }
    m.manifest_version = static_cast<int>(*version);
    const auto name = json_string(*raw, "name");
    if (!name || name->empty()) return make_error("Im Manifest fehlt der Name der Erweiterung.");

    // A manifest without a key is fine and leaves key_id empty, but a key that is present and
    // unusable, even one that is not a string, fails the whole manifest.
    if (const Json* key = json_member(*raw, "key")) {
        auto id = key->is_string() ? extension_id_from_key(key->get<std::string>()) : std::nullopt;
        if (!id) return make_error("Der Schlüssel („key“) im Manifest ist ungültig.");
        m.key_id = *id;
    }

    m.messages = locale_messages(folder, json_string(*raw, "default_locale").value_or(""));
    const Json ui_messages = locale_messages(folder, kUiLanguage);
    // The overlay replaces whole entries key by key, so a message that the UI language lacks still
    // comes from the default locale.
    for (auto it = ui_messages.begin(); it != ui_messages.end(); ++it) m.messages[it.key()] = *it;
    m.name = localize_text(m.messages, *name);
    m.version = json_string(*raw, "version").value_or("");

    if (const Json* scripts = json_member(*raw, "content_scripts");
        scripts && scripts->is_array()) {
        for (const auto& entry : *scripts) {
            if (!entry.is_object()) continue;
            ContentScript cs;
            cs.matches = string_list(entry, "matches");
            cs.exclude_matches = string_list(entry, "exclude_matches");
            for (const auto& p : string_list(entry, "js")) {
                if (auto c = clean_relative_path(p)) cs.js.push_back(*c);
            }
            for (const auto& p : string_list(entry, "css")) {
                if (auto c = clean_relative_path(p)) cs.css.push_back(*c);
            }
            // Unknown values of run_at fall through to DocumentIdle, the same as a missing one.
            const std::string run_at = json_string(entry, "run_at").value_or("document_idle");
            cs.run_at = run_at == "document_start" ? RunAt::DocumentStart
                        : run_at == "document_end" ? RunAt::DocumentEnd
                                                   : RunAt::DocumentIdle;
            cs.all_frames = json_bool(entry, "all_frames").value_or(false);
            cs.main_world = json_string(entry, "world").value_or("ISOLATED") == "MAIN";
            // A script with no pattern would run nowhere and one with no usable file would do
            // nothing, so neither is kept. This is tested after the paths are cleaned, so refused
            // paths do not count.
            if (!cs.matches.empty() && (!cs.js.empty() || !cs.css.empty())) {
                m.content_scripts.push_back(std::move(cs));
            }
        }
    }

    if (const Json* war = json_member(*raw, "web_accessible_resources"); war && war->is_array()) {
        // Plain strings, the version 2 form, are gathered into a single entry whose matches stay
        // empty.
        WebAccessible any_page;
        for (const auto& entry : *war) {
            if (entry.is_string()) {
                any_page.resources.push_back(entry.get<std::string>());
            } else if (entry.is_object()) {
                WebAccessible w{string_list(entry, "resources"), string_list(entry, "matches")};
                // An entry without matches grants nothing to web pages in version 3.
                if (!w.matches.empty()) m.web_accessible.push_back(std::move(w));
            }
        }
        // Empty matches mean "any page" to is_web_accessible, so this entry may only be added for
        // version 2; in version 3 the gathered strings are dropped.
        if (!any_page.resources.empty() && m.manifest_version == 2) {
            m.web_accessible.push_back(std::move(any_page));
        }
    }

    if (const Json* bg = json_member(*raw, "background"); bg && bg->is_object()) {
        if (m.manifest_version == 3) {
            m.service_worker = page_path(*bg, "service_worker");
        } else {
            m.background_page = page_path(*bg, "page");
            for (const auto& p : string_list(*bg, "scripts")) {
                if (auto c = clean_relative_path(p)) m.background_scripts.push_back(*c);
            }
        }
    }

    // The first of the two that is an object decides, even when it names no popup; browser_action
    // is then not looked at.
    for (const char* key : {"action", "browser_action"}) {
        const Json* action = json_member(*raw, key);
        if (action && action->is_object()) {
            m.popup = page_path(*action, "default_popup");
            break;
        }
    }
    m.options_page = page_path(*raw, "options_page");
    // options_ui is only a fallback, used when options_page is missing or its path was refused.
    if (m.options_page.empty()) {
        if (const Json* ui = json_member(*raw, "options_ui"); ui && ui->is_object()) {
            m.options_page = page_path(*ui, "page");
        }
    }

    if (const Json* dnr = json_member(*raw, "declarative_net_request"); dnr && dnr->is_object()) {
        if (const Json* res = json_member(*dnr, "rule_resources"); res && res->is_array()) {
            for (const auto& entry : *res) {
                if (!entry.is_object()) continue;
                const bool enabled = json_bool(entry, "enabled").value_or(false);
                if (auto p = json_string(entry, "path")) {
                    auto c = clean_relative_path(*p);
                    if (!c) continue;
                    // Enabled files go into both lists, disabled ones only into rulesets, where
                    // they stay known by id. Without an id the cleaned path serves as one, and a
                    // missing "enabled" counts as false.
                    if (enabled) m.rule_resources.push_back(*c);
                    m.rulesets.push_back({json_string(entry, "id").value_or(*c), *c, enabled});
                }
            }
        }
    }
    // Moved out last, since everything above reads from raw, partly through pointers into it.
    m.raw = std::move(*raw);
    return m;
}

// One entry has to allow both the page and the file; a page match in one entry does not combine
// with a resource in another. relative_path should already be in the form clean_relative_path
// gives, without a leading slash.
bool is_web_accessible(const HostManifest& manifest, const std::string& relative_path,
                       const std::string& page_url) {
    for (const auto& entry : manifest.web_accessible) {
        bool page_ok = entry.matches.empty();
        for (const auto& text : entry.matches) {
            // A text that is no valid pattern matches no page, but because matches is then not
            // empty, it does not open the entry to every page either.
            const auto pattern = parse_match_pattern(text);
            if (pattern && pattern_matches(*pattern, page_url)) {
                page_ok = true;
                break;
            }
        }
        if (!page_ok) continue;
        for (const auto& glob : entry.resources) {
            const auto clean = clean_relative_path(glob);
            if (clean && glob_matches(*clean, relative_path)) return true;
        }
    }
    return false;
}

}  // namespace tirvo::exthost
