#include "platform/gtk/extension_host/extension_host.h"

#include "extension_host/action_api.h"
#include "extension_host/alarms_api.h"
#include "extension_host/commands_api.h"
#include "extension_host/contextmenus_api.h"
#include "extension_host/dnr_api.h"
#include "extension_host/dnr_match.h"
#include "extension_host/dnr_rules.h"
#include "extension_host/extension_id.h"
#include "extension_host/extension_pages.h"
#include "extension_host/host_router.h"
#include "extension_host/match_pattern.h"
#include "extension_host/message_bounds.h"
#include "extension_host/notifications_api.h"
#include "extension_host/reply.h"
#include "extension_host/scripting_api.h"
#include "extension_host/storage_api.h"
#include "extension_host/tabs_api.h"
#include "extension_host/webnavigation_api.h"
#include "extension_host/windows_api.h"
#include "platform/gtk/extension_host/chrome_shim.h"
#include "platform/gtk/extension_host/desktop_notifications.h"
#include "protocol/content_server.h"
#include "util/file_io.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace tirvo::platform::gtk {

namespace fs = std::filesystem;
using exthost::error_answer;
using exthost::HostManifest;
using exthost::kBackgroundPage;
using exthost::kNoReceiver;

namespace {

std::string content_world(const std::string& id) {
    return "tirvo-ext-" + id;
}
std::string content_handler(const std::string& id) {
    return "tirvoExt_" + id;
}
std::string page_handler(const std::string& id) {
    return "tirvoExtPage_" + id;
}
std::string origin_of(const std::string& id) {
    return exthost::extension_origin(id);
}

std::string random_key() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (const unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// A NULL-terminated array of C strings over a vector that outlives it.
std::vector<const char*> c_list(const std::vector<std::string>& items) {
    std::vector<const char*> out;
    for (const auto& s : items) out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
}

void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const Json& answer) {
    GRef<JSCValue> value =
        GRef<JSCValue>::adopt(jsc_value_new_string(context, to_compact_json(answer).c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

// The engine's end of a reply: the page's pending call, held until the reply answers it or is
// dropped.
exthost::Reply::Sink jsc_sink(WebKitScriptMessageReply* reply, JSCContext* js) {
    struct Held {
        WebKitScriptMessageReply* reply = nullptr;
        GRef<JSCContext> js;
        ~Held() { webkit_script_message_reply_unref(reply); }
    };
    auto held = std::make_shared<Held>();
    held->reply = webkit_script_message_reply_ref(reply);
    held->js = GRef<JSCContext>::ref(js);
    return [held](const std::string& text) {
        GRef<JSCValue> value =
            GRef<JSCValue>::adopt(jsc_value_new_string(held->js.get(), text.c_str()));
        webkit_script_message_reply_return_value(held->reply, value.get());
    };
}

// A page's call that the shell answers later. It is answered exactly once: by the shell, or
// with a failure when the shell drops the call unanswered.
class PendingAnswer : public exthost::Reply {
  public:
    PendingAnswer(WebKitScriptMessageReply* reply, JSCContext* js)
        : Reply(jsc_sink(reply, js), exthost::kNotAnswered) {}
};

// The answer to a change that holds for the run but whose write failed: the user is told the
// same reason through the shell, and the writer tries again.
Json not_stored(const std::string& reason) {
    return error_answer("Änderungen konnten nicht gespeichert werden: " + reason);
}

// A change of network rules is answered when both the engine has the rules and they are on the
// disk; the first failure answers it.
class BothDone {
  public:
    BothDone(std::shared_ptr<PendingAnswer> pending, std::string answer)
        : pending_(std::move(pending)), answer_(std::move(answer)) {}
    void applied(Result<void> r) { part(r ? std::nullopt : std::optional(error_answer(r.error()))); }
    void stored(Result<void> r) { part(r ? std::nullopt : std::optional(not_stored(r.error()))); }

  private:
    void part(std::optional<Json> failure) {
        if (failure) return pending_->send(*failure);
        if (++done_ == 2) pending_->send_text(answer_);
    }
    std::shared_ptr<PendingAnswer> pending_;
    std::string answer_;
    int done_ = 0;
};

}  // namespace

// One signal connection: which extension, which view and which world a message comes from. The
// engine tells the host only the handler's name, and each name lives in one world of one view.
struct GtkExtensionHost::Handler {
    GtkExtensionHost* host;
    std::string ext_id;
    WebKitWebView* view;
    bool content;  // the content scripts' world; otherwise the extension's own pages
};

// One call being handled: who sent it, its message and the page's pending reply, which the
// handler answers exactly once.
struct GtkExtensionHost::Call {
    const Handler& from;
    Extension& ext;
    const std::string& op;
    const std::string& context;
    Json& args;  // the whole message
    WebKitScriptMessageReply* reply;
    JSCContext* js;

    void answer(const Json& a) const { reply_with(reply, js, a); }
    // The page's call as a reply of its own, for a handler that may answer it later.
    exthost::Reply pending() const {
        return exthost::Reply(jsc_sink(reply, js), exthost::kNotAnswered);
    }
};

struct GtkExtensionHost::Extension {
    std::string id;
    fs::path folder;
    HostManifest manifest;
    std::string key;  // known only to the extension's own documents
    std::vector<WebKitUserScript*> scripts;
    std::vector<WebKitUserStyleSheet*> sheets;
    // The content world's interfaces, put in front of its first script (and of injections).
    std::string content_prelude;
    // Scripts registered by chrome.scripting, with the engine's scripts and sheets built from
    // them.
    exthost::ScriptRegistry registry;
    std::vector<WebKitUserScript*> dynamic_scripts;
    std::vector<WebKitUserStyleSheet*> dynamic_sheets;
    // Style sheets of insertCSS: in one view, until its document is replaced.
    struct Inserted {
        WebKitWebView* view;
        std::string css;
        WebKitUserStyleSheet* sheet;
    };
    std::vector<Inserted> inserted;
    WebKitUserScript* page_script = nullptr;
    WebKitUserContentFilter* filter = nullptr;
    std::map<std::string, exthost::StorageArea> storage = exthost::new_storage_areas();
    std::unique_ptr<exthost::ActionState> action;
    // What the browser shows on the button now; sent again only when it changes.
    std::optional<exthost::ActionShown> shown;
    // Uncaught errors told to the error stream in the current minute, to bound a flood.
    int64_t errors_minute = 0;
    int errors_told = 0;
    exthost::AlarmStore alarms;
    exthost::MenuRegistry menus;
    std::vector<exthost::Command> commands;
    std::unique_ptr<exthost::DnrState> dnr;
    // Of all its network rules, those the web processes need to carry out its redirects.
    Json redirect_rules = Json::array();
    // The calls of declarativeNetRequest run on a thread of their own, one at a time: while one
    // is on its way, dnr is with it (dnr_serial names it) and the later calls wait here, in
    // their order.
    bool dnr_running = false;
    uint64_t dnr_serial = 0;
    std::deque<std::shared_ptr<DnrJob>> dnr_waiting;
    exthost::NotificationRegistry notifications;
    // Tabs where the user clicked the extension's button: activeTab lets it act on them.
    std::set<uint64_t> granted_tabs;
    bool first_install = false;
    WebKitWebView* background = nullptr;  // one reference of our own
    struct Install {
        WebKitWebView* view;
        GRef<WebKitUserContentManager> manager;
        std::unique_ptr<Handler> content, page;
        gulong content_signal = 0, page_signal = 0;
        bool web = false;  // a view of web pages: content scripts, styles and rules go there
    };
    std::vector<Install> installs;

    ~Extension() {
        for (auto* s : scripts) webkit_user_script_unref(s);
        for (auto* s : sheets) webkit_user_style_sheet_unref(s);
        for (auto* s : dynamic_scripts) webkit_user_script_unref(s);
        for (auto* s : dynamic_sheets) webkit_user_style_sheet_unref(s);
        for (auto& i : inserted) webkit_user_style_sheet_unref(i.sheet);
        if (page_script) webkit_user_script_unref(page_script);
        if (filter) webkit_user_content_filter_unref(filter);
    }
};

// A call received from an extension's context and not yet handled; the reply is answered
// exactly once, by the handler or when the call is dropped.
struct GtkExtensionHost::QueuedCall {
    QueuedCall(const Handler& sender, WebKitScriptMessageReply* held) : from(sender), reply(held) {}
    ~QueuedCall() { webkit_script_message_reply_unref(reply); }
    QueuedCall(const QueuedCall&) = delete;
    QueuedCall& operator=(const QueuedCall&) = delete;

    Handler from;
    std::string text;
    GRef<JSCContext> js;
    WebKitScriptMessageReply* reply;  // one reference of our own
};

// One call of declarativeNetRequest: what the loop keeps of it (the caller's answer) and what
// its thread works on. The thread never holds the answer, so that it is sent and dropped on the
// loop only.
struct GtkExtensionHost::DnrJob {
    std::shared_ptr<PendingAnswer> pending;
    std::shared_ptr<exthost::DnrWork> work = std::make_shared<exthost::DnrWork>();
};

GtkExtensionHost::GtkExtensionHost(WebKitWebContext* context, fs::path data_dir)
    : context_(context), data_dir_(std::move(data_dir)) {
    build_router();
    // Storage is written on the writer's thread; a failure is told on the loop, through the
    // shell once it is linked.
    writer_ = std::make_unique<exthost::StorageWriter>(
        exthost::StorageWriterOptions{}, nullptr,
        [this, alive = std::weak_ptr<bool>(alive_)](const std::string& area,
                                                    Result<void> outcome) {
            const bool ok = outcome.ok();
            run_on_loop(alive, [this, area, ok, reason = ok ? std::string() : outcome.error()] {
                if (browser_ && ok) {
                    browser_->storage_saved(area);
                } else if (browser_) {
                    browser_->storage_failed(area, reason);
                } else if (!ok) {
                    std::fprintf(stderr,
                                 "Der Speicher einer Erweiterung konnte nicht geschrieben "
                                 "werden: %s\n",
                                 reason.c_str());
                }
            });
        });
    files_ = std::make_unique<exthost::ExtensionFiles>(
        *writer_, data_dir_ / "extension-storage",
        [alive = std::weak_ptr<bool>(alive_)](std::function<void()> fn) {
            run_on_loop(alive, std::move(fn));
        });
    webkit_web_context_register_uri_scheme(context_, kExtensionScheme, &on_scheme_request, this,
                                           nullptr);
    // Secure, so that extension pages get the interfaces of secure contexts; not local, so that
    // web pages can load what an extension makes web-accessible. Everything else the handler
    // refuses to them.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kExtensionScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kExtensionScheme);
}

GtkExtensionHost::~GtkExtensionHost() {
    *alive_ = false;
    g_signal_handlers_disconnect_by_data(context_, this);
    if (calls_source_) g_source_remove(calls_source_);
    for (auto& call : calls_)
        reply_with(call->reply, call->js.get(), error_answer("Die Erweiterung ist nicht geladen."));
    calls_.clear();
    if (alarm_timer_) g_source_remove(alarm_timer_);
    runtime_->clear();
    while (!extensions_.empty()) unload(extensions_.begin()->first);
}

void GtkExtensionHost::set_browser(ExtensionBrowser* browser) {
    browser_ = browser;
    // A new shell side hears every button's state once.
    for (auto& [id, ext] : extensions_) {
        ext->shown.reset();
        show_action(*ext);
    }
}

void GtkExtensionHost::later(std::function<void()> fn) {
    run_on_loop(alive_, std::move(fn));
}

void GtkExtensionHost::run_on_loop(std::weak_ptr<bool> alive, std::function<void()> fn) {
    struct Task {
        std::weak_ptr<bool> alive;
        std::function<void()> fn;
    };
    auto* task = new Task{std::move(alive), std::move(fn)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            std::unique_ptr<Task> t(static_cast<Task*>(data));
            if (auto alive = t->alive.lock(); alive && *alive) t->fn();
            return G_SOURCE_REMOVE;
        },
        task, nullptr);
}

Result<void> GtkExtensionHost::list_extensions(ListDone done) {
    std::vector<EngineExtension> list;
    for (const auto& [id, ext] : extensions_) list.push_back({id, ext->manifest.name});
    later([done = std::move(done), list = std::move(list)] { done(list); });
    return {};
}

Result<void> GtkExtensionHost::remove_extension(const std::string& engine_id, RemoveDone done) {
    const bool known = extensions_.count(engine_id) > 0;
    if (known) unload(engine_id);
    later([done = std::move(done), known] {
        if (known) {
            done(Result<void>());
        } else {
            done(make_error("Die Erweiterung ist nicht geladen."));
        }
    });
    return {};
}

// The engine's user scripts and style sheets of one content script entry, added to the lists.
Result<void> GtkExtensionHost::build_content_script(Extension& ext,
                                                   const exthost::ContentScript& cs,
                                                   std::vector<WebKitUserScript*>& scripts,
                                                   std::vector<WebKitUserStyleSheet*>& sheets) {
    std::vector<std::string> allow, block;
    for (const auto& p : cs.matches) {
        if (auto list = exthost::engine_url_patterns(p))
            allow.insert(allow.end(), list->begin(), list->end());
    }
    for (const auto& p : cs.exclude_matches) {
        if (auto list = exthost::engine_url_patterns(p))
            block.insert(block.end(), list->begin(), list->end());
    }
    // Without one valid pattern the entry matches nothing, as in Chrome.
    if (allow.empty()) return {};
    const auto allow_c = c_list(allow);
    const auto block_c = c_list(block);
    const char* const* block_arg = block.empty() ? nullptr : block_c.data();
    const auto frames =
        cs.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    for (const auto& file : cs.css) {
        auto source = exthost::read_extension_file(ext.folder / file);
        if (!source) return make_error("Die Stildatei „" + file + "“ der Erweiterung fehlt.");
        // The engine applies author-level sheets of a user content manager not at all
        // (measured on 2.50); user level applies them, below the page's own rules as an
        // extension's style sheets are in Chrome.
        sheets.push_back(webkit_user_style_sheet_new(
            source->c_str(), frames, WEBKIT_USER_STYLE_LEVEL_USER, allow_c.data(), block_arg));
    }
    // document_idle runs at the end of the document as well: the engine has no later point
    // for user scripts, and Chrome only promises a time between the two.
    const auto time = cs.run_at == exthost::RunAt::DocumentStart
                          ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                          : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
    const std::string world = content_world(ext.id);
    bool first = true;
    for (const auto& file : cs.js) {
        auto source = exthost::read_extension_file(ext.folder / file);
        if (!source) return make_error("Die Skriptdatei „" + file + "“ der Erweiterung fehlt.");
        const std::string tail = *source + "\n//# sourceURL=" + origin_of(ext.id) + "/" + file;
        if (cs.main_world) {
            // The page's own world, as Chrome runs such scripts: no extension interfaces.
            scripts.push_back(webkit_user_script_new(tail.c_str(), frames, time, allow_c.data(),
                                                     block_arg));
            continue;
        }
        // The interfaces come first; each file stays a script of its own.
        const std::string text = (first ? ext.content_prelude : std::string()) + tail;
        first = false;
        scripts.push_back(webkit_user_script_new_for_world(text.c_str(), frames, time,
                                                           world.c_str(), allow_c.data(),
                                                           block_arg));
    }
    return {};
}

Result<void> GtkExtensionHost::add_extension_folder(const fs::path& folder, AddDone done) {
    auto fail = [&](std::string message) {
        later([done, message = std::move(message)] { done(make_error(message)); });
        return Result<void>();
    };
    std::error_code ec;
    // Chromium derives the id from the folder's real path, links resolved.
    const fs::path absolute = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(absolute, ec)) {
        return fail("Der Erweiterungsordner „" + folder.string() + "“ wurde nicht gefunden.");
    }
    auto manifest = exthost::read_host_manifest(absolute);
    if (!manifest) return fail(manifest.error());

    auto ext = std::make_unique<Extension>();
    // A manifest's key gives the id the extension has in every Chromium browser, so that an
    // imported extension keeps its storage and links; without one, the folder's path gives it.
    ext->id = manifest->key_id.empty() ? exthost::unpacked_extension_id(absolute)
                                       : manifest->key_id;
    ext->folder = absolute;
    ext->manifest = std::move(*manifest);
    ext->key = random_key();
    ext->action = std::make_unique<exthost::ActionState>(ext->manifest);
    ext->action->set_origin(origin_of(ext->id));
    ext->commands = exthost::manifest_commands(ext->manifest);
    const HostManifest& m = ext->manifest;
    const std::string& id = ext->id;

    // The shim's configuration for both kinds of context.
    Json config = {{"id", id},
                   {"manifest", m.raw},
                   {"messages", m.messages},
                   {"ui_language", exthost::kUiLanguage}};
    const std::string shim(chrome_shim_source());
    config["kind"] = "content";
    config["handler"] = content_handler(id);
    const std::string content_prelude = "(" + shim + ")(" + to_compact_json(config) + ");\n";

    ext->content_prelude = content_prelude;
    for (const auto& cs : m.content_scripts) {
        if (auto built = build_content_script(*ext, cs, ext->scripts, ext->sheets); !built)
            return fail(built.error());
    }

    config["kind"] = "page";
    config["handler"] = page_handler(id);
    config["key"] = ext->key;
    config["background"] =
        "/" + std::string(m.background_page.empty() ? kBackgroundPage : m.background_page);
    // The script runs only in documents of the extension's own origin; the check inside keeps it
    // so even where the engine's URL patterns might match more widely.
    const std::string page_source =
        "if (location.protocol + '//' + location.host === " + json_quote(origin_of(id)) + ") (" +
        shim + ")(" + to_compact_json(config) + ");";
    const std::vector<std::string> own{origin_of(id) + "/*"};
    const auto own_c = c_list(own);
    ext->page_script =
        webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_c.data(), nullptr);

