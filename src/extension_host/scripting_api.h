#pragma once

// The engine-free half of chrome.scripting: the injections of executeScript, insertCSS and
// removeCSS as checked values, the script text the engine runs, the dynamically registered
// content scripts with their calls, and the pages an extension may reach.

#include "extension_host/host_manifest.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::exthost {

// One executeScript call: a function with its arguments, or files of the folder.
struct ScriptInjection {
    uint64_t tab_id = 0;
    bool all_frames = false;
    std::vector<uint64_t> frame_ids;   // target.frameIds: these frames only (0 is the top one)
    bool main_world = false;           // "MAIN"; otherwise the extension's own ("ISOLATED")
    std::vector<std::string> files;    // clean paths inside the folder
    std::string func;                  // the function's source text
    Json args = Json::array();
};

// Reads executeScript's injection (target, files, func or Chrome's older name function, args,
// world). The shim hands a function over as its source text.
Result<ScriptInjection> parse_script_injection(const Json& injection);

// The body of an async function the engine runs for a function injection: it calls the
// function with the arguments, waits for a Promise it gives, and returns its value as JSON text
// ("{}" for undefined or a value JSON cannot hold, {"v": value} otherwise).
std::string function_injection_body(const ScriptInjection& injection);

// One insertCSS or removeCSS call.
struct CssInjection {
    uint64_t tab_id = 0;
    bool all_frames = false;
    std::vector<uint64_t> frame_ids;
    std::string css;                 // given as text
    std::vector<std::string> files;  // or as files of the folder
    bool author = false;             // origin "AUTHOR"; Chrome's default is "AUTHOR" too
};
Result<CssInjection> parse_css_injection(const Json& injection);

// A content script registered by registerContentScripts.
struct RegisteredScript {
    std::string id;
    std::vector<std::string> matches, exclude_matches, js, css;
    RunAt run_at = RunAt::DocumentIdle;
    bool all_frames = false;
    bool main_world = false;
    bool persist = true;

    Json to_json() const;  // as getRegisteredContentScripts gives it
};

// The registered scripts of one extension and Chrome's four calls on them.
class ScriptRegistry {
  public:
    // method: "registerContentScripts", "getRegisteredContentScripts", "updateContentScripts",
    // "unregisterContentScripts"; arg: the call's argument. The answer is the call's value or
    // Chrome's error; a failed call changes nothing. changed tells whether the scripts changed.
    Result<Json> call(std::string_view method, const Json& arg, bool* changed);

    const std::vector<RegisteredScript>& scripts() const { return scripts_; }
    // The scripts kept across runs (persistAcrossSessions), for the store; and back from it.
    Json persisted() const;
    void restore(const Json& stored);

  private:
    std::vector<RegisteredScript> scripts_;
};

// The match patterns that give the extension host access: host_permissions, the patterns among
// version 2's permissions, and the matches of its content scripts.
std::vector<std::string> host_patterns(const HostManifest& manifest);

// Whether the extension may run scripts in (or read) the page at url: its host permissions
// (host_permissions, and match patterns among permissions for version 2), the matches of its
// content scripts, or activeTab for a tab where the user clicked its button (granted).
bool may_access_page(const HostManifest& manifest, const std::string& url, bool granted);

// Chrome's text for a page the extension may not reach.
inline constexpr const char* kNoHostAccess =
    "Cannot access contents of the page. Extension manifest must request permission to access "
    "the respective host.";

}  // namespace tirvo::exthost
