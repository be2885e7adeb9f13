/*
 * Stands in for the desktop platform without a real engine: its objects write down what they are
 * asked, and answer from fields and hooks that a test sets. Events that a user, a page or the
 * engine would cause are plain methods, such as user_close or load_started, which change the state
 * and then call the stored callbacks. Work that would finish later is held back until the test
 * lets it go: delayed calls until run_later, extension requests until answer. Windows, contexts
 * and views belong to whoever asked for them, while FakePlatform keeps raw pointers, and a view
 * removes its own when it is destroyed.
 */
#include "support/fake_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tirvo::test {

// ---- loop

int FakeLoop::run() {
    // Pending wakes run before the quit code is looked at, and idle is asked when neither has
    // work. An idle hook that returns true asks for another round; without a hook, or when it
    // returns false, the loop gives -1 unless a last round of wakes has quit it.
    for (;;) {
        run_pending();
        if (quit_code_) return *quit_code_;
        if (!idle || !idle()) {
            run_pending();
            if (quit_code_) return *quit_code_;
            return -1;
        }
    }
}

void FakeLoop::quit(int exit_code) {
    // The first exit code wins: after quit(0) and then quit(3), run returns 0.
    if (!quit_code_) quit_code_ = exit_code;
}

void FakeLoop::set_wake_handler(std::function<void()> handler) {
    wake_handler_ = std::move(handler);
}

void FakeLoop::wake() {
    std::lock_guard lock(mutex_);
    // Just counts under the lock. The handler runs later, in run_pending, on the thread that
    // drives the loop, so a worker thread never runs it from here.
    ++pending_wakes_;
}

void FakeLoop::call_later(std::chrono::milliseconds, std::function<void()> fn) {
    // The delay is dropped: no time passes here, and the function waits until run_later or
    // run_later_first takes it.
    later_.push_back(std::move(fn));
}

void FakeLoop::run_later() {
    // The queue is moved out first, because a function may call call_later itself. What it adds
    // lands in the emptied list and waits for the next run_later.
    auto due = std::move(later_);
    later_.clear();
    for (auto& fn : due) fn();
    run_pending();
}

void FakeLoop::run_later_first(size_t n) {
    // Asking for more than is queued runs what there is: with 3 queued, n = 5 becomes 3.
    n = std::min(n, later_.size());
    std::vector<std::function<void()>> due(std::make_move_iterator(later_.begin()),
                                           std::make_move_iterator(later_.begin() + n));
    // Erased before the calls, so that functions queued meanwhile line up behind those left over.
    // With a, b, c queued and n = 2, a and b run, and a d added by a comes after c.
    later_.erase(later_.begin(), later_.begin() + n);
    for (auto& fn : due) fn();
    run_pending();
}

void FakeLoop::run_pending() {
    for (;;) {
        {
            // The lock covers just the counter and is released before the handler runs, since the
            // handler may call wake, which takes the same mutex. Three wakes give one call of the
            // handler; a wake during that call gives another round.
            std::lock_guard lock(mutex_);
            if (pending_wakes_ == 0) return;
            pending_wakes_ = 0;  // wakes coalesce, as in a real loop
        }
        if (wake_handler_) wake_handler_();
    }
}

// ---- window

FakeWindow::FakeWindow(platform::WindowOptions o)
    : options(std::move(o)), size(options.initial_size) {}

void FakeWindow::begin_resize_drag(platform::ResizeEdge edge) {
    calls.push_back("resize_drag:" + std::to_string(static_cast<int>(edge)));
}

void FakeWindow::minimize() {
    calls.push_back("minimize");
    // The flag is set before the callback, so a listener that reads the window sees the new state.
    // Unlike set_fullscreen, this and the two maximize methods record and report a repeated
    // request as well.
    minimized = true;
    if (callbacks_.on_state_changed) callbacks_.on_state_changed();
}

void FakeWindow::maximize() {
    calls.push_back("maximize");
    maximized = true;
    if (callbacks_.on_state_changed) callbacks_.on_state_changed();
}

void FakeWindow::unmaximize() {
    calls.push_back("unmaximize");
    maximized = false;
    if (callbacks_.on_state_changed) callbacks_.on_state_changed();
}