    // Storage kept from earlier runs.
    const fs::path storage = data_dir_ / "extension-storage" / id;
    ext->first_install = !fs::exists(storage, ec);
    fs::create_directories(storage, ec);
    fs::permissions(storage, fs::perms::owner_all, ec);
    auto kept = kept_storage_.find(id);
    auto loaded_before = extensions_.find(id);
    if (loaded_before != extensions_.end() || kept != kept_storage_.end()) {
        // Loaded before in this run: the writer may not have written its last changes yet, so
        // the areas in memory are newer than the files. They stay where they are until this
        // load is done.
        for (const char* area : {"local", "sync"}) {
            ext->storage.at(area) = loaded_before != extensions_.end()
                                        ? loaded_before->second->storage.at(area)
                                        : kept->second.at(area);
        }
    } else {
        for (const char* area : {"local", "sync"}) {
            ext->storage.at(area).load(
                exthost::StorageWriter::read_stored(storage, std::string(area) + ".json"));
            writer_->open(id + "/" + area, storage, std::string(area) + ".json",
                          ext->storage.at(area).entries());
        }
    }

    // Alarms set in an earlier run; those whose time passed meanwhile fire soon after the load.
    if (auto value = stored_json(id, "alarms.json")) ext->alarms.restore(*value);

    // Scripts registered in an earlier run that asked to be kept.
    if (auto value = stored_json(id, "scripts.json")) {
        ext->registry.restore(*value);
        build_registered(*ext, ext->dynamic_scripts, ext->dynamic_sheets);
    }

    // Network rules, compiled by the engine before the extension counts as loaded.
    ext->dnr = std::make_unique<exthost::DnrState>(m);
    if (auto value = stored_json(id, "dnr.json")) ext->dnr->restore(*value);
    auto rules = exthost::network_rules(*ext->dnr, ext->folder, m.name, ext->redirect_rules);
    if (!rules) return fail(rules.error());

