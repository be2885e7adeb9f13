// The extension host's core: its construction and end, the profile's calls (list, add, remove),
// loading an extension into the context (content scripts, the background view, its stored
// files), the views the context creates, destroys and commits, the router that binds each call
// to its handler, and the errors an extension's pages report.

#include "platform/gtk/extension_host/extension_host_internal.h"

#include "extension_host/extension_id.h"
#include "extension_host/extension_pages.h"
#include "extension_host/host_router.h"
#include "extension_host/match_pattern.h"
#include "extension_host/message_bounds.h"
#include "extension_host/webnavigation_api.h"
#include "platform/gtk/extension_host/chrome_shim.h"
#include "platform/gtk/extension_host/desktop_notifications.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace tirvo::platform::gtk {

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

// The answer to a change that holds for the run but whose write failed: the user is told the
// same reason through the shell, and the writer tries again.
Json not_stored(const std::string& reason) {
    return error_answer("Änderungen konnten nicht gespeichert werden: " + reason);
}

namespace {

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

}  // namespace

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

void GtkExtensionHost::report_error(Extension& ext, const std::string& text) {
    const int64_t minute = g_get_monotonic_time() / (60 * G_USEC_PER_SEC);
    const auto shown = ext.errors.told(minute, text);
    if (!shown) return;
    std::fprintf(stderr, "Erweiterung „%s“: %s\n", ext.manifest.name.c_str(), shown->c_str());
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

}  // namespace tirvo::platform::gtk
