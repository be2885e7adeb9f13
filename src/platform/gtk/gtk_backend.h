#pragma once

// The classes of the GTK backend. Only the files of this folder include this header.

#include "platform/gtk/gobject_ref.h"
#include "platform/platform.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::platform::gtk {

// "{message} ({code})", the form in which engine errors reach the user.
std::string error_text(const GError* error);
// The message of a script that failed, without the position the engine puts before it.
std::string script_error_text(const GError* error);
// The text of a posted JavaScript string of at most max_bytes bytes of UTF-8; none for anything
// else (other values are never converted, since that would run their toString).
std::optional<std::string> bounded_js_string(JSCValue* value, size_t max_bytes);
// A request of a custom scheme in the content server's form, and the sending of an answer.
ProtocolRequest protocol_request_of(WebKitURISchemeRequest* request);
void finish_scheme_request(WebKitURISchemeRequest* request, ProtocolResponse& response);
// Whether an address is one of the internal scheme, whose answers come from this main loop.
bool is_internal_scheme_url(std::string_view uri);

class GtkExtensionHost;

// A script call of a view, waiting for the engine's answer. The engine never answers some calls
// whose document is replaced (a page kept for going back keeps its unfinished calls; a Promise of
// a document that is gone never settles), so the view answers those itself when the next document
// commits. Whichever answer comes first is handed on; a later one, and any once the view is gone,
// is dropped.
class ScriptCall {
  public:
    using Done = std::function<void(Result<std::string>)>;
    ScriptCall(GRef<GCancellable> cancellable, uint64_t document, Done done)
        : cancellable_(std::move(cancellable)), document_(document), done_(std::move(done)) {}
    void answer(Result<std::string> result);
    bool answered() const { return !done_; }
    // The number of the document the script was sent to.
    uint64_t document() const { return document_; }
    // Cancelled when the view goes.
    GCancellable* cancellable() const { return cancellable_.get(); }

  private:
    GRef<GCancellable> cancellable_;
    uint64_t document_;
    Done done_;
};

class GtkEventLoop : public EventLoop {
  public:
    GtkEventLoop();
    ~GtkEventLoop() override;
    int run() override;
    void quit(int exit_code) override;
    void set_wake_handler(std::function<void()> handler) override;
    void wake() override;
    void call_later(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void run_when_idle(std::chrono::milliseconds delay, std::function<void()> task) override;

  private:
    // Shared with the idle callbacks, which may still be queued when the loop object goes.
    struct Shared {
        std::mutex mutex;
        bool open = true;
        bool pending = false;
        std::function<void()> handler;
    };
    static gboolean on_idle(gpointer data);

    std::shared_ptr<Shared> shared_;
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;
};

class GtkWebView;

class GtkMainWindow : public Window {
  public:
    explicit GtkMainWindow(const WindowOptions& options);
    ~GtkMainWindow() override;

    void set_callbacks(WindowCallbacks callbacks) override;
    void show() override;
    Size client_size() const override;
    double scale_factor() const override;
    bool is_active() const override;
    bool is_maximized() const override;
    bool is_minimized() const override;
    bool is_fullscreen() const override;
    void begin_move_drag() override;
    void begin_resize_drag(ResizeEdge edge) override;
    void minimize() override;
    void maximize() override;
    void unmaximize() override;
    void set_fullscreen(bool on) override;

    // The views' widgets live in the overlay; the window keeps its own list to place them.
    void add_view(GtkWidget* widget, ViewLayer layer);
    void remove_view(GtkWidget* widget);
    // Drops the widget from the window's list but leaves it in the overlay, for a view whose
    // widget is destroyed later (which also takes it out of the overlay).
    void forget_view(GtkWidget* widget);
    // Places the widget anew and repaints it and the overlay, now and a moment later.
    void relayout(GtkWidget* widget);
    // Repaints the overlay and every mapped view.
    void redraw_all();
    // Every button press in any of the window's views, for the drags that follow.
    void remember_press(const GdkEventButton* event);

