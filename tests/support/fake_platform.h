#pragma once

// A scriptable platform for the shell's tests. It records what the shell asks of windows and
// views, and lets a test play the engine's part: fire page messages, loads, titles, new-window
// requests, fullscreen changes and downloads, and answer scripts and captures.

#include "platform/platform.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::test {

class FakeLoop : public platform::EventLoop {
  public:
    int run() override;
    void quit(int exit_code) override;
    void set_wake_handler(std::function<void()> handler) override;
    void wake() override;
    void call_later(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void run_when_idle(std::chrono::milliseconds delay, std::function<void()> task) override {
        idle_tasks.emplace_back(delay, std::move(task));
    }
    // Runs the idle tasks queued so far, as a real loop would once it has nothing else to do;
    // tasks they queue wait for the next call.
    void run_idle_tasks() {
        auto tasks = std::exchange(idle_tasks, {});
        for (auto& t : tasks) t.second();
    }
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> idle_tasks;

    // Calls the wake handler while wakes are pending, as a real loop would between callbacks.
    void run_pending();
    // Time passes: every function given to call_later so far runs, in order, then the wakes.
    void run_later();
    // Only the first n of them run (the earliest given), then the wakes.
    void run_later_first(size_t n);
    size_t later_pending() const { return later_.size(); }
    bool quit_called() const { return quit_code_.has_value(); }
    std::optional<int> quit_code() const { return quit_code_; }

    // Run by run() whenever it has nothing else to do; a test uses it to play the user. When it
    // returns false and nothing is pending, run() ends with code -1 instead of waiting forever.
    std::function<bool()> idle;

  private:
    std::function<void()> wake_handler_;
    std::vector<std::function<void()>> later_;
    std::mutex mutex_;
    int pending_wakes_ = 0;
    std::optional<int> quit_code_;
};

class FakeWindow : public platform::Window {
  public:
    explicit FakeWindow(platform::WindowOptions options);

    void set_callbacks(platform::WindowCallbacks callbacks) override { callbacks_ = callbacks; }
    void show() override { shown = true; }
    platform::Size client_size() const override { return size; }
    double scale_factor() const override { return scale; }
    bool is_active() const override { return active; }
    bool is_maximized() const override { return maximized; }
    bool is_minimized() const override { return minimized; }
    bool is_fullscreen() const override { return fullscreen; }
    void begin_move_drag() override { calls.push_back("move_drag"); }
    void begin_resize_drag(platform::ResizeEdge edge) override;
    void minimize() override;
    void maximize() override;
    void unmaximize() override;
    void set_fullscreen(bool on) override;

    // The engine's side: the user resized, moved or closed the window.
    void user_resize(double w, double h);
    void user_move();
    void user_close();
    // The window becomes or stops being the active one (another program's window took over).
    void set_active(bool on) {
        active = on;
        if (callbacks_.on_active_changed) callbacks_.on_active_changed(on);
    }

    platform::WindowOptions options;
    platform::WindowCallbacks callbacks_;
    // Run inside set_fullscreen, as a backend call that spins a nested loop would.
    std::function<void()> during_state_change;
    platform::Size size;
    double scale = 1;
    bool shown = false, active = true, maximized = false, minimized = false, fullscreen = false;
    std::vector<std::string> calls;
};

// The browser extensions of a fake profile, played by the test. Every call is recorded; an
// accepted call's answer waits in `pending` until the test runs it (answer, answer_all), in any
// order it likes, as the engine answers later on the loop's thread.
class FakeExtensionProfile : public platform::ExtensionProfile {
  public:
    Result<void> list_extensions(ListDone done) override;
    Result<void> remove_extension(const std::string& engine_id, RemoveDone done) override;
    Result<void> add_extension_folder(const std::filesystem::path& folder,
                                      AddDone done) override;
    void set_browser(platform::ExtensionBrowser* b) override { browser = b; }
    void tabs_changed(const std::vector<platform::ExtensionTab>& tabs) override {
        told_tabs.push_back(tabs);
    }
    // Each shortcut the shell hands on, with the tab's id, and the answer it gets.
    CommandPress command_pressed(const std::string& shortcut, uint64_t tab_id) override {
        pressed.push_back(shortcut + " " + std::to_string(tab_id));
        return press_answer;
    }
    std::vector<std::string> pressed;
    CommandPress press_answer;

    // The shell's side as it was given, and every list of tabs it told, in order.
    platform::ExtensionBrowser* browser = nullptr;
    std::vector<std::vector<platform::ExtensionTab>> told_tabs;

    struct Pending {
        std::string call;  // "list", "remove <engine id>", "add <folder name>"
        std::function<void()> answer;
    };
    // Runs the answer at that index of pending (and takes it out).
    void answer(size_t index);
    // Runs every pending answer in the order the calls came, also those they add.
    void answer_all();
    // The index in pending of the answer to a call, or pending.size() when there is none.
    size_t pending_index(const std::string& call) const;

