#include "extension_host/scripting_api.h"

#include "extension_host/match_pattern.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

namespace tirvo::exthost {

namespace {

// Bounds on what one call may name, so that an extension cannot make the host hold or read
// without end.
constexpr size_t kMaxFiles = 64;
constexpr size_t kMaxScripts = 1000;
constexpr size_t kMaxSourceBytes = 4 * 1024 * 1024;
constexpr size_t kMaxFrameIds = 1000;

Result<uint64_t> target_tab(const Json& injection, bool* all_frames,
                            std::vector<uint64_t>* frame_ids) {
    const Json* target = json_member(injection, "target");
    if (!target || !target->is_object()) return make_error("Die Angabe „target“ fehlt.");
    const Json* tab = json_member(*target, "tabId");
    if (!tab || !tab->is_number_integer() || tab->get<int64_t>() < 0)
        return make_error("Ungültige Tab-Id.");
    *all_frames = json_bool(*target, "allFrames").value_or(false);
    if (const Json* ids = json_member(*target, "frameIds"); ids && !ids->is_null()) {
        if (*all_frames) return make_error("Cannot specify both 'allFrames' and 'frameIds'.");
        if (!ids->is_array() || ids->size() > kMaxFrameIds)
            return make_error("Ungültige Angabe „frameIds“.");
        for (const auto& id : *ids) {
            if (!id.is_number_integer() || id.get<int64_t>() < 0)
                return make_error("Ungültige Angabe „frameIds“.");
            if (std::find(frame_ids->begin(), frame_ids->end(), id.get<uint64_t>()) ==
                frame_ids->end())
                frame_ids->push_back(id.get<uint64_t>());
        }
    }
    return static_cast<uint64_t>(tab->get<int64_t>());
}

Result<std::vector<std::string>> file_list(const Json& owner, const char* key) {
    std::vector<std::string> out;
    const Json* list = json_member(owner, key);
    if (!list || list->is_null()) return out;
    if (!list->is_array() || list->size() > kMaxFiles)
        return make_error(std::string("Ungültige Angabe „") + key + "“.");
    for (const auto& f : *list) {
        auto clean = f.is_string() ? clean_relative_path(f.get<std::string>()) : std::nullopt;
        if (!clean) return make_error(std::string("Ungültige Datei in „") + key + "“.");
        out.push_back(*clean);
    }
    return out;
}

Result<std::vector<std::string>> pattern_list(const Json& owner, const char* key) {
    std::vector<std::string> out;
    const Json* list = json_member(owner, key);
    if (!list || list->is_null()) return out;
    if (!list->is_array() || list->size() > kMaxFiles)
        return make_error(std::string("Ungültige Angabe „") + key + "“.");
    for (const auto& p : *list) {
        if (!p.is_string() || !parse_match_pattern(p.get<std::string>()))
            return make_error("Ungültiges Adressmuster: " + (p.is_string() ? p.get<std::string>()
                                                                            : p.dump()));
        out.push_back(p.get<std::string>());
    }
    return out;
}

Result<bool> world_of(const Json& owner) {
    const std::string world = json_string(owner, "world").value_or("ISOLATED");
    if (world != "ISOLATED" && world != "MAIN") return make_error("Unbekannte Welt „" + world + "“.");
    return world == "MAIN";
}

std::string run_at_text(RunAt r) {
    return r == RunAt::DocumentStart ? "document_start"
           : r == RunAt::DocumentEnd ? "document_end"
                                     : "document_idle";
}

// Reads one script of registerContentScripts or updateContentScripts over a base (the
// registered one for an update, defaults for a new one).
Result<RegisteredScript> read_script(const Json& entry, RegisteredScript base) {
    if (!entry.is_object()) return make_error("Ungültiges Skript.");
    for (const char* key : {"matches", "excludeMatches"}) {
        if (!json_member(entry, key)) continue;
        auto list = pattern_list(entry, key);
        if (!list) return make_error(list.error());
        (std::string(key) == "matches" ? base.matches : base.exclude_matches) = std::move(*list);
    }
    for (const char* key : {"js", "css"}) {
        if (!json_member(entry, key)) continue;
        auto list = file_list(entry, key);
        if (!list) return make_error(list.error());
        (std::string(key) == "js" ? base.js : base.css) = std::move(*list);
    }
    if (const auto run_at = json_string(entry, "runAt")) {
        if (*run_at == "document_start") {
            base.run_at = RunAt::DocumentStart;
        } else if (*run_at == "document_end") {
            base.run_at = RunAt::DocumentEnd;
        } else if (*run_at == "document_idle") {
            base.run_at = RunAt::DocumentIdle;
        } else {
            return make_error("Ungültiger Zeitpunkt „" + *run_at + "“.");
        }
    }
    if (auto v = json_bool(entry, "allFrames")) base.all_frames = *v;
    if (auto v = json_bool(entry, "persistAcrossSessions")) base.persist = *v;
    if (json_member(entry, "world")) {
        auto main = world_of(entry);
        if (!main) return make_error(main.error());
        base.main_world = *main;
    }
    if (base.matches.empty()) return make_error("Das Skript „" + base.id + "“ braucht matches.");
    if (base.js.empty() && base.css.empty())
        return make_error("Das Skript „" + base.id + "“ braucht js oder css.");
    return base;
}

std::set<std::string> id_filter(const Json& arg, bool* all) {
    std::set<std::string> ids;
    const Json* list = arg.is_object() ? json_member(arg, "ids") : nullptr;
    *all = !list || !list->is_array();
    if (list && list->is_array()) {
        for (const auto& v : *list) {
            if (v.is_string()) ids.insert(v.get<std::string>());
        }
    }
    return ids;
}

}  // namespace

Result<ScriptInjection> parse_script_injection(const Json& injection) {
    if (!injection.is_object()) return make_error("Ungültige Angaben.");
    ScriptInjection out;
    auto tab = target_tab(injection, &out.all_frames, &out.frame_ids);
    if (!tab) return make_error(tab.error());
    out.tab_id = *tab;
    auto main = world_of(injection);
    if (!main) return make_error(main.error());
    out.main_world = *main;
    auto files = file_list(injection, "files");
    if (!files) return make_error(files.error());
    out.files = std::move(*files);
    const Json* func = json_member(injection, "func");
    if (!func) func = json_member(injection, "function");
    if (func && func->is_string()) out.func = func->get<std::string>();
    if (out.func.size() > kMaxSourceBytes) return make_error("Die Funktion ist zu groß.");
    if (const Json* args = json_member(injection, "args"); args && !args->is_null()) {
        if (!args->is_array()) return make_error("Ungültige Angabe „args“.");
        if (out.func.empty()) return make_error("„args“ gilt nur mit „func“.");
        out.args = *args;
    }
    if (out.func.empty() == out.files.empty())
        return make_error("Genau eines von „func“ und „files“ ist anzugeben.");
    return out;
}

std::string function_injection_body(const ScriptInjection& injection) {
    // The arguments are JSON, which is also JavaScript; the function comes from the extension
    // itself, as in Chrome, and runs with its own text.
    return "const value = await (" + injection.func + "\n).apply(null, " +
           to_compact_json(injection.args) +
           ");\n"
           "try { return value === undefined ? '{}' : JSON.stringify({ v: value }); }"
           " catch (e) { return '{}'; }";
}

Result<CssInjection> parse_css_injection(const Json& injection) {
    if (!injection.is_object()) return make_error("Ungültige Angaben.");
    CssInjection out;
    auto tab = target_tab(injection, &out.all_frames, &out.frame_ids);
    if (!tab) return make_error(tab.error());
    out.tab_id = *tab;
    auto files = file_list(injection, "files");
    if (!files) return make_error(files.error());
    out.files = std::move(*files);
    if (const auto css = json_string(injection, "css")) out.css = *css;
    if (out.css.size() > kMaxSourceBytes) return make_error("Die Stilangaben sind zu groß.");
    if (out.css.empty() == out.files.empty())
        return make_error("Genau eines von „css“ und „files“ ist anzugeben.");
    out.author = json_string(injection, "origin").value_or("AUTHOR") == "AUTHOR";
    return out;
}

Json RegisteredScript::to_json() const {
    Json out = {{"id", id},
                {"matches", matches},
                {"allFrames", all_frames},
                {"runAt", run_at_text(run_at)},
                {"world", main_world ? "MAIN" : "ISOLATED"},
                {"persistAcrossSessions", persist}};
    if (!exclude_matches.empty()) out["excludeMatches"] = exclude_matches;
    if (!js.empty()) out["js"] = js;
    if (!css.empty()) out["css"] = css;
    return out;
}

Result<Json> ScriptRegistry::call(std::string_view method, const Json& arg, bool* changed) {
    *changed = false;
    auto find = [&](const std::string& id) {
        return std::find_if(scripts_.begin(), scripts_.end(),
                            [&](const RegisteredScript& s) { return s.id == id; });
    };
    using Handler = std::function<Result<Json>()>;
    const std::map<std::string_view, Handler> table = {
        {"registerContentScripts",
         [&]() -> Result<Json> {
             if (!arg.is_array()) return make_error("Ungültige Skripte.");
             std::vector<RegisteredScript> added;
             std::set<std::string> ids;
             for (const auto& entry : arg) {
                 const auto id = entry.is_object() ? json_string(entry, "id") : std::nullopt;
                 if (!id || id->empty() || (*id)[0] == '_')
                     return make_error("Ein Skript braucht eine Id, die nicht mit „_“ beginnt.");
                 if (find(*id) != scripts_.end() || !ids.insert(*id).second)
                     return make_error("Duplicate script ID '" + *id + "'");
                 RegisteredScript base;
                 base.id = *id;
                 auto script = read_script(entry, base);
                 if (!script) return make_error(script.error());
                 added.push_back(std::move(*script));
             }
             if (scripts_.size() + added.size() > kMaxScripts)
                 return make_error("Zu viele registrierte Skripte.");
             for (auto& s : added) scripts_.push_back(std::move(s));
             *changed = !added.empty();
             return Json(nullptr);
         }},
        {"getRegisteredContentScripts",
         [&]() -> Result<Json> {
             bool all = false;
             const auto ids = id_filter(arg, &all);
             Json out = Json::array();
             for (const auto& s : scripts_) {
                 if (all || ids.count(s.id)) out.push_back(s.to_json());
             }
             return out;
         }},
        {"updateContentScripts",
         [&]() -> Result<Json> {
             if (!arg.is_array()) return make_error("Ungültige Skripte.");
             std::vector<RegisteredScript> next = scripts_;
             for (const auto& entry : arg) {
                 const auto id = entry.is_object() ? json_string(entry, "id") : std::nullopt;
                 auto it = id ? std::find_if(next.begin(), next.end(),
                                             [&](const RegisteredScript& s) { return s.id == *id; })
                              : next.end();
                 if (it == next.end())
                     return make_error("Script with ID '" + id.value_or("") +
                                       "' does not exist or is not fully registered");
                 auto script = read_script(entry, *it);
                 if (!script) return make_error(script.error());
                 *it = std::move(*script);
             }
             scripts_ = std::move(next);
             *changed = !arg.empty();
             return Json(nullptr);
         }},
        {"unregisterContentScripts",
         [&]() -> Result<Json> {
             bool all = false;
             const auto ids = id_filter(arg, &all);
             for (const auto& id : ids) {
                 if (find(id) == scripts_.end())
                     return make_error("Nonexistent script ID '" + id + "'");
             }
             const size_t before = scripts_.size();
             std::erase_if(scripts_,
                           [&](const RegisteredScript& s) { return all || ids.count(s.id); });
             *changed = scripts_.size() != before;
             return Json(nullptr);
         }},
    };
    auto handler = table.find(method);
    if (handler == table.end()) {
        return make_error("scripting." + std::string(method) +
                          " wird von diesem Browser nicht unterstützt.");
    }
    return handler->second();
}

Json ScriptRegistry::persisted() const {
    Json out = Json::array();
    for (const auto& s : scripts_) {
        if (s.persist) out.push_back(s.to_json());
    }
    return out;
}

void ScriptRegistry::restore(const Json& stored) {
    scripts_.clear();
    if (!stored.is_array()) return;
    for (const auto& entry : stored) {
        const auto id = json_string(entry, "id");
        if (!id || scripts_.size() >= kMaxScripts) continue;
        RegisteredScript base;
        base.id = *id;
        // A stored entry that no longer reads is left out rather than failing the load.
        if (auto script = read_script(entry, base)) scripts_.push_back(std::move(*script));
    }
}

ScriptingCall scripting_call(std::string_view method, const Json& details) {
    ScriptingCall out;
    if (method == "registerContentScripts" || method == "getRegisteredContentScripts" ||
        method == "updateContentScripts" || method == "unregisterContentScripts") {
        out.kind = ScriptingCall::Kind::Registry;
        return out;
    }
    out.css = method == "insertCSS" || method == "removeCSS";
    out.remove = method == "removeCSS";
    if (!out.css && method != "executeScript") return out;
    out.kind = ScriptingCall::Kind::Inject;
    const Json* target = json_member(details, "target");
    if (!target) return out;
    out.tab_id = json_unsigned(*target, "tabId");
    // Frames other than the top one are reached through the module in the web process.
    out.frames = !out.remove && (json_bool(*target, "allFrames").value_or(false) ||
                                 json_member(*target, "frameIds"));
    return out;
}

Result<std::string> injection_text(const std::filesystem::path& folder,
                                   const std::vector<std::string>& files) {
    std::string out;
    for (const auto& f : files) {
        auto text = read_extension_file(folder / f);
        if (!text) return make_error("Die Datei „" + f + "“ fehlt.");
        out += *text;
        out += "\n";
    }
    return out;
}

Result<FrameJob> frame_job(bool css, const Json& details, const InjectingExtension& ext) {
    FrameJob out;
    if (css) {
        auto injection = parse_css_injection(details);
        if (!injection) return make_error(injection.error());
        out.all_frames = injection->all_frames;
        out.frame_ids = injection->frame_ids;
        std::string text = injection->css;
        if (!injection->files.empty()) {
            auto read = injection_text(ext.folder, injection->files);
            if (!read) return make_error(read.error());
            text = std::move(*read);
        }
        out.job["css"] = std::move(text);
        return out;
    }
    auto injection = parse_script_injection(details);
    if (!injection) return make_error(injection.error());
    out.all_frames = injection->all_frames;
    out.frame_ids = injection->frame_ids;
    const std::string origin = ext.origin + "/";
    if (!injection->main_world) {
        // A world the web process makes by name is not the world of the same name that the
        // extension's content scripts run in (the engine keeps the two apart), and only the
        // latter has the extension's message handler. The top frame is reached in the
        // extension's own world from the UI process; the other frames get a world of their own
        // per extension, with the interfaces that need no call to the host, and calls that fail.
        out.job["world"] = ext.world;
        out.job["prelude"] =
            "(function () { const h = Object.create(null); h[" + json_quote(ext.handler) +
            "] = { postMessage: () => Promise.reject(new Error(" + json_quote(kFrameCalls) +
            ")) }; try { Object.defineProperty(window, 'webkit', { value: { messageHandlers: "
            "h }, configurable: true }); } catch (e) {} })();\n" +
            ext.prelude;
    }
    if (!injection->func.empty()) {
        out.job["code"] = "(async function () {\n" + function_injection_body(*injection) + "\n})()";
        out.job["function"] = true;
        out.job["uri"] = origin;
    } else {
        auto text = injection_text(ext.folder, injection->files);
        if (!text) return make_error(text.error());
        out.job["code"] = std::move(*text);
        out.job["uri"] = origin + injection->files.front();
    }
    out.script = std::move(*injection);
    return out;
}

Result<std::vector<PageFrame>> chosen_frames(const std::string& listed, bool all_frames,
                                             const std::vector<uint64_t>& frame_ids,
                                             const HostManifest& manifest, bool granted,
                                             uint64_t tab_id) {
    auto list = parse_json(listed);
    std::vector<PageFrame> frames;
    std::set<uint64_t> seen;
    if (!list || !list->is_array() || list->size() > kMaxPageFrames + 1)
        return make_error("Der Webprozess hat ungültig geantwortet.");
    for (const auto& f : *list) {
        const auto id = f.is_object() ? json_unsigned(f, "frameId") : std::nullopt;
        const auto url = f.is_object() ? json_string(f, "url") : std::nullopt;
        if (!id || !url || !seen.insert(*id).second) continue;
        frames.push_back({*id, *url});
    }
    auto reachable = [&](const PageFrame& f) {
        return may_access_page(manifest, f.url, granted && f.id == 0);
    };
    std::vector<PageFrame> chosen;
    if (all_frames) {
        for (const auto& f : frames) {
            if (reachable(f)) {
                chosen.push_back(f);
            } else if (f.id == 0) {
                return make_error(kNoHostAccess);
            }
        }
        return chosen;
    }
    for (const uint64_t id : frame_ids) {
        auto f = std::find_if(frames.begin(), frames.end(),
                              [&](const PageFrame& x) { return x.id == id; });
        if (f == frames.end()) {
            return make_error("No frame with id " + std::to_string(id) + " in tab " +
                              std::to_string(tab_id) + ".");
        }
        if (!reachable(*f)) return make_error(kNoHostAccess);
        chosen.push_back(*f);
    }
    return chosen;
}

Result<FrameResults> frame_results(const std::string& ran, const std::set<uint64_t>& asked) {
    auto answer = parse_json(ran);
    if (answer && answer->is_object()) {
        if (auto error = json_string(*answer, "error")) return make_error(*error);
    }
    const Json* results = answer && answer->is_object() ? json_member(*answer, "results") : nullptr;
    if (!results || !results->is_array()) return make_error("Der Webprozess hat ungültig geantwortet.");
    FrameResults out;
    std::set<uint64_t> given;
    for (const auto& r : *results) {
        const auto id = r.is_object() ? json_unsigned(r, "frameId") : std::nullopt;
        if (!id || !asked.count(*id) || !given.insert(*id).second) continue;
        const Json* result = json_member(r, "result");
        Json entry = {{"frameId", *id}, {"result", result ? *result : Json(nullptr)}};
        if (*id == 0) {
            out.top = entry["result"];
        } else {
            out.others.push_back(std::move(entry));
        }
    }
    return out;
}

void FrameAnswers::top(Result<Json> result) {
    if (result) {
        top_ = std::move(*result);
    } else if (error_.empty()) {
        error_ = result.error();
    }
    settle();
}

void FrameAnswers::frames(Result<FrameResults> results) {
    if (!results) {
        if (error_.empty()) error_ = results.error();
        return settle();
    }
    if (results->top) top_ = std::move(results->top);
    for (auto& o : results->others) others_.push_back(std::move(o));
    settle();
}

void FrameAnswers::settle() {
    if (--waiting_ > 0 || !send_) return;
    Send send = std::exchange(send_, nullptr);
    if (!error_.empty()) return send(make_error(error_));
    Json out = Json::array();
    if (top_) out.push_back({{"frameId", 0}, {"result", *top_}});
    for (auto& o : others_) out.push_back(std::move(o));
    send(std::move(out));
}

std::optional<std::string> document_pattern(const std::string& url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return std::nullopt;
    const std::string scheme = url.substr(0, sep);
    if (scheme != "http" && scheme != "https" && scheme != "file") return std::nullopt;
    size_t path = url.find_first_of("/?#", sep + 3);
    std::string host = url.substr(sep + 3, (path == std::string::npos ? url.size() : path) - sep - 3);
    // An address without a host ("http:///x") has nothing to strip a port from.
    if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
    std::string rest = path == std::string::npos ? "/" : url.substr(path);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty()) rest = "/";
    return scheme + "://" + host + rest;
}

