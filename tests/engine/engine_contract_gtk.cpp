// The engine contract against the GTK backend, in a real X display (Xvfb with openbox).

#include "engine/contract_cases.h"
#include "main/zoom_levels.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_platform.h"
#include "support/gtk_keys.h"
#include "util/json.h"

#include "platform/gtk/gtk_backend.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tirvo::test::contract {
namespace {

// Serialising through Json yields a quoted, escaped JavaScript string literal, so a quote or
// backslash in the text cannot end the literal early: a"b becomes "a\"b".
std::string js(const std::string& text) {
    return Json(text).dump();
}

// The page side of each action, as a script run in the page.
std::string page_script(PageAction action, const std::string& arg) {
    const std::string a = js(arg);
    const std::string post_answer =
        "window.ipc.postMessage(status + '|' + (type || '') + '|' + (mark || '') + '|' + body);";
    switch (action) {
        case PageAction::PostMessage:
            return "window.ipc.postMessage(" + a + ")";
        case PageAction::SetTitle:
            return "document.title = " + a;
        case PageAction::ClickBlankLink:
            return "(() => { const l = document.createElement('a'); l.href = " + a +
                   "; l.target = '_blank'; document.body.appendChild(l); l.click(); })()";
        case PageAction::WindowOpen:
            return "window.open(" + a + "), 0";
        case PageAction::RequestFullscreen:
            return "document.documentElement.requestFullscreen(), 0";
        case PageAction::ExitFullscreen:
            return "document.exitFullscreen(), 0";
        case PageAction::ClickDownloadLink:
            return "(() => { const l = document.createElement('a'); l.href = " + a +
                   "; document.body.appendChild(l); l.click(); })()";
        case PageAction::TimerClickDownloadLink:
            // The engine hands a gesture on to timers of up to a second; this one is later.
            return "setTimeout(() => { const l = document.createElement('a'); l.href = " + a +
                   "; document.body.appendChild(l); l.click(); }, 1200), 0";
        case PageAction::Navigate:
            return "location.href = " + a;
        case PageAction::Fetch:
            return "(async () => { try { const r = await fetch(" + a +
                   "); const b = new Uint8Array(await r.arrayBuffer()); let body;"
                   " if (b.length > 64) { let s = 0; for (const x of b) s = (s + x) % 1000000007;"
                   " body = '#' + b.length + ':' + s; } else body = new TextDecoder().decode(b);"
                   " const status = r.status, type = r.headers.get('content-type'),"
                   " mark = r.headers.get('x-tirvo-test'); " +
                   post_answer + " } catch (e) { window.ipc.postMessage('failed'); } })(), 0";
        case PageAction::SyncXhr:
            return "(() => { try { const x = new XMLHttpRequest(); x.open('GET', " + a +
                   ", false); x.send(); if (!x.status) throw 0; const status = x.status,"
                   " type = x.getResponseHeader('content-type'),"
                   " mark = x.getResponseHeader('x-tirvo-test'), body = x.responseText; " +
                   post_answer + " } catch (e) { window.ipc.postMessage('failed'); } })(), 0";
        case PageAction::Iframe:
            return "(() => { const f = document.createElement('iframe'); let done = false;"
                   " const finish = m => { if (!done) { done = true; window.ipc.postMessage(m); } "
                   "};"
                   " f.onload = () => { try { finish('read:' + f.contentDocument.body.textContent);"
                   " } catch (e) { finish('failed'); } };"
                   " setTimeout(() => finish('failed'), 2000); f.src = " +
                   a + "; document.body.appendChild(f); })(), 0";
        case PageAction::ProbeInitHandler:
            return "window.ipc.postMessage(window.webkit.messageHandlers.tirvoInit ? 'yes' : 'no')";
        case PageAction::PushState:
            return "history.pushState(null, '', " + a + "), 0";
        case PageAction::Alert:
            return "setTimeout(() => alert(" + a + "), 0), 0";
        case PageAction::Confirm:
            return "setTimeout(() => { document.title = confirm(" + a +
                   ") ? 'ja' : 'nein'; }, 0), 0";
        case PageAction::DispatchShortcut:
            return "(() => { const init = {key: 'w', code: 'KeyW', ctrlKey: true, bubbles: true,"
                   " cancelable: true}; window.dispatchEvent(new KeyboardEvent('keydown', init));"
                   " document.body.dispatchEvent(new KeyboardEvent('keydown', init)); })(), 0";
        case PageAction::UserShortcut:
            return "";  // a real key press, see page()
        case PageAction::PostInLoop:
            return "(() => { const tick = () => { for (let i = 0; i < 20; i++)"
                   " window.ipc.postMessage(" +
                   a + "); setTimeout(tick, 0); }; tick(); })(), 0";
        case PageAction::PostMany:
            return "(() => { const [n, size] = " + a +
                   ".split(' ').map(Number); const s = 'x'.repeat(size);"
                   " for (let i = 0; i < n; i++) window.ipc.postMessage(s); })(), 0";
        case PageAction::ReplaceHistory:
            return "history.back = history.forward = window.stop ="
                   " () => window.ipc.postMessage('hijacked'), 0";
    }
    return "";
}

class GtkDriver : public Driver {
  public:
    explicit GtkDriver(platform::SchemeHandler handler) : handler_(std::move(handler)) {
        platform_ = platform::make_gtk_platform();
        platform::WindowOptions o;
        // The fullscreen tests find the window by this title and expect it to be 800x600 again
        // afterwards, so title and size have to change together with them.
        o.title = "Vertrag";
        o.initial_size = {800, 600};
        o.minimum_size = {200, 100};
        auto window = platform_->create_main_window(o);
        // No case can run without a window, and a constructor has no result to return, so the
        // whole process ends with status 1.
        if (!window.ok()) {
            std::fprintf(stderr, "Fenster konnte nicht erstellt werden: %s\n",
                         window.error().c_str());
            std::exit(1);
        }
        window_ = std::move(window).value();
        window_->show();
        // The condition is never met, so this simply turns the main loop for 300 ms and gives the
        // window manager time to place the window before the first view goes in.
        wait_until([] { return false; }, 300ms);
    }

    platform::Platform& platform() override { return *platform_; }
    platform::Window& window() override { return *window_; }

    platform::WebContext& context() override {
        // The context is made at the first call and kept, so later views share its storage. Both
        // folders lie inside the driver's own temporary directory, which keeps runs apart from
        // each other.
        if (!context_) {
            auto c = platform_->create_context({dir_ / "data", dir_ / "cache", handler_});
            context_ = std::move(c).value();
        }
        return *context_;
    }

    Result<std::unique_ptr<platform::WebView>> make_view(const platform::WebViewOptions& o,
                                                         Recorder& recorder) override {
        // The snapshot has to be taken before the view is built. Taken afterwards, it could
        // already hold the view's own process, and kill_web_process would then spare it.
        const std::set<int> before = web_processes();
        auto built = platform_->create_web_view(context(), *window_, o, recorder.callbacks());
        // The view's address is the key. A later view that lands on the same address overwrites
        // the old entry with its own snapshot.
        if (built.ok()) processes_before_[built.value().get()] = before;
        return built;
    }

    void answer_dialog(platform::WebView& view) override {
        // The engine draws the dialog inside the view; the user presses its OK button.
        GtkWidget* dialog = find_widget(GTK_WIDGET(web_view(view)), "Dialog");
        if (!dialog) return;
        // An alert has one button, a confirm "OK" beside "Abbrechen".
        GtkWidget* button = find_button(dialog, "_OK");
        // Labels are compared with their mnemonic underscore. A confirm is answered by "_OK"; when
        // no such button exists, the dialog is taken for an alert, whose single button is
        // "_Schließen".
        if (!button) button = find_button(dialog, "_Schließen");
        if (button) gtk_button_clicked(GTK_BUTTON(button));
    }