    if (extensions_.count(id)) unload(id);
    kept_storage_.erase(id);
    Extension& loaded = *ext;
    extensions_[id] = std::move(ext);
    load_order_.push_back(id);
    send_redirect_rules();
    for (const auto& [view, manager] : views_) install(loaded, view, manager, false);
    start_background(loaded);
    show_action(loaded);
    schedule_alarms();
    const EngineExtension answer{id, loaded.manifest.name};
    apply_rules(id, rules->empty() ? std::string() : rules->dump(), [done, answer](Result<void> applied) {
        if (!applied) return done(make_error(applied.error()));
        done(std::optional<EngineExtension>(answer));
    });
    return {};
}

void GtkExtensionHost::apply_rules(const std::string& id, std::string rules,
                                   std::function<void(Result<void>)> done) {
    auto it = extensions_.find(id);
    if (it == extensions_.end()) return later([done] { done(make_error("Die Erweiterung ist nicht geladen.")); });
    Extension& ext = *it->second;
    auto take_filter = [](Extension& e, WebKitUserContentFilter* filter) {
        for (auto& install : e.installs) {
            if (!install.web) continue;
            if (e.filter) webkit_user_content_manager_remove_filter(install.manager.get(), e.filter);
            if (filter) webkit_user_content_manager_add_filter(install.manager.get(), filter);
        }
        if (e.filter) webkit_user_content_filter_unref(e.filter);
        e.filter = filter;
    };
    if (rules.empty()) {
        take_filter(ext, nullptr);
        return later([done] { done(Result<void>()); });
    }
    if (!filter_store_) {
        const std::string path = (data_dir_ / "extension-filters").string();
        filter_store_ = GRef<WebKitUserContentFilterStore>::adopt(
            webkit_user_content_filter_store_new(path.c_str()));
    }
    struct Compile {
        std::weak_ptr<bool> alive;
        GtkExtensionHost* host;
        std::string id;
        std::function<void(Result<void>)> done;
        void (*take)(Extension&, WebKitUserContentFilter*);
    };
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        filter_store_.get(), id.c_str(), bytes, nullptr,
        [](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Compile> c(static_cast<Compile*>(data));
            GErrorHolder error;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(store), result, error.out());
            auto alive = c->alive.lock();
            if (!alive || !*alive) {
                if (filter) webkit_user_content_filter_unref(filter);
                return;
            }
            if (!filter) {
                c->done(make_error("Die Netzwerkregeln konnten nicht übersetzt werden: " +
                                   error_text(error.get())));
                return;
            }
            auto it = c->host->extensions_.find(c->id);
            if (it == c->host->extensions_.end()) {
                webkit_user_content_filter_unref(filter);
                c->done(make_error("Die Erweiterung wurde während des Ladens entfernt."));
                return;
            }
            c->take(*it->second, filter);
            c->done(Result<void>());
        },
        new Compile{alive_, this, id, std::move(done), +take_filter});
    g_bytes_unref(bytes);
}

void GtkExtensionHost::install(Extension& ext, WebKitWebView* view,
                               WebKitUserContentManager* manager, bool background) {
    Extension::Install install;
    install.view = view;
    install.manager = GRef<WebKitUserContentManager>::ref(manager);
    install.web = !background;
    if (!background && uses_content_world(ext)) {
        install.content = std::make_unique<Handler>(Handler{this, ext.id, view, true});
        const std::string name = content_handler(ext.id);
        const std::string world = content_world(ext.id);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, name.c_str(), world.c_str());
        install.content_signal =
            g_signal_connect(manager, ("script-message-with-reply-received::" + name).c_str(),
                             G_CALLBACK(on_message), install.content.get());
    }
    if (!background) {
        for (auto* s : ext.sheets) webkit_user_content_manager_add_style_sheet(manager, s);
        for (auto* s : ext.scripts) webkit_user_content_manager_add_script(manager, s);
        for (auto* s : ext.dynamic_sheets) webkit_user_content_manager_add_style_sheet(manager, s);
        for (auto* s : ext.dynamic_scripts) webkit_user_content_manager_add_script(manager, s);
        if (ext.filter) webkit_user_content_manager_add_filter(manager, ext.filter);
    }
    install.page = std::make_unique<Handler>(Handler{this, ext.id, view, false});
    const std::string name = page_handler(ext.id);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(),
                                                                           nullptr);
    install.page_signal =
        g_signal_connect(manager, ("script-message-with-reply-received::" + name).c_str(),
                         G_CALLBACK(on_message), install.page.get());
    webkit_user_content_manager_add_script(manager, ext.page_script);
    ext.installs.push_back(std::move(install));
}

bool GtkExtensionHost::uses_content_world(const Extension& ext) {
    // Only an extension with content scripts, or one that may inject them, ever runs in its
    // world of a web page; the others get no handler there, so that a page load does not set
    // up a world for every extension.
    const Json* permissions = json_member(ext.manifest.raw, "permissions");
    const bool scripting = permissions && permissions->is_array() &&
                           std::find(permissions->begin(), permissions->end(), Json("scripting")) !=
                               permissions->end();
    return scripting || !ext.manifest.content_scripts.empty();
}

void GtkExtensionHost::uninstall(Extension& ext) {
    for (auto& install : ext.installs) {
        WebKitUserContentManager* manager = install.manager.get();
        if (install.content_signal) {
            g_signal_handler_disconnect(manager, install.content_signal);
            webkit_user_content_manager_unregister_script_message_handler_in_world(
                manager, content_handler(ext.id).c_str(), content_world(ext.id).c_str());
        }
        if (install.web) {
            for (auto* s : ext.sheets) webkit_user_content_manager_remove_style_sheet(manager, s);
            for (auto* s : ext.scripts) webkit_user_content_manager_remove_script(manager, s);
            for (auto* s : ext.dynamic_sheets)
                webkit_user_content_manager_remove_style_sheet(manager, s);
            for (auto* s : ext.dynamic_scripts)
                webkit_user_content_manager_remove_script(manager, s);
            for (auto& i : ext.inserted) {
                if (i.view == install.view)
                    webkit_user_content_manager_remove_style_sheet(manager, i.sheet);
            }
            if (ext.filter) webkit_user_content_manager_remove_filter(manager, ext.filter);
        }
        g_signal_handler_disconnect(manager, install.page_signal);
        webkit_user_content_manager_unregister_script_message_handler(manager,
                                                                      page_handler(ext.id).c_str());
        webkit_user_content_manager_remove_script(manager, ext.page_script);
    }
    ext.installs.clear();
}

void GtkExtensionHost::start_background(Extension& ext) {
    const HostManifest& m = ext.manifest;
    std::string page;
    if (!m.background_page.empty()) {
        page = m.background_page;
    } else if (!m.background_scripts.empty() || !m.service_worker.empty()) {
        page = kBackgroundPage;
    } else {
        return;
    }
    GRef<WebKitUserContentManager> manager =
        GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // A hidden view that is never put into a window: it loads and runs scripts all the same.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", manager.get(), nullptr));
    g_object_ref_sink(view);
    ext.background = view;
    install(ext, view, manager.get(), true);
    const std::string url = origin_of(ext.id) + "/" + page;
    webkit_web_view_load_uri(view, url.c_str());
    // Events that come before the background listens (the first install, a click on the
    // button) wait for it; it registers its listeners first.
    runtime_->add_extension(ext.id, view, ext.first_install);
}

void GtkExtensionHost::unload(const std::string& id) {
    auto it = extensions_.find(id);
    if (it == extensions_.end()) return;
    Extension& ext = *it->second;
    drop_queued(nullptr, id);
    uninstall(ext);
    runtime_->remove_extension(id);
    if (ext.background) {
        gtk_widget_destroy(GTK_WIDGET(ext.background));
        g_object_unref(ext.background);
        ext.background = nullptr;
    }
    auto& kept = kept_storage_[id];
    for (const char* area : {"local", "sync"})
        kept.insert_or_assign(area, std::move(ext.storage.at(area)));
    extensions_.erase(it);
    std::erase(load_order_, id);
    if (*alive_) send_redirect_rules();
}

WebKitWebView* GtkExtensionHost::background_view(const std::string& id) const {
    auto it = extensions_.find(id);
    return it == extensions_.end() ? nullptr : it->second->background;
}

void GtkExtensionHost::view_created(WebKitWebView* view, WebKitUserContentManager* manager) {
    views_[view] = manager;
    // The view's loads, for webNavigation, and its context menu, for contextMenus.
    load_signals_[view] = {
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView* v, WebKitContextMenu* menu, GdkEvent*,
                                        WebKitHitTestResult* hit, gpointer self) -> gboolean {
                             static_cast<GtkExtensionHost*>(self)->fill_context_menu(v, menu, hit);
                             return FALSE;
                         }),
                         this),
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e,
                                                               gpointer self) {
                             using exthost::LoadStep;
                             if (e == WEBKIT_LOAD_REDIRECTED) return;
                             static_cast<GtkExtensionHost*>(self)->navigation(
                                 v, e == WEBKIT_LOAD_STARTED     ? LoadStep::Started
                                    : e == WEBKIT_LOAD_COMMITTED ? LoadStep::Committed
                                                                 : LoadStep::Finished,
                                 nullptr, nullptr);
                         }),
                         this),
        g_signal_connect(view, "load-failed",
                         G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent, gchar* uri,
                                        GError* error, gpointer self) -> gboolean {
                             static_cast<GtkExtensionHost*>(self)->navigation(
                                 v, exthost::LoadStep::Failed, error, uri);
                             return FALSE;
                         }),
                         this)};
    for (auto& [id, ext] : extensions_) install(*ext, view, manager, false);
}