    // What the profile holds; an accepted removal takes the extension out, a load puts it in.
    std::vector<platform::EngineExtension> extensions;
    // Refusals at once, with the engine's text: of the listing, of the removal of an engine id,
    // of the load of a folder (by its name).
    std::optional<std::string> refuse_list;
    std::map<std::string, std::string> refuse_remove, refuse_add;
    // The listing completes without a list.
    bool list_gives_nothing = false;
    // Loads of these folders complete with an error text, or with nothing.
    std::map<std::string, std::string> fail_add;
    std::vector<std::string> add_gives_nothing;
    // The engine's id and name for a loaded folder; by default the folder's name for both.
    std::function<platform::EngineExtension(const std::filesystem::path&)> loaded_as;

    std::vector<std::string> calls;  // every call in order, as in Pending::call
    std::vector<Pending> pending;
};

// A tab as the shell tells it to an extension profile.
inline platform::ExtensionTab extension_tab(uint64_t id, size_t index, bool active, std::string url,
                                            std::string title = "", bool loading = false,
                                            const platform::WebView* view = nullptr) {
    platform::ExtensionTab t;
    t.id = id;
    t.index = index;
    t.active = active;
    t.loading = loading;
    t.url = std::move(url);
    t.title = std::move(title);
    t.view = view;
    return t;
}

class FakeContext : public platform::WebContext {
  public:
    explicit FakeContext(platform::ContextOptions o) : options(std::move(o)) {}
    platform::ContextOptions options;
    FakeExtensionProfile extension_profile;
    // When set, the views of this context answer extension_profile() with this error.
    std::optional<std::string> extension_profile_error;
};

class FakeDownload : public platform::Download {
  public:
    platform::DownloadSnapshot snapshot() const override { return state; }
    platform::DownloadOrigin origin() const override { return from; }
    void cancel() override;
    void set_on_changed(std::function<void()> on_changed) override { on_changed_ = on_changed; }

    // The engine's side: bytes arrived or the state changed.
    void update(const platform::DownloadSnapshot& next);

    platform::DownloadSnapshot state;
    platform::DownloadOrigin from;
    bool cancelled = false;

  private:
    std::function<void()> on_changed_;
};

class FakeWebView : public platform::WebView {
  public:
    FakeWebView(FakeContext& context, platform::WebViewOptions options,
                platform::WebViewCallbacks callbacks);
    ~FakeWebView() override;

    void load_url(const std::string& url) override;
    void reload() override {
        ++reloads;
        ask_load();
    }
    void reload_bypass_cache() override {
        ++cache_bypassing_reloads;
        ask_load();
    }
    uint64_t load_id() const override { return load_id_; }
    uint64_t navigations_started() const override { return navigations_started_; }
    void end_web_process() override { ++processes_ended; }
    // Closes the dialog as the engine does: the close is reported.
    // Runs what the page does in its next task (page_tasks), then answers.
    void after_page_tasks(std::function<void()> done) override {
        ++page_task_waits;
        if (auto tasks = std::exchange(page_tasks, nullptr)) tasks();
        if (hold_scripts) {
            held_scripts.push_back([done = std::move(done)](Result<std::string>) { done(); });
        } else {
            done();
        }
    }
    // What the page runs in a task of its own, after the script that scheduled it; played by a
    // test.
    std::function<void()> page_tasks;
    int page_task_waits = 0;
    void dismiss_dialog() override {
        if (!dialog_open) return;
        ++dialogs_dismissed;
        dialog(false, "");
        if (auto then = std::exchange(on_dismiss, nullptr)) then();
    }
    // What the page does once its dialog is dismissed, played by a test.
    std::function<void()> on_dismiss;
    // Going back or forward loads that entry of the view's history, as load_url does.
    void go_back() override;
    void go_forward() override;
    void stop_loading() override { navigations.push_back("stop"); }
    bool is_loading() const override { return loading; }
    std::optional<std::string> current_url() const override { return url; }
    std::string title() const override { return title_text; }
    void set_bounds(const platform::IntRect& b) override { bounds_ = b; }
    platform::IntRect bounds() const override { return bounds_; }
    void set_visible(bool v) override { visible_ = v; }
    bool is_visible() const override { return visible_; }
    void set_unseen(bool u) override { unseen = u; }
    void focus() override;
    bool has_focus() const override { return focused; }
    void set_zoom(double factor) override { zoom_ = factor; }
    double zoom() const override { return zoom_; }
    void show_developer_tools() override { ++devtools_opened; }
    void run_script(const std::string& script) override {
        scripts.push_back(script);
        if (script_effect) script_effect(script);
    }
    void evaluate_script(const std::string& script,
                         std::function<void(Result<std::string>)> done) override;
    void evaluate_user_script(const std::string& code,
                              std::function<void(Result<std::string>)> done) override;
    // Recorded and answered as evaluate_script is; isolated_scripts tells which ran apart.
    void evaluate_isolated_script(const std::string& script,
                                  std::function<void(Result<std::string>)> done) override;
    void capture_png(std::function<void(Result<std::vector<uint8_t>>)> done) override;
    Result<platform::ExtensionProfile*> extension_profile() override;

