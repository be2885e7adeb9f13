#pragma once

// What the extension host takes from an unpacked extension's manifest.json and _locales.

#include "util/json.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::exthost {

enum class RunAt { DocumentStart, DocumentEnd, DocumentIdle };

struct ContentScript {
    std::vector<std::string> matches;
    std::vector<std::string> exclude_matches;
    std::vector<std::string> js;  // paths relative to the folder
    std::vector<std::string> css;
    RunAt run_at = RunAt::DocumentIdle;
    bool all_frames = false;
    bool main_world = false;  // world "MAIN": the page's own, without the extension interfaces
};

// Files a web page may load; matches empty means any page (the manifest version 2 form).
struct WebAccessible {
    std::vector<std::string> resources;  // globs of paths relative to the folder
    std::vector<std::string> matches;
};

struct HostManifest {
    int manifest_version = 0;
    std::string name;  // localised
    std::string version;
    std::vector<ContentScript> content_scripts;
    std::vector<WebAccessible> web_accessible;
    // Background: a page, the scripts of a generated page, or a service worker (version 3).
    std::string background_page;
    std::vector<std::string> background_scripts;
    std::string service_worker;
    std::string popup;                        // without a leading "/"; empty: none
    std::string options_page;                 // empty: none
    std::vector<std::string> rule_resources;  // enabled declarativeNetRequest rule files
    // Every static ruleset: its id, its file and whether the manifest enables it.
    struct Ruleset {
        std::string id;
        std::string path;
        bool enabled = false;
    };
    std::vector<Ruleset> rulesets;
    // The messages of _locales: the default locale's, overlaid with the UI language's. Keys are
    // lower-cased; each value holds "message" and maybe "placeholders".
    Json messages = Json::object();
    // The id that the manifest's "key" gives, as Chrome derives it; empty without a key.
    std::string key_id;
    Json raw;  // the manifest as read, for runtime.getManifest
};

// The language the extensions see as the browser's (the browser speaks German).
inline constexpr const char* kUiLanguage = "de";

// The bytes of a file of an extension folder; none when it is missing, unreadable or not a
// regular file (a named pipe is refused without blocking).
std::optional<std::string> read_extension_file(const std::filesystem::path& path);

// Reads and checks the folder's manifest. A missing or unreadable manifest, one that is not a
// JSON object, a manifest version other than 2 and 3, or a "key" that is no public key in base64
// is an error with a German message.
Result<HostManifest> read_host_manifest(const std::filesystem::path& folder);

// Replaces every "__MSG_key__" in a text with its message (keys without regard to case); an
// unknown key becomes the empty text, as in Chrome.
std::string localize_text(const Json& messages, const std::string& text);

// A path inside the extension folder as the manifest or a URL names it: leading slashes dropped,
// "." segments dropped; none when a segment is ".." or the path holds a backslash or NUL, or
// nothing remains.
std::optional<std::string> clean_relative_path(std::string_view path);

// Whether a page whose URL is page_url may load the file at the relative path.
bool is_web_accessible(const HostManifest& manifest, const std::string& relative_path,
                       const std::string& page_url);

}  // namespace tirvo::exthost