    void kill_web_process(platform::WebView& view) override {
        // The view's process is the web process that appeared when the view was built; it
        // shows once the view has loaded a page.
        std::set<int> now = web_processes();
        // What remains is the difference of two snapshots: {40} before and {40, 52} now leaves 52.
        // Processes of views built after this one are in the difference as well, and a view that
        // did not come from make_view has an empty snapshot, so every web process of this test
        // would be hit.
        for (int pid : processes_before_[&view]) now.erase(pid);
        for (int pid : now) ::kill(pid, SIGKILL);
    }

    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit) override {
        // GLib's monotonic clock counts microseconds, hence the factor 1000: 300 ms become 300000.
        // Changes to the wall clock do not move the deadline.
        const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
        // A ticking source keeps the blocking iteration from sleeping past the deadline.
        const guint tick = g_timeout_add(
            10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        // The condition is tested once before the loop turns, so one that already holds returns
        // without dispatching any event, even with a limit of zero.
        bool met = condition();
        while (!met && g_get_monotonic_time() < deadline) {
            // TRUE makes the call sleep until some source is ready. The tick guarantees one about
            // every 10 ms, which also bounds how late a condition that has no event of its own is
            // noticed.
            g_main_context_iteration(nullptr, TRUE);
            met = condition();
        }
        // The tick returns G_SOURCE_CONTINUE and would otherwise go on firing after this wait.
        g_source_remove(tick);
        return met;
    }

    void after_load_url(platform::WebView&, const std::string&) override {}

    void page(platform::WebView& view, PageAction action, const std::string& arg) override {
        if (action == PageAction::UserShortcut) {
            auto& gtk_view = static_cast<platform::gtk::GtkWebView&>(view);
            press_key_in(GTK_WIDGET(gtk_view.view()), GDK_KEY_w, GDK_CONTROL_MASK);
            return;
        }
        // The engine refuses fullscreen to a hidden document. A view just shown is hidden to its
        // page until the web process hears that it is on screen, which on a busy machine comes
        // after the load has finished; the user's request comes from a page they see.
        if (action == PageAction::RequestFullscreen && !page_is_visible(view)) {
            ADD_FAILURE() << "the page never became visible";
        }
        view.run_script(page_script(action, arg));
    }

    bool page_is_visible(platform::WebView& view) {
        return wait_until(
            [&] {
                // Shared with the callback, which may come after this wait gave up.
                auto answer = std::make_shared<std::optional<Result<std::string>>>();
                view.evaluate_script("document.visibilityState",
                                     [answer](Result<std::string> r) { *answer = std::move(r); });
                wait_until([&] { return answer->has_value(); }, 5s);
                return *answer && (*answer)->ok() && (*answer)->value() == "\"visible\"";
            },
            10s);
    }

    static WebKitWebView* web_view(platform::WebView& view) {
        return static_cast<platform::gtk::GtkWebView&>(view).view();
    }

    // The first widget inside (or being) the root whose type name contains the text.
    static GtkWidget* find_widget(GtkWidget* root, const char* type_part) {
        // The root is tested before its children, so an outer match wins over one nested inside
        // it. The result is a borrowed pointer that lives as long as the widget tree keeps it.
        if (std::strstr(G_OBJECT_TYPE_NAME(root), type_part)) return root;
        if (!GTK_IS_CONTAINER(root)) return nullptr;
        // GTK takes a plain C callback with a single data pointer, so the lambda cannot capture
        // and this struct carries both the input and the result.
        struct Search {
            const char* part;
            GtkWidget* found;
        } search{type_part, nullptr};
        // gtk_container_forall also visits internal children, which gtk_container_foreach leaves
        // out. Widgets that a container adds for its own use are found this way.
        gtk_container_forall(
            GTK_CONTAINER(root),
            [](GtkWidget* child, gpointer data) {
                auto* s = static_cast<Search*>(data);
                // The traversal cannot be stopped early. This check skips the remaining siblings,
                // which keeps the first match from being overwritten.
                if (!s->found) s->found = find_widget(child, s->part);
            },
            &search);
        return search.found;
    }

    // Every button label inside the widget, in order.
    static void button_labels(GtkWidget* root, std::vector<std::string>& out) {
        // A button is a container itself, so the search still goes on into its children after its
        // label was taken. A button without a text label counts as an empty string.
        if (GTK_IS_BUTTON(root)) {
            const char* label = gtk_button_get_label(GTK_BUTTON(root));
            out.push_back(label ? label : "");
        }
        if (!GTK_IS_CONTAINER(root)) return;
        gtk_container_forall(
            GTK_CONTAINER(root),
            [](GtkWidget* child, gpointer data) {
                button_labels(child, *static_cast<std::vector<std::string>*>(data));
            },
            &out);
    }

    // Works like find_widget but needs the whole label to match, mnemonic underscore included:
    // "OK" does not find "_OK".
    static GtkWidget* find_button(GtkWidget* root, const std::string& label) {
        if (GTK_IS_BUTTON(root)) {
            const char* l = gtk_button_get_label(GTK_BUTTON(root));
            if (l && label == l) return root;
        }
        if (!GTK_IS_CONTAINER(root)) return nullptr;
        struct Search {
            const std::string* label;
            GtkWidget* found;
        } search{&label, nullptr};
        gtk_container_forall(
            GTK_CONTAINER(root),
            [](GtkWidget* child, gpointer data) {
                auto* s = static_cast<Search*>(data);
                if (!s->found) s->found = find_button(child, *s->label);
            },
            &search);
        return search.found;
    }

    // The engine's web processes below this one.
    static std::set<int> web_processes() {
        std::set<int> out;
        std::map<int, int> parent;
        std::map<int, std::string> name;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid_text = entry.path().filename().string();
            // Only the directories in /proc with purely numeric names are processes; entries such
            // as "self" or "meminfo" are passed over.
            if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            // A process may end between the directory listing and this read. It is then left out
            // instead of failing the scan.
            if (!std::getline(stat, line)) continue;
            // The command name stands in parentheses and may contain spaces and parentheses
            // itself, so it runs from the first '(' to the last ')'. In "812 (WebKitWebProces) S
            // 640" the fields after it are the state S and the parent 640.
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            const int pid = std::stoi(pid_text);
            name[pid] = line.substr(open + 1, close - open - 1);
            std::istringstream rest(line.substr(close + 2));
            char state;
            int ppid = 0;
            rest >> state >> ppid;
            parent[pid] = ppid;
        }
        const int self = ::getpid();
        for (const auto& [pid, comm] : name) {
            // The kernel cuts command names to 15 characters, which is why the final "s" is
            // missing here.
            if (comm.rfind("WebKitWebProces", 0) != 0) continue;
            // A web process need not be a direct child, since a launcher can stand in between, so
            // the chain of parents is followed upwards. It stops at pid 1, after eight hops, or at
            // a parent that was not listed, which the map answers with 0.
            for (int p = parent[pid], hops = 0; p > 1 && hops < 8; p = parent[p], ++hops) {
                if (p == self) {
                    out.insert(pid);
                    break;
                }
            }
        }
        return out;
    }

