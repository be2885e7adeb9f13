// The extension host's part inside the engine's web processes of the tab profile. The UI process
// cannot change the address of a request, nor reach a frame other than the top one; this module
// can. It carries out the extensions' redirect rules when a page sends a request, and lists and
// runs scripts in the frames of a page for chrome.scripting.
//
// Everything here runs in a process that runs web content: it decides only what the UI process
// told it (the rules, the frames to run in); the UI process checks every answer it gets back.

#include "extension_host/dnr_match.h"
#include "util/json.h"

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tirvo::Json;
using namespace tirvo::exthost;

// Bounds of what one page answers: the frames it lists and the text of all results.
constexpr size_t kMaxFrames = 1000;
constexpr size_t kMaxAnswerBytes = size_t{32} << 20;
// A run whose frames can no longer settle (the frame went, or the page's own Promise dropped
// the callbacks) is answered with this when its last reference goes.
constexpr const char* kNoResult =
    "Das Skript hat kein Ergebnis geliefert: sein Rahmen ist fort, oder die Seite hat es "
    "verworfen.";

struct State {
    std::shared_ptr<const DnrMatcher> matcher;
    uint64_t serial = 0;
    // The frames of each page, by the page's id, as their windows were made.
    std::map<guint64, std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>>> frames;
    std::map<std::string, WebKitScriptWorld*> worlds;
};

State& state() {
    static State* s = new State();  // lives as long as the process
    return *s;
}

void take_rules(const char* text) {
    auto value = text ? tirvo::parse_json(text) : std::nullopt;
    if (!value || !value->is_object()) return;
    const uint64_t serial = tirvo::json_unsigned(*value, "serial").value_or(0);
    // Messages and the start-up data may cross: an older set never replaces a newer one.
    if (serial < state().serial) return;
    state().serial = serial;
    const Json* extensions = tirvo::json_member(*value, "extensions");
    state().matcher = DnrMatcher::build(extensions ? *extensions : Json::array());
}

// The types a request may be, from what the engine tells of it: the Accept header it sets for
// documents, images and style sheets. Scripts, fetches, fonts and the rest all accept "*/*"
// and stay undecided among themselves.
uint32_t request_types(const char* accept, bool top_document) {
    const std::string a = accept ? accept : "";
    if (a.rfind("text/html", 0) == 0) return top_document ? kTypeMainFrame : kTypeSubFrame;
    if (a.rfind("image/", 0) == 0) return kTypeImage;
    if (a.rfind("text/css", 0) == 0) return kTypeStylesheet;
    return kAllTypes & ~(kTypeMainFrame | kTypeSubFrame | kTypeImage | kTypeStylesheet);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
    const auto& matcher = state().matcher;
    if (!matcher || matcher->rule_count() == 0) return FALSE;
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri) return FALSE;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* accept = headers ? soup_message_headers_get_one(headers, "Accept") : nullptr;
    const char* method = webkit_uri_request_get_http_method(request);
    // The page's address is the one its top frame is loading while that load has not been
    // committed: a document request for it is the top document's.
    const char* page_uri = webkit_web_page_get_uri(page);
    const bool top = page_uri && std::string_view(page_uri) == uri;
    DnrRequest r;
    r.url = uri;
    r.types = request_types(accept, top);
    if (method) {
        r.method = method;
        for (auto& c : r.method) c = static_cast<char>(g_ascii_tolower(c));
    }
    if (r.types != kTypeMainFrame) {
        // The document that asked: its referrer, when the page sends one, else the top page.
        const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
        r.initiator = referrer ? referrer : (page_uri ? page_uri : "");
    }
    if (auto redirect = matcher->redirect(r))
        webkit_uri_request_set_uri(request, redirect->url.c_str());
    return FALSE;
}

guint64 frame_id(WebKitFrame* frame) {
    return webkit_frame_is_main_frame(frame) ? 0 : webkit_frame_get_id(frame);
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    auto& list = state().frames[webkit_web_page_get_id(page)];
    const guint64 id = frame_id(frame);
    // Dead frames go; a frame seen before is not listed twice.
    std::erase_if(list, [&](const auto& ref) {
        auto* f = static_cast<WebKitFrame*>(g_weak_ref_get(ref.get()));
        if (!f) return true;
        const bool same = f == frame;
        g_object_unref(f);
        return same;
    });
    if (id != 0 && list.size() >= kMaxFrames) return;
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, frame);
    list.emplace_back(ref, [](GWeakRef* r) {
        g_weak_ref_clear(r);
        delete r;
    });
}