void GtkExtensionHost::view_destroyed(WebKitWebView* view) {
    for (auto& [id, ext] : extensions_) drop_inserted(*ext, view);
    views_.erase(view);
    drop_queued(view, {});
    if (auto s = load_signals_.find(view); s != load_signals_.end()) {
        for (gulong id : s->second) g_signal_handler_disconnect(view, id);
        load_signals_.erase(s);
    }
    load_steps_.forget(view);
    runtime_->drop_view(view);
    for (auto& [id, ext] : extensions_) {
        auto& installs = ext->installs;
        for (size_t i = installs.size(); i-- > 0;) {
            if (installs[i].view != view) continue;
            WebKitUserContentManager* manager = installs[i].manager.get();
            if (installs[i].content_signal)
                g_signal_handler_disconnect(manager, installs[i].content_signal);
            g_signal_handler_disconnect(manager, installs[i].page_signal);
            installs.erase(installs.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void GtkExtensionHost::view_committed(WebKitWebView* view) {
    runtime_->drop_view(view);
    // Style sheets inserted by scripting.insertCSS belong to the document that is gone; so
    // does what activeTab granted for it.
    for (auto& [id, ext] : extensions_) {
        drop_inserted(*ext, view);
        if (const ExtensionTab* tab = tab_of_view(view)) ext->granted_tabs.erase(tab->id);
    }
}

void GtkExtensionHost::drop_inserted(Extension& ext, WebKitWebView* view) {
    auto manager = views_.find(view);
    std::erase_if(ext.inserted, [&](Extension::Inserted& i) {
        if (i.view != view) return false;
        if (manager != views_.end())
            webkit_user_content_manager_remove_style_sheet(manager->second, i.sheet);
        webkit_user_style_sheet_unref(i.sheet);
        return true;
    });
}

void GtkExtensionHost::broadcast(const Extension& ext, const Json& item, bool to_content) {
    runtime_->broadcast(ext.id, item, to_content);
}

void GtkExtensionHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkExtensionHost*>(self)->serve(request);
}

void GtkExtensionHost::serve(WebKitURISchemeRequest* request) {
    ProtocolRequest req = protocol_request_of(request);
    const exthost::ExtensionAddress address = exthost::parse_extension_address(req.uri);
    auto it = extensions_.find(address.id);
    ProtocolResponse response = not_found_response();
    if (it == extensions_.end() || !address.relative) {
        finish_scheme_request(request, response);
        return;
    }
    Extension& ext = *it->second;
    // Who asks: the Origin header where the engine sends one, else the view and the document
    // it shows.
    exthost::PageRequester who;
    who.origin_header = req.header("Origin");
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    who.background = view && view == ext.background;
    if (GtkWebView* gv = GtkWebView::from(view)) {
        who.view_url = gv->committed_url();
        who.host_requested_url = gv->host_requested_url();
    }
    const exthost::PageServing serving =
        exthost::serving_decision(ext.manifest, ext.id, *address.relative, req.uri, who);
    if (serving.kind == exthost::PageServing::Kind::BackgroundPage) {
        response = plain_response(200, "text/html; charset=utf-8", serving.body);
    } else if (serving.kind == exthost::PageServing::Kind::File) {
        response = serve_file(ext.folder / serving.relative, req, &ext.folder);
    }
    if (serving.allow_origin)
        response.headers.emplace_back("Access-Control-Allow-Origin", *serving.allow_origin);
    finish_scheme_request(request, response);
}

void GtkExtensionHost::start_exchange(Extension& ext, const Json& item,
                                      WebKitScriptMessageReply* reply, JSCContext* js,
                                      const std::vector<Listener*>& targets, bool to_content) {
    runtime_->start_exchange(ext.id, item,
                             exthost::Reply(jsc_sink(reply, js), exthost::kNotAnswered), targets,
                             to_content);
}

gboolean GtkExtensionHost::on_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
    const auto* from = static_cast<const Handler*>(data);
    from->host->receive(*from, value, reply);
    return TRUE;
}

void GtkExtensionHost::receive(const Handler& from, JSCValue* value,
                               WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    // The extension's own documents may send calls as large as Chrome's largest (30,000 network
    // rules at once); what comes from a web page's document, where this handler is visible too,
    // or from a content script stays within a page message's bound before anything parses it.
    const char* uri = webkit_web_view_get_uri(from.view);
    const bool own_document =
        !from.content && uri && std::string_view(uri).rfind(origin_of(from.ext_id) + "/", 0) == 0;
    auto text =
        bounded_js_string(value, own_document ? exthost::kMaxCallBytes : kMaxPageMessageBytes);
    if (!text) {
        const bool too_large = own_document && jsc_value_is_string(value);
        return reply_with(reply, js,
                          error_answer(too_large ? exthost::kCallTooLarge : "Ungültige Nachricht."));
    }
    if (text->size() > exthost::kMaxQueuedCallBytes - queued_call_bytes_ ||
        !queued_calls_.take(from.ext_id)) {
        return reply_with(reply, js, error_answer(exthost::kTooManyCalls));
    }
    queued_call_bytes_ += text->size();
    auto call = std::make_unique<QueuedCall>(from, webkit_script_message_reply_ref(reply));
    call->text = std::move(*text);
    call->js = GRef<JSCContext>::ref(js);
    calls_.push_back(std::move(call));
    if (calls_source_) return;
    // Handled from the loop in slices, in the order they came, after whatever else waits.
    calls_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            auto* host = static_cast<GtkExtensionHost*>(self);
            if (host->handle_queued()) return G_SOURCE_CONTINUE;
            host->calls_source_ = 0;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

bool GtkExtensionHost::handle_queued() {
    const auto end = std::chrono::steady_clock::now() + exthost::kCallSlice;
    while (!calls_.empty()) {
        std::unique_ptr<QueuedCall> call = std::move(calls_.front());
        calls_.pop_front();
        queued_calls_.give_back(call->from.ext_id);
        queued_call_bytes_ -= call->text.size();
        handle(call->from, call->text, call->js.get(), call->reply);
        if (std::chrono::steady_clock::now() >= end) break;
    }
    return !calls_.empty();
}

void GtkExtensionHost::drop_queued(WebKitWebView* view, const std::string& ext_id) {
    for (auto it = calls_.begin(); it != calls_.end();) {
        const QueuedCall& call = **it;
        if (view ? call.from.view != view : call.from.ext_id != ext_id) {
            ++it;
            continue;
        }
        queued_calls_.give_back(call.from.ext_id);
        queued_call_bytes_ -= call.text.size();
        reply_with(call.reply, call.js.get(), error_answer("Die Seite ist nicht mehr da."));
        it = calls_.erase(it);
    }
}

void GtkExtensionHost::handle(const Handler& from, const std::string& text, JSCContext* js,
                              WebKitScriptMessageReply* reply) {
    auto it = extensions_.find(from.ext_id);
    if (it == extensions_.end())
        return reply_with(reply, js, error_answer("Die Erweiterung ist nicht geladen."));
    Extension& ext = *it->second;
    // In the main world of a view every document sees the handler; only the extension's own
    // documents know the key.
    auto read = exthost::read_call(text, from.content, ext.key);
    if (!read) return reply_with(reply, js, error_answer(read.error()));
    Call call{from, ext, read->op, read->context, read->message, reply, js};
    if (const auto* handler = router_.find(call.op, from.content)) return (*handler)(call);
    call.answer(error_answer(exthost::unsupported_text(call.op)));
}

// Each op's handler; who may make the call is the table's (kHostOps).
void GtkExtensionHost::build_router() {
    router_.on("listen", [this](Call& c) { listen(c); })
        .on("subscribe", [this](Call& c) { subscribe(c); })
        .on("sendMessage", [this](Call& c) { send_message(c); })
        .on("port.",
            [this](Call& c) { handle_port(c.ext, c.from, c.op, c.args, c.context, c.reply, c.js); })
        .on("respond", [this](Call& c) { respond(c); })
        .on("storage.", [this](Call& c) { handle_storage(c); })
        .on("tabs.", [this](Call& c) { handle_tabs(c); })
        .on("scripting.", [this](Call& c) { handle_scripting(c); })
        .on("action.", [this](Call& c) { handle_action(c); })
        .on("alarms.", [this](Call& c) { handle_alarms(c); })
        .on("windows.", [this](Call& c) { handle_windows(c); })
        .on("declarativeNetRequest.", [this](Call& c) { handle_dnr(c); })
        .on("notifications.", [this](Call& c) { handle_notifications(c); })
        .on("contextMenus.", [](Call& c) { handle_context_menus(c); })
        .on("commands.getAll", [](Call& c) { handle_commands(c); })
        .on("error",
            [this](Call& c) {
                report_error(c.ext, json_string(c.args, "text").value_or(""));
                c.answer({{"value", nullptr}});
            })
        .on("platform", [](Call& c) {
            c.answer({{"value", {{"os", "linux"}, {"arch", "x86-64"}}}});
        });
}

void GtkExtensionHost::handle_storage(Call& c) {
    exthost::StorageOutcome out =
        exthost::storage_call(c.op, c.args, c.from.content, c.ext.storage);
    // The writer gathers the changes and writes the area off the loop.
    if (out.written) writer_->change(c.ext.id + "/" + *out.written, std::move(out.entries));
    c.answer(out.answer);
    if (out.event) broadcast(c.ext, *out.event, out.to_content);
}

exthost::RuntimeCaller GtkExtensionHost::caller_of(const Call& c) {
    return {c.from.view, c.ext.id, c.from.content, c.context};
}

void GtkExtensionHost::listen(Call& c) {
    runtime_->listen(caller_of(c), c.args, c.pending());
}

void GtkExtensionHost::subscribe(Call& c) {
    runtime_->subscribe(caller_of(c), c.args, c.pending());
}

void GtkExtensionHost::send_message(Call& c) {
    const char* url = webkit_web_view_get_uri(c.from.view);
    const Json* payload = json_member(c.args, "message");
    Json item = {{"type", "message"},
                 {"mid", ++next_serial_},
                 {"message", payload ? *payload : Json()},
                 {"sender", {{"id", c.ext.id}, {"url", url ? url : ""}}}};
    // A content script's message names the tab it runs in, as in Chrome.
    if (const ExtensionTab* tab = c.from.content ? tab_of_view(c.from.view) : nullptr)
        item["sender"]["tab"] = exthost::tab_json(*tab);
    runtime_->send_message(caller_of(c), std::move(item), c.pending());
}

void GtkExtensionHost::respond(Call& c) {
    runtime_->respond(caller_of(c), c.args, c.pending());
}

void GtkExtensionHost::handle_action(Call& c) {
    auto value = exthost::action_call(*c.ext.action, std::string_view(c.op).substr(7), c.args);
    if (!value) return c.answer(error_answer(value.error()));
    show_action(c.ext);
    c.answer({{"value", *value}});
}

void GtkExtensionHost::handle_alarms(Call& c) {
    Extension& ext = c.ext;
    bool changed = false;
    auto value = ext.alarms.call(std::string_view(c.op).substr(7), c.args, now_ms(), &changed);
    if (!value) return c.answer(error_answer(value.error()));
    if (!changed) return c.answer({{"value", *value}});
    schedule_alarms();
    // Answered once the alarms are on the disk, so that an answered change outlives a kill.
    auto pending = std::make_shared<PendingAnswer>(c.reply, c.js);
    store_json(ext, "alarms.json", ext.alarms.stored(),
               [pending, v = *value](Result<void> stored) {
                   pending->send(stored ? Json{{"value", v}} : not_stored(stored.error()));
               });
}

void GtkExtensionHost::handle_windows(Call& c) {
    auto value = exthost::windows_call(std::string_view(c.op).substr(8), c.args, tabs_);
    c.answer(value ? Json{{"value", *value}} : error_answer(value.error()));
}

void GtkExtensionHost::handle_dnr(Call& c) {
    Extension& ext = c.ext;
    auto job = std::make_shared<DnrJob>();
    job->pending = std::make_shared<PendingAnswer>(c.reply, c.js);
    job->work->method = c.op.substr(22);
    // The call's rules are taken out of the message, which is not read again: the thread reads
    // them, and frees them.
    if (Json* details = const_cast<Json*>(json_member(c.args, "details")))
        job->work->details = std::move(*details);
    if (!ext.dnr_running) return start_dnr(ext, std::move(job));
    if (ext.dnr_waiting.size() >= exthost::kMaxPendingMessages)
        return job->pending->send(error_answer(exthost::kTooManyCalls));
    ext.dnr_waiting.push_back(std::move(job));
}

void GtkExtensionHost::handle_context_menus(Call& c) {
    auto value = c.ext.menus.call(std::string_view(c.op).substr(13), c.args);
    c.answer(value ? Json{{"value", *value}} : error_answer(value.error()));
}

void GtkExtensionHost::handle_commands(Call& c) {
    c.answer({{"value", exthost::commands_json(c.ext.commands)}});
}

void GtkExtensionHost::tabs_changed(const std::vector<ExtensionTab>& tabs) {
    // Every change of a tab comes here with the whole list (thousands of tabs for some users):
    // with no extension loaded there is nobody to tell, and the closed tabs are found in one pass.
    if (extensions_.empty()) {
        tabs_ = tabs;
        return;
    }
    const std::vector<Json> events = exthost::tab_events(tabs_, tabs);
    std::unordered_set<uint64_t> kept;
    kept.reserve(tabs.size());
    for (const auto& t : tabs) kept.insert(t.id);
    for (const auto& before : tabs_) {
        if (kept.count(before.id)) continue;
        for (auto& [id, ext] : extensions_) ext->action->forget_tab(before.id);
    }
    tabs_ = tabs;
    // Tab events reach extension pages and backgrounds, never content scripts.
    for (const Json& item : events) {
        for (const auto& [id, ext] : extensions_) broadcast(*ext, item, false);
    }
    // The buttons show the values of the tab that is shown now.
    for (auto& [id, ext] : extensions_) show_action(*ext);
}

uint64_t GtkExtensionHost::active_tab_id() const {
    return exthost::active_tab_id(tabs_);
}

void GtkExtensionHost::show_action(Extension& ext) {
    const exthost::ActionShown now = ext.action->shown(active_tab_id());
    if (ext.shown == now) return;
    ext.shown = now;
    if (!browser_) return;
    browser_->badge_changed(ext.id, {now.text, now.color, now.text_color, now.title, now.icon,
                                     now.enabled});
}

ExtensionProfile::ActionClick GtkExtensionHost::action_clicked(const std::string& engine_id,
                                                              uint64_t tab_id) {
    auto it = extensions_.find(engine_id);
    if (it == extensions_.end()) return {};
    Extension& ext = *it->second;
    using Kind = exthost::ActionClickOutcome::Kind;
    exthost::ActionClickOutcome click = exthost::action_click(ext.action->shown(tab_id), tab_id, tabs_);
    if (click.kind == Kind::Disabled) return {ActionClick::Kind::Disabled, ""};
    if (click.grant) ext.granted_tabs.insert(tab_id);
    if (click.kind == Kind::Popup) return {ActionClick::Kind::Popup, click.popup};
    broadcast(ext, click.event, false);
    return {ActionClick::Kind::Handled, ""};
}

ExtensionProfile::CommandPress GtkExtensionHost::command_pressed(const std::string& key,
                                                                 uint64_t tab_id) {
    const auto shortcut = exthost::extension_shortcut(key);
    if (!shortcut) return {};
    // The first extension that has the shortcut gets it, as in Chrome, where a later one
    // cannot take an assigned shortcut.
    for (auto& [id, ext] : extensions_) {
        const exthost::Command* c = exthost::command_for(ext->commands, *shortcut);
        if (!c) continue;
        if (c->name == "_execute_action") return {true, id};
        broadcast(*ext, exthost::command_event(*c, exthost::tab_json_of(tabs_, tab_id)), false);
        return {true, ""};
    }
    return {};
}

void GtkExtensionHost::report_error(Extension& ext, const std::string& text) {
    const int64_t minute = g_get_monotonic_time() / (60 * G_USEC_PER_SEC);
    if (minute != ext.errors_minute) {
        ext.errors_minute = minute;
        ext.errors_told = 0;
    }
    if (++ext.errors_told > 50) return;
    const std::string shown = ext.errors_told == 50
                                  ? "(weitere Fehler in dieser Minute werden nicht gezeigt)"
                                  : text.substr(0, 4000);
    std::fprintf(stderr, "Erweiterung „%s“: %s\n", ext.manifest.name.c_str(), shown.c_str());
}

const ExtensionTab* GtkExtensionHost::tab_of_view(WebKitWebView* view) const {
    const WebView* wrapper = GtkWebView::from(view);
    if (!wrapper) return nullptr;
    for (const auto& t : tabs_) {
        if (t.view == wrapper) return &t;
    }
    return nullptr;
}

WebKitWebView* GtkExtensionHost::view_of_tab(uint64_t id) const {
    for (const auto& [view, manager] : views_) {
        const ExtensionTab* tab = tab_of_view(view);
        if (tab && tab->id == id) return view;
    }
    return nullptr;
}

void GtkExtensionHost::handle_tabs(Call& c) {
    Extension& ext = c.ext;
    const Json& args = c.args;
    WebKitScriptMessageReply* reply = c.reply;
    JSCContext* js = c.js;
    auto answer = [&](const Json& a) { reply_with(reply, js, a); };
    using Kind = exthost::TabsRequest::Kind;
    exthost::TabsRequest request = exthost::tabs_request(c.op, args, tabs_, ext.id, browser_ != nullptr);
    if (request.kind == Kind::Answer) {
        return answer(request.answer ? Json{{"value", *request.answer}}
                                     : error_answer(request.answer.error()));
    }
    if (request.kind == Kind::SendMessage) {
        WebKitWebView* view = request.tab_id ? view_of_tab(*request.tab_id) : nullptr;
        if (!view) return answer(error_answer(kNoReceiver));
        std::vector<Listener*> targets;
        for (auto& l : listeners_) {
            if (l->ext_id == ext.id && l->content && l->view == view && !l->context.empty())
                targets.push_back(l.get());
        }
        const Json* payload = json_member(args, "message");
        const Json item = {{"type", "message"},
                           {"mid", ++next_serial_},
                           {"message", payload ? *payload : Json()},
                           {"sender", {{"id", ext.id}, {"origin", origin_of(ext.id)}}}};
        return start_exchange(ext, item, reply, js, targets, true);
    }
    if (request.kind == Kind::Move) return move_tabs(request, reply, js);
    auto pending = std::make_shared<PendingAnswer>(reply, js);
    auto tab_done = [pending](Result<ExtensionTab> tab) {
        if (!tab) return pending->send(error_answer(tab.error()));
        pending->send({{"value", exthost::tab_json(*tab)}});
    };
    auto done = [pending](Result<void> r) {
        pending->send(r ? Json{{"value", nullptr}} : error_answer(r.error()));
    };
    switch (request.kind) {
        case Kind::Reload:
            return browser_->update_tab(*request.tab_id, request.url, false,
                                        [done](Result<ExtensionTab> tab) {
                                            done(tab ? Result<void>() : make_error(tab.error()));
                                        });
        case Kind::Create:
            return browser_->create_tab(*request.url, request.active, std::move(tab_done));
        case Kind::Update:
            return browser_->update_tab(*request.tab_id, request.url, request.active,
                                        std::move(tab_done));
        default:
            return browser_->remove_tabs(request.ids, std::move(done));
    }
}

void GtkExtensionHost::start_dnr(Extension& ext, std::shared_ptr<DnrJob> job) {
    // The rules of an extension grow with what it brings (30,000 in one call): their checks,
    // their compilation for the engine and their stored form are made off the loop.
    ext.dnr_running = true;
    ext.dnr_serial = ++next_serial_;
    auto work = job->work;
    work->state = std::move(ext.dnr);
    work->folder = ext.folder;
    work->name = ext.manifest.name;
    work->serial = ext.dnr_serial;
    auto run = [this, alive = std::weak_ptr<bool>(alive_), id = ext.id, work,
                job = std::move(job)]() mutable {
        exthost::run_dnr_work(*work);
        run_on_loop(alive, [this, id, job = std::move(job)] { finish_dnr(id, job); });
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the rules stay as they were, the caller hears that nothing was
        // done (its answer goes with the job), and the next call may try again.
        ext.dnr = std::move(work->state);
        ext.dnr_running = false;
    }
}

void GtkExtensionHost::finish_dnr(const std::string& id, const std::shared_ptr<DnrJob>& job) {
    auto it = extensions_.find(id);
    exthost::DnrWork& work = *job->work;
    // Unloaded meanwhile: the call's answer says so when the job goes.
    if (it == extensions_.end() || it->second->dnr_serial != work.serial) return;
    Extension& ext = *it->second;
    ext.dnr = std::move(work.state);
    ext.dnr_running = false;
    if (work.error) {
        job->pending->send(error_answer(*work.error));
    } else if (!work.changed) {
        job->pending->send_text(work.answer);
    } else {
        // Answered once the engine has the new rules, as Chrome answers once they hold, and
        // they are on the disk, so that an answered change outlives a kill.
        auto both = std::make_shared<BothDone>(job->pending, std::move(work.answer));
        store_json(ext, "dnr.json", std::move(work.stored),
                   [both](Result<void> stored) { both->stored(std::move(stored)); });
        if (work.rules_error) {
            both->applied(make_error(*work.rules_error));
        } else {
            ext.redirect_rules = std::move(work.redirects);
            send_redirect_rules();
            apply_rules(ext.id, std::move(work.rules),
                        [both](Result<void> applied) { both->applied(std::move(applied)); });
        }
    }
    if (!ext.dnr_waiting.empty()) {
        std::shared_ptr<DnrJob> next = std::move(ext.dnr_waiting.front());
        ext.dnr_waiting.pop_front();
        start_dnr(ext, std::move(next));
    }
}

void GtkExtensionHost::move_tabs(const exthost::TabsRequest& request,
                                 WebKitScriptMessageReply* reply, JSCContext* js) {
    auto pending = std::make_shared<PendingAnswer>(reply, js);
    browser_->move_tabs(
        request.ids, request.index,
        [this, alive = std::weak_ptr<bool>(alive_), pending,
         one = request.one](Result<std::vector<ExtensionBrowser::MovedTab>> moved) {
            if (!moved) return pending->send(error_answer(moved.error()));
            Json tabs = Json::array();
            for (const auto& m : *moved) tabs.push_back(exthost::tab_json(m.tab));
            pending->send({{"value", one && !tabs.empty() ? tabs[0] : tabs}});
            if (auto a = alive.lock(); !a || !*a) return;
            // Each tab that changed its place, in the order of the moves.
            for (const auto& m : *moved) {
                if (m.from == m.to) continue;
                const Json item = exthost::tab_moved_event(m.tab.id, m.from, m.to);
                for (const auto& [id, e] : extensions_) broadcast(*e, item, false);
            }
        });
}

void GtkExtensionHost::build_registered(Extension& ext, std::vector<WebKitUserScript*>& scripts,
                                        std::vector<WebKitUserStyleSheet*>& sheets) {
    for (const auto& r : ext.registry.scripts()) {
        if (auto built = build_content_script(ext, r.content_script(), scripts, sheets); !built) {
            std::fprintf(stderr, "Erweiterung „%s“: %s\n", ext.manifest.name.c_str(),
                         built.error().c_str());
        }
    }
}

void GtkExtensionHost::rebuild_registered(Extension& ext, Stored stored) {
    std::vector<WebKitUserScript*> scripts;
    std::vector<WebKitUserStyleSheet*> sheets;
    build_registered(ext, scripts, sheets);
    for (auto& install : ext.installs) {
        if (!install.web) continue;
        WebKitUserContentManager* manager = install.manager.get();
        for (auto* x : ext.dynamic_sheets) webkit_user_content_manager_remove_style_sheet(manager, x);
        for (auto* x : ext.dynamic_scripts) webkit_user_content_manager_remove_script(manager, x);
        for (auto* x : sheets) webkit_user_content_manager_add_style_sheet(manager, x);
        for (auto* x : scripts) webkit_user_content_manager_add_script(manager, x);
    }
    for (auto* x : ext.dynamic_scripts) webkit_user_script_unref(x);
    for (auto* x : ext.dynamic_sheets) webkit_user_style_sheet_unref(x);
    ext.dynamic_scripts = std::move(scripts);
    ext.dynamic_sheets = std::move(sheets);
    // Kept for the next run: the scripts that asked to persist.
    store_json(ext, "scripts.json", ext.registry.persisted(), std::move(stored));
}

namespace {

// One executeScript in a tab's top frame on its way: done gets the value when the engine has
// run it.
struct ScriptRun {
    std::weak_ptr<bool> alive;
    std::function<void(Result<Json>)> done;
    bool json_text;  // a function's value comes as JSON text (see function_injection_body)

    static void finish(ScriptRun* r, JSCValue* value, GError* error) {
        std::unique_ptr<ScriptRun> owned(r);
        if (auto alive = owned->alive.lock(); !alive || !*alive) return;
        if (!value) {
            owned->done(make_error(error_text(error)));
            return;
        }
        Json result = nullptr;
        if (owned->json_text) {
            if (jsc_value_is_string(value)) {
                g_autofree char* text = jsc_value_to_string(value);
                auto parsed = parse_json(text ? text : "{}");
                if (parsed && parsed->is_object() && parsed->contains("v")) result = (*parsed)["v"];
            }
        } else if (!jsc_value_is_undefined(value)) {
            g_autofree char* text = jsc_value_to_json(value, 0);
            if (text) result = parse_json(text).value_or(nullptr);
        }
        owned->done(std::move(result));
    }
};

}  // namespace

void GtkExtensionHost::handle_scripting(Call& c) {
    Extension& ext = c.ext;
    const std::string method = c.op.substr(10);
    static const Json no_details;
    const Json* details = json_member(c.args, "details");
    const Json& args = details ? *details : no_details;
    WebKitScriptMessageReply* reply = c.reply;
    JSCContext* js = c.js;
    auto answer = [&](const Json& a) { reply_with(reply, js, a); };
    using Kind = exthost::ScriptingCall::Kind;
    const exthost::ScriptingCall call = exthost::scripting_call(method, args);
    if (call.kind == Kind::Registry) {
        bool changed = false;
        auto value = ext.registry.call(method, args, &changed);
        if (!value) return answer(error_answer(value.error()));
        if (!changed) return answer({{"value", *value}});
        // Answered once the scripts to keep are on the disk.
        auto pending = std::make_shared<PendingAnswer>(reply, js);
        rebuild_registered(ext, [pending, v = *value](Result<void> stored) {
            pending->send(stored ? Json{{"value", v}} : not_stored(stored.error()));
        });
        return;
    }
    if (call.kind == Kind::Unsupported) {
        return answer(error_answer("scripting." + method +
                                   " wird von diesem Browser nicht unterstützt."));
    }
    // The tab, and whether the extension may reach its page.
    const auto tab_id = call.tab_id;
    WebKitWebView* view = tab_id ? view_of_tab(*tab_id) : nullptr;
    if (!view) return answer(error_answer(exthost::no_tab_error(tab_id)));
    if (call.frames) return script_frames(ext, method, args, view, *tab_id, reply, js);
    const bool css = call.css;
    const char* uri = webkit_web_view_get_uri(view);
    if (!exthost::may_access_page(ext.manifest, uri ? uri : "", ext.granted_tabs.count(*tab_id)))
        return answer(error_answer(exthost::kNoHostAccess));

    if (css) {
        auto injection = exthost::parse_css_injection(args);
        if (!injection) return answer(error_answer(injection.error()));
        std::string text = injection->css;
        if (!injection->files.empty()) {
            auto read = exthost::injection_text(ext.folder, injection->files);
            if (!read) return answer(error_answer(read.error()));
            text = std::move(*read);
        }
        if (call.remove) {
            for (size_t i = 0; i < ext.inserted.size(); ++i) {
                auto& in = ext.inserted[i];
                if (in.view != view || in.css != text) continue;
                webkit_user_content_manager_remove_style_sheet(views_[view], in.sheet);
                webkit_user_style_sheet_unref(in.sheet);
                ext.inserted.erase(ext.inserted.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
            return answer({{"value", nullptr}});
        }
        // A user style sheet of this view's manager reaches its current document at once; it
        // goes again when the document is replaced, as an inserted sheet does in Chrome.
        auto* sheet = webkit_user_style_sheet_new(
            text.c_str(),
            injection->all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                  : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(views_[view], sheet);
        ext.inserted.push_back({view, text, sheet});
        return answer({{"value", nullptr}});
    }

    auto injection = exthost::parse_script_injection(args);
    if (!injection) return answer(error_answer(injection.error()));
    auto pending = std::make_shared<PendingAnswer>(reply, js);
    run_in_top_frame(ext, view, *injection, [pending](Result<Json> result) {
        pending->send(result ? Json{{"value", Json::array({{{"frameId", 0}, {"result", *result}}})}}
                             : error_answer(result.error()));
    });
}

void GtkExtensionHost::run_in_top_frame(Extension& ext, WebKitWebView* view,
                                        const exthost::ScriptInjection& injection,
                                        std::function<void(Result<Json>)> done) {
    const std::string world = content_world(ext.id);
    const char* world_arg = injection.main_world ? nullptr : world.c_str();
    auto* run = new ScriptRun{alive_, std::move(done), false};
    // The extension's interfaces in its world first, for a page where no content script of it
    // has run yet; they are set up once per document.
    if (!injection.main_world) {
        webkit_web_view_evaluate_javascript(view, ext.content_prelude.data(),
                                            static_cast<gssize>(ext.content_prelude.size()),
                                            world.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    const std::string source_uri = origin_of(ext.id) + "/";
    if (!injection.func.empty()) {
        run->json_text = true;
        const std::string body = exthost::function_injection_body(injection);
        webkit_web_view_call_async_javascript_function(
            view, body.data(), static_cast<gssize>(body.size()), nullptr, world_arg,
            source_uri.c_str(), nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                GErrorHolder error;
                GRef<JSCValue> value =
                    GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(object), result, error.out()));
                ScriptRun::finish(static_cast<ScriptRun*>(data), value.get(), error.get());
            },
            run);
        return;
    }
    auto text = exthost::injection_text(ext.folder, injection.files);
    if (!text) {
        run->done(make_error(text.error()));
        delete run;
        return;
    }
    const std::string uri_of_file = source_uri + injection.files.front();
    webkit_web_view_evaluate_javascript(
        view, text->data(), static_cast<gssize>(text->size()), world_arg, uri_of_file.c_str(),
        nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            GErrorHolder error;
            GRef<JSCValue> value = GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
                WEBKIT_WEB_VIEW(object), result, error.out()));
            ScriptRun::finish(static_cast<ScriptRun*>(data), value.get(), error.get());
        },
        run);
}

double GtkExtensionHost::now_ms() {
    return static_cast<double>(g_get_real_time()) / 1000.0;
}

void GtkExtensionHost::store_json(const Extension& ext, const std::string& name, Json value,
                                  Stored done) {
    files_->store(ext.id, name, std::move(value), std::move(done));
}

std::optional<Json> GtkExtensionHost::stored_json(const std::string& id,
                                                  const std::string& name) const {
    return files_->stored(id, name);
}

void GtkExtensionHost::schedule_alarms() {
    if (alarm_timer_) g_source_remove(alarm_timer_);
    alarm_timer_ = 0;
    std::optional<double> next;
    for (const auto& [id, ext] : extensions_) {
        if (auto t = ext->alarms.next_time(); t && (!next || *t < *next)) next = t;
    }
    const auto wait = exthost::alarm_wait_ms(next, now_ms());
    if (!wait) return;
    alarm_timer_ = g_timeout_add(
        *wait,
        [](gpointer self) -> gboolean {
            auto* host = static_cast<GtkExtensionHost*>(self);
            host->alarm_timer_ = 0;
            host->fire_alarms();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkExtensionHost::fire_alarms() {
    const double now = now_ms();
    for (auto& [id, ext] : extensions_) {
        const auto due = ext->alarms.take_due(now);
        if (due.empty()) continue;
        store_json(*ext, "alarms.json", ext->alarms.stored());
        for (const Json& item : exthost::alarm_events(due)) broadcast(*ext, item, false);
    }
    schedule_alarms();
}

void GtkExtensionHost::handle_notifications(Call& c) {
    Extension& ext = c.ext;
    const std::string method = c.op.substr(14);
    const Json& args = c.args;
    WebKitScriptMessageReply* reply = c.reply;
    JSCContext* js = c.js;
    auto answer = [&](const Json& a) { reply_with(reply, js, a); };
    using Kind = exthost::NotificationRequest::Kind;
    exthost::NotificationRequest request =
        exthost::notification_request(ext.notifications, method, args);
    if (request.service && !notifier_) {
        // The service's answers go to the extension whose notification they are about.
        auto find = [this](uint32_t service_id, const std::function<std::optional<Json>(
                                                    Extension&, const std::string&)>& event) {
            for (auto& [eid, e] : extensions_) {
                const std::string nid = e->notifications.id_of(service_id);
                if (nid.empty()) continue;
                if (auto item = event(*e, nid)) {
                    (*item)["type"] = "event";
                    broadcast(*e, *item, false);
                }
                return;
            }
        };
        notifier_ = std::make_unique<DesktopNotifications>(
            [find](uint32_t sid, const std::string& key) {
                find(sid, [&](Extension&, const std::string& nid) {
                    return exthost::notification_event(nid, key);
                });
            },
            [find](uint32_t sid, uint32_t reason) {
                find(sid, [&](Extension& e, const std::string& nid) {
                    e.notifications.clear(nid);
                    return exthost::notification_closed_event(nid, reason);
                });
            });
    }
    if (request.close) notifier_->close(*request.close);
    if (request.kind != Kind::Show) {
        return answer(request.answer ? Json{{"value", *request.answer}}
                                     : error_answer(request.answer.error()));
    }
    const auto& shown = request.shown;
    const fs::path icon = exthost::notification_icon(ext.folder, shown.notification.icon);
    auto pending = std::make_shared<PendingAnswer>(reply, js);
    const bool create = request.create;
    notifier_->notify(
        ext.manifest.name, shown.notification, icon, shown.replaces.value_or(0),
        [this, alive = std::weak_ptr<bool>(alive_), ext_id = ext.id, nid = shown.id,
         stored = std::move(request.options), pending, create](Result<uint32_t> sid) {
            if (auto a = alive.lock(); !a || !*a) return;
            if (!sid) return pending->send(error_answer(sid.error()));
            auto it = extensions_.find(ext_id);
            if (it != extensions_.end()) it->second->notifications.shown(nid, stored, *sid);
            pending->send({{"value", create ? Json(nid) : Json(true)}});
        });
}

void GtkExtensionHost::navigation(WebKitWebView* view, exthost::LoadStep step,
                                  const GError* error, const char* failed_uri) {
    const ExtensionTab* tab = tab_of_view(view);
    if (!tab) return;
    // A failure names the address that failed; the view may still show the one before.
    const char* uri = failed_uri ? failed_uri : webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    if (!load_steps_.told(view, step, url)) return;
    std::string text;
    if (error) {
        text = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
                   ? "net::ERR_ABORTED"
                   : "net::ERR_FAILED";
    }
    const auto events = exthost::navigation_events(step, tab->id, url, now_ms(), text);
    for (auto& [id, ext] : extensions_) {
        if (!exthost::hears_navigation(ext->manifest)) continue;
        for (Json item : events) {
            item["type"] = "event";
            broadcast(*ext, item, false);
        }
    }
}

namespace {

// One extension item of an open context menu: what its action needs when the user chooses it.
struct MenuChoice {
    std::weak_ptr<bool> alive;
    GtkExtensionHost* host;
    std::string ext_id, item_id;
    exthost::MenuContext context;
    WebKitWebView* view;
};

}  // namespace

void GtkExtensionHost::fill_context_menu(WebKitWebView* view, WebKitContextMenu* menu,
                                         WebKitHitTestResult* hit) {
    // Extension items show on the browser's tabs, as in Chrome on web pages.
    if (!tab_of_view(view) || !hit) return;
    exthost::MenuContext context;
    const guint flags = webkit_hit_test_result_get_context(hit);
    context.link = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK;
    context.image = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_IMAGE;
    context.video = context.audio = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_MEDIA;
    context.editable = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE;
    context.selection = flags & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION;
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    context.page_url = text(webkit_web_view_get_uri(view));
    context.link_url = text(webkit_hit_test_result_get_link_uri(hit));
    context.src_url = text(context.image ? webkit_hit_test_result_get_image_uri(hit)
                                         : webkit_hit_test_result_get_media_uri(hit));
    bool separated = false;
    for (auto& [id, ext] : extensions_) {
        const auto nodes = ext->menus.shown(context, "");
        if (nodes.empty()) continue;
        if (!separated) {
            webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
            separated = true;
        }
        std::function<WebKitContextMenuItem*(const exthost::MenuNode&)> item_of =
            [&](const exthost::MenuNode& node) -> WebKitContextMenuItem* {
            if (node.type == "separator") return webkit_context_menu_item_new_separator();
            if (!node.children.empty()) {
                WebKitContextMenu* sub = webkit_context_menu_new();
                for (const auto& child : node.children) webkit_context_menu_append(sub, item_of(child));
                return webkit_context_menu_item_new_with_submenu(node.title.c_str(), sub);
            }
            const std::string name = "tirvo-ext-menu-" + std::to_string(++next_serial_);
            GSimpleAction* action =
                node.type == "normal"
                    ? g_simple_action_new(name.c_str(), nullptr)
                    : g_simple_action_new_stateful(name.c_str(), nullptr,
                                                   g_variant_new_boolean(node.checked));
            g_simple_action_set_enabled(action, node.enabled);
            g_signal_connect_data(
                action, "activate",
                G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* choice = static_cast<MenuChoice*>(data);
                    if (auto alive = choice->alive.lock(); alive && *alive)
                        choice->host->menu_chosen(choice->ext_id, choice->item_id, choice->context,
                                                  choice->view);
                }),
                new MenuChoice{alive_, this, id, node.id, context, view},
                [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); },
                GConnectFlags(0));
            WebKitContextMenuItem* item =
                webkit_context_menu_item_new_from_gaction(G_ACTION(action), node.title.c_str(), nullptr);
            g_object_unref(action);
            return item;
        };
        // More than one item of an extension go under its name, as in Chrome.
        if (nodes.size() == 1) {
            webkit_context_menu_append(menu, item_of(nodes.front()));
        } else {
            WebKitContextMenu* sub = webkit_context_menu_new();
            for (const auto& node : nodes) webkit_context_menu_append(sub, item_of(node));
            webkit_context_menu_append(
                menu, webkit_context_menu_item_new_with_submenu(ext->manifest.name.c_str(), sub));
        }
    }
}

void GtkExtensionHost::menu_chosen(const std::string& ext_id, const std::string& item_id,
                                   const exthost::MenuContext& context, WebKitWebView* view) {
    if (!views_.count(view)) return;
    auto deliver_click = [this, ext_id, item_id, context, view](const std::string& selection) {
        auto it = extensions_.find(ext_id);
        if (it == extensions_.end()) return;
        auto info = it->second->menus.click(item_id, context, selection);
        if (!info) return;
        const ExtensionTab* tab = views_.count(view) ? tab_of_view(view) : nullptr;
        broadcast(*it->second,
                  {{"type", "event"},
                   {"event", "contextMenus.onClicked"},
                   {"args", {*info, tab ? exthost::tab_json(*tab) : Json(nullptr)}}},
                  false);
    };
    if (!context.selection) return deliver_click("");
    // The engine's menu does not carry the selected text: the page is asked for it, in a world
    // of the browser's own that the page cannot reach into.
    struct Ask {
        std::weak_ptr<bool> alive;
        std::function<void(const std::string&)> done;
    };
    const char* script = "String(getSelection()).slice(0, 10000)";
    webkit_web_view_evaluate_javascript(
        view, script, -1, "tirvo-ext-menus", nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
            GRef<JSCValue> value = GRef<JSCValue>::adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr));
            if (auto alive = ask->alive.lock(); !alive || !*alive) return;
            std::string text;
            if (value && jsc_value_is_string(value.get())) {
                g_autofree char* s = jsc_value_to_string(value.get());
                text = s ? s : "";
            }
            ask->done(text);
        },
        new Ask{alive_, deliver_click});
}