  private:
    // Holds the web processes that were already running just before each view was built; make_view
    // fills it and kill_web_process subtracts it.
    std::map<platform::WebView*, std::set<int>> processes_before_;
    platform::SchemeHandler handler_;
    // Members are destroyed in reverse order: context, window, platform, and then this directory.
    // Moving it further down would remove the folders while the context may still be using them.
    TempDir dir_;
    std::unique_ptr<platform::Platform> platform_;
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::WebContext> context_;
};

}  // namespace
}  // namespace tirvo::test::contract

// GtkDriver sits in an unnamed namespace, so this function is what makes it reachable from
// outside, as a plain Driver.
std::unique_ptr<tirvo::test::contract::Driver> make_contract_driver(
    tirvo::platform::SchemeHandler scheme_handler) {
    return std::make_unique<tirvo::test::contract::GtkDriver>(std::move(scheme_handler));
}

namespace tirvo::test::contract {
namespace {

// Behaviours of this backend that the fake does not model.
class GtkEngine : public EngineContract {
  protected:
    static GtkWidget* find_dialog(GtkWidget* root) {
        return GtkDriver::find_widget(root, "Dialog");
    }
    static void collect_buttons(GtkWidget* root, std::vector<std::string>& out) {
        GtkDriver::button_labels(root, out);
    }
    bool page_is_visible(platform::WebView& view) {
        return static_cast<GtkDriver&>(driver()).page_is_visible(view);
    }
    // A view whose page is one element with this title (and the id "t") over the whole view,
    // shown on the screen; its widget.
    GtkWidget* titled_page(Recorder& r, std::unique_ptr<platform::WebView>& view,
                           const std::string& title) {
        view = open(r, server().url("/page.html"));
        if (!view) return nullptr;
        GtkWidget* widget = GTK_WIDGET(static_cast<platform::gtk::GtkWebView&>(*view).view());
        const auto set = evaluate(*view, "document.body.innerHTML = '<div id=\"t\" title=\"" + title +
                                             "\" style=\"position:fixed;left:0;top:0;right:0;"
                                             "bottom:0\"></div>', 1");
        if (!set.ok() || set.value() != "1") return nullptr;
        return wait([&] { return gtk_widget_get_mapped(widget); }) ? widget : nullptr;
    }
};

TEST_F(GtkEngine, ASecondDownloadOfTheSameFileGetsAFreeName) {
    std::vector<std::string> paths;
    // Each round has its own recorder and view, so index 0 is that round's download. The two
    // rounds share nothing but the download folder, where the first file still lies when the
    // second arrives.
    for (int i = 0; i < 2; ++i) {
        Recorder r;
        auto view = open(r, server().url("/page.html"));
        ASSERT_TRUE(view);
        driver().page(*view, PageAction::ClickDownloadLink, server().url("/file.bin"));
        ASSERT_TRUE(wait([&] {
            return !r.download_changes.empty() && r.download_changes[0].back().state !=
                                                      platform::DownloadSnapshot::State::Progress;
        }));
        // The wait ends on any state other than Progress, a failed one included, so success has to
        // be checked separately.
        EXPECT_EQ(r.download_changes[0].back().state, platform::DownloadSnapshot::State::Done);
        paths.push_back(r.download_changes[0].back().path);
    }
    EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "file.bin");
    EXPECT_EQ(std::filesystem::path(paths[1]).filename(), "file (1).bin");
    EXPECT_EQ(read_whole_file(paths[1]), file_bytes(kFileSize, 'a'));
    // Later cases use the same download folder within this run; removing both files makes the
    // plain name free for them again.
    for (const auto& p : paths) std::filesystem::remove(p);
}

// A page may offer a file under a name the user already has in the download folder (here from an
// iframe, without any click). The user's file stays as it was and the download takes a free
// name; a view that has no download handler, so nobody would see the download, saves nothing.
TEST_F(GtkEngine, ADownloadNeverReplacesOrDeletesTheUsersFileOfTheSameName) {
    const std::filesystem::path folder = platform::gtk::download_folder();
    std::filesystem::create_directories(folder);
    const std::filesystem::path mine = folder / "Steuer2024.pdf";
    write_whole_file(mine, "meine Steuererklärung");
    auto files_in_folder = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = files_in_folder();
    {
        Recorder quiet;
        platform::WebViewCallbacks callbacks = quiet.callbacks();
        callbacks.on_download = nullptr;
        platform::WebViewOptions o;
        o.url = server().url("/page.html");
        o.bounds = {10, 20, 400, 300};
        o.visible = true;
        auto built = driver().platform().create_web_view(driver().context(), driver().window(), o,
                                                         std::move(callbacks));
        ASSERT_TRUE(built.ok());
        auto view = std::move(built).value();
        ASSERT_TRUE(wait([&] { return quiet.settled(); }));
        driver().page(*view, PageAction::Iframe, server().url("/steuer"));
        // The frame reports at the latest after two seconds; the engine has long decided by then.
        ASSERT_TRUE(wait([&] { return !quiet.messages.empty(); }));
    }
    // Compared as a truth value: a replaced file would flood the log with the download's bytes.
    EXPECT_TRUE(read_whole_file(mine) == "meine Steuererklärung") << "the user's file changed";
    EXPECT_EQ(files_in_folder(), before);

    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    driver().page(*view, PageAction::Iframe, server().url("/steuer"));
    ASSERT_TRUE(wait([&] {
        return !r.download_changes.empty() &&
               r.download_changes[0].back().state != platform::DownloadSnapshot::State::Progress;
    }));
    const platform::DownloadSnapshot last = r.download_changes[0].back();
    EXPECT_EQ(last.state, platform::DownloadSnapshot::State::Done);
    EXPECT_EQ(std::filesystem::path(last.path), folder / "Steuer2024 (1).pdf");
    EXPECT_TRUE(read_whole_file(last.path) == file_bytes(kFileSize, 's')) << "wrong bytes saved";
    EXPECT_TRUE(read_whole_file(mine) == "meine Steuererklärung") << "the user's file changed";
    // A download never becomes a program by its mode.
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(last.path).permissions() &
                  (perms::owner_exec | perms::group_exec | perms::others_exec),
              perms::none);
    // The first report already names the file, so the browser can show which one started.
    EXPECT_EQ(r.download_changes[0].front().path, last.path);
    std::filesystem::remove(last.path);
    std::filesystem::remove(mine);
}

// A server names its file to climb out of the download folder, to hide it, or beyond what a
// file system takes: every download still lands inside the folder, under a name that fits.
TEST_F(GtkEngine, AHostileFileNameStaysInsideTheDownloadFolder) {
    const std::filesystem::path folder = platform::gtk::download_folder();
    const std::string long_stem(300, 'x');
    for (const std::string& name : {std::string("../../.bashrc"), std::string("..%2F..%2Fa.desktop"),
                                    std::string(".."), long_stem + ".pdf"}) {
        SCOPED_TRACE(name.substr(0, 40));
        Recorder r;
        auto view = open(r, server().url("/page.html"));
        ASSERT_TRUE(view);
        std::string query;
        for (unsigned char c : name) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            query += hex;
        }
        driver().page(*view, PageAction::ClickDownloadLink, server().url("/named?n=" + query));
        ASSERT_TRUE(wait([&] {
            return !r.download_changes.empty() && r.download_changes[0].back().state !=
                                                      platform::DownloadSnapshot::State::Progress;
        }));
        const std::filesystem::path saved = r.download_changes[0].back().path;
        EXPECT_EQ(r.download_changes[0].back().state, platform::DownloadSnapshot::State::Done);
        EXPECT_EQ(saved.parent_path(), folder);
        EXPECT_LE(saved.filename().string().size(), 200u);
        EXPECT_EQ(read_whole_file(saved), "named");
        std::filesystem::remove(saved);
    }
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / ".bashrc"));
}