    GtkWindow* window() const { return window_; }

  private:
    struct Child {
        GtkWidget* widget;
        ViewLayer layer;
    };
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_fullscreen_settled(gpointer self);
    void schedule_settle(guint delay_ms);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_active(GObject*, GParamSpec*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out,
                                      gpointer self);
    void keep_top_views_above();

    GtkWindow* window_ = nullptr;  // owned: destroyed with this object
    GtkWidget* overlay_ = nullptr;
    WindowCallbacks callbacks_;
    std::vector<Child> children_;
    int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
    bool configured_ = false;
    GdkWindowState state_ = GdkWindowState(0);
    struct Press {
        int button = 1;
        int root_x = 0, root_y = 0;
        guint32 time = GDK_CURRENT_TIME;
    };
    std::optional<Press> last_press_;
    // Fullscreen as last asked for; the window manager reports the change some time later, so
    // the window's reported state lags behind it.
    bool want_fullscreen_ = false;
    // Where and how large the window was before it went fullscreen, given back when it leaves.
    struct Placement {
        int x = 0, y = 0, w = 0, h = 0;
    };
    std::optional<Placement> windowed_;
    guint settle_source_ = 0;
    int settle_checks_ = 0;  // looks left at the placement after leaving fullscreen
    guint redraw_source_ = 0;
};

class GtkWebContext : public WebContext {
  public:
    explicit GtkWebContext(ContextOptions options);
    ~GtkWebContext() override;
    WebKitWebContext* context() const { return context_.get(); }
    // The extensions loaded into this context's views.
    GtkExtensionHost& extension_host() { return *extension_host_; }

  private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

    ContextOptions options_;
    GRef<WebKitWebsiteDataManager> manager_;
    GRef<WebKitWebContext> context_;
    std::unique_ptr<GtkExtensionHost> extension_host_;
};

// A download of one of our views. Its file is chosen before the engine writes, by the view's
// chooser (which reserves a free name, so that no file of the user's is ever replaced or
// deleted), never by the engine. The view hears of the download once that file is chosen (the
// engine asks only after the server's answer), so its first report already names the file.
class GtkDownload : public Download, public std::enable_shared_from_this<GtkDownload> {
  public:
    using Handler = std::function<void(std::shared_ptr<Download>)>;
    // Takes the download over from the engine; the handler gets it once the chooser has given
    // its file.
    static void start(WebKitDownload* download, Handler on_ready, DownloadPathChooser choose,
                      DownloadOrigin origin);
    // Stops a download that nobody would see, before the engine chooses a file of its own.
    static void refuse(WebKitDownload* download);

    GtkDownload(WebKitDownload* download, Handler on_ready, DownloadPathChooser choose,
                DownloadOrigin origin);
    ~GtkDownload() override;
    DownloadSnapshot snapshot() const override;
    DownloadOrigin origin() const override { return origin_; }
    void cancel() override;
    void set_on_changed(std::function<void()> on_changed) override;

  private:
    static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer self);
    static void on_progress(WebKitDownload*, guint64, gpointer self);
    static void on_created(WebKitDownload*, gchar*, gpointer self);
    static void on_failed(WebKitDownload*, GError*, gpointer self);
    static void on_finished(WebKitDownload*, gpointer self);
    static void on_toggle(gpointer self, GObject*, gboolean is_last_ref);
    void changed();
    // Ends a running download as failed, and removes its partial files.
    void fail(DownloadSnapshot::Failure failure);
    void remove_reservation() const;