void GtkExtensionHost::handle_port(Extension& ext, const Handler& from, const std::string& op,
                                   const Json& args, const std::string& context,
                                   WebKitScriptMessageReply* reply, JSCContext* js) {
    // What the other side of a new port hears of its opener.
    Json sender;
    if (op == "port.open") {
        const char* url = webkit_web_view_get_uri(from.view);
        sender = {{"id", ext.id}, {"url", url ? url : ""}};
        if (const ExtensionTab* tab = from.content ? tab_of_view(from.view) : nullptr)
            sender["tab"] = exthost::tab_json(*tab);
        if (!from.content) sender["origin"] = origin_of(ext.id);
    }
    runtime_->port_call({from.view, ext.id, from.content, context}, op, args, sender,
                        exthost::Reply(jsc_sink(reply, js), exthost::kNotAnswered));
}

// ---- the module in the web processes: redirect rules and scripts in frames.

namespace {

constexpr const char* kWebProcessModule = "libtirvo-web-process.so";
constexpr const char* kNoModule =
    "Skripte in Rahmen sind nicht möglich: das Modul der Webprozesse fehlt.";
// The most a web process may answer: the results of all frames with some room around them.
constexpr size_t kMaxFrameAnswerBytes = (size_t{32} << 20) + (size_t{1} << 20);
// How long a page's frames may take to run a script and settle its Promise.
constexpr guint kPageAnswerSeconds = 15;

fs::path& chosen_web_process_folder() {
    static fs::path folder;
    return folder;
}

// Sends a message to the module in the view's web process; done gets the text of its answer,
// or an error when none came (the module is missing, the page went, or it did not answer within
// the bound: a page can keep its scripts from ever settling) or it is no bounded text.
void ask_page(WebKitWebView* view, const char* name, const std::string& json,
              std::weak_ptr<bool> alive, std::function<void(Result<std::string>)> done) {
    // Answered once: by the web process, or by the timer when the bound passes first (the
    // engine may hold the message's answer even when the send is cancelled).
    struct Ask {
        std::weak_ptr<bool> alive;
        std::function<void(Result<std::string>)> done;
        guint timer = 0;
        void answer(Result<std::string> r) {
            if (!done) return;
            auto keep = alive.lock();
            auto fn = std::move(done);
            done = nullptr;
            if (keep && *keep) fn(std::move(r));
        }
    };
    auto ask = std::make_shared<Ask>(Ask{std::move(alive), std::move(done)});
    ask->timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kPageAnswerSeconds,
        [](gpointer data) -> gboolean {
            auto& a = *static_cast<std::shared_ptr<Ask>*>(data);
            a->timer = 0;
            a->answer(make_error("Die Seite hat nicht innerhalb von " +
                                 std::to_string(kPageAnswerSeconds) + " Sekunden geantwortet."));
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Ask>(ask),
        [](gpointer data) { delete static_cast<std::shared_ptr<Ask>*>(data); });
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(name, g_variant_new_string(json.c_str())), nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Ask>> held(static_cast<std::shared_ptr<Ask>*>(data));
            Ask& ask = **held;
            if (ask.timer) {
                g_source_remove(ask.timer);
                ask.timer = 0;
            }
            GErrorHolder error;
            GRef<WebKitUserMessage> answer =
                GRef<WebKitUserMessage>::adopt(webkit_web_view_send_message_to_page_finish(
                    WEBKIT_WEB_VIEW(object), result, error.out()));
            if (!answer) return ask.answer(make_error(kNoModule));
            GVariant* params = webkit_user_message_get_parameters(answer.get());
            if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
                return ask.answer(make_error("Der Webprozess hat ungültig geantwortet."));
            gsize length = 0;
            const char* text = g_variant_get_string(params, &length);
            if (length > kMaxFrameAnswerBytes)
                return ask.answer(make_error("Die Antwort des Webprozesses ist zu groß."));
            ask.answer(std::string(text, length));
        },
        new std::shared_ptr<Ask>(ask));
}

}  // namespace

