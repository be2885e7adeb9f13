#pragma once

// The extension host of one web context: it loads unpacked Chrome extensions into the views of
// that context. WebKitGTK 2.50 has no extension loader of its own, so the host builds one from
// what the engine offers: content scripts and style sheets as user scripts in a script world per
// extension, extension pages from the chrome-extension scheme, background pages in hidden
// views, the chrome.* interfaces over a message handler per extension, and network rules as a
// content filter.

#include "extension_host/contextmenus_api.h"
#include "extension_host/dnr_api.h"
#include "extension_host/extension_files.h"
#include "extension_host/extension_pages.h"
#include "extension_host/host_manifest.h"
#include "extension_host/host_router.h"
#include "extension_host/message_bounds.h"
#include "extension_host/runtime_api.h"
#include "extension_host/tabs_api.h"
#include "extension_host/scripting_api.h"
#include "extension_host/storage_area.h"
#include "extension_host/storage_writer.h"
#include "extension_host/webnavigation_api.h"
#include "platform/extension_profile.h"
#include "platform/gtk/gtk_backend.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tirvo::platform::gtk {

// The scheme of extension pages.
inline constexpr const char* kExtensionScheme = exthost::kExtensionScheme;

// The folder of the module the host loads into web processes: web-process/ beside the
// executable. Test programs, which live elsewhere, name the build's folder before their first
// context; the browser itself never calls this.
std::filesystem::path web_process_folder();
void use_web_process_folder(std::filesystem::path folder);

class GtkExtensionHost : public ExtensionProfile {
  public:
    // data_dir: the context's own folder; the host keeps the extensions' storage and compiled
    // network rules below it.
    GtkExtensionHost(WebKitWebContext* context, std::filesystem::path data_dir);
    ~GtkExtensionHost() override;
    GtkExtensionHost(const GtkExtensionHost&) = delete;
    GtkExtensionHost& operator=(const GtkExtensionHost&) = delete;

    Result<void> list_extensions(ListDone done) override;
    Result<void> remove_extension(const std::string& engine_id, RemoveDone done) override;
    Result<void> add_extension_folder(const std::filesystem::path& folder, AddDone done) override;
    void set_browser(ExtensionBrowser* browser) override;
    void tabs_changed(const std::vector<ExtensionTab>& tabs) override;
    ActionClick action_clicked(const std::string& engine_id, uint64_t tab_id) override;
    CommandPress command_pressed(const std::string& shortcut, uint64_t tab_id) override;

    // Loads the host's module into the context's web processes from the folder: redirect rules
    // and scripts in frames need it. Without the module both fail with a message.
    void reach_web_processes(const std::filesystem::path& folder);

    // Every view of the context comes and goes through these, so that the loaded extensions
    // reach its documents.
    void view_created(WebKitWebView* view, WebKitUserContentManager* manager);
    void view_destroyed(WebKitWebView* view);
    // The view's top document was replaced: every context of the old one is gone.
    void view_committed(WebKitWebView* view);

    // Writes every storage change made so far and waits for it, at most for the bound; false
    // when something is still unwritten then. The host's end does the same.
    bool flush_storage(std::chrono::milliseconds bound) { return writer_->flush(bound); }
    // Puts the extensions' items for what was clicked into a tab's context menu; called for
    // the view's context-menu signal (and by the tests).
    void fill_context_menu(WebKitWebView* view, WebKitContextMenu* menu, WebKitHitTestResult* hit);
    // The user chose an extension's item of that menu.
    void menu_chosen(const std::string& ext_id, const std::string& item_id,
                     const exthost::MenuContext& context, WebKitWebView* view);

    // The hidden background view of an extension, for the tests; null when it has none.
    WebKitWebView* background_view(const std::string& id) const;

    struct Extension;
    using Listener = exthost::RuntimeListener;
    struct Handler;
    struct QueuedCall;
    struct Call;