// Without a download folder of its own, or with the home folder named as one (as xdg-user-dirs
// writes for a folder the user removed), downloads go to ~/Downloads, never into the home folder
// itself, where a page could plant a .bashrc or a .desktop file.
TEST(GtkDownloadFolder, IsNeverTheHomeFolderItself) {
    const std::filesystem::path home = "/home/anna";
    struct Case {
        const char* xdg;
        std::filesystem::path expected;
    } cases[] = {
        {nullptr, "/home/anna/Downloads"},
        {"", "/home/anna/Downloads"},
        {"/home/anna", "/home/anna/Downloads"},
        {"/home/anna/", "/home/anna/Downloads"},
        {"/home/anna/./", "/home/anna/Downloads"},
        {"/home/anna/Heruntergeladen", "/home/anna/Heruntergeladen"},
        {"/data/downloads", "/data/downloads"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::gtk::choose_download_folder(c.xdg, home), c.expected)
            << (c.xdg ? c.xdg : "(none)");
    }
}

// What the desktop's type database makes of real files, by their names and by their first
// bytes: programs of every kind are told, documents are not.
TEST(GtkSystemPrograms, TheDesktopsContentTypesTellProgramsFromDocuments) {
    struct Case {
        const char* name;
        std::string content;
        bool program;
    };
    const std::string elf_pie(
        "\x7F"
        "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3E\0",
        20);
    const std::string pe("MZ\x90\0\x03\0\0\0\x04\0\0\0\xFF\xFF\0\0", 16);
    const Case cases[] = {
        {"programm", elf_pie, true},
        {"urlaub.jpg", elf_pie, true},  // the bytes decide when the name says otherwise
        {"setup.exe", pe, true},
        {"rechnung.pdf", pe, true},
        {"paket.msi", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), true},
        {"spiel.jar", std::string("PK\x03\x04\x14\0\x08\0", 8), true},
        {"start.jnlp", "<?xml version=\"1.0\"?>\n<jnlp spec=\"1.0+\"></jnlp>\n", true},
        {"skript", "#!/bin/sh\nrm -rf ~\n", true},
        {"werkzeug.py", "print(1)\n", true},
        {"anwendung.desktop", "[Desktop Entry]\nExec=sh\n", true},
        {"Tool.AppImage", elf_pie, true},
        {"bericht.pdf", "%PDF-1.7\n", false},
        {"notizen.txt", "# Einkauf\nMilch\n", false},
        {"bild.png", std::string("\x89PNG\r\n\x1A\n", 8), false},
        {"daten.csv", "a,b\n1,2\n", false},
        {"leer", "", false},
    };
    TempDir dir;
    platform::gtk::GtkSystem system;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_whole_file(dir / c.name, c.content);
        const std::string head = read_whole_file(dir / c.name).substr(0, 4096);
        EXPECT_EQ(system.starts_as_program(c.name, head), c.program);
    }
}

TEST_F(GtkEngine, AViewGoneBeforeItsAnswersDropsThem) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    bool answered = false, captured = false;
    // The busy loop holds the page for 200 ms, so neither this answer nor the capture requested
    // behind it can be ready when the view is destroyed just below.
    view->evaluate_script("const t = Date.now(); while (Date.now() - t < 200) {} 1",
                          [&](Result<std::string>) { answered = true; });
    view->capture_png([&](Result<std::vector<uint8_t>>) { captured = true; });
    view.reset();
    // Here the wait is expected to run out. Its 800 ms are well beyond the 200 ms the script
    // needs, so a late answer would still be caught, and while the two flags it writes to are
    // alive.
    wait([&] { return answered || captured; }, 800ms);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(captured);
}

// A window that asks for the dark variant makes the native parts dark: the text of a GTK entry
// (a select list's rows, the file chooser's fields) turns light.
TEST_F(GtkEngine, AWindowPreferringDarkMakesTheNativePartsDark) {
    platform::Platform& platform = driver().platform();  // GTK is set up with the driver
    auto text_lightness = [] {
        GtkWidget* entry = gtk_entry_new();
        g_object_ref_sink(entry);
        GdkRGBA colour{};
        gtk_style_context_get_color(gtk_widget_get_style_context(entry), GTK_STATE_FLAG_NORMAL,
                                    &colour);
        g_object_unref(entry);
        return 0.2126 * colour.red + 0.7152 * colour.green + 0.0722 * colour.blue;
    };
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_LT(text_lightness(), 0.5);  // the light theme's dark text
    platform::WindowOptions o;
    o.title = "Dunkel";
    o.initial_size = {300, 200};
    o.prefer_dark = true;
    auto window = platform.create_main_window(o);
    ASSERT_TRUE(window.ok()) << window.error();
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    EXPECT_GT(text_lightness(), 0.5);
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

TEST_F(GtkEngine, WakesRunOnTheLoopAndCoalesce) {
    platform::EventLoop& loop = driver().platform().loop();
    int calls = 0;
    loop.set_wake_handler([&] { ++calls; });
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) loop.wake();
    });
    // Joining first means that all 100 wakes are made before the loop turns again. That is what
    // makes exactly one call the right expectation; with the loop running alongside, several would
    // be legitimate.
    other.join();
    ASSERT_TRUE(wait([&] { return calls > 0; }, 2s));
    // Keeps the loop turning a little longer, so a second call that was still queued would be
    // counted.
    wait([] { return false; }, 100ms);
    EXPECT_EQ(calls, 1);
    // The handler refers to the local counter and must be gone before the test returns, as the
    // loop belongs to the driver and lives on.
    loop.set_wake_handler({});
}

}  // namespace
}  // namespace tirvo::test::contract

int main(int argc, char** argv) {
    // Downloads land in the XDG download folder: point it, and every other per-user folder the
    // engine might touch, at a private home for this run.
    static tirvo::test::TempDir home;
    // The variables are set before anything asks GLib for these folders, because GLib looks them
    // up once and remembers the answer.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    std::filesystem::create_directories(home / ".config");
    // GLib reads the download folder from this file in the config directory and replaces $HOME
    // with the value set above.
    tirvo::test::write_whole_file(home / ".config/user-dirs.dirs",
                                  "XDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n");
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "engine_contract_gtk needs an X display (scripts/with-display.sh)\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace tirvo::test::contract {
namespace {

// WebKit still uses a view for a moment after it left fullscreen; a tab closed then must not
// take the process down with the next view.
TEST_F(GtkEngine, AViewClosedRightAfterLeavingFullscreenIsSafe) {
    // The first round closes the view while it is still fullscreen, the second right after it
    // reported leaving.
    for (bool leave : {false, true}) {
        SCOPED_TRACE(leave);
        {
            // The recorder is declared before the view and so destroyed after it; callbacks that
            // arrive while the view is being closed still find it. The end of this block is the
            // moment the view closes.
            Recorder r;
            auto view = open(r, server().url("/page.html"));
            ASSERT_TRUE(view);
            driver().page(*view, PageAction::RequestFullscreen, "");
            ASSERT_TRUE(wait([&] { return r.fullscreen.size() == 1; }));
            if (leave) {
                driver().page(*view, PageAction::ExitFullscreen, "");
                ASSERT_TRUE(wait([&] { return r.fullscreen.size() == 2; }));
            }
        }
        Recorder next;
        auto view = open(next, server().url("/other.html"));
        ASSERT_TRUE(view);
        // A new view that still computes something shows that the process and the shared context
        // survived the close.
        EXPECT_EQ(evaluate(*view, "6 * 7").value(), "42");
    }
    // The closed view is destroyed only once the engine is done leaving fullscreen; that happens
    // here, so that the next case does not start while it is still in the window.
    wait([] { return false; }, 2500ms);
}

}  // namespace
}  // namespace tirvo::test::contract