void FakeWindow::set_fullscreen(bool on) {
    // Like the real window: asking for the state it is in changes nothing.
    if (fullscreen == on) return;
    calls.push_back(on ? "fullscreen" : "windowed");
    fullscreen = on;
    // This hook runs between the change and its report: fullscreen already has the new value, but
    // on_state_changed has not yet been called.
    if (during_state_change) during_state_change();
    if (callbacks_.on_state_changed) callbacks_.on_state_changed();
}

void FakeWindow::user_resize(double w, double h) {
    size = {w, h};
    if (callbacks_.on_resized) callbacks_.on_resized();
}

void FakeWindow::user_move() {
    if (callbacks_.on_moved) callbacks_.on_moved();
}

void FakeWindow::user_close() {
    if (callbacks_.on_close_requested) callbacks_.on_close_requested();
}

// ---- downloads

void FakeDownload::cancel() {
    // A download that is no longer in progress stays as it ended; a late cancel neither sets
    // cancelled nor calls the callback.
    if (state.state != platform::DownloadSnapshot::State::Progress) return;
    cancelled = true;
    // Starts from a copy, so that the address, path and sizes survive and just the state and the
    // reason change.
    auto next = state;
    next.state = platform::DownloadSnapshot::State::Failed;
    next.failure = platform::DownloadSnapshot::Failure::Cancelled;
    update(next);
}

void FakeDownload::update(const platform::DownloadSnapshot& next) {
    state = next;
    // A copy: the callback may replace itself.
    if (auto callback = on_changed_) callback();
}

// ---- extension profile

Result<void> FakeExtensionProfile::list_extensions(ListDone done) {
    calls.push_back("list");
    // A refusal is returned at once and done is never called. Otherwise done waits in pending
    // until answer runs it; the request is in calls either way.
    if (refuse_list) return make_error(*refuse_list);
    pending.push_back({"list", [this, done = std::move(done)] {
                           // Read when the request is answered, not when it is made, so a test can
                           // change extensions or this switch in between.
                           if (list_gives_nothing) {
                               done(std::nullopt);
                           } else {
                               done(extensions);
                           }
                       }});
    return {};
}

Result<void> FakeExtensionProfile::remove_extension(const std::string& engine_id,
                                                    RemoveDone done) {
    // The same text goes into calls and names the pending entry, so pending_index can find it by
    // "remove " and the id.
    const std::string call = "remove " + engine_id;
    calls.push_back(call);
    if (auto it = refuse_remove.find(engine_id); it != refuse_remove.end())
        return make_error(it->second);
    pending.push_back({call, [this, engine_id, done = std::move(done)] {
                           // The extension stays in the list until the answer runs. An unknown id
                           // removes nothing and still reports success.
                           std::erase_if(extensions, [&](const platform::EngineExtension& e) {
                               return e.id == engine_id;
                           });
                           done(Result<void>());
                       }});
    return {};
}

Result<void> FakeExtensionProfile::add_extension_folder(const std::filesystem::path& folder,
                                                        AddDone done) {
    // The last part of the path is the key for refusals and failures: /x/dark gives "dark" and the
    // call "add dark". A path that ends in a slash would give an empty name.
    const std::string name = folder.filename().string();
    const std::string call = "add " + name;
    calls.push_back(call);
    if (auto it = refuse_add.find(name); it != refuse_add.end()) return make_error(it->second);
    pending.push_back({call, [this, folder, name, done = std::move(done)] {
                           using Answer = Result<std::optional<platform::EngineExtension>>;
                           // An error set for the name goes before an empty answer, and that
                           // before success. Unlike refuse_add, which fails the call itself, these
                           // outcomes arrive through done.
                           if (auto it = fail_add.find(name); it != fail_add.end()) {
                               done(Answer(make_error(it->second)));
                           } else if (std::find(add_gives_nothing.begin(),
                                                add_gives_nothing.end(),
                                                name) != add_gives_nothing.end()) {
                               done(Answer(std::nullopt));
                           } else {
                               platform::EngineExtension e =
                                   loaded_as ? loaded_as(folder)
                                             : platform::EngineExtension{name, name};
                               // Added before done is called, so the callback finds the extension
                               // in the list. Nothing checks for duplicates: adding the same
                               // folder twice gives two entries.
                               extensions.push_back(e);
                               done(Answer(std::optional(e)));
                           }
                       }});
    return {};
}

