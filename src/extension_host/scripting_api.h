#pragma once

// The engine-free half of chrome.scripting: what a call asks for (the registry, or an injection
// into a tab's top frame or its frames), the injections of executeScript, insertCSS and
// removeCSS as checked values, the script text the engine runs, the frames an injection reaches
// (from the list a web process gives) and their results, the dynamically registered content
// scripts with their calls, and the pages an extension may reach.

#include "extension_host/host_manifest.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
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

// What a chrome.scripting call of an extension page is, before its tab is looked up: a call on
// the registered scripts, an injection (into the top frame, or through the tab's web process
// into its frames), or a method this browser does not have.
struct ScriptingCall {
    enum class Kind { Registry, Inject, Unsupported } kind = Kind::Unsupported;
    bool css = false;     // insertCSS or removeCSS
    bool remove = false;  // removeCSS
    std::optional<uint64_t> tab_id;  // target.tabId, when it is one
    bool frames = false;  // target names frames (allFrames or frameIds): not for removeCSS
};
ScriptingCall scripting_call(std::string_view method, const Json& details);

// The text of the extension's files, one after the other, each ended by a line break; the
// error names the first one that is missing.
Result<std::string> injection_text(const std::filesystem::path& folder,
                                   const std::vector<std::string>& files);

// An extension as an injection in frames names it: its folder, its origin
// ("chrome-extension://{id}"), the name of its content world and of that world's message
// handler, and the interfaces put in front of its scripts there.
struct InjectingExtension {
    std::filesystem::path folder;
    std::string origin, world, handler, prelude;
};
// What the web process runs for an injection into frames, without the frames it is to reach:
// { css } for insertCSS; for executeScript { code, uri, function (set for a function) } and, in
// the extension's world, { world, prelude }. Beside it the frames the injection names and, for
// a script, the injection itself. The error is the answer: bad details, a missing file.
struct FrameJob {
    Json job = Json::object();
    bool all_frames = false;
    std::vector<uint64_t> frame_ids;
    std::optional<ScriptInjection> script;
};
Result<FrameJob> frame_job(bool css, const Json& details, const InjectingExtension& ext);
// The error of a call to the host from a frame other than the top one.
inline constexpr const char* kFrameCalls =
    "In Rahmen außer dem obersten stehen die Aufrufe der Erweiterung an den Browser nicht zur "
    "Verfügung.";

// A frame of a tab as its web process lists it.
struct PageFrame {
    uint64_t id = 0;  // 0 is the top frame
    std::string url;

    bool operator==(const PageFrame&) const = default;
};
// The most frames a web process may list besides the top one.
inline constexpr size_t kMaxPageFrames = 1000;
// The frames an injection reaches, from the web process's list (JSON text, checked as any
// outside input: ids once each, addresses as text, at most the bound): every frame the
// extension may reach when all_frames is set (the top frame must be one), else exactly the
// frames named, each of which must be listed and reachable, as in Chrome. granted: activeTab
// holds for the tab (it reaches the top frame only).
Result<std::vector<PageFrame>> chosen_frames(const std::string& listed, bool all_frames,
                                             const std::vector<uint64_t>& frame_ids,
                                             const HostManifest& manifest, bool granted,
                                             uint64_t tab_id);
// The results a web process gives for the frames asked (JSON text { results: [{ frameId,
// result }] } or { error }): only frames that were asked, each once; the top frame's apart.
struct FrameResults {
    std::optional<Json> top;
    Json others = Json::array();  // [{ frameId, result }]
};
Result<FrameResults> frame_results(const std::string& ran, const std::set<uint64_t>& asked);

// The answer to an executeScript in frames, gathered from the parts that run it (the top frame
// in the extension's world, the web process for the others): sent once, when every part
// expected has come, with the top frame's result first; the first part that failed gives the
// answer instead.
class FrameAnswers {
  public:
    // Gets [{ frameId, result }] or the error.
    using Send = std::function<void(Result<Json>)>;
    explicit FrameAnswers(Send send) : send_(std::move(send)) {}

    // One more part to wait for.
    void expect() { ++waiting_; }
    // The parts: the top frame's result, the web process's results, or a part expected that
    // will not come (nothing to ask).
    void top(Result<Json> result);
    void frames(Result<FrameResults> results);
    void skip() { settle(); }

  private:
    void settle();
    Send send_;
    int waiting_ = 0;
    std::optional<Json> top_;
    Json others_ = Json::array();
    std::string error_;
};

// The engine's pattern for the document at url, for the allow list of a style sheet: its
// scheme, host and path (the engine's lists hold no port and match no query); none for
// documents no pattern names.
std::optional<std::string> document_pattern(const std::string& url);

// A content script registered by registerContentScripts.
struct RegisteredScript {
    std::string id;
    std::vector<std::string> matches, exclude_matches, js, css;
    RunAt run_at = RunAt::DocumentIdle;
    bool all_frames = false;
    bool main_world = false;
    bool persist = true;

    Json to_json() const;  // as getRegisteredContentScripts gives it
    // The content script the engine is given for it.
    ContentScript content_script() const {
        return {matches, exclude_matches, js, css, run_at, all_frames, main_world};
    }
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