    // The engine's side. Each fires the callback the shell gave when it built the view. A page
    // message comes from the document of the last committed load (load_started); like the
    // engine, the fake drops it when that document may not post or the text is too long.
    void page_message(const std::string& body);
    void init_message(const std::string& body);
    void title_changed(const std::string& title);
    // A load begins: the one asked for last when it has not begun yet, else one the page
    // started, with a number of its own. Its document commits at once: the held and hanging
    // scripts of the document before are answered with kScriptDocumentReplaced.
    void load_started(const std::string& new_url);
    // The load begun last finishes (also one that a later request replaced).
    void load_finished();
    // The load begun last fails with the engine's reason. As the backend does, the view shows
    // the options' page for it at the address asked for (none: an empty page) and the load
    // finishes there.
    void load_failed(const std::string& reason);
    void same_document(const std::string& new_url);
    // The engine decided to go ahead with a navigation that has not begun its load yet (load
    // and load_started count one themselves when none was decided before them).
    void navigation_decided() { ++navigations_started_; }
    void dialog(bool open, const std::string& message);
    // An ended process shows the options' crash page, as the backend's does.
    void web_process(platform::WebProcessState state);
    void new_window(const std::string& target);
    void page_fullscreen(bool on);
    // The user pressed a browser key of the developer tools (F12) in the view.
    void developer_tools_key();
    // The user pressed a zoom key: Ctrl with + (1), − (−1) or 0 (0); the view zooms as its
    // options' step says, as the backend's does.
    void zoom_key(int direction);
    // A download starts, its file already chosen (path; "" for none), as the backend reports it.
    // The page starts a download during its current load; by default after the user's click.
    std::shared_ptr<FakeDownload> start_download(const std::string& download_url, int64_t total,
                                                 const std::string& path = "",
                                                 bool user_gesture = true);
    // A download starts as the backend starts one: the view's chooser names its file from the
    // server's suggestion, with the engine's partial-file suffixes, and only then is the
    // download reported. Without a download handler or a chooser, or with no name chosen, it
    // is cancelled unreported: none.
    std::shared_ptr<FakeDownload> offer_download(const std::string& download_url, int64_t total,
                                                 const std::string& suggested,
                                                 bool user_gesture = true);

    // Answers an evaluate_script call: by default every script answers "null".
    std::function<Result<std::string>(const std::string&)> script_answer;
    // What running a script does in the page, played by a test; by default nothing.
    std::function<void(const std::string&)> script_effect;
    // When set, evaluate_script keeps its callbacks instead of answering (a page stuck in a
    // script); a test answers them later.
    bool hold_scripts = false;
    std::vector<std::function<void(Result<std::string>)>> held_scripts;
    // Answers evaluate_user_script: by default every script answers "null"; empty: no answer
    // (the script hangs, as one blocked by a dialog does).
    std::function<std::optional<Result<std::string>>(const std::string&)> user_script_answer;
    std::vector<std::function<void(Result<std::string>)>> hanging_user_scripts;
    // Answers a capture: by default a failure.
    std::function<Result<std::vector<uint8_t>>()> capture_answer;

    FakeContext& context;
    platform::WebViewOptions options;
    platform::WebViewCallbacks callbacks;
    std::optional<std::string> url;
    std::string committed_url;  // the URL of the last load_started
    std::string title_text;
    std::vector<std::string> loads;             // every URL given to load_url, in order
    std::vector<std::string> scripts;           // every script run, in any world
    std::vector<std::string> isolated_scripts;  // every script given to evaluate_isolated_script
    std::vector<std::string> user_scripts;      // every code given to evaluate_user_script
    std::vector<std::string> navigations;       // "back", "forward", "stop", in order
    int reloads = 0, cache_bypassing_reloads = 0, devtools_opened = 0, processes_ended = 0;
    int dialogs_dismissed = 0;
    // Every fault the view asked its options' page for, and the page it got last.
    std::vector<platform::PageFault> faults;
    std::string fault_html;
    bool dialog_open = false;  // between dialog(true, …) and dialog(false, …)
    bool loading = false;      // between load_started and load_finished
    bool focused = false;
    bool unseen = false;  // set_unseen
    class FakePlatform* owner = nullptr;