std::vector<std::string> host_patterns(const HostManifest& manifest) {
    std::vector<std::string> patterns;
    auto add = [&](const char* key) {
        const Json* list = json_member(manifest.raw, key);
        if (!list || !list->is_array()) return;
        for (const auto& p : *list) {
            if (p.is_string()) patterns.push_back(p.get<std::string>());
        }
    };
    add("host_permissions");
    // Version 2 names hosts among its permissions; parse_match_pattern leaves the rest out.
    if (manifest.manifest_version == 2) add("permissions");
    for (const auto& cs : manifest.content_scripts) {
        patterns.insert(patterns.end(), cs.matches.begin(), cs.matches.end());
    }
    return patterns;
}

bool may_access_page(const HostManifest& manifest, const std::string& url, bool granted) {
    for (const auto& text : host_patterns(manifest)) {
        auto pattern = parse_match_pattern(text);
        if (pattern && pattern_matches(*pattern, url)) return true;
    }
    if (!granted) return false;
    const Json* permissions = json_member(manifest.raw, "permissions");
    if (!permissions || !permissions->is_array()) return false;
    // activeTab reaches web pages only, never the browser's own.
    const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
                     url.rfind("file://", 0) == 0;
    return web && std::find(permissions->begin(), permissions->end(), Json("activeTab")) !=
                      permissions->end();
}

}  // namespace tirvo::exthost