// The page's living frames, the top one first.
std::vector<WebKitFrame*> living_frames(WebKitWebPage* page) {
    std::vector<WebKitFrame*> out;
    auto it = state().frames.find(webkit_web_page_get_id(page));
    if (it == state().frames.end()) return out;
    for (const auto& ref : it->second) {
        if (auto* f = static_cast<WebKitFrame*>(g_weak_ref_get(ref.get()))) out.push_back(f);
    }
    std::stable_partition(out.begin(), out.end(),
                          [](WebKitFrame* f) { return webkit_frame_is_main_frame(f); });
    return out;
}

void reply(WebKitUserMessage* message, const std::string& text) {
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(webkit_user_message_get_name(message),
                                                           g_variant_new_string(text.c_str())));
}

// One run of a script in some frames of a page: answered once every frame has settled.
struct Run {
    WebKitUserMessage* message;  // one reference of our own
    std::vector<Json> results;   // by the frame's place in the list
    size_t waiting = 0;
    size_t bytes = 0;
    std::string error;
    bool answered = false;

    void settle() {
        if (answered || waiting > 0) return;
        answered = true;
        Json out = Json::array();
        if (error.empty()) {
            for (auto& r : results) out.push_back(std::move(r));
            reply(message, Json{{"results", std::move(out)}}.dump());
        } else {
            reply(message, Json{{"error", error}}.dump());
        }
    }
    ~Run() {
        if (!answered) reply(message, Json{{"error", kNoResult}}.dump());
        g_object_unref(message);
    }
};

struct FrameRun {
    std::shared_ptr<Run> run;
    size_t index;
    guint64 frame;
    bool settled = false;

    // A frame that cannot run the script (it left its page meanwhile).
    void fail(const std::string& why) {
        if (settled) return;
        settled = true;
        if (run->error.empty()) run->error = why;
        --run->waiting;
        run->settle();
    }

    void done(bool ok, JSCValue* value) {
        if (settled) return;
        settled = true;
        Run& r = *run;
        if (!ok) {
            g_autofree char* text = nullptr;
            if (jsc_value_is_object(value) && jsc_value_object_has_property(value, "message")) {
                JSCValue* m = jsc_value_object_get_property(value, "message");
                text = jsc_value_to_string(m);
                g_object_unref(m);
            } else {
                text = jsc_value_to_string(value);
            }
            if (r.error.empty()) r.error = text ? text : "Fehler";
        } else {
            Json result = nullptr;
            g_autofree char* text =
                jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
            const size_t size = text ? std::strlen(text) : 0;
            r.bytes += size;
            if (r.bytes > kMaxAnswerBytes) {
                if (r.error.empty()) r.error = "Das Ergebnis des Skripts ist zu groß.";
            } else if (text) {
                auto parsed = tirvo::parse_json(text);
                if (parsed && parsed->is_object() && parsed->contains("v")) result = (*parsed)["v"];
            }
            r.results[index] = Json{{"frameId", frame}, {"result", std::move(result)}};
        }
        --r.waiting;
        r.settle();
    }
};

struct Settle {
    std::shared_ptr<FrameRun> frame;
    bool ok;
};

void on_settled(JSCValue* value, gpointer data) {
    auto* s = static_cast<Settle*>(data);
    s->frame->done(s->ok, value);
}