  private:
    void ask_load() {
        load_id_ = ++last_id_;
        asked_ = true;
        ++navigations_started_;
    }
    uint64_t navigations_started_ = 0;
    uint64_t last_id_ = 0;     // the last number handed out
    uint64_t load_id_ = 0;     // the newest load asked for or begun
    uint64_t running_id_ = 0;  // the load the engine runs now
    bool asked_ = false;       // the load asked for last has not begun yet
    void go_to_entry(size_t index);

    std::vector<std::string> history_;  // the session history, one entry per load_url
    size_t history_index_ = 0;
    platform::IntRect bounds_;
    bool visible_ = false;
    double zoom_ = 1;
};

class FakeDialogs : public platform::Dialogs {
  public:
    std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                   const std::vector<Filter>& filters) override;
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
    bool show_error(const std::string& title, const std::string& message) override {
        errors.push_back({title, message});
        return has_display;
    }
    // The error dialogs shown, as (title, message); has_display false: none can be shown.
    std::vector<std::pair<std::string, std::string>> errors;
    bool has_display = true;
    // What the next pickers answer; none means the user cancelled.
    std::optional<std::filesystem::path> next_file, next_folder;
    // Run while the picker is open, as a nested loop would run other callbacks meanwhile.
    std::function<void()> while_open;
    std::vector<std::string> titles;
    std::vector<std::vector<Filter>> file_filters;  // of each pick_file, in order
};

class FakeSystem : public platform::System {
  public:
    std::optional<std::string> env(const std::string& name) const override;
    std::optional<std::filesystem::path> user_data_dir() const override { return data_dir; }
    std::optional<std::filesystem::path> user_config_dir() const override { return config_dir; }
    std::optional<std::filesystem::path> downloads_dir() const override { return download_dir; }
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> reveal_file(const std::filesystem::path& path) override;
    Result<void> spawn(const std::filesystem::path& program,
                       const std::vector<std::string>& args) override;
    // Noted in spawned as the path the descriptor was opened by, and its bytes as they were
    // read through it at that moment in spawned_bytes.
    Result<void> spawn_fd(int program_fd, const std::vector<std::string>& args) override;
    // Without a type database: the few program types a desktop tells by their first bytes (a
    // Windows program, an ELF file, a "#!" script) or by a registered ending (.exe, .msi, .jar,
    // .jnlp, .desktop, .sh, .py), as the desktop's database would name them. Every question is
    // kept.
    bool starts_as_program(const std::string& file_name, std::string_view head) const override;
    void set_audio_client_name(const std::string& name) override { audio_name = name; }

    std::map<std::string, std::string> environment;
    std::optional<std::filesystem::path> data_dir, config_dir, download_dir;
    std::vector<std::string> opened, revealed, spawned, spawned_bytes;
    mutable std::vector<std::string> program_questions;  // the file names asked about
    std::string audio_name;
};

class FakePlatform : public platform::Platform {
  public:
    platform::EventLoop& loop() override { return loop_; }
    platform::Dialogs& dialogs() override { return dialogs_; }
    platform::System& system() override { return system_; }
    Result<std::unique_ptr<platform::Window>> create_main_window(
        const platform::WindowOptions& options) override;
    Result<std::unique_ptr<platform::WebContext>> create_context(
        const platform::ContextOptions& options) override;
    Result<std::unique_ptr<platform::WebView>> create_web_view(
        platform::WebContext& context, platform::Window& window,
        const platform::WebViewOptions& options, platform::WebViewCallbacks callbacks) override;
    std::optional<std::string> runtime_version() const override { return runtime; }
    bool software_gl() const override { return software_renderer; }

    FakeLoop& fake_loop() { return loop_; }
    FakeDialogs& fake_dialogs() { return dialogs_; }
    FakeSystem& fake_system() { return system_; }

    // Views alive now, in creation order; a released view leaves the list.
    std::vector<FakeWebView*> views() const;
    // The living view whose first URL starts with the prefix (the n-th such view).
    FakeWebView* view_for(const std::string& url_prefix, size_t n = 0) const;
    size_t views_built() const { return built_; }

    FakeWindow* window = nullptr;
    std::vector<FakeContext*> contexts;
    std::optional<std::string> runtime;
    bool software_renderer = false;
    // Failure injection: the main window, or every view whose URL starts with a prefix.
    bool fail_main_window = false;
    std::vector<std::string> fail_views_with_prefix;

  private:
    friend class FakeWebView;
    FakeLoop loop_;
    FakeDialogs dialogs_;
    FakeSystem system_;
    mutable std::vector<FakeWebView*> live_;
    size_t built_ = 0;

  public:
    // Called by a view's destructor.
    void forget(FakeWebView* view);
};

}  // namespace tirvo::test