fs::path web_process_folder() {
    if (!chosen_web_process_folder().empty()) return chosen_web_process_folder();
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path() / "web-process";
}

void use_web_process_folder(fs::path folder) {
    chosen_web_process_folder() = std::move(folder);
}

void GtkExtensionHost::reach_web_processes(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_regular_file(folder / kWebProcessModule, ec)) {
        std::fprintf(stderr,
                     "Das Modul der Webprozesse fehlt (%s): Umleitungsregeln und Skripte in "
                     "Rahmen von Erweiterungen wirken nicht.\n",
                     (folder / kWebProcessModule).c_str());
        return;
    }
    web_processes_ = true;
    webkit_web_context_set_web_extensions_directory(context_, folder.c_str());
    // Each web process gets the rules that hold when it starts; changes follow as messages.
    g_signal_connect(context_, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                         auto* host = static_cast<GtkExtensionHost*>(self);
                         if (host->rules_text_.empty())
                             host->rules_text_ = host->redirect_rules_text();
                         webkit_web_context_set_web_extensions_initialization_user_data(
                             context, g_variant_new_string(host->rules_text_.c_str()));
                     }),
                     this);
}

std::string GtkExtensionHost::redirect_rules_text() const {
    Json list = Json::array();
    for (const auto& id : load_order_) {
        auto it = extensions_.find(id);
        if (it == extensions_.end() || it->second->redirect_rules.empty()) continue;
        list.push_back({{"id", id},
                        {"hosts", exthost::host_patterns(it->second->manifest)},
                        {"rules", it->second->redirect_rules}});
    }
    return Json{{"serial", rules_serial_}, {"extensions", std::move(list)}}.dump();
}