JSCValue* settle_function(JSCContext* js, std::shared_ptr<FrameRun> frame, bool ok) {
    return jsc_value_new_function(
        js, nullptr, G_CALLBACK(on_settled), new Settle{std::move(frame), ok},
        [](gpointer p) { delete static_cast<Settle*>(p); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
}

WebKitScriptWorld* world_named(const std::string& name) {
    if (name.empty()) return webkit_script_world_get_default();
    auto& world = state().worlds[name];
    if (!world) world = webkit_script_world_new_with_name(name.c_str());
    return world;
}

// Runs the code in one frame; its value, or the Promise it gives once settled, goes to the run.
void run_in_frame(WebKitFrame* frame, const Json& job, std::shared_ptr<FrameRun> fr) {
    WebKitScriptWorld* world = world_named(tirvo::json_string(job, "world").value_or(""));
    JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!js) return fr->fail(kNoResult);
    const std::string prelude = tirvo::json_string(job, "prelude").value_or("");
    if (!prelude.empty()) {
        if (JSCValue* v =
                jsc_context_evaluate(js, prelude.data(), static_cast<gssize>(prelude.size())))
            g_object_unref(v);
        jsc_context_clear_exception(js);
    }
    const std::string code = tirvo::json_string(job, "code").value_or("");
    const std::string uri = tirvo::json_string(job, "uri").value_or("");
    JSCValue* value = jsc_context_evaluate_with_source_uri(
        js, code.data(), static_cast<gssize>(code.size()), uri.c_str(), 1);
    if (JSCException* e = jsc_context_get_exception(js)) {
        const char* m = jsc_exception_get_message(e);
        JSCValue* error = jsc_value_new_string(js, m ? m : "Fehler");
        jsc_context_clear_exception(js);
        fr->done(false, error);
        g_object_unref(error);
        if (value) g_object_unref(value);
        g_object_unref(js);
        return;
    }
    if (!value) value = jsc_value_new_undefined(js);
    // A function's run already gives the JSON text of its value; a file's value is made so here.
    static const char* const kFunction = "(function (p) { return Promise.resolve(p); })";
    static const char* const kFile =
        "(function (v) { return Promise.resolve(v).then(function (x) { try { return x === "
        "undefined ? '{}' : JSON.stringify({ v: x }); } catch (e) { return '{}'; } }); })";
    const bool function = tirvo::json_bool(job, "function").value_or(false);
    JSCValue* helper = jsc_context_evaluate(js, function ? kFunction : kFile, -1);
    JSCValue* promise =
        helper ? jsc_value_function_call(helper, JSC_TYPE_VALUE, value, G_TYPE_NONE) : nullptr;
    JSCValue* ok = settle_function(js, fr, true);
    JSCValue* failed = settle_function(js, fr, false);
    JSCValue* chained = promise && jsc_value_is_object(promise)
                            ? jsc_value_object_invoke_method(promise, "then", JSC_TYPE_VALUE, ok,
                                                             JSC_TYPE_VALUE, failed, G_TYPE_NONE)
                            : nullptr;
    if (!chained || jsc_context_get_exception(js)) {
        jsc_context_clear_exception(js);
        JSCValue* error =
            jsc_value_new_string(js, "Das Ergebnis des Skripts ließ sich nicht lesen.");
        fr->done(false, error);
        g_object_unref(error);
    }
    for (JSCValue* v : {value, helper, promise, ok, failed, chained}) {
        if (v) g_object_unref(v);
    }
    g_object_unref(js);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const std::string name = webkit_user_message_get_name(message);
    if (name != "tirvo.frames" && name != "tirvo.run") return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    const char* text = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(params, nullptr)
                           : "{}";
    const Json job = tirvo::parse_json(text).value_or(Json::object());
    auto frames = living_frames(page);
    if (name == "tirvo.frames") {
        Json list = Json::array();
        for (auto* f : frames) {
            const char* uri = webkit_frame_get_uri(f);
            list.push_back({{"frameId", frame_id(f)}, {"url", uri ? uri : ""}});
        }
        reply(message, list.dump());
    } else {
        std::vector<WebKitFrame*> chosen;
        const Json* ids = tirvo::json_member(job, "frames");
        for (auto* f : frames) {
            if (ids && ids->is_array() &&
                std::find(ids->begin(), ids->end(), Json(frame_id(f))) != ids->end())
                chosen.push_back(f);
        }
        auto run = std::make_shared<Run>();
        run->message = WEBKIT_USER_MESSAGE(g_object_ref(message));
        run->results.resize(chosen.size());
        run->waiting = chosen.size();
        for (size_t i = 0; i < chosen.size(); ++i) {
            run_in_frame(chosen[i], job,
                         std::make_shared<FrameRun>(FrameRun{run, i, frame_id(chosen[i])}));
        }
        run->settle();
    }
    for (auto* f : frames) g_object_unref(f);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    g_object_weak_ref(
        G_OBJECT(page), [](gpointer id, GObject*) { state().frames.erase(GPOINTER_TO_SIZE(id)); },
        GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

gboolean on_process_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != "tirvo.rules") return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING))
        take_rules(g_variant_get_string(params, nullptr));
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING))
        take_rules(g_variant_get_string(data, nullptr));
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(on_process_message), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