    // Held by a toggle reference: it tells when the engine has let go of the download, which
    // it does without a word when its network process ends.
    WebKitDownload* download_ = nullptr;
    bool only_ours_ = false;
    DownloadOrigin origin_;
    DownloadSnapshot::State state_ = DownloadSnapshot::State::Progress;
    DownloadSnapshot::Failure failure_ = DownloadSnapshot::Failure::None;
    std::function<void()> on_changed_;
    Handler on_ready_;
    DownloadPathChooser choose_;
    // Keeps the download alive until the handler owns it (or it ends before that).
    std::shared_ptr<GtkDownload> self_;
};

class GtkWebView : public WebView {
  public:
    GtkWebView(GtkWebContext& context, GtkMainWindow& window, const WebViewOptions& options,
               WebViewCallbacks callbacks);
    ~GtkWebView() override;

    void load_url(const std::string& url) override;
    void reload() override;
    uint64_t load_id() const override { return load_id_; }
    uint64_t navigations_started() const override { return navigations_started_; }
    void after_page_tasks(std::function<void()> done) override;
    void end_web_process() override;
    void dismiss_dialog() override;
    void reload_bypass_cache() override;
    void go_back() override;
    void go_forward() override;
    void stop_loading() override;
    bool is_loading() const override;
    std::optional<std::string> current_url() const override;
    std::string title() const override;
    void set_bounds(const IntRect& bounds) override;
    IntRect bounds() const override { return bounds_; }
    void set_visible(bool visible) override;
    bool is_visible() const override;
    void set_unseen(bool unseen) override;
    void focus() override;
    bool has_focus() const override;
    void set_zoom(double factor) override;
    double zoom() const override;
    void show_developer_tools() override;
    void run_script(const std::string& script) override;
    void evaluate_script(const std::string& script,
                         std::function<void(Result<std::string>)> done) override;
    void evaluate_user_script(const std::string& code,
                              std::function<void(Result<std::string>)> done) override;
    void evaluate_isolated_script(const std::string& script,
                                  std::function<void(Result<std::string>)> done) override;
    void capture_png(std::function<void(Result<std::vector<uint8_t>>)> done) override;
    Result<ExtensionProfile*> extension_profile() override;

    WebKitWebView* view() const { return view_; }
    // How often GTK has drawn the view into the window so far.
    uint64_t draws() const { return draws_; }
    // The URL of the document the view shows (see committed_url_).
    const std::string& committed_url() const { return committed_url_; }
    // The address of the load the host asked for last while it is under way; empty for a load
    // a page started itself.
    const std::string& host_requested_url() const { return started_uri_; }
    // The wrapper of a WebKit view built here, or null.
    static GtkWebView* from(WebKitWebView* view);
    // The context's download-started signal hands each download to the view that started it.
    void download_started(WebKitDownload* download);