namespace tirvo::test::contract {
namespace {

TEST_F(GtkEngine, AgentCodeAnswersWhatJsonStringifyMakesOfItsValue) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    struct Case {
        const char* code;
        const char* json;   // nullptr: an error
        const char* error;  // the error's text, exactly
    };
    const Case cases[] = {
        {"1+1", "2", ""},
        {"document.title;", "\"Seite\"", ""},
        {"Promise.resolve(5)", "5", ""},
        {"new Promise(r => setTimeout(() => r('spät'), 50))", "\"spät\"", ""},
        {"document.body", "{}", ""},
        {"undefined", "null", ""},
        {"() => 1", "null", ""},
        {"({a: 1, f() { return 2; }})", "{\"a\":1}", ""},
        {"var x = 3; x * 2", "6", ""},
        {"window.mark = 7", "7", ""},
        {"throw new Error('kaputt')", nullptr, "Error: kaputt"},
        {"Promise.reject(new Error('nein'))", nullptr, "Error: nein"},
        {"JSON.parse('{')", nullptr, "SyntaxError: JSON Parse error: Expected '}'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto result = evaluate_user(*view, c.code);
        if (c.json) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), c.json);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
    // Code that does not compile ran nowhere, and its error has no position in front.
    auto broken = evaluate_user(*view, "window.mark = 8; 1 +");
    ASSERT_FALSE(broken.ok());
    EXPECT_THAT(broken.error(), ::testing::StartsWith("SyntaxError: "))
        << "[" << broken.error() << "]";
    EXPECT_EQ(evaluate(*view, "window.mark").value(), "7");
    // A runtime error thrown by a statement list runs the code once only.
    auto once = evaluate_user(*view, "window.mark++; JSON.parse('{')");
    EXPECT_FALSE(once.ok());
    EXPECT_EQ(evaluate(*view, "window.mark").value(), "8");

    // Code whose page goes while its Promise is pending ran once: it is not run again in the
    // next document, and it is answered as a call whose document was replaced.
    const std::string next = server().url("/other.html");
    const size_t loads_before = r.loads.size();
    auto left = evaluate_user(
        *view, "setTimeout(() => { location.href = '" + next + "'; }, 20), new Promise(() => {})");
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(left.error(), platform::kScriptDocumentReplaced);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == next; }))
        << loads_text(r);
    wait([&] { return r.loads.size() > loads_before + 2; }, 500ms);
    EXPECT_EQ(r.loads.size(), loads_before + 2) << loads_text(r);
}

// The texts a user meets in place of a page are German, also under the C locale that the
// test runs with. A server redirect to a local file or to our own scheme is dropped by the engine
// without a report (and one to a file ends the web process): it too ends at once, at the address
// asked for, whether the host or the page itself asked for it, and nothing counts as a crash.
TEST_F(GtkEngine, RefusedLoadsKeepTheirAddressAndShowAGermanPage) {
    struct Case {
        std::string url;
        bool by_page;
    };
    const Case cases[] = {
        {server().unreachable_url(), false},
        {"http://127.0.0.1:9/", false},  // a port the engine refuses to connect to
        {server().url("/to-file"), false},
        {server().url("/to-internal"), false},
        {server().url("/via-page-to-file"), false},  // a redirect on the web first
        {server().url("/to-file"), true},
        {server().url("/to-internal"), true},
    };
    for (const Case& c : cases) {
        const std::string& bad = c.url;
        SCOPED_TRACE(bad + (c.by_page ? " (by the page)" : ""));
        Recorder r;
        auto view = open(r, server().url("/page.html"));
        ASSERT_TRUE(view);
        if (c.by_page) {
            driver().page(*view, PageAction::Navigate, bad);
        } else {
            view->load_url(bad);
        }
        ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == bad; }))
            << loads_text(r);
        EXPECT_EQ(view->current_url(), bad);
        EXPECT_EQ(r.load_ids.back(), view->load_id());
        const std::string text = evaluate(*view, "document.body.innerText").value();
        EXPECT_THAT(text, ::testing::HasSubstr("Die Seite konnte nicht geladen werden"));
        EXPECT_THAT(text, ::testing::HasSubstr(bad));
        EXPECT_TRUE(wait([&] { return view->title() == "Seite nicht erreichbar"; }));
        EXPECT_EQ(
            evaluate(*view, "getComputedStyle(document.documentElement).backgroundColor").value(),
            "\"rgb(16, 15, 24)\"");
        // One start and one finish for the refused load, and nothing after it.
        wait([&] { return r.loads.size() > 4; }, 500ms);
        EXPECT_EQ(r.loads.size(), 4u) << loads_text(r);
        EXPECT_TRUE(r.processes.empty());
        // The view goes on loading pages.
        const std::string next = server().url("/other.html");
        view->load_url(next);
        ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == next; }))
            << loads_text(r);
        EXPECT_TRUE(wait([&] { return view->title() == "Andere"; }));
    }
    // A redirect to another page of the web is followed as ever.
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    view->load_url(server().url("/to-page"));
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.size() == 4; })) << loads_text(r);
    EXPECT_EQ(r.loads.back().second, server().url("/page.html"));
    EXPECT_TRUE(wait([&] { return view->title() == "Seite"; }));
}

// The zoom keys step the zoom as the view's options say: up, down and back; without a step
// given they leave it alone.
TEST_F(GtkEngine, ZoomKeysStepTheZoomAsTheOptionsSay) {
    for (bool stepped : {true, false}) {
        SCOPED_TRACE(stepped ? "with a step" : "without");
        Recorder r;
        platform::WebViewOptions o;
        o.zoom_keys = true;
        if (stepped) o.zoom_step = next_zoom_level;
        auto view = open(r, server().url("/page.html"), o);
        ASSERT_TRUE(view);
        GtkWidget* widget = GTK_WIDGET(static_cast<platform::gtk::GtkWebView&>(*view).view());
        const std::pair<guint, double> presses[] = {{GDK_KEY_plus, 1.1},
                                                    {GDK_KEY_plus, 1.25},
                                                    {GDK_KEY_minus, 1.1},
                                                    {GDK_KEY_0, 1.0},
                                                    {GDK_KEY_minus, 0.9}};
        for (const auto& [key, zoom] : presses) {
            press_key_in(widget, key, GDK_CONTROL_MASK);
            EXPECT_DOUBLE_EQ(view->zoom(), stepped ? zoom : 1.0) << gdk_keyval_name(key);
        }
    }
}