void FakeExtensionProfile::answer(size_t index) {
    // Taken out of pending before it runs, because its callback may make new requests, which push
    // to the same vector. An index out of range throws from at().
    auto run = std::move(pending.at(index).answer);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    run();
}

// Goes from oldest to newest and also answers requests that the callbacks make on the way, so it
// ends when none is left.
void FakeExtensionProfile::answer_all() {
    while (!pending.empty()) answer(0);
}

size_t FakeExtensionProfile::pending_index(const std::string& call) const {
    for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].call == call) return i;
    }
    // The size means not found; passed on to answer, it throws instead of answering some other
    // request.
    return pending.size();
}

// ---- web view

FakeWebView::FakeWebView(FakeContext& c, platform::WebViewOptions o, platform::WebViewCallbacks cb)
    : context(c),
      options(std::move(o)),
      callbacks(std::move(cb)),
      bounds_(options.bounds),
      visible_(options.visible) {
    // A view built without an address still notes one empty entry in loads, but asks for no load
    // and starts with an empty history.
    url = options.url;
    loads.push_back(options.url);
    if (!options.url.empty()) ask_load();
    // Like the engine's, the history of a view built without a page begins with its first load.
    if (!options.url.empty()) history_.push_back(options.url);
}

FakeWebView::~FakeWebView() {
    // Without this, views() and view_for would go on handing out a pointer to a destroyed view.
    if (owner) owner->forget(this);
}

void FakeWebView::load_url(const std::string& next) {
    // Like the engine, the UI views refuse navigations outside their allowed prefixes.
    if (!options.allowed_url_prefixes.empty() &&
        std::none_of(options.allowed_url_prefixes.begin(), options.allowed_url_prefixes.end(),
                     [&](const std::string& p) { return next.rfind(p, 0) == 0; })) {
        // A refused address leaves no trace: loads, url and the history stay as they were.
        return;
    }
    loads.push_back(next);
    url = next;
    ask_load();
    // A new load drops the entries ahead of the current one: in a, b, c with the index at a,
    // loading d leaves a, d. An empty history is skipped, as resizing it would create a blank
    // first entry.
    if (!history_.empty()) history_.resize(history_index_ + 1);
    history_.push_back(next);
    history_index_ = history_.size() - 1;
}

void FakeWebView::go_back() {
    navigations.push_back("back");
    // The request is noted even at the first entry, where there is nothing to go back to and url
    // stays.
    if (history_index_ > 0) go_to_entry(history_index_ - 1);
}

void FakeWebView::go_forward() {
    navigations.push_back("forward");
    if (history_index_ + 1 < history_.size()) go_to_entry(history_index_ + 1);
}

void FakeWebView::go_to_entry(size_t index) {
    // Moves just the index, so the entries on both sides remain for further steps back and
    // forward.
    history_index_ = index;
    url = history_[index];
    loads.push_back(history_[index]);
}

void FakeWebView::focus() {
    if (owner) {
        // The view that loses the focus is told before the one that gains it, and both flags are
        // set before their callbacks. Focusing a view that already has it reports nothing.
        for (FakeWebView* v : owner->views()) {
            if (v != this && v->focused) {
                v->focused = false;
                if (v->callbacks.on_focus_changed) v->callbacks.on_focus_changed(false);
            }
        }
    }
    if (!focused) {
        focused = true;
        if (callbacks.on_focus_changed) callbacks.on_focus_changed(true);
    }
}

void FakeWebView::evaluate_script(const std::string& script,
                                  std::function<void(Result<std::string>)> done) {
    scripts.push_back(script);
    // A held script is still noted in scripts; its callback waits, and the next load_started
    // answers it with an error.
    if (hold_scripts) {
        held_scripts.push_back(std::move(done));
        return;
    }
    done(script_answer ? script_answer(script) : Result<std::string>(std::string("null")));
}

