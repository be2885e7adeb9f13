// The extension host's scripting: executeScript and insertCSS in a tab's top frame, the
// registered content scripts as the engine's user scripts, and scripts and style sheets in the
// frames of a page through the module in its web process.

#include "platform/gtk/extension_host/extension_host_internal.h"

#include "extension_host/message_bounds.h"
#include "extension_host/scripting_api.h"
#include "extension_host/tabs_api.h"

#include <cstdio>

namespace tirvo::platform::gtk {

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

namespace {

// A frame call's failure when the web processes run without the module.
constexpr const char* kNoModule =
    "Skripte in Rahmen sind nicht möglich: das Modul der Webprozesse fehlt.";
// The most a web process may answer: the results of all frames with some room around them.
constexpr size_t kMaxFrameAnswerBytes = (size_t{32} << 20) + (size_t{1} << 20);
// How long a page's frames may take to run a script and settle its Promise.
constexpr guint kPageAnswerSeconds = 15;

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