TEST_F(GtkEngine, AKilledTabShowsAGermanCrashPageThatReloadsIt) {
    Recorder r;
    const std::string url = server().url("/page.html");
    auto view = open(r, url);
    ASSERT_TRUE(view);
    // Counted before the kill, so that a load reported for the crash page would show as a
    // difference.
    const size_t loads = r.loads.size();
    driver().kill_web_process(*view);
    // Title and address are awaited together, as the crash page has to appear while the view keeps
    // the address of the page that died.
    ASSERT_TRUE(
        wait([&] { return view->title() == "Seite abgestürzt" && view->current_url() == url; }));
    // The crash page is no load of the page's.
    EXPECT_EQ(r.loads.size(), loads) << loads_text(r);
    EXPECT_EQ(view->current_url(), url);
    EXPECT_THAT(evaluate(*view, "document.body.innerText").value(),
                ::testing::HasSubstr("Die Seite ist abgestürzt"));
    // Its button loads the page again.
    view->run_script("document.getElementById('reload').click()");
    // The count has to grow as well, because the finished load from before the crash could satisfy
    // settled() at once.
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.size() > loads; })) << loads_text(r);
    EXPECT_EQ(r.loads.back().second, url);
    EXPECT_TRUE(wait([&] { return view->title() == "Seite"; }));
}

TEST_F(GtkEngine, APageLoopingInScriptIsReportedUnresponsiveAndCanBeEnded) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    // The endless loop starts in a task of its own, after the script that plants it has returned.
    // The 200 ms that follow give it time to take hold before the key is sent.
    view->run_script("setTimeout(() => { for (;;) {} }, 0), 0");
    wait([] { return false; }, 200ms);
    // The engine notices a process that does not answer when it hands it the user's input.
    WebKitWebView* web = static_cast<platform::gtk::GtkWebView&>(*view).view();
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    // Without it the view's window would lose one that it still counts on.
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(web))));
    // Shift alone enters no text, so the key counts as input without changing anything in the
    // page.
    key->key.keyval = GDK_KEY_Shift_L;
    key->key.time = GDK_CURRENT_TIME;
    // GTK expects input events to name the device they came from, and one built by hand has none
    // until it is set.
    gdk_event_set_device(
        key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(web), key);
    gdk_event_free(key);
    // The limit is generous because the engine reports an unresponsive process after a delay of
    // its own.
    ASSERT_TRUE(wait([&] { return !r.processes.empty(); }, 20s));
    EXPECT_EQ(r.processes[0], platform::WebProcessState::Unresponsive);
    // Ending it is the host's own doing: no crash is reported, and the next load works.
    view->end_web_process();
    const std::string next = server().url("/other.html");
    view->load_url(next);
    ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == next; }))
        << loads_text(r);
    EXPECT_EQ(evaluate(*view, "6 * 7").value(), "42");
    // Checked after the next load has finished, so a crash report that came late would be in the
    // list too.
    for (auto state : r.processes) EXPECT_NE(state, platform::WebProcessState::Ended);
}

// A view goes on screen only once its web process has committed a document: drawn earlier,
// the engine blocks the main loop waiting for a frame from a process that cannot send one while
// the loop is blocked. Meanwhile the view counts as visible, and hiding it still counts.
TEST_F(GtkEngine, AViewIsPutOnScreenOnceItsFirstDocumentHasCommitted) {
    for (const bool hide_meanwhile : {false, true}) {
        SCOPED_TRACE(hide_meanwhile ? "hidden before the commit" : "shown");
        Recorder r;
        platform::WebViewOptions o;
        o.url = server().url("/slow.html");
        o.bounds = {10, 20, 400, 300};
        o.visible = true;
        auto built = driver().make_view(o, r);
        ASSERT_TRUE(built.ok()) << built.error();
        auto view = std::move(built).value();
        GtkWidget* widget = GTK_WIDGET(static_cast<platform::gtk::GtkWebView&>(*view).view());
        wait([] { return false; }, 300ms);
        EXPECT_TRUE(view->is_visible());
        EXPECT_FALSE(gtk_widget_get_mapped(widget));  // the page's answer is still on its way
        if (hide_meanwhile) view->set_visible(false);
        ASSERT_TRUE(wait([&] { return r.settled() && !r.loads.empty(); }));
        wait([] { return false; }, 100ms);
        EXPECT_EQ(view->is_visible(), !hide_meanwhile);
        EXPECT_EQ(gtk_widget_get_mapped(widget), !hide_meanwhile);
    }
}

// A page of the internal scheme gets its style sheets and scripts from the main loop's scheme
// handler, so a draw after its commit would block the loop waiting for a frame that needs the
// loop: its view goes on screen once the page has posted a message (or finished loading), not at
// its commit. A view made hidden for such a page and shown before the page is there waits the
// same way.
TEST_F(GtkEngine, AViewOfAnInternalPageIsPutOnScreenOnceThePageHasSpoken) {
    for (const bool visible_at_once : {true, false}) {
        SCOPED_TRACE(visible_at_once ? "made visible" : "made hidden, then shown");
        Recorder r;
        platform::WebViewOptions o;
        // The image is an answer that keeps coming for a long while: the load does not finish.
        o.url = "tirvo://app/held?" + server().url("/slow.bin");
        o.bounds = {10, 20, 400, 300};
        o.visible = visible_at_once;
        auto built = driver().make_view(o, r);
        ASSERT_TRUE(built.ok()) << built.error();
        auto view = std::move(built).value();
        if (!visible_at_once) view->set_visible(true);
        GtkWidget* widget = GTK_WIDGET(static_cast<platform::gtk::GtkWebView&>(*view).view());
        ASSERT_TRUE(wait([&] { return !r.titles.empty(); }));  // committed and parsed
        EXPECT_TRUE(view->is_visible());
        EXPECT_FALSE(gtk_widget_get_mapped(widget));
        view->run_script("window.ipc.postMessage('da')");
        ASSERT_TRUE(wait([&] { return !r.messages.empty(); }));
        EXPECT_TRUE(wait([&] { return gtk_widget_get_mapped(widget); }));
        EXPECT_TRUE(view->is_visible());
    }
}

// The engine hit-tests, and so finds an element's tooltip, only when the pointer moves. A script
// that takes away the element under a resting pointer must not leave its tooltip standing.
TEST_F(GtkEngine, ATooltipGoesWithItsElementUnderARestingPointer) {
    Recorder r;
    std::unique_ptr<platform::WebView> view;
    GtkWidget* widget = titled_page(r, view, "Schließen");
    ASSERT_TRUE(widget);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    // A real move of the X pointer onto the element, then it rests.
    gdk_device_warp(pointer, gdk_window_get_screen(window), ox + 30, oy + 30);
    ASSERT_TRUE(wait([&] { return gtk_widget_get_has_tooltip(widget); }));
    view->run_script("document.getElementById('t').remove(), 0");
    EXPECT_TRUE(wait([&] { return !gtk_widget_get_has_tooltip(widget); }, 3s));
    gdk_device_warp(pointer, gdk_window_get_screen(window), ox + 1000, oy + 1000);
}

// A tooltip goes when the window stops being active and when the pointer leaves the view, and
// comes again with the pointer's next move over it.
TEST_F(GtkEngine, ATooltipGoesWhenTheWindowIsLeftOrLosesTheFocus) {
    Recorder r;
    std::unique_ptr<platform::WebView> view;
    GtkWidget* widget = titled_page(r, view, "Neuer Tab");
    ASSERT_TRUE(widget);
    GtkWindow* main = GTK_WINDOW(gtk_widget_get_toplevel(widget));
    gtk_window_present(main);
    ASSERT_TRUE(wait([&] { return gtk_window_is_active(main); }, 5s));
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    auto rest_on_the_element = [&](int step) {
        gdk_device_warp(pointer, gdk_window_get_screen(window), ox + 30 + step, oy + 30);
        return wait([&] { return gtk_widget_get_has_tooltip(widget); });
    };
    ASSERT_TRUE(rest_on_the_element(0));

    // Another program's window takes the focus: the tooltip goes.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 100, 100);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(wait([&] { return !gtk_window_is_active(main); }, 5s));
    EXPECT_TRUE(wait([&] { return !gtk_widget_get_has_tooltip(widget); }, 3s));
    gtk_widget_destroy(other);
    gtk_window_present(main);
    ASSERT_TRUE(wait([&] { return gtk_window_is_active(main); }, 5s));
    // Back in the window, the next move over the element brings it again.
    EXPECT_TRUE(rest_on_the_element(5));

    // The pointer leaves the window: the tooltip goes.
    gdk_device_warp(pointer, gdk_window_get_screen(window), ox + 1000, oy + 1000);
    EXPECT_TRUE(wait([&] { return !gtk_widget_get_has_tooltip(widget); }, 3s));
    EXPECT_TRUE(rest_on_the_element(10));
    gdk_device_warp(pointer, gdk_window_get_screen(window), ox + 1000, oy + 1000);
}