void FakeWebView::evaluate_user_script(const std::string& code,
                                       std::function<void(Result<std::string>)> done) {
    user_scripts.push_back(code);
    if (!user_script_answer) {
        done(std::string("null"));
        return;
    }
    // An empty optional stands for a script that never finishes: its callback hangs until
    // load_started replaces the document.
    auto answer = user_script_answer(code);
    if (answer) {
        done(std::move(*answer));
    } else {
        hanging_user_scripts.push_back(std::move(done));
    }
}

void FakeWebView::evaluate_isolated_script(const std::string& script,
                                           std::function<void(Result<std::string>)> done) {
    isolated_scripts.push_back(script);
    // Goes on through evaluate_script, so the script is in both lists and obeys hold_scripts and
    // script_answer too.
    evaluate_script(script, std::move(done));
}

void FakeWebView::capture_png(std::function<void(Result<std::vector<uint8_t>>)> done) {
    done(capture_answer ? capture_answer()
                        : Result<std::vector<uint8_t>>(make_error("Keine Aufnahme möglich")));
}

Result<platform::ExtensionProfile*> FakeWebView::extension_profile() {
    if (context.extension_profile_error) return make_error(*context.extension_profile_error);
    // Points into the context: views of one context share one profile, and the pointer is good
    // only as long as the context lives.
    return &context.extension_profile;
}

void FakeWebView::page_message(const std::string& body) {
    // Judged by committed_url, not url: load_url changes url at once, while the document that
    // sends messages is replaced only in load_started. An empty prefix list lets every page
    // through.
    const auto& prefixes = options.message_url_prefixes;
    if (!prefixes.empty() &&
        std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return committed_url.rfind(p, 0) == 0; })) {
        return;
    }
    // A body of exactly the limit still passes; a longer one is dropped without a report.
    if (body.size() > platform::kMaxPageMessageBytes) return;
    if (callbacks.on_message) callbacks.on_message(body, committed_url);
}

void FakeWebView::init_message(const std::string& body) {
    // Has its own size limit and, unlike page_message, no check of the address.
    if (body.size() > platform::kMaxInitMessageBytes) return;
    if (callbacks.on_init_message) callbacks.on_init_message(body, committed_url);
}

void FakeWebView::title_changed(const std::string& t) {
    title_text = t;
    if (callbacks.on_title_changed) callbacks.on_title_changed(t);
}

void FakeWebView::load_started(const std::string& new_url) {
    url = new_url;
    loading = true;
    committed_url = new_url;
    // A load that was asked for keeps the id it already has. Any other counts as a navigation the
    // page started and gets the next one: with last_id_ at 3, it becomes 4.
    if (asked_) {
        asked_ = false;
    } else {
        load_id_ = ++last_id_;
        ++navigations_started_;
    }
    // Kept apart from load_id_ so that load_finished reports the same id as this start, even if
    // another load has been asked for in between.
    running_id_ = load_id_;
    // The scripts of the document before never answer now: the view answers them, as the
    // engine's backend does.
    auto held = std::exchange(held_scripts, {});
    // Both lists are emptied before any callback runs, so a script started from one of them is
    // kept for the new document and not failed with the old ones.
    auto hanging = std::exchange(hanging_user_scripts, {});
    for (auto& done : held) done(make_error(platform::kScriptDocumentReplaced));
    for (auto& done : hanging) done(make_error(platform::kScriptDocumentReplaced));
    if (callbacks.on_load) callbacks.on_load(true, new_url, running_id_);
}

void FakeWebView::load_finished() {
    loading = false;
    if (callbacks.on_load) callbacks.on_load(false, url.value_or(""), running_id_);
}

void FakeWebView::load_failed(const std::string& reason) {
    const platform::PageFault fault{platform::PageFault::Kind::LoadFailed, url.value_or(""),
                                    reason};
    faults.push_back(fault);
    // The fault page is ready before load_finished reports the end, so a listener in on_load can
    // already see it. To that listener the load ends like any other.
    fault_html = options.fault_page ? options.fault_page(fault) : "";
    load_finished();
}

void FakeWebView::same_document(const std::string& new_url) {
    // Only url moves: the document stays, and with it committed_url, the load id and waiting
    // scripts.
    url = new_url;
    if (callbacks.on_same_document) callbacks.on_same_document(new_url);
}

