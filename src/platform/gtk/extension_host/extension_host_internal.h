#pragma once

// What the extension host's backend files share among themselves: the records of a loaded
// extension, of one signal connection, of a call being handled and of a queued call, the
// engine's end of a reply, and the names of an extension's world, handlers and origin. Only
// the files of GtkExtensionHost include it.

#include "extension_host/action_api.h"
#include "extension_host/alarms_api.h"
#include "extension_host/commands_api.h"
#include "extension_host/contextmenus_api.h"
#include "extension_host/dnr_api.h"
#include "extension_host/extension_pages.h"
#include "extension_host/message_bounds.h"
#include "extension_host/notifications_api.h"
#include "extension_host/reply.h"
#include "extension_host/scripting_api.h"
#include "extension_host/storage_api.h"
#include "platform/gtk/extension_host/extension_host.h"

#include <deque>
#include <set>

namespace tirvo::platform::gtk {

namespace fs = std::filesystem;
using exthost::error_answer;
using exthost::HostManifest;
using exthost::kBackgroundPage;
using exthost::kNoReceiver;

std::string content_world(const std::string& id);
std::string content_handler(const std::string& id);
std::string page_handler(const std::string& id);
std::string origin_of(const std::string& id);

// A NULL-terminated array of C strings over a vector that outlives it.
std::vector<const char*> c_list(const std::vector<std::string>& items);

void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const Json& answer);

// The engine's end of a reply: the page's pending call, held until the reply answers it or is
// dropped.
exthost::Reply::Sink jsc_sink(WebKitScriptMessageReply* reply, JSCContext* js);

// A page's call that the shell answers later. It is answered exactly once: by the shell, or
// with a failure when the shell drops the call unanswered.
class PendingAnswer : public exthost::Reply {
  public:
    PendingAnswer(WebKitScriptMessageReply* reply, JSCContext* js)
        : Reply(jsc_sink(reply, js), exthost::kNotAnswered) {}
};

// The answer to a change that holds for the run but whose write failed: the user is told the
// same reason through the shell, and the writer tries again.
Json not_stored(const std::string& reason);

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
    exthost::ErrorFlood errors;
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

}  // namespace tirvo::platform::gtk