TEST_F(GtkEngine, TheEnginesDialogAndContextMenuSpeakGerman) {
    Recorder r;
    auto view = open(r, server().url("/page.html"));
    ASSERT_TRUE(view);
    WebKitWebView* web = static_cast<platform::gtk::GtkWebView&>(*view).view();

    view->run_script("setTimeout(() => confirm('Weiter?'), 0), 0");
    ASSERT_TRUE(wait([&] { return !r.dialogs.empty(); }));
    std::vector<std::string> labels;
    ASSERT_TRUE(wait([&] {
        labels.clear();
        GtkWidget* dialog = find_dialog(GTK_WIDGET(web));
        if (dialog) collect_buttons(dialog, labels);
        return std::find(labels.begin(), labels.end(), "_Abbrechen") != labels.end();
    }));
    EXPECT_THAT(labels, ::testing::UnorderedElementsAre("_Abbrechen", "_OK"));
    driver().answer_dialog(*view);
    ASSERT_TRUE(wait([&] { return r.dialogs.size() == 2; }));

    // A right click: the menu the engine built is read after the backend's handler ran, and
    // not shown.
    std::vector<std::string> items;
    const gulong handler = g_signal_connect(
        web, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer out) -> gboolean {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
                auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
                if (webkit_context_menu_item_is_separator(item)) continue;
                GtkAction* action = webkit_context_menu_item_get_action(item);
                const char* label = action ? gtk_action_get_label(action) : nullptr;
                static_cast<std::vector<std::string>*>(out)->push_back(label ? label : "");
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
            return TRUE;
        }),
        &items);
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(web));
    ASSERT_TRUE(window);
    // The user clicks a page they see, once it has gone on from the dialog (its answer
    // reached the page); what the page then saw of the click is noted.
    ASSERT_TRUE(page_is_visible(*view));
    ASSERT_TRUE(evaluate(*view,
                         "window.__seen = []; for (const t of ['mousedown', 'contextmenu'])"
                         " addEventListener(t, (e) => __seen.push(t + ' ' + e.button), true); 0")
                    .ok());
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.button = 3;
        event->button.x = 50;
        event->button.y = 50;
        event->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(
            event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(GTK_WIDGET(web), event);
        gdk_event_free(event);
    }
    if (!wait([&] { return !items.empty(); })) {
        const auto seen = evaluate(*view, "JSON.stringify(__seen)");
        FAIL() << "no menu; the page saw " << (seen.ok() ? seen.value() : seen.error());
    }
    g_signal_handler_disconnect(web, handler);
    EXPECT_THAT(items, ::testing::IsSupersetOf({"Zurück", "Vor", "Neu laden"}));
    for (const char* english : {"Back", "Forward", "Reload", "Stop", "Inspect Element"}) {
        EXPECT_THAT(items, ::testing::Not(::testing::Contains(std::string(english))));
    }
}

// An unseen view above another is drawn as a shown view is, so that the engine's drawing of it
// is set up before the user first sees it, but the screen shows the view below and a click there
// reaches the view below. Seen again, it shows and takes the click itself.
TEST_F(GtkEngine, AnUnseenViewIsDrawnButShowsNothingAndLetsClicksThrough) {
    // Each page fills its view with its colour and posts its name for each click.
    auto coloured = [&](platform::WebView& view, const char* colour, const char* name) {
        const auto set = evaluate(view, std::string("document.body.style.cssText = "
                                                    "'margin:0;height:100vh;background:") +
                                            colour + "'; document.onclick = () => "
                                                     "window.ipc.postMessage('" + name + "'), 1");
        return set.ok() && set.value() == "1";
    };
    Recorder below_r, above_r;
    platform::WebViewOptions o;
    o.bounds = {0, 0, 400, 300};
    // Below it the chrome, drawn without the GL compositor, as where the menu is prepared.
    o.accelerated_compositing = false;
    auto below = open(below_r, server().url("/page.html"), o);
    ASSERT_TRUE(below);
    ASSERT_TRUE(coloured(*below, "#ff0000", "below"));
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(
        GTK_WIDGET(static_cast<platform::gtk::GtkWebView&>(*below).view())));
    // The point inside both views, as the X server shows it.
    auto pixel = [&] {
        GdkPixbuf* one = gdk_pixbuf_get_from_window(window, 100, 100, 1, 1);
        if (!one) return std::array<int, 3>{-1, -1, -1};
        const guchar* p = gdk_pixbuf_read_pixels(one);
        const std::array<int, 3> rgb{p[0], p[1], p[2]};
        g_object_unref(one);
        return rgb;
    };
    // A click of the real pointer there.
    auto click = [&] {
        Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
        int ox = 0, oy = 0;
        gdk_window_get_origin(window, &ox, &oy);
        XTestFakeMotionEvent(x, -1, ox + 100, oy + 100, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
    };
    const std::array<int, 3> red{255, 0, 0}, blue{0, 0, 255};
    ASSERT_TRUE(wait([&] { return pixel() == red; }));

    o.url = server().url("/page.html");
    o.bounds = {40, 40, 200, 150};
    o.layer = platform::ViewLayer::Top;
    o.transparent = true;
    o.visible = false;
    auto built = driver().make_view(o, above_r);
    ASSERT_TRUE(built.ok()) << built.error();
    auto above = std::move(built).value();
    ASSERT_TRUE(wait([&] { return above_r.settled() && !above_r.loads.empty(); }));
    ASSERT_TRUE(coloured(*above, "#0000ff", "above"));
    auto& gtk_above = static_cast<platform::gtk::GtkWebView&>(*above);
    above->set_unseen(true);
    above->set_visible(true);

    // Drawn, with frames of its page, while the screen keeps the view below.
    ASSERT_TRUE(wait([&] { return gtk_above.draws() >= 2; }));
    wait([] { return false; }, 300ms);
    EXPECT_EQ(pixel(), red);
    click();
    ASSERT_TRUE(wait([&] { return !below_r.messages.empty(); }));
    EXPECT_EQ(below_r.messages.back().first, "below");
    EXPECT_TRUE(above_r.messages.empty());

    above->set_unseen(false);
    EXPECT_TRUE(wait([&] { return pixel() == blue; }));
    click();
    ASSERT_TRUE(wait([&] { return !above_r.messages.empty(); }));
    EXPECT_EQ(above_r.messages.back().first, "above");
    EXPECT_EQ(below_r.messages.size(), 1u);
    // The pointer leaves the window, so that it rests over no view of the next case.
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
    XTestFakeMotionEvent(x, -1, 1900, 1190, CurrentTime);
    XFlush(x);
}