void FakeWebView::dialog(bool open, const std::string& message) {
    dialog_open = open;
    if (callbacks.on_dialog) callbacks.on_dialog(open, message);
}

void FakeWebView::web_process(platform::WebProcessState state) {
    if (callbacks.on_web_process) callbacks.on_web_process(state);
    // The callback above hears of every state, but only an ended process with a fault_page hook
    // gets a fault and its page.
    if (state != platform::WebProcessState::Ended || !options.fault_page) return;
    const platform::PageFault fault{platform::PageFault::Kind::Crashed, url.value_or(""), ""};
    faults.push_back(fault);
    fault_html = options.fault_page(fault);
}

void FakeWebView::developer_tools_key() {
    if (options.browser_keys && callbacks.on_developer_tools_requested)
        callbacks.on_developer_tools_requested();
}

void FakeWebView::zoom_key(int direction) {
    // The hook works out the new factor from the current one and the direction; without it, or
    // with zoom keys off, the key does nothing.
    if (options.zoom_keys && options.zoom_step) set_zoom(options.zoom_step(zoom(), direction));
}

void FakeWebView::new_window(const std::string& target) {
    if (callbacks.on_new_window) callbacks.on_new_window(target);
}

void FakeWebView::page_fullscreen(bool on) {
    if (callbacks.on_fullscreen) callbacks.on_fullscreen(on);
}

std::shared_ptr<FakeDownload> FakeWebView::start_download(const std::string& download_url,
                                                          int64_t total, const std::string& path,
                                                          bool user_gesture) {
    auto d = std::make_shared<FakeDownload>();
    // Origin and state are filled in before on_download, whose listener may read them at once. The
    // caller shares the download and can drive it further through update.
    d->from.load_id = load_id();
    d->from.user_gesture = user_gesture;
    d->state.url = download_url;
    d->state.total = total;
    d->state.path = path;
    if (callbacks.on_download) callbacks.on_download(d);
    return d;
}

std::shared_ptr<FakeDownload> FakeWebView::offer_download(const std::string& download_url,
                                                          int64_t total,
                                                          const std::string& suggested,
                                                          bool user_gesture) {
    if (!callbacks.on_download || !callbacks.choose_download_path) return nullptr;
    static const std::vector<std::string> partial_suffixes = {".wkdownload", ".wkdownload~"};
    const auto path = callbacks.choose_download_path(suggested, partial_suffixes);
    // No chosen path means no download: on_download is not called and the caller gets null, as it
    // does when either callback is missing.
    if (!path) return nullptr;
    return start_download(download_url, total, path->string(), user_gesture);
}

// ---- dialogs and system

std::optional<std::filesystem::path> FakeDialogs::pick_file(const std::string& title,
                                                            const std::vector<Filter>& filters) {
    titles.push_back(title);
    file_filters.push_back(filters);
    // Runs before the answer is taken, so it can act as the user in the open dialog and even set
    // next_file. The exchange uses the answer up: a second dialog gives nothing unless it is set
    // again.
    if (while_open) while_open();
    return std::exchange(next_file, std::nullopt);
}

std::optional<std::filesystem::path> FakeDialogs::pick_folder(const std::string& title) {
    titles.push_back(title);
    if (while_open) while_open();
    return std::exchange(next_folder, std::nullopt);
}

std::optional<std::string> FakeSystem::env(const std::string& name) const {
    // Looks only in the map, not in the process's environment. A variable set to an empty string
    // is found; an absent one gives nullopt.
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
}

Result<void> FakeSystem::open_path(const std::filesystem::path& path) {
    opened.push_back(path.string());
    return {};
}

Result<void> FakeSystem::reveal_file(const std::filesystem::path& path) {
    revealed.push_back(path.string());
    return {};
}

Result<void> FakeSystem::spawn(const std::filesystem::path& program,
                               const std::vector<std::string>& args) {
    std::string line = program.string();
    // Arguments are joined with spaces and not quoted, so one argument "a b" reads the same as
    // two, "a" and "b".
    for (const auto& a : args) line += " " + a;
    spawned.push_back(line);
    return {};
}