void GtkExtensionHost::send_redirect_rules() {
    if (!web_processes_) return;
    // Nothing to tell while no extension has a redirect rule, nor had one.
    bool any = false;
    for (const auto& [id, ext] : extensions_) any |= !ext->redirect_rules.empty();
    if (!any && !rules_sent_) return;
    rules_sent_ = any;
    ++rules_serial_;
    rules_text_ = redirect_rules_text();
    webkit_web_context_send_message_to_all_extensions(
        context_,
        webkit_user_message_new("tirvo.rules", g_variant_new_string(rules_text_.c_str())));
}

void GtkExtensionHost::script_frames(Extension& ext, const std::string& method, const Json& args,
                                     WebKitWebView* view, uint64_t tab_id,
                                     WebKitScriptMessageReply* reply, JSCContext* js) {
    auto pending = std::make_shared<PendingAnswer>(reply, js);
    if (!web_processes_) return pending->send(error_answer(kNoModule));
    const bool css = method == "insertCSS";
    auto made = exthost::frame_job(
        css, args,
        {ext.folder, origin_of(ext.id), content_world(ext.id), content_handler(ext.id),
         ext.content_prelude});
    if (!made) return pending->send(error_answer(made.error()));
    const bool all_frames = made->all_frames;
    std::vector<uint64_t> frame_ids = std::move(made->frame_ids);
    std::optional<exthost::ScriptInjection> script = std::move(made->script);
    Json job = std::move(made->job);
    const bool granted = ext.granted_tabs.count(tab_id) > 0;
    ask_page(view, "tirvo.frames", "{}", alive_,
             [this, ext_id = ext.id, view, tab_id, all_frames, frame_ids, granted, css,
              script = std::move(script), job = std::move(job),
              pending](Result<std::string> listed) mutable {
                 auto it = extensions_.find(ext_id);
                 if (it == extensions_.end() || !views_.count(view))
                     return pending->send(error_answer("Der Tab ist nicht mehr da."));
                 if (!listed) return pending->send(error_answer(listed.error()));
                 Extension& ext = *it->second;
                 // The UI process decides which frames the extension may reach.
                 auto frames = exthost::chosen_frames(*listed, all_frames, frame_ids,
                                                      ext.manifest, granted, tab_id);
                 if (!frames) return pending->send(error_answer(frames.error()));
                 const std::vector<exthost::PageFrame>& chosen = *frames;
                 if (css) {
                     // A user style sheet for the chosen frames' documents, in every frame whose
                     // address the allow list names; it goes with the tab's document, as the
                     // top frame's does.
                     std::vector<std::string> allow;
                     for (const auto& f : chosen) {
                         if (auto p = exthost::document_pattern(f.url)) allow.push_back(*p);
                     }
                     if (!allow.empty()) {
                         const auto allow_c = c_list(allow);
                         const std::string text = job["css"].get<std::string>();
                         auto* sheet = webkit_user_style_sheet_new(
                             text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_STYLE_LEVEL_USER, allow_c.data(), nullptr);
                         webkit_user_content_manager_add_style_sheet(views_[view], sheet);
                         ext.inserted.push_back({view, text, sheet});
                     }
                     return pending->send({{"value", nullptr}});
                 }
                 // The answer: the top frame's result first, then the others', once all came.
                 auto gather = std::make_shared<exthost::FrameAnswers>([pending](Result<Json> r) {
                     pending->send(r ? Json{{"value", std::move(*r)}} : error_answer(r.error()));
                 });
                 gather->expect();
                 Json ids = Json::array();
                 std::set<uint64_t> asked;
                 for (const auto& f : chosen) {
                     if (f.id == 0 && !script->main_world) {
                         // The extension's own world of the top frame, reached from here.
                         gather->expect();
                         run_in_top_frame(ext, view, *script, [gather](Result<Json> result) {
                             gather->top(std::move(result));
                         });
                         continue;
                     }
                     ids.push_back(f.id);
                     asked.insert(f.id);
                 }
                 if (asked.empty()) return gather->skip();
                 job["frames"] = std::move(ids);
                 ask_page(view, "tirvo.run", job.dump(), alive_,
                          [gather, asked = std::move(asked)](Result<std::string> ran) {
                              if (!ran) return gather->frames(make_error(ran.error()));
                              gather->frames(exthost::frame_results(*ran, asked));
                          });
             });
}

}  // namespace tirvo::platform::gtk