// A view shown for the first time still draws at the engine's default size for a moment; the
// capture waits for its own size.
TEST_F(GtkEngine, ACaptureOfAViewJustShownHasTheViewsSize) {
    Recorder r;
    platform::WebViewOptions o;
    o.url = server().url("/page.html");
    o.bounds = {0, 0, 520, 310};
    // The view is built hidden and loads that way, so its first showing happens right before the
    // capture.
    o.visible = false;
    auto built = driver().make_view(o, r);
    ASSERT_TRUE(built.ok());
    auto view = std::move(built).value();
    ASSERT_TRUE(wait([&] { return r.settled(); }));
    view->set_visible(true);
    // Empty means that no answer has come yet, which is different from an answer that carries an
    // error.
    std::optional<Result<std::vector<uint8_t>>> answer;
    // Requested straight after set_visible with no turn of the main loop in between, when the view
    // has had no chance to draw at its own size.
    view->capture_png([&](Result<std::vector<uint8_t>> png) { answer = std::move(png); });
    ASSERT_TRUE(wait([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->ok()) << answer->error();
    const std::vector<uint8_t>& png = answer->value();
    // A PNG begins with an 8-byte signature, followed by the header chunk's length and type, 4
    // bytes each. The width is therefore at offset 16 and the height at 20, and both reads end
    // within the first 24 bytes.
    ASSERT_GT(png.size(), 24u);
    // PNG stores numbers with the highest byte first: 00 00 02 08 is 2 * 256 + 8 = 520.
    auto be32 = [&](size_t at) {
        return (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) |
               (uint32_t(png[at + 2]) << 8) | uint32_t(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 520u);
    EXPECT_EQ(be32(20), 310u);
}

}  // namespace
}  // namespace tirvo::test::contract

namespace tirvo::test::contract {
namespace {

// The browser's own pages get no crash page: the host builds them again with a reload, in a
// new process.
TEST_F(GtkEngine, AKilledChromeViewIsReportedAndComesBackWithAReload) {
    Recorder r;
    platform::WebViewOptions o;
    o.layer = platform::ViewLayer::Base;
    o.bounds = {0, 0, 300, 200};
    o.fault_page = chrome_fault_page_html;
    const std::string url = "tirvo://app/index.html";
    auto view = open(r, url, o);
    ASSERT_TRUE(view);
    driver().kill_web_process(*view);
    ASSERT_TRUE(wait([&] { return !r.processes.empty(); }));
    EXPECT_EQ(r.processes[0], platform::WebProcessState::Ended);
    wait([] { return false; }, 200ms);
    EXPECT_NE(view->title(), "Seite abgestürzt");
    const size_t loads = r.loads.size();
    view->reload();
    ASSERT_TRUE(wait([&] { return r.loads.size() > loads && r.settled(); })) << loads_text(r);
    EXPECT_EQ(r.loads.back().second, url);
    EXPECT_EQ(evaluate(*view, "document.body.textContent").value(), "\"app\"");
}

}  // namespace
}  // namespace tirvo::test::contract

namespace tirvo::test::contract {
namespace {

// Returns null when no window has the title and the last one listed when several do. Untitled
// windows are no problem, as g_strcmp0 accepts null.
GtkWindow* toplevel_titled(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) {
            found = GTK_WINDOW(l->data);
        }
    }
    // The list belongs to the caller but the windows in it do not, so the list alone is freed.
    g_list_free(all);
    return found;
}

// Where the window manager has the window: its position and size.
std::string placement(GtkWindow* window) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
           std::to_string(h);
}

// Fullscreen goes through the window manager (openbox here), which answers later; the window
// must come back where it was, also when "off" follows "on" before the manager answered.
void leave_fullscreen_and_check(Driver& driver, bool quick) {
    platform::Window& window = driver.window();
    auto wait = [&](const std::function<bool()>& c, std::chrono::milliseconds limit) {
        return driver.wait_until(c, limit);
    };
    GtkWindow* gtk_window = toplevel_titled("Vertrag");
    ASSERT_TRUE(gtk_window);
    // A move is a request to the window manager, so the test waits until the window is really
    // there before it takes this as the place to come back to.
    gtk_window_move(gtk_window, 300, 200);
    const std::string windowed = "300,200 800x600";
    ASSERT_TRUE(wait([&] { return placement(gtk_window) == windowed; }, 5s))
        << placement(gtk_window);
    {
        window.set_fullscreen(true);
        // In the quick variant both requests go out without the main loop turning in between, so
        // "off" is sent before any answer to "on" can be seen.
        if (!quick) {
            ASSERT_TRUE(wait([&] { return window.is_fullscreen(); }, 5s));
            EXPECT_NE(placement(gtk_window), windowed);
        }
        window.set_fullscreen(false);
        // The manager may still carry out the "on" before the "off": the window is judged once
        // it has stayed windowed in its place for a while.
        const auto windowed_in_place = [&] {
            return !window.is_fullscreen() && placement(gtk_window) == windowed;
        };
        // Zero stands for "not in place right now". Each look that finds the window elsewhere or
        // fullscreen resets it, so 800 ms without a break are needed. A window in place at 100 ms,
        // fullscreen at 300 ms and back at 500 ms passes shortly after 1300 ms, not at 900 ms.
        gint64 since = 0;
        EXPECT_TRUE(wait(
            [&] {
                if (!windowed_in_place()) {
                    since = 0;
                    return false;
                }
                if (since == 0) since = g_get_monotonic_time();
                return g_get_monotonic_time() - since > 800 * 1000;
            },
            8s))
            << placement(gtk_window) << (window.is_fullscreen() ? " fullscreen" : "");
    }
}

TEST_F(GtkEngine, LeavingFullscreenGivesBackTheWindowedPlacement) {
    leave_fullscreen_and_check(driver(), false);
}

TEST_F(GtkEngine, FullscreenOffRightAfterOnEndsWindowedInPlace) {
    leave_fullscreen_and_check(driver(), true);
}

// A page restored from the back/forward cache keeps its script state; a page loaded anew has
// none. A hidden view gives up the pages it keeps, those of its own site (held in its process)
// and those of another site (held in a suspended process); a shown view keeps them.
TEST_F(GtkEngine, AHiddenViewGivesUpItsBackForwardCache) {
    struct Case {
        const char* name;
        bool other_site;
        bool hidden;
        const char* kept;  // what the page's mark reads after going back
    };
    const Case cases[] = {
        {"same site, shown", false, false, "\"kept\""},
        {"same site, hidden", false, true, "\"none\""},
        {"other site, shown", true, false, "\"kept\""},
        {"other site, hidden", true, true, "\"none\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        const std::string first = server().url("/page.html");
        std::string second = server().url("/other.html");
        // The same server under another name is another site to the engine.
        if (c.other_site) second.replace(second.find("127.0.0.1"), 9, "localhost");
        auto view = open(r, first);
        ASSERT_TRUE(view);
        ASSERT_TRUE(evaluate(*view, "window.mark = 'kept', 0").ok());
        view->load_url(second);
        ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == second; }))
            << loads_text(r);
        if (c.hidden) {
            view->set_visible(false);
            wait([] { return false; }, 200ms);
            view->set_visible(true);
        }
        view->go_back();
        ASSERT_TRUE(wait([&] { return r.settled() && r.loads.back().second == first; }))
            << loads_text(r);
        EXPECT_TRUE(wait([&] { return view->title() == "Seite"; }));
        EXPECT_EQ(evaluate(*view, "window.mark || 'none'").value(), c.kept);
    }
}

}  // namespace
}  // namespace tirvo::test::contract