  private:
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer self);
    static void on_init_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_title(GObject*, GParamSpec*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self);
    static gboolean on_enter_fullscreen(WebKitWebView*, gpointer self);
    static gboolean on_leave_fullscreen(WebKitWebView*, gpointer self);
    static void on_focus(GObject*, GParamSpec*, gpointer self);
    static void on_placed(GtkWidget* widget, gpointer self);
    static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
    static gboolean on_hover_refresh(gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_frame_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
    // Tooltips go when the pointer leaves the view or the window stops being active, and may
    // come again with the pointer's next move over the view.
    static gboolean on_pointer_left(GtkWidget*, GdkEventCrossing*, gpointer self);
    static gboolean on_pointer_moved(GtkWidget*, GdkEvent*, gpointer self);
    static void on_window_active(GObject*, GParamSpec*, gpointer self);
    void hide_tooltip();
    // The frame follows the view's rectangle and visibility.
    void place_frame();
    // Gives the view (and its frame) the opacity and input of unseen_.
    void apply_unseen();
    // In gtk_view_states.cpp: the URL within a document, dialogs, the web process, the context
    // menu and the pages the backend shows in place of the engine's own.
    static void on_uri_or_loading(GObject*, GParamSpec*, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self);
    static void on_responsive(GObject*, GParamSpec*, gpointer self);
    static void on_resource_started(WebKitWebView*, WebKitWebResource* resource,
                                    WebKitURIRequest*, gpointer self);
    static void on_main_resource_failed(WebKitWebResource* resource, GError* error,
                                        gpointer self);
    // Whether the engine counts the URI's scheme as local (file, our own), which a web page may
    // not load, link to or be redirected to.
    bool local_scheme(const char* uri) const;
    // The page for a server redirect that the engine refused, at the address asked for.
    void show_refused_page(const std::string& uri);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer self);
    void connect_state_signals();
    // Turns the cache of pages to go back and forward to on or off (see set_visible).
    void keep_back_forward_cache(bool keep);
    // The options' page for a load the engine could not complete (an empty one when they give
    // none), at the address asked for; the load that failed ends with it.
    void show_error_page(const PageFault& fault);
    // The options' page for a web process that has ended, if they give one.
    void show_crash_page();
    // The crash page's load has ended: a load asked for meanwhile starts now.
    void crash_page_done();
    void watch_dialog_widget();
    void dialog_closed();
    void snapshot_attempt(std::shared_ptr<struct CaptureTry> attempt);

    bool allowed(const char* uri) const;
    // The text of a page message, when its document may post and it is a string within the
    // bound; none otherwise.
    std::optional<std::string> accepted_message(WebKitJavascriptResult* result, bool init) const;
    void evaluate_in_world(const std::string& script, const char* world,
                           std::function<void(Result<std::string>)> done);
    // A call for a script sent now to the document shown, kept until it is answered.
    std::shared_ptr<ScriptCall> start_script_call(ScriptCall::Done done);
    // A new document has committed: the calls of the documents before it that are still
    // unanswered after a short grace are answered with kScriptDocumentReplaced.
    void document_committed();
    void end_script_calls_up_to(uint64_t document);
    void step_zoom(int direction);
    // The next load number, for a load asked for now.
    void ask_load() {
        load_id_ = ++last_id_;
        asked_ = true;
    }
    bool zoom_key(const GdkEventKey* event, guint keyval, GdkModifierType mods);
    bool browser_key(guint keyval, GdkModifierType mods);

    GtkMainWindow& window_;
    GtkExtensionHost* extension_host_;
    WebViewOptions options_;
    WebViewCallbacks callbacks_;
    GRef<WebKitUserContentManager> content_manager_;
    WebKitWebView* view_ = nullptr;   // one reference of our own, taken at construction
    GRef<GCancellable> cancellable_;  // cancelled when the view goes, for pending callbacks
    IntRect bounds_;
    // The edge and shadow of a framed view (WebViewOptions::framed), an overlay child of its
    // own just below the view, at frame_bounds_; null when not framed.
    GtkWidget* frame_ = nullptr;
    IntRect frame_bounds_;
    bool tooltip_hidden_ = false;  // hide_tooltip took the engine's tooltip away
    bool unseen_ = false;          // see WebView::set_unseen
    uint64_t draws_ = 0;
    // The URL of the document now shown: taken when a load commits, so that it still names the
    // old document while a navigation away from it is under way.
    std::string committed_url_;
    uint64_t document_ = 0;  // counts the documents committed, for the script calls
    std::vector<std::weak_ptr<ScriptCall>> script_calls_;
    // What the FINISHED that follows a load-failed means (see on_load_failed).
    enum class AfterFailure { None, Swallow, ReportCurrent } after_failure_ = AfterFailure::None;
    bool focused_ = false;
    guint hover_source_ = 0;  // a pending look at what lies under a resting pointer
    // A view made visible with an address, or given a page of the internal scheme, is put on
    // screen only once its web process can paint its first document without this main loop.
    // GTK draws a mapped view at once, and WebKit's first draw of a view then waits, up to half
    // a second, for a frame from the web process, with the loop blocked. A process that is
    // still starting cannot send one: it waits for the loop's answer to its own start-up
    // messages, so the whole browser stood still for up to a second in every third start. A page
    // of the internal scheme cannot send one until its style sheets and scripts have come, and
    // they come from this loop's scheme handler: so such a page goes on screen once it has posted
    // its first message or finished loading, any other page once it has committed. Meanwhile the
    // view counts as visible or hidden as the host asked.
    bool awaiting_document_ = false;
    bool want_visible_ = false;
    guint reveal_source_ = 0;  // the bound on that wait
    void reveal();
    static gboolean on_reveal_timeout(gpointer self);
    gint64 left_fullscreen_at_ = 0;  // monotonic time of the last leave-fullscreen
    // A back or forward navigation was asked for and has not finished yet; whether it has had
    // its policy decision.
    bool history_pending_ = false;
    bool history_decided_ = false;
    // Load numbers (see WebView::load_id).
    uint64_t last_id_ = 0;     // the last number handed out
    uint64_t load_id_ = 0;     // the newest load asked for or begun
    uint64_t running_id_ = 0;  // the load the engine runs now
    bool asked_ = false;       // the load asked for last has not begun yet
    bool in_load_ = false;     // between a load's start and its finish
    bool own_load_ = false;    // the backend's crash page is loading: its load is not reported
    bool own_page_ = false;    // the crash page shows, standing in for known_uri_
    bool error_page_loading_ = false;  // the error page continues the load that failed
    bool ending_process_ = false;      // end_web_process was called: its termination is ours
    bool responsive_ = true;
    std::string started_uri_;  // the address the running load began with
    // The addresses of the latest navigations that the user's own click or key press began,
    // newest last; a download of one of them counts as the user's.
    std::vector<std::string> gesture_uris_;
    bool load_committed_ = false;  // the running load has committed
    // The main resource of the running load, watched for a refusal the engine does not report.
    GRef<WebKitWebResource> main_resource_;
    // The address of a load from the web whose main resource the engine cancelled before it
    // committed: a server redirect that it refused, unless a load-failed at a web address
    // follows (see on_main_resource_failed); empty otherwise.
    std::string refused_uri_;
    std::string known_uri_;    // the URL last reported, by a load or a same-document change
    std::string queued_uri_;   // asked for while the crash page loads
    bool dialog_open_ = false;
    bool dialog_leaves_page_ = false;     // the dialog asks whether to leave the page
    GtkWidget* dialog_widget_ = nullptr;  // the engine's dialog inside the view, while it shows
    uint64_t navigations_started_ = 0;    // see WebView::navigations_started
};