Result<void> FakeSystem::spawn_fd(int program_fd, const std::vector<std::string>& args) {
    std::error_code ec;
    // The link under /proc/self/fd names the file behind the descriptor. If it cannot be read, the
    // error code keeps this from throwing and the line starts empty.
    std::string line =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(program_fd), ec).string();
    for (const auto& a : args) line += " " + a;
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        // pread takes its own offset, so the whole content is read from byte 0 wherever the
        // descriptor stands, and its position is left as it was. End of file and a read error both
        // end the loop.
        const ssize_t n = ::pread(program_fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    spawned.push_back(line);
    // Only this method adds bytes, while spawn adds to spawned alone, so the indexes of the two
    // lists can differ once both have been used.
    spawned_bytes.push_back(std::move(bytes));
    return {};
}

bool FakeSystem::starts_as_program(const std::string& file_name, std::string_view head) const {
    program_questions.push_back(file_name);
    // A head shorter than a mark simply does not match, as substr cuts to what is there. The ELF
    // mark is split into two literals because the E would otherwise be read as part of the hex
    // escape.
    if (head.substr(0, 2) == "MZ" ||
        head.substr(0, 4) ==
            "\x7F"
            "ELF" ||
        head.substr(0, 2) == "#!") {
        return true;
    }
    std::string lower = file_name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view ending : {".exe", ".msi", ".jar", ".jnlp", ".desktop", ".sh", ".py"}) {
        // The name must be longer than the ending: "a.sh" counts, a file called just ".sh" does
        // not. Lowercasing makes "Setup.EXE" match as well.
        if (lower.size() > ending.size() &&
            lower.compare(lower.size() - ending.size(), ending.size(), ending) == 0) {
            return true;
        }
    }
    return false;
}

// ---- platform

Result<std::unique_ptr<platform::Window>> FakePlatform::create_main_window(
    const platform::WindowOptions& options) {
    if (fail_main_window) return make_error("Keine Anzeige verfügbar");
    auto w = std::make_unique<FakeWindow>(options);
    // The caller owns the window; this pointer is only for the test to reach it and is good as
    // long as the caller keeps it.
    window = w.get();
    return std::unique_ptr<platform::Window>(std::move(w));
}

Result<std::unique_ptr<platform::WebContext>> FakePlatform::create_context(
    const platform::ContextOptions& options) {
    auto c = std::make_unique<FakeContext>(options);
    contexts.push_back(c.get());
    return std::unique_ptr<platform::WebContext>(std::move(c));
}

Result<std::unique_ptr<platform::WebView>> FakePlatform::create_web_view(
    platform::WebContext& context, platform::Window&, const platform::WebViewOptions& options,
    platform::WebViewCallbacks callbacks) {
    for (const auto& prefix : fail_views_with_prefix) {
        // Fails before anything is built, so such a view is neither listed nor counted in built_.
        if (options.url.rfind(prefix, 0) == 0)
            return make_error("Web-Prozess konnte nicht starten");
    }
    // The cast is unchecked, so the context must be one that create_context made.
    auto v = std::make_unique<FakeWebView>(static_cast<FakeContext&>(context), options,
                                           std::move(callbacks));
    // Set only after the constructor has run; focus needs it to find the other views, and the
    // destructor to take this one off the list.
    v->owner = this;
    live_.push_back(v.get());
    ++built_;
    return std::unique_ptr<platform::WebView>(std::move(v));
}

std::vector<FakeWebView*> FakePlatform::views() const {
    return live_;
}

FakeWebView* FakePlatform::view_for(const std::string& url_prefix, size_t n) const {
    for (FakeWebView* v : live_) {
        // n counts down only on a match, since the prefix is tested first: n = 1 passes over the
        // first matching view and returns the second. The address compared is the one the view was
        // built with, not where it has gone since.
        if (v->options.url.rfind(url_prefix, 0) == 0 && n-- == 0) return v;
    }
    return nullptr;
}

void FakePlatform::forget(FakeWebView* view) {
    // The remaining views keep their order of creation, on which the numbering in view_for rests.
    live_.erase(std::remove(live_.begin(), live_.end(), view), live_.end());
}

}  // namespace tirvo::test