  private:
    // Called on the loop when a value of store_json is on the disk or its write failed.
    using Stored = std::function<void(Result<void>)>;
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer handler);
    void serve(WebKitURISchemeRequest* request);
    // Takes a call into the queue of calls, or refuses it at once when the queue is full.
    void receive(const Handler& from, JSCValue* value, WebKitScriptMessageReply* reply);
    // Handles queued calls for at most one slice; true while some are left.
    bool handle_queued();
    // Answers and drops the queued calls of a view that goes, or of an extension (view null).
    void drop_queued(WebKitWebView* view, const std::string& ext_id);
    void handle(const Handler& from, const std::string& text, JSCContext* js,
                WebKitScriptMessageReply* reply);
    // Fills the table of ops that handle dispatches through.
    void build_router();
    // runtime's listening and messages, and chrome.storage.
    static exthost::RuntimeCaller caller_of(const Call& call);
    void listen(Call& call);
    void subscribe(Call& call);
    void send_message(Call& call);
    void respond(Call& call);
    void handle_storage(Call& call);
    void install(Extension& ext, WebKitWebView* view, WebKitUserContentManager* manager,
                 bool background);
    void uninstall(Extension& ext);
    static bool uses_content_world(const Extension& ext);
    Result<void> build_content_script(Extension& ext, const exthost::ContentScript& cs,
                                      std::vector<WebKitUserScript*>& scripts,
                                      std::vector<WebKitUserStyleSheet*>& sheets);
    // chrome.scripting of an extension page or background.
    void handle_scripting(Call& call);
    // The engine's scripts and sheets of the registered scripts, added to the lists.
    void build_registered(Extension& ext, std::vector<WebKitUserScript*>& scripts,
                          std::vector<WebKitUserStyleSheet*>& sheets);
    // Builds the registered scripts anew and puts them into every view.
    void rebuild_registered(Extension& ext, Stored stored = nullptr);
    // A declarativeNetRequest call on its thread, and its end on the loop.
    struct DnrJob;
    void start_dnr(Extension& ext, std::shared_ptr<DnrJob> job);
    void finish_dnr(const std::string& id, const std::shared_ptr<DnrJob>& job);
    // chrome.tabs.move, checked: carried out by the shell, answered and told as onMoved.
    void move_tabs(const exthost::TabsRequest& request, WebKitScriptMessageReply* reply,
                   JSCContext* js);
    void drop_inserted(Extension& ext, WebKitWebView* view);
    // runtime.connect and tabs.connect: opening, sending on and closing a port.
    void handle_port(Extension& ext, const Handler& from, const std::string& op, const Json& args,
                     const std::string& context, WebKitScriptMessageReply* reply, JSCContext* js);
    // A step of a load in a view: webNavigation's events when the view is a tab's.
    void navigation(WebKitWebView* view, exthost::LoadStep step, const GError* error,
                    const char* failed_uri);
    // Sends the redirect rules of every extension to the running web processes; new ones get
    // them when they start.
    void send_redirect_rules();
    std::string redirect_rules_text() const;
    // executeScript in the tab's top frame, in the extension's world or the page's; done gets
    // the script's value.
    void run_in_top_frame(Extension& ext, WebKitWebView* view,
                          const exthost::ScriptInjection& injection,
                          std::function<void(Result<Json>)> done);
    // scripting calls for frames: carried out by the module in the tab's web process.
    void script_frames(Extension& ext, const std::string& method, const Json& args,
                       WebKitWebView* view, uint64_t tab_id, WebKitScriptMessageReply* reply,
                       JSCContext* js);
    // Compiles the rules into the extension's content filter and puts it into every view.
    void apply_rules(const std::string& id, std::string rules,
                     std::function<void(Result<void>)> done);
    // chrome.notifications, shown by the desktop's notification service.
    void handle_notifications(Call& call);
    void start_background(Extension& ext);
    void unload(const std::string& id);
    // Hands a message to the listeners and keeps the sender's call until one answers or none
    // can; to_content tells that they are content scripts, which then may answer it.
    void start_exchange(Extension& ext, const Json& item, WebKitScriptMessageReply* reply,
                        JSCContext* js, const std::vector<Listener*>& targets, bool to_content);
    void broadcast(const Extension& ext, const Json& item, bool to_content);
    // chrome.action, alarms, windows, declarativeNetRequest, contextMenus and commands of an
    // extension page or background.
    void handle_action(Call& call);
    void handle_alarms(Call& call);
    void handle_windows(Call& call);
    void handle_dnr(Call& call);
    static void handle_context_menus(Call& call);
    static void handle_commands(Call& call);
    // chrome.tabs of an extension page or background.
    void handle_tabs(Call& call);
    // The shell's tab shown in the view, and the view of a tab; null when there is none.
    const ExtensionTab* tab_of_view(WebKitWebView* view) const;
    WebKitWebView* view_of_tab(uint64_t id) const;
    // Tells the shell what the extension's button shows for the shown tab, when it changed.
    void show_action(Extension& ext);
    uint64_t active_tab_id() const;
    // An error the extension's page threw and did not catch, on the error stream.
    void report_error(Extension& ext, const std::string& text);
    // The extension's own data beside its storage (alarms, registered scripts, network rules):
    // handed to the writer, which writes it durably off the loop.
    // done, when given, is called on the loop once the value is on the disk (ok) or its write
    // failed (the reason, told to the user as well; the writer tries again).
    void store_json(const Extension& ext, const std::string& name, Json value,
                    Stored done = nullptr);
    // That data as last handed over in this run, else as stored by an earlier one; none when
    // there is none or it does not read.
    std::optional<Json> stored_json(const std::string& id, const std::string& name) const;
    static double now_ms();
    // Sets the one timer to the next alarm of all extensions; fires those that are due.
    void schedule_alarms();
    void fire_alarms();
    // Runs fn on the loop after the current handler, unless the host is gone by then.
    void later(std::function<void()> fn);
    // The same from any thread, for a host that may be gone by then.
    static void run_on_loop(std::weak_ptr<bool> alive, std::function<void()> fn);

    WebKitWebContext* context_;
    std::filesystem::path data_dir_;
    std::map<std::string, std::unique_ptr<Extension>> extensions_;
    std::map<WebKitWebView*, WebKitUserContentManager*> views_;
    std::map<WebKitWebView*, std::vector<gulong>> load_signals_;
    exthost::LoadSteps load_steps_;
    // The extensions' listening contexts, messages and ports, and the counter of serials that
    // messages, rule jobs and menu actions take their numbers from.
    std::unique_ptr<exthost::Runtime> runtime_ = std::make_unique<exthost::Runtime>(
        [this](uint64_t tab_id) -> exthost::ViewKey { return view_of_tab(tab_id); });
    std::deque<std::unique_ptr<QueuedCall>> calls_;
    exthost::PerKeyLimit queued_calls_{exthost::kMaxQueuedCalls};
    size_t queued_call_bytes_ = 0;
    guint calls_source_ = 0;
    exthost::HostRouter<Call> router_;
    GRef<WebKitUserContentFilterStore> filter_store_;
    ExtensionBrowser* browser_ = nullptr;
    guint alarm_timer_ = 0;
    std::unique_ptr<class DesktopNotifications> notifier_;
    std::vector<ExtensionTab> tabs_;
    bool web_processes_ = false;  // the module is loaded into the context's web processes
    uint64_t rules_serial_ = 0;
    bool rules_sent_ = false;  // the web processes were told of redirect rules
    std::string rules_text_;   // what was told last, for the processes that start later
    std::vector<std::string> load_order_;  // extension ids, as they were loaded
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The local and sync areas of extensions unloaded in this run, newer than their files until
    // the writer is done.
    std::map<std::string, std::map<std::string, exthost::StorageArea>> kept_storage_;
    // The files of store_json.
    std::unique_ptr<exthost::ExtensionFiles> files_;
    std::unique_ptr<exthost::StorageWriter> writer_;
};

}  // namespace tirvo::platform::gtk