// The living main window, the parent of the file pickers; null when there is none.
GtkWindow* main_gtk_window();

class GtkDialogs : public Dialogs {
  public:
    std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                   const std::vector<Filter>& filters) override;
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
    bool show_error(const std::string& title, const std::string& message) override;
};

class GtkSystem : public System {
  public:
    std::optional<std::string> env(const std::string& name) const override;
    std::optional<std::filesystem::path> user_data_dir() const override;
    std::optional<std::filesystem::path> user_config_dir() const override;
    std::optional<std::filesystem::path> downloads_dir() const override;
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> reveal_file(const std::filesystem::path& path) override;
    Result<void> spawn(const std::filesystem::path& program,
                       const std::vector<std::string>& args) override;
    Result<void> spawn_fd(int program_fd, const std::vector<std::string>& args) override;
    bool starts_as_program(const std::string& file_name, std::string_view head) const override;
    void set_audio_client_name(const std::string& name) override;
};

// The folder downloads land in: the XDG download folder, else ~/Downloads.
std::filesystem::path download_folder();
// The rule behind it: the XDG folder (none or "" when unset) unless it is missing or the home
// folder itself, else home/Downloads.
std::filesystem::path choose_download_folder(const char* xdg_folder,
                                             const std::filesystem::path& home);

}  // namespace tirvo::platform::gtk
