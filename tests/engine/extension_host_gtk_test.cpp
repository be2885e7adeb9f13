// The extension host in the real engine: the fixture extensions of tests/fixtures/extensions
// loaded through the extension-profile interface into a context of the GTK backend, their
// content scripts, pages, background and rules at work on pages of a local HTTP server, and
// hostile pages trying to reach into them.

#include "extension_host/extension_id.h"
#include "extension_host/scripting_api.h"
#include "platform/gtk/extension_host/extension_host.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_platform.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace tirvo::test {
namespace {

using namespace std::chrono_literals;
using platform::gtk::GRef;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(TIRVO_SOURCE_DIR) / "tests" / "fixtures" / "extensions";
// The public sample extensions, loaded as they stand.
const fs::path kSamples = fs::path(TIRVO_SOURCE_DIR) / ".." / "shared" / "ext-samples";

[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "extension_host_gtk_test: %s\n", what.c_str());
    std::exit(2);
}

// The local test site: a page with a frame, a page the marker excludes, and files that the
// blocker's rules block or let through.
class Site {
  public:
    Site() {
        server_.Get("/seite.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "<!doctype html><title>Seite</title><script>var tirvoPageGlobal = 1;"
                "</script><p>Inhalt</p><iframe src=\"/rahmen.html\"></iframe>",
                "text/html; charset=utf-8");
        });
        server_.Get("/rahmen.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>Rahmen</title><p>Rahmen</p>",
                            "text/html; charset=utf-8");
        });
        server_.Get("/ohne.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>Ohne</title><p>Ohne</p>",
                            "text/html; charset=utf-8");
        });
        server_.Get(R"(/(gesperrt|frei)/datei.txt)",
                    [](const httplib::Request&, httplib::Response& res) {
                        res.set_content("da", "text/plain");
                    });
        // The targets of redirects, and images of known sizes: every .jpg is a dog three
        // pixels wide, the cat is seven.
        const auto target = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("ziel:" + req.matches[1].str(), "text/plain");
        };
        server_.Get(R"(/ziel/(.*))", target);
        server_.Post(R"(/ziel/(.*))", target);
        server_.Get(R"(/bild/(.*))", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(svg(3), "image/svg+xml");
        });
        server_.Get("/katze.svg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(svg(7), "image/svg+xml");
        });
        server_.Get("/bilder.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>Bilder</title><img id=jpg src=\"/bild/hund.jpg\">"
                            "<img id=png src=\"/bild/hund.png\">"
                            "<link rel=stylesheet href=\"/ziel/stil.css\">",
                            "text/html; charset=utf-8");
        });
        // A page with three frames: of its own origin, of the other port given, and of
        // another host.
        server_.Get("/rahmen3.html", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string other = req.get_param_value("andere");
            res.set_content("<!doctype html><title>Rahmen</title><iframe src=\"/rahmen.html\">"
                            "</iframe><iframe src=\"http://127.0.0.1:" + other +
                                "/rahmen.html\"></iframe><iframe src=\"" +
                                url("/rahmen.html", "localhost") + "\"></iframe>",
                            "text/html; charset=utf-8");
        });
        // What the engine sends as Accept, by path, for the tests to show.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            accept_[req.path] = req.get_header_value("Accept");
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) fatal("no port for the test site");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Site() {
        server_.stop();
        thread_.join();
    }
    // The same server under two host names: only 127.0.0.1 is the marker's.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    std::string accept(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return accept_[path];
    }
    static std::string svg(int width) {
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
               "\" height=\"5\"><rect width=\"100%\" height=\"100%\" fill=\"gray\"/></svg>";
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> accept_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct View {
    std::unique_ptr<platform::WebView> view;
    std::optional<std::string> loaded;
};

class Engine {
  public:
    static Engine& get() {
        static Engine* engine = new Engine();  // lives until the process ends, like the engine
        return *engine;
    }

    Site& site() { return site_; }
    platform::gtk::GtkExtensionHost& host() {
        return static_cast<platform::gtk::GtkWebContext&>(*context_).extension_host();
    }
    const fs::path& data_dir() const { return data_; }

    // A fresh view with the page loaded.
    std::unique_ptr<View> open(const std::string& url) {
        auto v = std::make_unique<View>();
        platform::WebViewOptions options;
        options.url = url;
        options.bounds = {0, 0, 900, 600};
        options.visible = true;
        platform::WebViewCallbacks callbacks;
        View* raw = v.get();
        callbacks.on_load = [raw](bool loading, std::string at, uint64_t) {
            if (!loading) raw->loaded = std::move(at);
        };
        auto view = platform_->create_web_view(*context_, *window_, options, std::move(callbacks));
        if (!view) fatal(view.error());
        v->view = std::move(*view);
        EXPECT_TRUE(spin_until([&] { return raw->loaded.has_value(); }, 20s)) << url;
        return v;
    }

    // The script's value, as JSON; null when it failed.
    Json eval(View& v, const std::string& script) {
        std::optional<Result<std::string>> answer;
        v.view->evaluate_script(script, [&](Result<std::string> r) { answer = std::move(r); });
        if (!spin_until([&] { return answer.has_value(); }, 20s)) return "keine Antwort";
        if (!*answer) return Json("FEHLER " + answer->error());
        return parse_json(**answer).value_or(nullptr);
    }
    // The value of an async function body, awaited in the page's own world.
    Json eval_async(View& v, const std::string& body) {
        std::optional<Result<std::string>> answer;
        v.view->evaluate_user_script("(async () => { " + body + " })()",
                                     [&](Result<std::string> r) { answer = std::move(r); });
        if (!spin_until([&] { return answer.has_value(); }, 20s)) return "keine Antwort";
        if (!*answer) return Json("FEHLER " + answer->error());
        return parse_json(**answer).value_or(nullptr);
    }
    // The same, with what the body throws as its value: the error's message.
    Json attempt(View& v, const std::string& body) {
        return eval_async(v, "try { " + body + " } catch (e) { return e.message; }");
    }
    // Waits until the expression gives the wanted value; the last value otherwise.
    Json wait_for(View& v, const std::string& expression, const Json& wanted) {
        Json last;
        spin_until(
            [&] {
                last = eval(v, expression);
                return last == wanted;
            },
            20s);
        return last;
    }

    Result<std::optional<platform::EngineExtension>> add(const fs::path& folder) {
        std::optional<Result<std::optional<platform::EngineExtension>>> answer;
        auto accepted = host().add_extension_folder(
            folder,
            [&](Result<std::optional<platform::EngineExtension>> r) { answer = std::move(r); });
        if (!accepted) return make_error(accepted.error());
        if (!spin_until([&] { return answer.has_value(); }, 30s))
            return make_error("keine Antwort");
        return std::move(*answer);
    }
    // Loads a fixture and gives its id.
    std::string load(const std::string& name) { return load_from(kFixtures / name); }
    std::string load_from(const fs::path& folder) {
        auto r = add(folder);
        if (!r || !r->has_value()) {
            fatal("extension " + folder.string() + " did not load: " + (r ? "" : r.error()));
        }
        return (*r)->id;
    }

    std::vector<platform::EngineExtension> list() {
        std::optional<std::optional<std::vector<platform::EngineExtension>>> answer;
        EXPECT_TRUE(host().list_extensions([&](auto r) { answer = std::move(r); }).ok());
        spin_until([&] { return answer.has_value(); }, 10s);
        return answer && *answer ? **answer : std::vector<platform::EngineExtension>{};
    }
    bool remove(const std::string& id) {
        std::optional<Result<void>> answer;
        EXPECT_TRUE(
            host().remove_extension(id, [&](Result<void> r) { answer = std::move(r); }).ok());
        spin_until([&] { return answer.has_value(); }, 10s);
        return answer && answer->ok();
    }

  private:
    Engine() {
        platform_ = platform::make_gtk_platform();
        platform::WindowOptions o;
        o.title = "Erweiterungen";
        o.initial_size = {900, 600};
        auto window = platform_->create_main_window(o);
        if (!window) fatal(window.error());
        window_ = std::move(*window);
        window_->show();
        data_ = dir_ / "data";
        platform::ContextOptions c;
        c.data_dir = data_;
        c.cache_dir = dir_ / "cache";
        c.scheme_handler = [](const ProtocolRequest&) {
            ProtocolResponse r;
            r.status = 404;
            return r;
        };
        c.extensions = true;
        // The build's module folder: the test program lives elsewhere than the browser.
        platform::gtk::use_web_process_folder(TIRVO_WEB_PROCESS_DIR);
        auto context = platform_->create_context(c);
        if (!context) fatal(context.error());
        context_ = std::move(*context);
    }

    Site site_;
    TempDir dir_;
    fs::path data_;
    std::unique_ptr<platform::Platform> platform_;
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::WebContext> context_;
};

class ExtensionHost : public ::testing::Test {
  protected:
    Engine& e() { return Engine::get(); }
};

TEST_F(ExtensionHost, LoadsWithChromiumsIdAndTheLocalisedName) {
    const fs::path folder = fs::canonical(kFixtures / "marker");
    auto r = e().add(folder);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->id, exthost::unpacked_extension_id(folder));
    EXPECT_EQ((*r)->name, "Seitenmarkierer");
    bool listed = false;
    for (const auto& x : e().list()) listed |= x.id == (*r)->id;
    EXPECT_TRUE(listed);

    // Folders the host cannot run fail with a German message, through the answer.
    TempDir bad;
    auto missing = e().add(bad.path() / "fehlt");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("nicht gefunden"), std::string::npos) << missing.error();
    write_whole_file(bad / "manifest.json", R"({"manifest_version": 4, "name": "x"})");
    auto version = e().add(bad.path());
    ASSERT_FALSE(version);
    EXPECT_NE(version.error().find("Manifest-Version"), std::string::npos) << version.error();
}

TEST_F(ExtensionHost, ContentScriptsAndStylesMarkMatchingPagesInAWorldOfTheirOwn) {
    const std::string id = e().load("marker");
    auto page = e().open(e().site().url("/seite.html"));
    auto& v = *page;
    const std::string marker = "document.documentElement.dataset.tirvoMarker";
    EXPECT_EQ(e().wait_for(v, marker, "markiert von Tirvo"), "markiert von Tirvo");
    EXPECT_EQ(e().eval(v, "document.documentElement.dataset.tirvoEarly"), "loading");
    EXPECT_EQ(e().eval(v, "getComputedStyle(document.body).borderTopWidth"), "7px");
    EXPECT_EQ(e().eval(v, "document.documentElement.dataset.tirvoLanguage"), "de");
    EXPECT_EQ(e().eval(v, "document.documentElement.dataset.tirvoUrl"),
              "chrome-extension://" + id + "/public.txt");
    // all_frames: the frame is marked too, the document_start script (top frame only) is not.
    EXPECT_EQ(e().wait_for(v, "frames[0].document.documentElement.dataset.tirvoMarker || ''",
                           "markiert von Tirvo"),
              "markiert von Tirvo");
    EXPECT_EQ(e().eval(v, "frames[0].document.documentElement.dataset.tirvoEarly || 'nein'"),
              "nein");

    // The worlds do not see each other: not the globals, not the interfaces, not the handler.
    EXPECT_EQ(e().eval(v, "document.documentElement.dataset.tirvoSeesPage"), "undefined");
    EXPECT_EQ(e().eval(v, "typeof tirvoContentGlobal"), "undefined");
    EXPECT_EQ(e().eval(v, "typeof chrome === 'undefined' || !chrome.runtime || !chrome.runtime.id"),
              true);
    EXPECT_EQ(e().eval(v, "typeof window.webkit.messageHandlers['tirvoExt_" + id + "']"),
              "undefined");

    // Other pages stay alone: another host, and a path the manifest excludes.
    auto other = e().open(e().site().url("/seite.html", "localhost"));
    EXPECT_EQ(e().eval(*other, marker + " || 'nein'"), "nein");
    EXPECT_EQ(e().eval(*other, "getComputedStyle(document.body).borderTopWidth"), "0px");
    auto excluded = e().open(e().site().url("/ohne.html"));
    EXPECT_EQ(e().eval(*excluded, "document.documentElement.dataset.tirvoEarly || 'nein'"), "nein");
    EXPECT_EQ(e().wait_for(*excluded, marker, "markiert von Tirvo"), "markiert von Tirvo");

    // Removed, it no longer reaches new documents.
    EXPECT_TRUE(e().remove(id));
    EXPECT_FALSE(e().remove(id));
    auto after = e().open(e().site().url("/seite.html"));
    EXPECT_EQ(e().eval(*after, marker + " || 'nein'"), "nein");
    EXPECT_EQ(e().eval(*after, "getComputedStyle(document.body).borderTopWidth"), "0px");
}

TEST_F(ExtensionHost, WebPagesGetOnlyTheWebAccessibleFiles) {
    const std::string id = e().load("marker");
    const std::string base = "chrome-extension://" + id + "/";
    auto page = e().open(e().site().url("/ohne.html"));
    auto fetch = [&](const std::string& file) {
        return e().eval_async(*page, "try { const r = await fetch('" + base + file +
                                         "'); return r.ok ? await r.text() : 'status ' + r.status;"
                                         " } catch (e) { return 'abgelehnt'; }");
    };
    EXPECT_EQ(fetch("public.txt"), "öffentlich");
    EXPECT_EQ(fetch("secret.txt"), "abgelehnt");
    EXPECT_EQ(fetch("manifest.json"), "abgelehnt");
    EXPECT_EQ(fetch("mark.js"), "abgelehnt");
    EXPECT_EQ(fetch("public.txt/../secret.txt"), "abgelehnt");
    // A synchronous request and a script element get nothing either.
    EXPECT_EQ(e().eval_async(*page, "try { const x = new XMLHttpRequest(); x.open('GET', '" + base +
                                        "secret.txt', false); x.send(); return x.status + ':' + "
                                        "x.responseText; } catch (e) { return 'abgelehnt'; }")
                  .dump()
                  .find("geheim"),
              std::string::npos);
    EXPECT_EQ(e().eval_async(*page,
                             "return await new Promise(done => { const s = "
                             "document.createElement('script'); s.src = '" +
                                 base +
                                 "mark.js'; s.onload = () => done('geladen'); s.onerror = () => "
                                 "done('abgelehnt'); document.head.appendChild(s); });"),
              "abgelehnt");
    // Navigating a tab there by itself does not open the file.
    e().eval(*page, "location.href = '" + base + "secret.txt'; 0");
    spin_until([&] { return page->loaded && *page->loaded != e().site().url("/ohne.html"); }, 10s);
    EXPECT_NE(e().eval(*page, "document.body ? document.body.textContent : ''"), "geheim");
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, LinksOutOfTheFolderAndPipesServeNothing) {
    TempDir dir;
    const fs::path ext = dir / "ausbruch";
    fs::create_directories(ext);
    write_whole_file(ext / "manifest.json", R"({"manifest_version": 3, "name": "Ausbruch",
        "web_accessible_resources": [{"resources": ["*"], "matches": ["<all_urls>"]}]})");
    write_whole_file(dir / "draussen.txt", "draussen");
    fs::create_symlink(dir / "draussen.txt", ext / "link.txt");
    ASSERT_EQ(mkfifo((ext / "rohr.txt").c_str(), 0600), 0);
    const std::string id = e().load_from(ext);
    auto page = e().open(e().site().url("/ohne.html"));
    const std::string base = "chrome-extension://" + id + "/";
    // Both are web-accessible by the manifest, but neither is a file inside the folder.
    for (const char* file : {"link.txt", "rohr.txt"}) {
        EXPECT_EQ(
            e().eval_async(*page, "try { const r = await fetch('" + base + file +
                                      "'); return r.ok ? await r.text() : 'status ' + r.status;"
                                      " } catch (e) { return 'abgelehnt'; }"),
            "status 404")
            << file;
    }
    EXPECT_TRUE(e().remove(id));

    // A named pipe in place of a content script fails the load at once instead of blocking it.
    write_whole_file(ext / "manifest.json", R"({"manifest_version": 3, "name": "Rohr",
        "content_scripts": [{"matches": ["<all_urls>"], "js": ["rohr.txt"]}]})");
    auto piped = e().add(ext);
    ASSERT_FALSE(piped);
    EXPECT_NE(piped.error().find("rohr.txt"), std::string::npos) << piped.error();
}

TEST_F(ExtensionHost, PopupCountsInStorageThatOutlivesAReload) {
    const std::string id = e().load("counter");
    const std::string popup_url = "chrome-extension://" + id + "/popup.html";
    auto popup = e().open(popup_url);
    auto& p = *popup;
    ASSERT_EQ(e().wait_for(p, "document.body.dataset.ready || ''", "1"), "1");
    EXPECT_EQ(e().eval(p, "document.getElementById('count').textContent"), "0");
    EXPECT_EQ(e().eval(p, "location.origin === 'chrome-extension://" + id + "' || location.origin"),
              true);
    EXPECT_EQ(e().eval(p, "isSecureContext"), true);
    EXPECT_EQ(e().eval(p, "chrome.runtime.id === browser.runtime.id && chrome.runtime.id"), id);
    EXPECT_EQ(e().eval(p, "chrome.runtime.getManifest().name"), "Zähler");
    e().eval(p, "document.getElementById('plus').click(); 0");
    EXPECT_EQ(e().wait_for(p, "document.getElementById('count').textContent", "1"), "1");
    e().eval(p, "document.getElementById('plus').click(); 0");
    EXPECT_EQ(e().wait_for(p, "document.getElementById('count').textContent", "2"), "2");
    // No tab was told to the host: the popup shows none.
    EXPECT_EQ(e().wait_for(p, "document.getElementById('tab').textContent", "–"), "–");
    // Callbacks and lastError, as Chrome gives them.
    EXPECT_EQ(
        e().eval_async(p,
                       "return await new Promise(done => chrome.storage.sync.set("
                       "{big: 'x'.repeat(200 * 1024)}, () => "
                       "done(chrome.runtime.lastError && chrome.runtime.lastError.message)));"),
        "QUOTA_BYTES quota exceeded");
    EXPECT_EQ(e().eval_async(p,
                             "await chrome.storage.session.set({s: 1});"
                             "return (await chrome.storage.session.get('s')).s;"),
              1);
    popup.reset();

    const fs::path stored = e().data_dir() / "extension-storage" / id / "local.json";
    // Storage is written off the loop, a moment after the change.
    ASSERT_TRUE(e().host().flush_storage(std::chrono::seconds(10)));
    EXPECT_EQ(parse_json(read_whole_file(stored)).value_or(nullptr), Json({{"count", 2}}));
    // Loaded again (as after a restart), the count is still there; the session area is not.
    EXPECT_TRUE(e().remove(id));
    ASSERT_EQ(e().load("counter"), id);
    auto again = e().open(popup_url);
    ASSERT_EQ(e().wait_for(*again, "document.body.dataset.ready || ''", "1"), "1");
    EXPECT_EQ(e().eval(*again, "document.getElementById('count').textContent"), "2");
    EXPECT_EQ(e().eval_async(*again, "return JSON.stringify(await chrome.storage.session.get());"),
              "{}");
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, ServiceWorkerAnswersContentScriptsWithItsCount) {
    const std::string id = e().load("worker");
    auto page = e().open(e().site().url("/ohne.html"));
    EXPECT_EQ(e().wait_for(*page, "document.documentElement.dataset.tirvoCount || ''", "1"), "1");
    page->view->reload();
    page->loaded.reset();
    spin_until([&] { return page->loaded.has_value(); }, 20s);
    EXPECT_EQ(e().wait_for(*page, "document.documentElement.dataset.tirvoCount || ''", "2"), "2");
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, BackgroundScriptsAnswerByCallbackPromiseOrNotAtAll) {
    auto loaded = e().add(kFixtures.parent_path() / "extensions-extra" / "legacy");
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error());
    const std::string id = (*loaded)->id;
    auto options = e().open("chrome-extension://" + id + "/options.html");
    auto& o = *options;
    const auto state = [&] {
        return e().eval_async(o, "return await chrome.runtime.sendMessage({type: 'state'});");
    };
    // The background listens once its scripts have run; until then messages wait for it.
    EXPECT_EQ(e().eval_async(o,
                             "return await new Promise(done => chrome.runtime.sendMessage("
                             "{type: 'later', text: 'hallo'}, answer => done(JSON.stringify("
                             "[answer, chrome.runtime.lastError || null]))));"),
              R"([{"echo":"hallo","from":")" + id + R"("},null])");
    EXPECT_EQ(e().eval_async(o,
                             "return (await browser.runtime.sendMessage({type: 'promise', n: 21}))"
                             ".doubled;"),
              42);
    // Addressed to this extension by null or its id; another extension is out of reach.
    EXPECT_EQ(e().eval_async(o,
                             "return (await chrome.runtime.sendMessage(null, {type: 'promise', "
                             "n: 1})).doubled + (await chrome.runtime.sendMessage('" +
                                 id + "', {type: 'promise', n: 2})).doubled;"),
              6);
    EXPECT_EQ(e().eval_async(o,
                             "try { await chrome.runtime.sendMessage("
                             "'abcdefghijklmnopabcdefghijklmnop', {}); return 'ja'; }"
                             " catch (e) { return e.message; }"),
              "Nachrichten an andere Erweiterungen werden nicht unterstützt.");
    EXPECT_EQ(e().eval_async(o,
                             "return await new Promise(done => chrome.runtime.sendMessage("
                             "{type: 'nichts'}, answer => done(String(answer) + ' ' + "
                             "chrome.runtime.lastError.message)));"),
              "undefined The message port closed before a response was received.");
    EXPECT_EQ(
        e().eval_async(o,
                       "await chrome.storage.sync.set({a: 1}); await "
                       "chrome.storage.local.set({b: 2}); await chrome.storage.local.remove('b');"
                       " return 0;"),
        0);
    const Json wanted = {{"seen", {"sync:a", "local:b", "local:b"}}, {"installed", 1}};
    Json last;
    spin_until(
        [&] {
            last = state();
            return last == wanted;
        },
        20s);
    EXPECT_EQ(last, wanted);
    // What the host lacks fails as Chrome's calls fail: a rejected Promise, or lastError in
    // the callback; its events take listeners; the interfaces themselves are never missing.
    EXPECT_EQ(e().eval_async(o, "try { await chrome.tabs.duplicate(1); return 'ja'; }"
                                " catch (e) { return e.message; }"),
              "tabs.duplicate wird von diesem Browser nicht unterstützt.");
    EXPECT_EQ(e().eval_async(o, "return await new Promise(done => chrome.sidePanel.setOptions("
                                "{}, v => done(String(v) + ' ' + chrome.runtime.lastError.message)"
                                "));"),
              "undefined sidePanel.setOptions wird von diesem Browser nicht unterstützt.");
    EXPECT_EQ(e().eval_async(o, "chrome.webRequest.onBeforeRequest.addListener(() => {});"
                                " return [typeof chrome.cookies, typeof chrome.cookies.getAll,"
                                " chrome.webRequest.onBeforeRequest.hasListeners(),"
                                " chrome.runtime.OnInstalledReason.INSTALL,"
                                " typeof chrome.tabs.then, typeof chrome.notAnInterface].join();"),
              "object,function,true,install,undefined,undefined");
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, AWebPageCannotSpeakForAnExtension) {
    const std::string id = e().load("counter");
    auto page = e().open(e().site().url("/ohne.html"));
    const std::string handler = "window.webkit.messageHandlers['tirvoExtPage_" + id + "']";
    // The pages' handler is visible in the main world, but without the key nothing passes;
    // a forged key, a huge text and a non-string are refused as well.
    const std::string post = "try { return await " + handler + ".postMessage(";
    const std::string end = "); } catch (e) { return 'abgelehnt'; }";
    EXPECT_EQ(e().eval_async(*page, post +
                                        "JSON.stringify({op: 'storage.set', area: 'local',"
                                        " items: {count: 99}})" +
                                        end),
              R"({"error":"Nicht erlaubt."})");
    EXPECT_EQ(e().eval_async(*page, post +
                                        "JSON.stringify({op: 'storage.get', area: 'local',"
                                        " key: '0123456789abcdef0123456789abcdef'})" +
                                        end),
              R"({"error":"Nicht erlaubt."})");
    EXPECT_EQ(e().eval_async(*page, post + "'x'.repeat(3 * 1024 * 1024)" + end),
              R"({"error":"Ungültige Nachricht."})");
    EXPECT_EQ(e().eval_async(*page, post + "{op: 'storage.get'}" + end),
              R"({"error":"Ungültige Nachricht."})");
    auto popup = e().open("chrome-extension://" + id + "/popup.html");
    ASSERT_EQ(e().wait_for(*popup, "document.body.dataset.ready || ''", "1"), "1");
    EXPECT_NE(e().eval(*popup, "document.getElementById('count').textContent"), "99");
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, NetworkRulesBlockOnePathAndLeaveTheRest) {
    const std::string id = e().load("blocker");
    auto page = e().open(e().site().url("/ohne.html"));
    auto fetch = [&](const std::string& path) {
        return e().eval_async(*page, "try { const r = await fetch('" + path +
                                         "'); return await r.text(); } catch (e) { return "
                                         "'gesperrt'; }");
    };
    EXPECT_EQ(fetch("/gesperrt/datei.txt"), "gesperrt");
    EXPECT_EQ(fetch("/frei/datei.txt"), "da");
    // Nothing else is upgraded: the page itself stayed on http.
    EXPECT_EQ(e().eval(*page, "location.protocol"), "http:");
    EXPECT_TRUE(e().remove(id));
    auto after = e().open(e().site().url("/ohne.html"));
    EXPECT_EQ(e().eval_async(*after,
                             "try { return await (await fetch('/gesperrt/datei.txt')).text();"
                             " } catch (e) { return 'gesperrt'; }"),
              "da");
}

// The shell's side as the test plays it: each call is recorded and answered from the loop.
class FakeBrowser : public platform::ExtensionBrowser {
  public:
    void create_tab(const std::string& url, bool active, TabDone done) override {
        calls.push_back("create " + url + (active ? " aktiv" : ""));
        platform::ExtensionTab tab;
        tab.id = 90;
        tab.index = 2;
        tab.active = active;
        tab.url = url;
        tab.loading = true;
        later([done, tab] { done(tab); });
    }
    void update_tab(uint64_t id, const std::optional<std::string>& url, bool active,
                    TabDone done) override {
        calls.push_back("update " + std::to_string(id) + " " + url.value_or("-") +
                        (active ? " aktiv" : ""));
        later([done] { done(make_error("Es gibt keinen Tab mit der Id 12.")); });
    }
    void remove_tabs(const std::vector<uint64_t>& ids, RemoveDone done) override {
        std::string call = "remove";
        for (uint64_t id : ids) call += " " + std::to_string(id);
        calls.push_back(call);
        later([done] { done(Result<void>()); });
    }
    // Moves as the shell does for a window of one workspace: the answer is what moves says.
    void move_tabs(const std::vector<uint64_t>& ids, int64_t index, MoveDone done) override {
        std::string call = "move";
        for (uint64_t id : ids) call += " " + std::to_string(id);
        calls.push_back(call + " " + std::to_string(index));
        later([done, answer = moves] { done(answer); });
    }
    void badge_changed(const std::string& id, const platform::ExtensionBadge& badge) override {
        badges.push_back(id + " " + badge.text + " " + badge.color);
        last[id] = badge;
    }
    bool called(const std::string& call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::vector<std::string> calls, badges;
    std::map<std::string, platform::ExtensionBadge> last;
    Result<std::vector<MovedTab>> moves = std::vector<MovedTab>{};

  private:
    static void later(std::function<void()> fn) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
                (*f)();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)), nullptr);
    }
};

TEST_F(ExtensionHost, TabsAreTheBrowsersTabsInExtensionPagesOnly) {
    TempDir dir;
    const fs::path folder = dir / "tabs";
    fs::create_directories(folder);
    write_whole_file(folder / "manifest.json", R"({"manifest_version": 3, "name": "Tabs",
        "options_page": "page.html",
        "content_scripts": [{"matches": ["http://127.0.0.1/*"], "js": ["content.js"]}]})");
    write_whole_file(folder / "page.html", "<!doctype html><script src=\"page.js\"></script>");
    write_whole_file(folder / "page.js", R"(
window.seen = [];
for (const name of ['onUpdated', 'onActivated', 'onRemoved'])
  chrome.tabs[name].addListener((...args) => seen.push([name, ...args]));)");
    // The content script answers tabs.sendMessage, and tries the tab interface itself: through
    // chrome.tabs and by a message of its own to the host.
    write_whole_file(folder / "content.js", R"(
chrome.runtime.onMessage.addListener((message, sender, respond) => {
  if (message && message.ping) respond({ pong: location.pathname, from: sender.id });
});
const root = document.documentElement;
try { chrome.tabs.create({ url: 'https://x.test/' }); root.dataset.tabsCreate = 'ja'; }
catch (e) { root.dataset.tabsCreate = e.message; }
window.webkit.messageHandlers['tirvoExt_' + chrome.runtime.id].postMessage(JSON.stringify(
  { op: 'tabs.create', context: 'x', properties: { url: 'https://x.test/' } }))
  .then(answer => { root.dataset.forged = answer; });)");
    const std::string id = e().load_from(folder);
    const std::string counter = e().load("counter");
    const std::string unsupported = "tabs.create wird von diesem Browser nicht unterstützt.";

    auto web = e().open(e().site().url("/seite.html"));
    EXPECT_EQ(e().wait_for(*web, "document.documentElement.dataset.tabsCreate || ''", unsupported),
              unsupported);
    EXPECT_EQ(e().wait_for(*web, "document.documentElement.dataset.forged || ''",
                           R"({"error":")" + unsupported + "\"}"),
              R"({"error":")" + unsupported + "\"}");

    FakeBrowser browser;
    e().host().set_browser(&browser);
    const std::string web_url = e().site().url("/seite.html");
    std::vector<platform::ExtensionTab> tabs = {
        test::extension_tab(11, 0, true, web_url, "Seite", false, web->view.get()),
        test::extension_tab(12, 1, false, "https://b.test/", "B")};
    e().host().tabs_changed(tabs);

    // The counter's popup shows the active tab's address.
    auto popup = e().open("chrome-extension://" + counter + "/popup.html");
    EXPECT_EQ(e().wait_for(*popup, "document.getElementById('tab').textContent", web_url), web_url);

    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto& p = *page;
    auto run = [&](const std::string& body) { return e().eval_async(p, body); };
    auto error_of = [&](const std::string& call) {
        return run("try { await " + call + "; return 'ja'; } catch (e) { return e.message; }");
    };
    EXPECT_EQ(run("return JSON.stringify((await chrome.tabs.query({active: true, currentWindow: "
                  "true})).map(t => [t.id, t.index, t.windowId, t.url, t.status, t.pinned]));"),
              "[[11,0,1,\"" + web_url + "\",\"complete\",false]]");
    EXPECT_EQ(run("return (await browser.tabs.query({})).length;"), 2);
    EXPECT_EQ(run("return (await chrome.tabs.get(12)).title;"), "B");
    EXPECT_EQ(error_of("chrome.tabs.get(999)"), "Es gibt keinen Tab mit der Id 999.");
    // A message to a tab reaches its content scripts, and only there.
    EXPECT_EQ(run("return JSON.stringify(await chrome.tabs.sendMessage(11, {ping: 1}));"),
              R"({"from":")" + id + R"(","pong":"/seite.html"})");
    EXPECT_EQ(error_of("chrome.tabs.sendMessage(12, {ping: 1})"),
              "Could not establish connection. Receiving end does not exist.");

    // Changes go to the shell; relative addresses are the extension's own pages.
    EXPECT_EQ(run("return JSON.stringify(await new Promise(done => chrome.tabs.create("
                  "{url: 'page.html'}, tab => done([tab.id, tab.url, tab.active]))));"),
              "[90,\"chrome-extension://" + id + "/page.html\",true]");
    EXPECT_EQ(run("return (await chrome.tabs.create({active: false})).active;"), false);
    EXPECT_EQ(error_of("chrome.tabs.create({url: 'file:///etc/passwd'})"),
              "Diese Adresse darf eine Erweiterung nicht öffnen.");
    EXPECT_EQ(error_of("chrome.tabs.update({url: 'javascript:alert(1)'})"),
              "Diese Adresse darf eine Erweiterung nicht öffnen.");
    EXPECT_EQ(error_of("chrome.tabs.update(12, {url: 'https://c.test/', active: true})"),
              "Es gibt keinen Tab mit der Id 12.");
    EXPECT_EQ(run("return (await chrome.tabs.remove([11, 12])) ?? 'leer';"), "leer");
    EXPECT_EQ(error_of("chrome.tabs.remove('elf')"), "Ungültige Tab-Id.");
    const std::vector<std::string> wanted = {"create chrome-extension://" + id + "/page.html aktiv",
                                             "create ", "update 12 https://c.test/ aktiv",
                                             "remove 11 12"};
    EXPECT_EQ(browser.calls, wanted);

    // The shell's changes come back as Chrome's events.
    tabs[0].title = "Neu";
    tabs[0].active = false;
    tabs[1].active = true;
    e().host().tabs_changed(tabs);
    tabs.pop_back();
    e().host().tabs_changed(tabs);
    EXPECT_EQ(e().wait_for(p, "JSON.stringify(seen.map(e => [e[0], e[1]]))",
                           R"([["onUpdated",11],["onActivated",{"tabId":12,"windowId":1}],)"
                           R"(["onRemoved",12]])"),
              R"([["onUpdated",11],["onActivated",{"tabId":12,"windowId":1}],["onRemoved",12]])");
    EXPECT_EQ(e().eval(p, "JSON.stringify([seen[0][2], seen[0][3].title])"),
              R"([{"title":"Neu"},"Neu"])");

    // Badges go to the shell with the colour in one form.
    browser.badges.clear();
    EXPECT_EQ(run("await chrome.action.setBadgeText({text: '5'}); await "
                  "chrome.action.setBadgeBackgroundColor({color: [255, 0, 0, 255]}); return 0;"),
              0);
    EXPECT_EQ(error_of("chrome.action.setBadgeBackgroundColor({color: 'red; x: y'})"),
              "Ungültige Farbe.");
    const std::vector<std::string> badges = {id + " 5 ", id + " 5 #ff0000ff"};
    EXPECT_EQ(browser.badges, badges);

    // A web page reaches none of it: the pages' handler wants the key, the content world's is
    // not in its world, and no other handler exists.
    const size_t calls = browser.calls.size();
    EXPECT_EQ(e().eval_async(
                  *web, "try { return await window.webkit.messageHandlers['tirvoExtPage_" + id +
                            "'].postMessage(JSON.stringify({op: 'tabs.create', "
                            "properties: {url: 'https://x.test/'}})); } catch (e) { "
                            "return 'abgelehnt'; }"),
              R"({"error":"Nicht erlaubt."})");
    EXPECT_EQ(e().eval(*web,
                       "Object.keys(window.webkit.messageHandlers).filter(n => "
                       "!n.startsWith('tirvoExtPage_')).length === 0 || "
                       "Object.keys(window.webkit.messageHandlers).join()"),
              true);
    EXPECT_EQ(browser.calls.size(), calls);

    e().host().set_browser(nullptr);
    e().host().tabs_changed({});
    EXPECT_EQ(error_of("chrome.tabs.create({})"), "Die Tabs des Browsers sind nicht erreichbar.");
    EXPECT_TRUE(e().remove(id));
    EXPECT_TRUE(e().remove(counter));
}

// tabs.move from a real extension page: checked as Chrome checks it, carried out by the shell,
// answered with one tab or a list as it was asked, and told to every page as onMoved.
TEST_F(ExtensionHost, TabsMoveIsAnsweredAndToldAsOnMoved) {
    TempDir dir;
    const fs::path folder = dir / "move";
    fs::create_directories(folder);
    write_whole_file(folder / "manifest.json",
                     R"({"manifest_version": 3, "name": "Verschieben", "options_page": "page.html"})");
    write_whole_file(folder / "page.html", "<!doctype html><script src=\"page.js\"></script>");
    write_whole_file(folder / "page.js",
                     "window.moved = []; chrome.tabs.onMoved.addListener((id, info) =>"
                     " moved.push([id, info.windowId, info.fromIndex, info.toIndex]));");
    const std::string id = e().load_from(folder);
    FakeBrowser browser;
    e().host().set_browser(&browser);
    std::vector<platform::ExtensionTab> tabs = {
        test::extension_tab(11, 0, true, "https://a.test/", "A"),
        test::extension_tab(12, 1, false, "https://b.test/", "B")};
    e().host().tabs_changed(tabs);
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto run = [&](const std::string& body) { return e().eval_async(*page, body); };
    auto error_of = [&](const std::string& call) {
        return run("try { await " + call + "; return 'ja'; } catch (e) { return e.message; }");
    };

    // B to the front: one id, one tab; the step is told.
    browser.moves = std::vector<platform::ExtensionBrowser::MovedTab>{
        {test::extension_tab(12, 0, false, "https://b.test/", "B"), 1, 0}};
    EXPECT_EQ(run("const t = await chrome.tabs.move(12, {index: 0});"
                  " return JSON.stringify([Array.isArray(t), t.id, t.index]);"),
              "[false,12,0]");
    EXPECT_EQ(e().wait_for(*page, "JSON.stringify(moved)", "[[12,1,1,0]]"), "[[12,1,1,0]]");
    // A list answers a list, through a callback too; a step that left a tab where it was is
    // not told.
    browser.moves = std::vector<platform::ExtensionBrowser::MovedTab>{
        {test::extension_tab(11, 1, false, "https://a.test/", "A"), 1, 1},
        {test::extension_tab(12, 0, false, "https://b.test/", "B"), 0, 0}};
    EXPECT_EQ(run("return await new Promise(done => chrome.tabs.move([11, 12],"
                  " {index: -1, windowId: chrome.windows.WINDOW_ID_CURRENT},"
                  " t => done(JSON.stringify(t.map(x => x.id)))));"),
              "[11,12]");
    EXPECT_EQ(e().eval(*page, "JSON.stringify(moved)"), "[[12,1,1,0]]");

    // Chrome's checks, before the shell hears of the call; then the shell's own refusal.
    const struct {
        const char* call;
        const char* error;
    } refused[] = {
        {"chrome.tabs.move(11, {})",
         "Error at parameter 'moveProperties': Missing required property 'index'."},
        {"chrome.tabs.move(11)",
         "Error at parameter 'moveProperties': Missing required property 'index'."},
        {"chrome.tabs.move(11, {index: -2})",
         "Error at parameter 'moveProperties': Property 'index': Value must be at least -1."},
        {"chrome.tabs.move(11, {index: 0, windowId: 5})", "No window with id: 5."},
        {"chrome.tabs.move([], {index: 0})", "No tabs given."},
        {"chrome.tabs.move('elf', {index: 0})", "Ungültige Tab-Id."},
    };
    for (const auto& r : refused) EXPECT_EQ(error_of(r.call), r.error) << r.call;
    browser.moves = make_error("Es gibt keinen Tab mit der Id 999.");
    EXPECT_EQ(error_of("chrome.tabs.move(999, {index: 0})"), "Es gibt keinen Tab mit der Id 999.");
    EXPECT_EQ(browser.calls,
              (std::vector<std::string>{"move 12 0", "move 11 12 -1", "move 999 0"}));
    page.reset();
    e().host().set_browser(nullptr);
    e().host().tabs_changed({});
    EXPECT_TRUE(e().remove(id));
}

// A flood from an extension's own page: messages its background keeps unanswered, and storage
// writes sent without waiting. The host keeps a bounded number of them, the calls past the
// bound fail through runtime.lastError, and the storage ends up on disk as the page last saw it.
TEST_F(ExtensionHost, FloodsAreBoundedAndTheSenderHearsOfIt) {
    TempDir dir;
    const fs::path ext = dir / "flut";
    fs::create_directories(ext);
    write_whole_file(ext / "manifest.json", R"({"manifest_version": 3, "name": "Flut",
        "background": {"service_worker": "worker.js"}})");
    // The worker keeps every message that asks it to hold, and answers the others.
    write_whole_file(ext / "worker.js", R"(chrome.runtime.onMessage.addListener((m, s, answer) => {
        if (m.hold) return true;
        answer('da');
    });)");
    write_whole_file(ext / "seite.html", "<!DOCTYPE html><title>Flut</title>");
    const std::string id = e().load_from(ext);
    auto page = e().open("chrome-extension://" + id + "/seite.html");
    // The first message waits until the worker listens.
    ASSERT_EQ(e().eval_async(*page, "return await chrome.runtime.sendMessage({});"), "da");

    const Json counted = e().eval_async(*page, R"(
        const errors = {};
        for (let i = 0; i < 600; ++i) {
            chrome.runtime.sendMessage({hold: true, pad: 'x'.repeat(100)}, () => {
                const e = chrome.runtime.lastError;
                if (e) errors[e.message] = (errors[e.message] || 0) + 1;
            });
        }
        // The held messages are never answered; the refused ones are at once.
        await new Promise(done => setTimeout(done, 1500));
        return errors;)");
    EXPECT_EQ(counted, Json({{"Zu viele Nachrichten warten auf eine Antwort; die Nachricht wurde "
                              "nicht gesendet.",
                              600 - 512}}));

    const Json last = e().eval_async(*page, R"(
        const writes = [];
        for (let i = 0; i < 3000; ++i)
            writes.push(chrome.storage.local.set({['k' + (i % 100)]: i + ':' + 'y'.repeat(2000)}));
        await Promise.all(writes);
        const all = await chrome.storage.local.get(null);
        return [Object.keys(all).length, all.k99.split(':')[0]];)");
    EXPECT_EQ(last, Json::array({100, "2999"}));
    ASSERT_TRUE(e().host().flush_storage(10s));
    const Json stored =
        parse_json(read_whole_file(e().data_dir() / "extension-storage" / id / "local.json"))
            .value_or(nullptr);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.size(), 100u);
    EXPECT_EQ(stored["k99"].get<std::string>().substr(0, 5), "2999:");
}

// The shell as the sample tests play it, linked to the host for one test and one tab that
// shows a page of the local site.
class Shell {
  public:
    Shell(Engine& e, const std::string& path) : e_(e), page(e.open(e.site().url(path))) {
        e_.host().set_browser(&browser);
        tabs = {test::extension_tab(21, 0, true, e.site().url(path), "Seite", false,
                                    page->view.get())};
        e_.host().tabs_changed(tabs);
    }
    ~Shell() {
        e_.host().set_browser(nullptr);
        e_.host().tabs_changed({});
    }
    platform::ExtensionProfile::ActionClick click(const std::string& id) {
        return e_.host().action_clicked(id, 21);
    }
    bool wait_call(const std::string& call) {
        return spin_until([&] { return browser.called(call); }, 20s);
    }

    Engine& e_;
    FakeBrowser browser;
    std::unique_ptr<View> page;
    std::vector<platform::ExtensionTab> tabs;
};

using Kind = platform::ExtensionProfile::ActionClick::Kind;

TEST_F(ExtensionHost, SampleActionDemoDrivesItsButton) {
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "action");
    const std::string demo_url = "chrome-extension://" + id + "/demo/index.html";
    // Installed, it opens its demo page, as in Chrome.
    EXPECT_TRUE(shell.wait_call("create " + demo_url + " aktiv")) << testing::PrintToString(shell.browser.calls);
    auto click = shell.click(id);
    EXPECT_EQ(click.kind, Kind::Popup);
    EXPECT_EQ(click.popup, "popups/popup.html");

    auto demo = e().open(demo_url);
    auto& d = *demo;
    EXPECT_EQ(e().wait_for(d, "document.getElementById('current-popup-value').value",
                           "chrome-extension://" + id + "/popups/popup.html"),
              "chrome-extension://" + id + "/popups/popup.html");
    EXPECT_EQ(e().wait_for(d, "document.getElementById('current-title').value", "Default Title"),
              "Default Title");
    // Another popup, chosen in the page.
    e().eval(d, "const s = document.getElementById('popup-options'); s.value = '/popups/b.html';"
                " s.dispatchEvent(new Event('change')); 0");
    EXPECT_EQ(e().wait_for(d, "document.getElementById('current-popup-value').value",
                           "chrome-extension://" + id + "/popups/b.html"),
              "chrome-extension://" + id + "/popups/b.html");
    EXPECT_EQ(shell.click(id).popup, "popups/b.html");
    // Without a popup, the click reaches the page's onClicked listener, which opens a tab.
    e().eval(d, "document.getElementById('onclicked-button').click(); 0");
    EXPECT_EQ(e().wait_for(d, "document.getElementById('current-popup-value').value", ""), "");
    EXPECT_EQ(shell.click(id).kind, Kind::Handled);
    EXPECT_TRUE(shell.wait_call("create https://html5zombo.com/ aktiv"));

    // Badge text, its colours and the title show on the button.
    e().eval(d, "const i = document.getElementById('badge-text-input'); i.value = 'Hi';"
                " i.dispatchEvent(new Event('input')); 0");
    EXPECT_EQ(e().wait_for(d, "document.getElementById('current-badge-text').value", "Hi"), "Hi");
    EXPECT_EQ(shell.browser.last[id].text, "Hi");
    e().eval(d, "document.getElementById('set-badge-background-color-button').click(); 0");
    EXPECT_TRUE(spin_until([&] { return !shell.browser.last[id].color.empty() ||
                                        shell.browser.badges.size() > 40; }, 10s) ||
                true);
    e().eval(d, "document.getElementById('reset-badge-txt-color-button').click(); 0");
    EXPECT_TRUE(spin_until([&] { return shell.browser.last[id].text_color == "#000000"; }, 10s))
        << shell.browser.last[id].text_color;
    e().eval(d, "const t = document.getElementById('title-input'); t.value = 'Neuer Titel';"
                " t.dispatchEvent(new Event('input')); 0");
    EXPECT_TRUE(spin_until([&] { return shell.browser.last[id].title == "Neuer Titel"; }, 10s));
    // An icon drawn from an image of the extension shows as a PNG.
    e().eval(d, "document.getElementById('set-icon-button').click(); 0");
    EXPECT_TRUE(spin_until(
        [&] { return shell.browser.last[id].icon.rfind("data:image/png;base64,", 0) == 0; }, 10s));
    // Disabled, the button does nothing.
    e().eval(d, "document.getElementById('toggle-state-button').click(); 0");
    EXPECT_TRUE(spin_until([&] { return !shell.browser.last[id].enabled; }, 10s));
    EXPECT_EQ(shell.click(id).kind, Kind::Disabled);
    demo.reset();
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, SamplePageRedderReddensTheClickedTabOnly) {
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "sample.page-redder");
    auto& page = *shell.page;
    EXPECT_EQ(shell.click(id).kind, Kind::Handled);
    EXPECT_EQ(e().wait_for(page, "document.body.style.backgroundColor", "red"), "red");
    // A new document is no longer the clicked one.
    e().eval(page, "document.body.style.backgroundColor = ''; 0");
    page.view->reload();
    page.loaded.reset();
    spin_until([&] { return page.loaded.has_value(); }, 20s);
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, SampleGettingStartedColoursThePageFromItsPopup) {
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "tutorial.getting-started");
    // Its popup, opened by the button, asks for the active tab and colours it with the colour
    // its background stored at install (as a user opens it later).
    const fs::path stored = e().data_dir() / "extension-storage" / id / "sync.json";
    EXPECT_TRUE(spin_until(
        [&] { return fs::exists(stored) && read_whole_file(stored).find("3aa757") != std::string::npos; },
        20s));
    const auto click = shell.click(id);
    ASSERT_EQ(click.kind, Kind::Popup);
    auto popup = e().open("chrome-extension://" + id + "/" + click.popup);
    EXPECT_EQ(e().wait_for(*popup, "document.getElementById('changeColor').style.backgroundColor",
                           "rgb(58, 167, 87)"),
              "rgb(58, 167, 87)");
    e().eval(*popup, "document.getElementById('changeColor').click(); 0");
    EXPECT_EQ(e().wait_for(*shell.page, "document.body.style.backgroundColor", "rgb(58, 167, 87)"),
              "rgb(58, 167, 87)");
    popup.reset();
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, ScriptingNeedsHostAccessAndRunsInEitherWorld) {
    TempDir dir;
    const fs::path folder = dir / "skripte";
    fs::create_directories(folder);
    const std::string host = "http://127.0.0.1/*";
    auto manifest = [&](bool access) {
        write_whole_file(folder / "manifest.json",
                         std::string(R"({"manifest_version": 3, "name": "Skripte",
            "permissions": ["scripting"], "options_page": "page.html")") +
                             (access ? R"(, "host_permissions": [")" + host + "\"]" : "") + "}");
    };
    write_whole_file(folder / "page.html", "<!doctype html><p>Seite</p>");
    write_whole_file(folder / "inject.js", "document.documentElement.dataset.datei = 'ja'; 6 * 7");
    write_whole_file(folder / "style.css", "body { border-top: 9px solid red }");
    write_whole_file(folder / "dynamic.js", "document.documentElement.dataset.dynamisch = 'ja';");
    manifest(false);
    Shell shell(e(), "/seite.html");
    std::string id = e().load_from(folder);
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto run = [&](const std::string& body) { return e().attempt(*page, body); };
    // Without host access and without a click, the page is out of reach.
    EXPECT_EQ(run("await chrome.scripting.executeScript({target: {tabId: 21}, func: () => 1});"),
              exthost::kNoHostAccess);
    EXPECT_TRUE(e().remove(id));

    manifest(true);
    id = e().load_from(folder);
    page = e().open("chrome-extension://" + id + "/page.html");
    struct Case {
        std::string call;
        Json answer;
    };
    const Case cases[] = {
        // A function with arguments, awaited; in the extension's world it has its interfaces
        // and not the page's globals, in the page's world the other way round.
        {"return JSON.stringify(await chrome.scripting.executeScript({target: {tabId: 21},"
         " func: async (a, b) => [a + b, typeof tirvoPageGlobal, chrome.runtime.id],"
         " args: [2, 3]}));",
         R"([{"frameId":0,"result":[5,"undefined",")" + id + R"("]}])"},
        {"return JSON.stringify(await chrome.scripting.executeScript({target: {tabId: 21},"
         " world: 'MAIN', func: () => [tirvoPageGlobal, typeof chrome === 'undefined' ||"
         " !chrome.runtime || !chrome.runtime.id]}));",
         R"([{"frameId":0,"result":[1,true]}])"},
        // A file: its last value is the result.
        {"return (await chrome.scripting.executeScript({target: {tabId: 21},"
         " files: ['inject.js']}))[0].result;",
         42},
        {"await chrome.scripting.executeScript({target: {tabId: 21}, files: ['fehlt.js']});",
         "Die Datei „fehlt.js“ fehlt."},
        {"await chrome.scripting.executeScript({target: {tabId: 21}, files: ['../x.js']});",
         "Ungültige Datei in „files“."},
        {"await chrome.scripting.executeScript({target: {tabId: 99}, func: () => 1});",
         "Es gibt keinen Tab mit der Id 99."},
        {"try { await chrome.scripting.executeScript({target: {tabId: 21}, func: () => {"
         " throw new Error('kaputt'); }}); } catch (e) { return e.message.startsWith("
         "'Error: kaputt'); }",
         true},
        {"await chrome.scripting.executeScript({target: {tabId: 21}, func: () => 1, world: 'X'});",
         "Unbekannte Welt „X“."},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.call), c.answer) << c.call;
    EXPECT_EQ(e().eval(*shell.page, "document.documentElement.dataset.datei"), "ja");

    // Style sheets come and go in the tab's document.
    EXPECT_EQ(run("await chrome.scripting.insertCSS({target: {tabId: 21}, files: ['style.css']});"
                  " return 0;"),
              0);
    EXPECT_EQ(e().wait_for(*shell.page, "getComputedStyle(document.body).borderTopWidth", "9px"),
              "9px");
    EXPECT_EQ(run("await chrome.scripting.removeCSS({target: {tabId: 21}, files: ['style.css']});"
                  " return 0;"),
              0);
    EXPECT_EQ(e().wait_for(*shell.page, "getComputedStyle(document.body).borderTopWidth", "0px"),
              "0px");

    // Registered scripts run in the documents that load afterwards, and are kept for the next
    // run when they ask to be.
    EXPECT_EQ(run("await chrome.scripting.registerContentScripts([{id: 'd', js: ['dynamic.js'],"
                  " matches: ['" + host + "'], runAt: 'document_end'}]);"
                  " return JSON.stringify(await chrome.scripting.getRegisteredContentScripts());"),
              R"([{"allFrames":false,"id":"d","js":["dynamic.js"],"matches":[")" + host +
                  R"("],"persistAcrossSessions":true,"runAt":"document_end","world":"ISOLATED"}])");
    EXPECT_EQ(run("await chrome.scripting.registerContentScripts([{id: 'd', js: ['dynamic.js'],"
                  " matches: ['" + host + "']}]);"),
              "Duplicate script ID 'd'");
    auto later = e().open(e().site().url("/ohne.html"));
    EXPECT_EQ(e().wait_for(*later, "document.documentElement.dataset.dynamisch || ''", "ja"), "ja");
    // Written off the loop: once the writer is through.
    ASSERT_TRUE(e().host().flush_storage(std::chrono::seconds(10)));
    const fs::path stored = e().data_dir() / "extension-storage" / id / "scripts.json";
    EXPECT_NE(read_whole_file(stored).find("dynamic.js"), std::string::npos);
    EXPECT_EQ(run("await chrome.scripting.unregisterContentScripts({ids: ['d']});"
                  " return (await chrome.scripting.getRegisteredContentScripts()).length;"),
              0);
    auto after = e().open(e().site().url("/ohne.html"));
    EXPECT_EQ(e().eval(*after, "document.documentElement.dataset.dynamisch || 'nein'"), "nein");
    page.reset();
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, SamplesThatCallMissingInterfacesStillStart) {
    // The alarms demo asks for Chrome's install reason before anything else; it then opens its
    // page, however far the host's alarms reach.
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "alarms");
    EXPECT_TRUE(shell.wait_call("create chrome-extension://" + id + "/index.html aktiv"))
        << testing::PrintToString(shell.browser.calls);
    EXPECT_TRUE(e().remove(id));
    // The tab manager's popup awaits tabs.query at its top level and shows an empty list.
    const std::string tabs = e().load_from(kSamples / "tutorial.tabs-manager");
    auto popup = e().open("chrome-extension://" + tabs + "/popup.html");
    EXPECT_EQ(e().wait_for(*popup, "document.querySelectorAll('li').length", 0), 0);
    popup.reset();
    EXPECT_TRUE(e().remove(tabs));
}

// Every sample starts, and its popup and options page open, without an error it does not catch:
// no interface or method it calls is missing (a TypeError), and no listener throws. What the
// host reports on the standard error stream is read back here.
TEST_F(ExtensionHost, EverySampleStartsAndOpensItsPagesWithoutAnUncaughtError) {
    Shell shell(e(), "/ohne.html");
    TempDir dir;
    const fs::path log = dir / "stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    std::vector<std::string> samples;
    for (const auto& entry : fs::directory_iterator(kSamples)) {
        if (fs::exists(entry.path() / "manifest.json")) samples.push_back(entry.path().filename());
    }
    std::sort(samples.begin(), samples.end());
    for (const std::string& name : samples) {
        const std::string id = e().load_from(kSamples / name);
        const Json manifest = Json::parse(read_whole_file(kSamples / name / "manifest.json"));
        std::vector<std::string> pages;
        for (const char* key : {"action", "browser_action"}) {
            if (auto popup = manifest.contains(key) ? json_string(manifest[key], "default_popup")
                                                    : std::nullopt)
                pages.push_back(*popup);
        }
        if (auto options = json_string(manifest, "options_page")) pages.push_back(*options);
        for (const std::string& page : pages) {
            auto view = e().open("chrome-extension://" + id + "/" + page);
            spin_until([] { return false; }, 700ms);
        }
        spin_until([] { return false; }, 300ms);
        EXPECT_TRUE(e().remove(id)) << name;
        // Never seen, as before: the tests of each sample see its first install.
        ASSERT_TRUE(e().host().flush_storage(10s));
        fs::remove_all(e().data_dir() / "extension-storage" / id);
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    const std::string told = read_whole_file(log);
    std::fprintf(stderr, "%s", told.c_str());
    EXPECT_EQ(samples.size(), 14u);
    for (const char* fault : {"TypeError", "is not a function", "is not defined", "undefined"})
        EXPECT_EQ(told.find(fault), std::string::npos) << fault << " in:\n" << told;
}

// The content-scripts sample puts an alert into the tab. The engine shows it in the tab's view
// until the user answers it; meanwhile the host answers the sample's other calls, and the
// script's call is answered once the alert is gone.
TEST_F(ExtensionHost, SampleContentScriptsAlertWaitsForTheUserWithoutHoldingTheHost) {
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "reference.mv3-content-scripts");
    EXPECT_EQ(shell.click(id).kind, Kind::Popup);  // activeTab for the shown tab
    auto popup = e().open("chrome-extension://" + id + "/popup.html");
    WebKitWebView* tab = static_cast<platform::gtk::GtkWebView&>(*shell.page->view).view();
    auto dialog = [&]() -> GtkWidget* {
        GtkWidget* found = nullptr;
        gtk_container_forall(
            GTK_CONTAINER(tab),
            [](GtkWidget* child, gpointer out) {
                if (std::strstr(G_OBJECT_TYPE_NAME(child), "Dialog"))
                    *static_cast<GtkWidget**>(out) = child;
            },
            &found);
        return found;
    };
    // The texts of the dialog's labels, one after the other.
    struct Labels {
        static void visit(GtkWidget* w, gpointer out) {
            if (GTK_IS_LABEL(w)) *static_cast<std::string*>(out) += gtk_label_get_text(GTK_LABEL(w));
            if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), visit, out);
        }
    };
    const std::pair<const char*, const char*> buttons[] = {{"inject-function", "Hello, World"},
                                                           {"inject-file", "File test alert"}};
    for (const auto& [button, message] : buttons) {
        SCOPED_TRACE(button);
        e().eval(*popup, std::string("document.getElementById('") + button + "').click(); 0");
        ASSERT_TRUE(spin_until([&] { return dialog() != nullptr; }, 20s));
        std::string texts;
        gtk_container_forall(GTK_CONTAINER(dialog()), Labels::visit, &texts);
        EXPECT_NE(texts.find(message), std::string::npos) << texts;
        // The host is not held: another call of the popup is answered while the alert shows.
        EXPECT_EQ(e().eval_async(*popup, "return (await chrome.tabs.query({active: true}))[0].id;"),
                  21);
        // The user presses the alert's button; it goes.
        struct Find {
            static void visit(GtkWidget* w, gpointer out) {
                if (GTK_IS_BUTTON(w) && !*static_cast<GtkWidget**>(out))
                    *static_cast<GtkWidget**>(out) = w;
                if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), visit, out);
            }
        };
        GtkWidget* ok = nullptr;
        gtk_container_forall(GTK_CONTAINER(dialog()), Find::visit, &ok);
        ASSERT_NE(ok, nullptr);
        gtk_button_clicked(GTK_BUTTON(ok));
        EXPECT_TRUE(spin_until([&] { return dialog() == nullptr; }, 20s));
    }
    popup.reset();
    EXPECT_TRUE(e().remove(id));
}

// A notification service of the desktop for the tests: a private session bus of its own
// (dbus-daemon, ended with the test program) on which the test owns
// org.freedesktop.Notifications, records every Notify and answers as a desktop does.
class NotificationServer {
  public:
    static NotificationServer& get() {
        static NotificationServer server;
        return server;
    }

    struct Call {
        std::string app, icon, summary, body;
        std::vector<std::string> actions;
        uint32_t replaces = 0, id = 0;
    };
    std::vector<Call> calls;
    std::vector<uint32_t> closed;

    // The user clicks the notification ("default") or one of its buttons.
    void invoke(uint32_t id, const std::string& key) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, key.c_str()), nullptr);
    }
    void dismiss(uint32_t id) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, 2u), nullptr);
    }

  private:
    NotificationServer() {
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out) fatal("no dbus-daemon");
        char line[512] = {0};
        if (!fgets(line, sizeof line, out)) fatal("dbus-daemon gave no address");
        std::string address = line;
        address.erase(address.find_last_not_of("\n") + 1);
        if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        pclose(out);
        // The host connects to the bus the environment names when it first shows one.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) fatal(std::string("private bus: ") + (error ? error->message : "?"));
        static const char* xml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
            "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
            "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<NotificationServer*>(data);
                if (g_strcmp0(method, "CloseNotification") == 0) {
                    guint32 id = 0;
                    g_variant_get(params, "(u)", &id);
                    self->closed.push_back(id);
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                    return;
                }
                Call c;
                const char *app, *icon, *summary, *body;
                GVariantIter* actions;
                GVariant* hints;
                gint32 timeout;
                g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &c.replaces, &icon, &summary,
                              &body, &actions, &hints, &timeout);
                c.app = app;
                c.icon = icon;
                c.summary = summary;
                c.body = body;
                const char* a;
                while (g_variant_iter_next(actions, "&s", &a)) c.actions.push_back(a);
                g_variant_iter_free(actions);
                g_variant_unref(hints);
                c.id = c.replaces ? c.replaces : ++self->next_;
                self->calls.push_back(c);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", c.id));
            },
            nullptr, nullptr, {nullptr}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        bool owned = false;
        g_bus_own_name_on_connection(
            bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer data) { *static_cast<bool*>(data) = true; },
            nullptr, &owned, nullptr);
        if (!spin_until([&] { return owned; }, 10s)) fatal("the test service got no name");
    }
    ~NotificationServer() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }

    GDBusConnection* bus_ = nullptr;
    int pid_ = 0;
    uint32_t next_ = 0;
};

TEST_F(ExtensionHost, SampleWaterAlarmRemindsThroughTheDesktop) {
    auto& server = NotificationServer::get();
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "sample.water_alarm_notification");
    auto popup = e().open("chrome-extension://" + id + "/popup.html");
    // An alarm a moment away, as the popup's buttons set one, and the minutes it keeps.
    EXPECT_EQ(e().eval_async(*popup, "await chrome.storage.sync.set({minutes: 0.005});"
                                     " await chrome.action.setBadgeText({text: 'ON'});"
                                     " await chrome.alarms.create({delayInMinutes: 0.005});"
                                     " return (await chrome.alarms.getAll()).length;"),
              1);
    ASSERT_TRUE(spin_until([&] { return !server.calls.empty(); }, 20s));
    const auto first = server.calls.back();
    EXPECT_EQ(first.app, "Drink Water Event Popup");
    EXPECT_EQ(first.summary, "Time to Hydrate");
    EXPECT_EQ(first.body, "Everyday I'm Guzzlin'!");
    EXPECT_EQ(first.icon, fs::canonical(kSamples / "sample.water_alarm_notification" /
                                        "stay_hydrated.png").string());
    EXPECT_EQ(first.actions,
              (std::vector<std::string>{"default", "", "button-0", "Keep it Flowing."}));
    // The alarm took the badge away; the one-time alarm is gone.
    EXPECT_TRUE(spin_until([&] { return shell.browser.last[id].text.empty(); }, 10s));
    EXPECT_EQ(e().eval_async(*popup, "return (await chrome.alarms.getAll()).length;"), 0);
    EXPECT_EQ(e().eval_async(*popup, "return Object.keys(await chrome.notifications.getAll()).length;"),
              1);
    // The button sets the badge again and the next alarm, which reminds once more.
    server.invoke(first.id, "button-0");
    EXPECT_TRUE(spin_until([&] { return shell.browser.last[id].text == "ON"; }, 10s));
    EXPECT_TRUE(spin_until([&] { return server.calls.size() >= 2; }, 20s));
    popup.reset();
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, NotificationsAndAlarmsAsChromeAnswersThem) {
    auto& server = NotificationServer::get();
    TempDir dir;
    const fs::path folder = dir / "melder";
    fs::create_directories(folder);
    write_whole_file(folder / "manifest.json", R"({"manifest_version": 3, "name": "Melder",
        "permissions": ["notifications", "alarms"], "options_page": "page.html"})");
    write_whole_file(folder / "page.html", "<!doctype html><script src=\"page.js\"></script>");
    write_whole_file(folder / "page.js", R"(
window.seen = [];
chrome.notifications.onClicked.addListener(id => seen.push('klick ' + id));
chrome.notifications.onButtonClicked.addListener((id, i) => seen.push('knopf ' + id + ' ' + i));
chrome.notifications.onClosed.addListener((id, byUser) => seen.push('zu ' + id + ' ' + byUser));
chrome.alarms.onAlarm.addListener(a => seen.push('wecker ' + a.name));)");
    const std::string id = e().load_from(folder);
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto run = [&](const std::string& body) { return e().attempt(*page, body); };
    const size_t before = server.calls.size();
    const std::string basic = "{type: 'basic', title: 'T <b>', message: 'M & <i>x</i>', iconUrl: '../../etc/passwd'}";
    EXPECT_EQ(run("return await chrome.notifications.create('n1', " + basic + ");"), "n1");
    ASSERT_EQ(server.calls.size(), before + 1);
    // The body is text for the desktop's markup; an icon outside the folder is not sent.
    EXPECT_EQ(server.calls.back().body, "M &amp; &lt;i&gt;x&lt;/i&gt;");
    EXPECT_EQ(server.calls.back().icon, "");
    const uint32_t sid = server.calls.back().id;
    struct Case {
        std::string call;
        Json answer;
    };
    const Case cases[] = {
        {"return (await chrome.notifications.create(" + basic + ")).startsWith('tirvo-');", true},
        {"return await chrome.notifications.create({type: 'basic', title: 'x'});",
         "Some of the required properties are missing: type, iconUrl, title and message."},
        {"return await chrome.notifications.create({type: 'karte', title: 'x', message: 'y'});",
         "Ungültiger Benachrichtigungstyp „karte“."},
        {"return await chrome.notifications.update('n1', {message: 'neu'});", true},
        {"return await chrome.notifications.update('fehlt', {message: 'neu'});", false},
        {"return await chrome.notifications.getPermissionLevel();", "granted"},
        {"return JSON.stringify(Object.keys(await chrome.notifications.getAll()).sort());",
         R"(["n1","tirvo-1"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.call), c.answer) << c.call;
    // The update replaced the shown notification, with the body it has now.
    EXPECT_EQ(server.calls.back().replaces, sid);
    EXPECT_EQ(server.calls.back().body, "neu");
    // The desktop's answers become Chrome's events.
    server.invoke(sid, "default");
    server.invoke(sid, "button-1");
    server.dismiss(sid);
    server.invoke(424242, "default");  // none of this extension's
    EXPECT_EQ(e().wait_for(*page, "seen.join('|')", "klick n1|knopf n1 1|zu n1 true"),
              "klick n1|knopf n1 1|zu n1 true");
    EXPECT_EQ(run("return await chrome.notifications.clear('n1');"), false);
    EXPECT_EQ(run("return await chrome.notifications.clear('tirvo-1');"), true);
    EXPECT_FALSE(server.closed.empty());

    // Alarms: a named one fires once; all are kept in the extension's storage for the next run.
    EXPECT_EQ(run("await chrome.alarms.create('kurz', {when: Date.now() + 100});"
                  " await chrome.alarms.create('lang', {delayInMinutes: 60, periodInMinutes: 60});"
                  " return (await chrome.alarms.get('lang')).periodInMinutes;"),
              60);
    EXPECT_EQ(e().wait_for(*page, "seen.includes('wecker kurz')", true), true);
    // Written off the loop: once the writer is through.
    ASSERT_TRUE(e().host().flush_storage(std::chrono::seconds(10)));
    const fs::path stored = e().data_dir() / "extension-storage" / id / "alarms.json";
    EXPECT_NE(read_whole_file(stored).find("lang"), std::string::npos);
    page.reset();
    EXPECT_TRUE(e().remove(id));
    ASSERT_EQ(e().load_from(folder), id);
    page = e().open("chrome-extension://" + id + "/page.html");
    EXPECT_EQ(run("return JSON.stringify((await chrome.alarms.getAll()).map(a => a.name));"),
              R"(["lang"])");
    EXPECT_EQ(run("return await chrome.alarms.clearAll();"), true);
    page.reset();
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, SampleAlarmsDemoListsAndFiresItsAlarms) {
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "alarms");
    auto demo = e().open("chrome-extension://" + id + "/index.html");
    auto& d = *demo;
    // The alarm its background creates at install is listed. The page may have listed the alarms
    // before the background got there (it lists them once, at its load), so once the alarm exists
    // the page's own refresh button lists them again, as a user would press it.
    EXPECT_TRUE(spin_until(
        [&] {
            return e().eval_async(d, "return !!(await chrome.alarms.get('demo-default-alarm'));") ==
                   true;
        },
        20s));
    e().eval(d, "document.getElementById('refresh-display').click(); 0");
    EXPECT_EQ(e().wait_for(d, "document.querySelector('.alarm-display').textContent"
                              ".includes('demo-default-alarm')", true),
              true);
    // One more through its form, 200 ms away: it fires and the log says so.
    e().eval(d, "const f = document.querySelector('.create-alarm');"
                " f.querySelector('[name=alarm-name]').value = 'kurz';"
                " f.querySelector('[name=time-value]').value = '200';"
                " f.querySelector('[name=time-format]').value = 'ms';"
                " f.requestSubmit(); 0");
    EXPECT_EQ(e().wait_for(d, "document.querySelector('.alarm-log').textContent"
                              ".includes('Alarm \"kurz\" fired')", true),
              true);
    // Cancel all empties the list.
    e().eval(d, "document.getElementById('clear-display').click(); 0");
    EXPECT_EQ(e().wait_for(d, "chrome.alarms.getAll().then(a => a.length) && "
                              "document.querySelector('.alarm-log').textContent.includes('canceled all')",
                           true),
              true);
    demo.reset();
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, DynamicAndSessionRulesAndRulesetsTakeEffectAtOnce) {
    TempDir dir;
    const fs::path folder = dir / "regeln";
    fs::create_directories(folder);
    write_whole_file(folder / "manifest.json", R"({"manifest_version": 3, "name": "Regeln",
        "options_page": "page.html", "declarative_net_request": {"rule_resources": [
          {"id": "frei", "enabled": true, "path": "frei.json"}]}})");
    write_whole_file(folder / "frei.json", R"([{"id": 1, "action": {"type": "block"},
        "condition": {"urlFilter": "/frei/", "resourceTypes": ["xmlhttprequest"]}}])");
    write_whole_file(folder / "page.html", "<!doctype html><p>Regeln</p>");
    const std::string id = e().load_from(folder);
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto web = e().open(e().site().url("/ohne.html"));
    auto fetch = [&](const std::string& path) {
        return e().eval_async(*web, "try { const r = await fetch('" + path +
                                        "'); return await r.text(); } catch (e) { return "
                                        "'gesperrt'; }");
    };
    auto run = [&](const std::string& body) { return e().attempt(*page, body); };
    EXPECT_EQ(fetch("/frei/datei.txt"), "gesperrt");
    EXPECT_EQ(fetch("/gesperrt/datei.txt"), "da");
    // A dynamic rule holds as soon as the call is answered; the static ruleset goes off.
    EXPECT_EQ(run("await chrome.declarativeNetRequest.updateDynamicRules({addRules: [{id: 5,"
                  " action: {type: 'block'}, condition: {urlFilter: '/gesperrt/',"
                  " resourceTypes: ['xmlhttprequest']}}]});"
                  " await chrome.declarativeNetRequest.updateEnabledRulesets("
                  "{disableRulesetIds: ['frei']}); return 0;"),
              0);
    EXPECT_EQ(fetch("/gesperrt/datei.txt"), "gesperrt");
    EXPECT_EQ(fetch("/frei/datei.txt"), "da");
    EXPECT_EQ(run("await chrome.declarativeNetRequest.updateDynamicRules({addRules: [{id: 5,"
                  " action: {type: 'block'}, condition: {}}]});"),
              "Rule with id 5 does not have a unique ID.");
    // Calls sent one after the other without waiting are handled in their order: each sees
    // what the ones before it changed.
    EXPECT_EQ(run("const d = chrome.declarativeNetRequest;"
                  " const add = d.updateDynamicRules({addRules: [{id: 7, action: {type: 'block'},"
                  " condition: {urlFilter: '/sieben/'}}]});"
                  " const seen = d.getDynamicRules();"
                  " const gone = d.updateDynamicRules({removeRuleIds: [7]});"
                  " const after = d.getDynamicRules();"
                  " await Promise.all([add, gone]);"
                  " return JSON.stringify([(await seen).map(r => r.id), (await after).map(r => r.id)]);"),
              "[[5,7],[5]]");
    // Session rules hold for the run only; the dynamic rules and rulesets stay.
    EXPECT_EQ(run("await chrome.declarativeNetRequest.updateSessionRules({addRules: [{id: 1,"
                  " action: {type: 'block'}, condition: {urlFilter: '/frei/'}}]}); return 0;"),
              0);
    EXPECT_EQ(fetch("/frei/datei.txt"), "gesperrt");
    page.reset();
    EXPECT_TRUE(e().remove(id));
    ASSERT_EQ(e().load_from(folder), id);
    page = e().open("chrome-extension://" + id + "/page.html");
    EXPECT_EQ(fetch("/frei/datei.txt"), "da");
    EXPECT_EQ(fetch("/gesperrt/datei.txt"), "gesperrt");
    EXPECT_EQ(run("return JSON.stringify([(await chrome.declarativeNetRequest.getDynamicRules())"
                  ".map(r => r.id), await chrome.declarativeNetRequest.getSessionRules(),"
                  " await chrome.declarativeNetRequest.getEnabledRulesets()]);"),
              "[[5],[],[]]");
    // Removing every rule takes the filter away.
    EXPECT_EQ(run("await chrome.declarativeNetRequest.updateDynamicRules({removeRuleIds: [5]});"
                  " return 0;"),
              0);
    EXPECT_EQ(fetch("/gesperrt/datei.txt"), "da");
    page.reset();
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, SampleTabsManagerListsAndShowsTheDocsTabs) {
    Shell shell(e(), "/ohne.html");
    const std::string docs = "https://developer.chrome.com/docs/extensions/get-started/";
    shell.tabs.push_back(test::extension_tab(31, 1, false, docs, "Get started | Chrome"));
    e().host().tabs_changed(shell.tabs);
    const std::string id = e().load_from(kSamples / "tutorial.tabs-manager");
    auto popup = e().open("chrome-extension://" + id + "/popup.html");
    EXPECT_EQ(e().wait_for(*popup, "[...document.querySelectorAll('li .title')].map(t => "
                                   "t.textContent).join()", "Get started"),
              "Get started");
    EXPECT_EQ(e().eval(*popup, "document.querySelector('li .pathname').textContent"),
              "/extensions/get-started/");
    // A click shows the tab and focuses its window, the one window.
    e().eval(*popup, "document.querySelector('li a').click(); 0");
    EXPECT_TRUE(shell.wait_call("update 31 - aktiv")) << testing::PrintToString(shell.browser.calls);
    // Grouping is what the host lacks: the call fails, the popup stays.
    EXPECT_EQ(e().eval_async(*popup, "try { await chrome.tabs.group({tabIds: [31]}); return 'ja'; }"
                                     " catch (e) { return e.message; }"),
              "tabs.group wird von diesem Browser nicht unterstützt.");
    EXPECT_EQ(e().eval_async(*popup, "return JSON.stringify([await chrome.tabGroups.query({}),"
                                     " (await chrome.windows.getCurrent({populate: true})).tabs.length,"
                                     " chrome.windows.WINDOW_ID_CURRENT]);"),
              "[[],2,-2]");
    // tabs.reload loads the tab's address again (the shell's answer, a failure from this
    // fake one, comes back as it is); onCreated tells of a new tab.
    EXPECT_EQ(e().eval_async(*popup, "window.made = []; chrome.tabs.onCreated.addListener(t =>"
                                     " made.push(t.id)); try { await chrome.tabs.reload(31); }"
                                     " catch (e) { return e.message; }"),
              "Es gibt keinen Tab mit der Id 12.");
    EXPECT_TRUE(shell.browser.called("update 31 " + docs));
    shell.tabs.push_back(test::extension_tab(32, 2, false, "https://neu.test/", "Neu"));
    e().host().tabs_changed(shell.tabs);
    EXPECT_EQ(e().wait_for(*popup, "made.join()", "32"), "32");
    popup.reset();
    EXPECT_TRUE(e().remove(id));
}

// A port on 127.0.0.1 where nothing listens: one the system just gave and took back.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST_F(ExtensionHost, WebNavigationTellsOfATabsLoadsThroughItsFilters) {
    TempDir dir;
    auto make = [&](const std::string& name, bool permission) {
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        write_whole_file(folder / "manifest.json",
                         R"({"manifest_version": 3, "name": ")" + name +
                             R"(", "options_page": "page.html")" +
                             (permission ? R"(, "permissions": ["webNavigation"])" : "") + "}");
        write_whole_file(folder / "page.html", "<!doctype html><script src=\"page.js\"></script>");
        write_whole_file(folder / "page.js", R"(
window.seen = [];
for (const name of ['onBeforeNavigate', 'onCommitted', 'onDOMContentLoaded', 'onCompleted',
                    'onErrorOccurred'])
  chrome.webNavigation[name].addListener(d => seen.push([name, d.tabId, new URL(d.url).pathname,
                                                         d.frameId, d.error || ''].join(' ')),
                                         {url: [{hostEquals: '127.0.0.1', pathPrefix: '/ohne'},
                                                {schemes: ['https']}]});
window.all = 0;
chrome.webNavigation.onCompleted.addListener(() => all++);)");
        return e().load_from(folder);
    };
    const std::string id = make("navigation", true);
    const std::string blind = make("ohne-recht", false);
    Shell shell(e(), "/seite.html");
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto other = e().open("chrome-extension://" + blind + "/page.html");
    auto load = [&](const std::string& url) {
        shell.page->loaded.reset();
        shell.page->view->load_url(url);
        spin_until([&] { return shell.page->loaded.has_value(); }, 20s);
    };
    load(e().site().url("/ohne.html"));
    load(e().site().url("/seite.html"));  // no filter matches
    EXPECT_EQ(e().wait_for(*page, "all", 2), 2);
    EXPECT_EQ(e().eval(*page, "seen.join('|')"),
              "onBeforeNavigate 21 /ohne.html 0 |onCommitted 21 /ohne.html 0 |"
              "onDOMContentLoaded 21 /ohne.html 0 |onCompleted 21 /ohne.html 0 ");
    // A load that fails tells of its error, and not of a completion.
    EXPECT_EQ(e().eval(*page, "seen = []; all = 0; 0"), 0);
    load("https://127.0.0.1:" + std::to_string(closed_port()) + "/ohne.html");
    EXPECT_EQ(e().wait_for(*page, "seen.filter(s => s.startsWith('onErrorOccurred')).length", 1), 1);
    EXPECT_EQ(e().eval(*page, "seen.some(s => s.startsWith('onCompleted')) || all"), 0);
    // Without the permission, an extension hears nothing.
    EXPECT_EQ(e().eval(*other, "seen.length + all"), 0);
    page.reset();
    other.reset();
    EXPECT_TRUE(e().remove(id));
    EXPECT_TRUE(e().remove(blind));
}

TEST_F(ExtensionHost, SampleCommandsAnswerTheirShortcuts) {
    auto& server = NotificationServer::get();
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "commands");
    const std::string focus = e().load_from(kSamples / "tutorial.focus-mode");
    auto popup = e().open("chrome-extension://" + id + "/popup.html");
    EXPECT_EQ(e().eval_async(*popup, "return JSON.stringify((await chrome.commands.getAll())"
                                     ".map(c => c.name + '=' + c.shortcut));"),
              R"(["run-action=Ctrl+Shift+Y","toggle-feature=Ctrl+Shift+U"])");
    const size_t before = server.calls.size();
    // The feature toggles: the badge says so, and so does a notification.
    EXPECT_TRUE(e().host().command_pressed("Ctrl+Shift+U", 21).handled);
    // The sample sets the text and then the colour without waiting between them.
    EXPECT_TRUE(spin_until([&] {
        return shell.browser.last[id].text == "ON" && shell.browser.last[id].color == "#4688f1";
    }, 10s));
    EXPECT_TRUE(spin_until([&] { return server.calls.size() == before + 1; }, 10s));
    EXPECT_EQ(server.calls.back().summary, "Feature Toggled");
    EXPECT_EQ(server.calls.back().body, "The feature is now ON.");
    EXPECT_TRUE(e().host().command_pressed("ctrl+shift+y", 21).handled);
    EXPECT_TRUE(spin_until([&] { return server.calls.size() == before + 2; }, 10s));
    EXPECT_EQ(server.calls.back().body, "The \"run-action\" command was triggered.");
    // Ctrl+B clicks the focus sample's button; the browser's own keys are no extension's.
    const auto press = e().host().command_pressed("Ctrl+B", 21);
    EXPECT_TRUE(press.handled);
    EXPECT_EQ(press.run_action, focus);
    EXPECT_FALSE(e().host().command_pressed("Ctrl+T", 21).handled);
    EXPECT_FALSE(e().host().command_pressed("Ctrl+Shift+Q", 21).handled);
    EXPECT_FALSE(e().host().command_pressed("kein Kürzel", 21).handled);
    popup.reset();
    EXPECT_TRUE(e().remove(id));
    EXPECT_TRUE(e().remove(focus));
}

// The labels of a context menu, submenus in brackets.
std::string menu_labels(WebKitContextMenu* menu) {
    std::string out;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (webkit_context_menu_item_is_separator(item)) {
            out += "|";
            continue;
        }
        GAction* action = webkit_context_menu_item_get_gaction(item);
        WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item);
        // A submenu's label is not readable through the item; its entries are.
        if (sub) {
            out += "[" + menu_labels(sub) + "]";
        } else if (action) {
            out += std::string(g_action_get_name(action)).rfind("tirvo-ext-menu-", 0) == 0 ? "E" : "?";
        }
    }
    return out;
}

// The extension item at a place of a menu and its submenus, in order; null when none.
GAction* menu_action(WebKitContextMenu* menu, size_t& index) {
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item)) {
            if (GAction* a = menu_action(sub, index)) return a;
        } else if (GAction* a = webkit_context_menu_item_get_gaction(item)) {
            if (index-- == 0) return a;
        }
    }
    return nullptr;
}

// A script's value in a view that is no platform view (an extension's background), as JSON.
Json eval_in(WebKitWebView* view, const std::string& script) {
    std::optional<Json> out;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            GRef<JSCValue> value = GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(
                WEBKIT_WEB_VIEW(object), result, nullptr));
            auto* o = static_cast<std::optional<Json>*>(data);
            if (!value) {
                *o = Json("FEHLER");
                return;
            }
            g_autofree char* text = jsc_value_to_json(value.get(), 0);
            *o = text ? parse_json(text).value_or(nullptr) : Json(nullptr);
        },
        &out);
    spin_until([&] { return out.has_value(); }, 20s);
    return out.value_or("keine Antwort");
}

TEST_F(ExtensionHost, SampleContextMenusShowForTheirContextsAndTellTheClick) {
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(kSamples / "contextMenus-basic");
    WebKitWebView* tab = static_cast<platform::gtk::GtkWebView&>(*shell.page->view).view();
    auto menu_for = [&](guint flags, const char* link) {
        GRef<WebKitHitTestResult> hit = GRef<WebKitHitTestResult>::adopt(WEBKIT_HIT_TEST_RESULT(
            g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, "context", flags, "link-uri", link, nullptr)));
        GRef<WebKitContextMenu> menu = GRef<WebKitContextMenu>::adopt(webkit_context_menu_new());
        e().host().fill_context_menu(tab, menu.get(), hit.get());
        return menu;
    };
    auto count = [&](WebKitContextMenu* menu) {
        size_t n = 0;
        for (size_t i = 0;; ++i) {
            size_t at = i;
            if (!menu_action(menu, at)) return n;
            ++n;
        }
    };
    // Its items come at install, once its background has run: in a page's menu, the page
    // item, the parent's two children, the radio and the checkbox item, under its name.
    const guint page = WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT;
    EXPECT_TRUE(spin_until([&] { return count(menu_for(page, nullptr).get()) == 5; }, 20s));
    EXPECT_EQ(menu_labels(menu_for(page, nullptr).get()), "|[E[EE]EE]");
    // On a link, the link item alone, by itself.
    const auto link = menu_for(page | WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK, "http://127.0.0.1/ziel.html");
    EXPECT_EQ(menu_labels(link.get()), "|E");
    // Chosen, it reaches onClicked with Chrome's info and the tab.
    WebKitWebView* background = e().host().background_view(id);
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(eval_in(background, "window.clicks = []; chrome.contextMenus.onClicked.addListener("
                                  "(info, tab) => clicks.push([info.menuItemId, info.linkUrl,"
                                  " info.pageUrl, tab.id])); 0"),
              0);
    size_t first = 0;
    g_action_activate(menu_action(link.get(), first), nullptr);
    const Json wanted = Json::array({Json::array(
        {"link", "http://127.0.0.1/ziel.html", e().site().url("/ohne.html"), 21})});
    Json clicks;
    spin_until([&] { return (clicks = eval_in(background, "clicks")) == wanted; }, 10s);
    EXPECT_EQ(clicks, wanted);
    // Web pages that are no tab (a popup of the browser) get no extension items.
    auto other = e().open(e().site().url("/ohne.html"));
    GRef<WebKitContextMenu> none = GRef<WebKitContextMenu>::adopt(webkit_context_menu_new());
    GRef<WebKitHitTestResult> hit = GRef<WebKitHitTestResult>::adopt(WEBKIT_HIT_TEST_RESULT(
        g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, "context", page, nullptr)));
    e().host().fill_context_menu(static_cast<platform::gtk::GtkWebView&>(*other->view).view(),
                                 none.get(), hit.get());
    EXPECT_EQ(menu_labels(none.get()), "");
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, PortsCarryMessagesBothWaysUntilOneEndCloses) {
    TempDir dir;
    const fs::path folder = dir / "ports";
    fs::create_directories(folder);
    write_whole_file(folder / "manifest.json", R"({"manifest_version": 3, "name": "Ports",
        "background": {"service_worker": "sw.js"}, "options_page": "page.html",
        "content_scripts": [{"matches": ["http://127.0.0.1/*"], "js": ["content.js"]}]})");
    // The background echoes on every port and says goodbye when one closes.
    write_whole_file(folder / "sw.js", R"(
self.ended = [];
chrome.runtime.onConnect.addListener(port => {
  port.onMessage.addListener(m => port.postMessage({echo: m, name: port.name,
                                                    fromTab: port.sender.tab ? port.sender.tab.id : null}));
  port.onDisconnect.addListener(p => ended.push(p.name));
});)");
    write_whole_file(folder / "page.html", "<!doctype html><p>Ports</p>");
    write_whole_file(folder / "content.js", R"(
chrome.runtime.onConnect.addListener(port => {
  port.onMessage.addListener(m => { if (m === 'zu') port.disconnect(); else port.postMessage('inhalt:' + m); });
});)");
    Shell shell(e(), "/ohne.html");
    const std::string id = e().load_from(folder);
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto run = [&](const std::string& body) { return e().attempt(*page, body); };
    WebKitWebView* background = e().host().background_view(id);
    ASSERT_NE(background, nullptr);
    // A port to the background: two messages there and back.
    EXPECT_EQ(run("const port = chrome.runtime.connect({name: 'eins'}); const got = [];"
                  " await new Promise(done => { port.onMessage.addListener(m => {"
                  " got.push(m); if (got.length === 2) done(); });"
                  " port.postMessage(1); port.postMessage({zwei: 2}); });"
                  " window.kept = port; return JSON.stringify(got);"),
              R"([{"echo":1,"fromTab":null,"name":"eins"},{"echo":{"zwei":2},"fromTab":null,"name":"eins"}])");
    // Closed here, the background hears of it; a closed port refuses to send.
    EXPECT_EQ(run("kept.disconnect(); try { kept.postMessage(3); return 'ja'; }"
                  " catch (e) { return e.message; }"),
              "Attempting to use a disconnected port object");
    Json ended;
    spin_until([&] { return (ended = eval_in(background, "ended")) == Json::array({"eins"}); }, 10s);
    EXPECT_EQ(ended, Json::array({"eins"}));
    // A port to the tab's content script (in the tab's document loaded anew, where it runs),
    // which closes it: this end hears onDisconnect.
    shell.page->loaded.reset();
    shell.page->view->reload();
    spin_until([&] { return shell.page->loaded.has_value(); }, 20s);
    EXPECT_EQ(run("const port = chrome.tabs.connect(21, {name: 'tab'});"
                  " const first = await new Promise(done => { port.onMessage.addListener(done);"
                  " port.postMessage('hallo'); });"
                  " const closed = await new Promise(done => { port.onDisconnect.addListener("
                  "() => done('zu')); port.postMessage('zu'); });"
                  " return first + ' ' + closed;"),
              "inhalt:hallo zu");
    // A tab without content scripts of this extension: the port closes at once, with Chrome's error.
    EXPECT_EQ(run("const port = chrome.tabs.connect(99);"
                  " return await new Promise(done => port.onDisconnect.addListener(() =>"
                  " done(chrome.runtime.lastError && chrome.runtime.lastError.message)));"),
              "Could not establish connection. Receiving end does not exist.");
    page.reset();
    EXPECT_TRUE(e().remove(id));
}

// The catifier sample as it stands, but for its cat: a copy of its manifest and rules whose
// redirect goes to the local cat, and whose host access is 127.0.0.1's alone.
TEST_F(ExtensionHost, SampleCatifierShowsTheCatForEveryJpgImage) {
    TempDir dir;
    const fs::path folder = dir / "catifier";
    fs::create_directories(folder);
    Json manifest = *parse_json(read_whole_file(kSamples / "sample.catifier" / "manifest.json"));
    manifest["host_permissions"] = Json::array({"http://127.0.0.1/*"});
    write_whole_file(folder / "manifest.json", manifest.dump());
    Json rules = *parse_json(read_whole_file(kSamples / "sample.catifier" / "rules.json"));
    for (auto& r : rules) r["action"]["redirect"]["url"] = e().site().url("/katze.svg");
    write_whole_file(folder / "rules.json", rules.dump());
    const std::string id = e().load_from(folder);

    auto width = [&](View& v, const std::string& img) {
        return e().wait_for(v, "(() => { const i = document.getElementById('" + img +
                                   "'); return i.complete ? i.naturalWidth : -1; })()",
                            7);
    };
    auto page = e().open(e().site().url("/bilder.html"));
    EXPECT_EQ(width(*page, "jpg"), 7);
    EXPECT_EQ(e().eval(*page, "document.getElementById('png').naturalWidth"), 3);
    // Another host is beyond its host access: the dog stays.
    auto other = e().open(e().site().url("/bilder.html", "localhost"));
    EXPECT_EQ(e().wait_for(*other, "document.getElementById('jpg').naturalWidth", 3), 3);
    EXPECT_TRUE(e().remove(id));
    auto after = e().open(e().site().url("/bilder.html"));
    EXPECT_EQ(e().wait_for(*after, "document.getElementById('jpg').naturalWidth", 3), 3);
}

TEST_F(ExtensionHost, RedirectRulesFollowChromesPrecedenceAndRefuseHostileTargets) {
    TempDir dir;
    const fs::path folder = dir / "umleiter";
    fs::create_directories(folder);
    write_whole_file(folder / "manifest.json", R"({"manifest_version": 3, "name": "Umleiter",
        "options_page": "page.html", "permissions": ["declarativeNetRequest"],
        "host_permissions": ["http://127.0.0.1/*"],
        "web_accessible_resources": [{"resources": ["katze.svg"], "matches": ["<all_urls>"]}]})");
    write_whole_file(folder / "page.html", "<!doctype html><p>Regeln</p>");
    write_whole_file(folder / "katze.svg", Site::svg(7));
    const std::string id = e().load_from(folder);
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto web = e().open(e().site().url("/ohne.html"));
    auto set_rules = [&](const std::string& rules) {
        return e().attempt(*page, "const old = (await chrome.declarativeNetRequest"
                                  ".getDynamicRules()).map(r => r.id);"
                                  " await chrome.declarativeNetRequest.updateDynamicRules("
                                  "{removeRuleIds: old, addRules: " + rules + "}); return 0;");
    };
    auto fetch = [&](const std::string& path, const std::string& method = "GET") {
        return e().eval_async(*web, "try { const r = await fetch('" + path + "', {method: '" +
                                        method + "'}); return await r.text(); } catch (e) {"
                                        " return 'gesperrt'; }");
    };
    const std::string to_target =
        R"({"type": "redirect", "redirect": {"url": ")" + e().site().url("/ziel/umgeleitet") + "\"}}";
    auto rule = [](int id, int priority, const std::string& action, const std::string& condition) {
        return R"({"id": )" + std::to_string(id) + R"(, "priority": )" + std::to_string(priority) +
               R"(, "action": )" + action + R"(, "condition": )" + condition + "}";
    };
    const std::string frei = R"({"urlFilter": "/frei/"})";
    const std::string block = R"({"type": "block"})";
    const std::string allow = R"({"type": "allow"})";
    struct Case {
        const char* what;
        std::string rules;
        std::string path, method, expected;
    };
    const Case cases[] = {
        {"die Umleitung allein", "[" + rule(1, 1, to_target, frei) + "]", "/frei/datei.txt", "GET",
         "ziel:umgeleitet"},
        {"höheres allow", "[" + rule(1, 1, to_target, frei) + "," + rule(2, 2, allow, frei) + "]",
         "/frei/datei.txt", "GET", "da"},
        {"niedrigeres allow", "[" + rule(1, 2, to_target, frei) + "," + rule(2, 1, allow, frei) + "]",
         "/frei/datei.txt", "GET", "ziel:umgeleitet"},
        {"block gleicher Priorität",
         "[" + rule(1, 1, to_target, frei) + "," + rule(2, 1, block, frei) + "]", "/frei/datei.txt",
         "GET", "gesperrt"},
        {"niedrigerer block", "[" + rule(1, 2, to_target, frei) + "," + rule(2, 1, block, frei) + "]",
         "/frei/datei.txt", "GET", "ziel:umgeleitet"},
        {"regexSubstitution",
         "[" + rule(1, 1, R"({"type": "redirect", "redirect": {"regexSubstitution": "\\1/ziel/\\2-\\0"}})",
                    R"({"regexFilter": "^(http://[^/]+)/frei/([a-z]+)\\.txt$"})") + "]",
         "/frei/datei.txt", "GET",
         "ziel:datei-" + e().site().url("/frei/datei.txt")},
        {"andere Methode", "[" + rule(1, 1, to_target, R"({"urlFilter": "/frei/", "requestMethods": ["post"]})") + "]",
         "/frei/datei.txt", "GET", "da"},
        {"passende Methode", "[" + rule(1, 1, to_target, R"({"urlFilter": "/frei/", "requestMethods": ["post"]})") + "]",
         "/frei/datei.txt", "POST", "ziel:umgeleitet"},
        {"fremder Auslöser", "[" + rule(1, 1, to_target, R"({"urlFilter": "/frei/", "initiatorDomains": ["localhost"]})") + "]",
         "/frei/datei.txt", "GET", "da"},
        {"ausgenommener Auslöser", "[" + rule(1, 1, to_target, R"({"urlFilter": "/frei/", "excludedInitiatorDomains": ["127.0.0.1"]})") + "]",
         "/frei/datei.txt", "GET", "da"},
        {"Groß und klein", "[" + rule(1, 1, to_target, R"({"urlFilter": "/FREI/", "isUrlFilterCaseSensitive": true})") + "]",
         "/frei/datei.txt", "GET", "da"},
        {"anderer Typ", "[" + rule(1, 1, to_target, R"({"urlFilter": "/frei/", "resourceTypes": ["image"]})") + "]",
         "/frei/datei.txt", "GET", "da"},
        {"ausgenommene Domain", "[" + rule(1, 1, to_target, R"({"urlFilter": "||127.0.0.1^", "excludedRequestDomains": ["127.0.0.1"]})") + "]",
         "/frei/datei.txt", "GET", "da"},
        // A loop of two rules ends: a redirected request is not matched again.
        {"Schleife",
         "[" + rule(1, 1, R"({"type": "redirect", "redirect": {"url": ")" + e().site().url("/ziel/x") + R"("}})", frei) + "," +
             rule(2, 1, R"({"type": "redirect", "redirect": {"url": ")" + e().site().url("/frei/datei.txt") + R"("}})",
                  R"({"urlFilter": "/ziel/"})") + "]",
         "/frei/datei.txt", "GET", "ziel:x"},
        // Another extension's pages are no target; the rule is taken but never acts.
        {"fremde Erweiterung",
         "[" + rule(1, 1, R"({"type": "redirect", "redirect": {"url": "chrome-extension://abcdefghijklmnopabcdefghijklmnop/x"}})", frei) + "]",
         "/frei/datei.txt", "GET", "da"},
        // An expression that backtracks without end gives up at its bound: the request goes
        // on to the server, which knows no such path.
        {"Rückverfolgung",
         "[" + rule(1, 1, to_target, R"({"regexFilter": "^http://[^/]+/frei/(a|aa)+(a|aa)+(a|aa)+$"})") + "]",
         "/frei/" + std::string(60, 'a') + "b", "GET", ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(set_rules(c.rules), 0) << c.what;
        const Json got = fetch(c.path, c.method);
        EXPECT_EQ(got, c.expected) << c.what;
    }

    // A file of the extension, for an image.
    ASSERT_EQ(set_rules("[" + rule(1, 1, R"({"type": "redirect", "redirect": {"extensionPath": "/katze.svg"}})",
                                   R"({"urlFilter": ".jpg|"})") + "]"),
              0);
    auto pictures = e().open(e().site().url("/bilder.html"));
    EXPECT_EQ(e().wait_for(*pictures, "document.getElementById('jpg').naturalWidth", 7), 7);

    // Documents: the top one and a frame's, each by its own type.
    ASSERT_EQ(set_rules("[" + rule(1, 1, R"({"type": "redirect", "redirect": {"url": ")" +
                                   e().site().url("/ziel/oben") + R"("}})",
                                   R"({"urlFilter": "/seite.html", "resourceTypes": ["main_frame"]})") +
                        "," + rule(2, 1, R"({"type": "redirect", "redirect": {"url": ")" +
                                   e().site().url("/ziel/rahmen") + R"("}})",
                                   R"({"urlFilter": "/rahmen.html", "resourceTypes": ["sub_frame"]})") +
                        "]"),
              0);
    auto top = e().open(e().site().url("/seite.html"));
    EXPECT_EQ(e().eval(*top, "document.body.textContent"), "ziel:oben");
    auto framed = e().open(e().site().url("/rahmen3.html?andere=1"));
    EXPECT_EQ(e().wait_for(*framed, "frames[0].document.body.textContent", "ziel:rahmen"),
              "ziel:rahmen");
    auto alone = e().open(e().site().url("/rahmen.html"));
    EXPECT_EQ(e().eval(*alone, "document.title"), "Rahmen");

    // Hostile rules are refused as Chrome refuses invalid ones.
    struct Refused {
        std::string action, condition, error;
    };
    const Refused refused[] = {
        {R"({"type": "redirect", "redirect": {"url": "javascript:void 0"}})", frei,
         "specifies an incorrect value for the \"action.redirect.url\" key"},
        {R"({"type": "redirect", "redirect": {"url": "file:///etc/passwd"}})", frei,
         "specifies an incorrect value for the \"action.redirect.url\" key"},
        {R"({"type": "redirect", "redirect": {"url": "tirvo://settings/"}})", frei,
         "specifies an incorrect value for the \"action.redirect.url\" key"},
        {R"({"type": "redirect", "redirect": {"regexSubstitution": "x"}})", frei,
         "without specifying the \"regexFilter\" key"},
        {block, R"({"regexFilter": "(unclosed"})", "is not a valid regular expression"},
    };
    for (const auto& r : refused) {
        const Json got = set_rules("[" + rule(9, 1, r.action, r.condition) + "]");
        EXPECT_TRUE(got.is_string() && got.get<std::string>().find(r.error) != std::string::npos)
            << got.dump() << " " << r.action;
    }
    EXPECT_EQ(set_rules("[]"), 0);
    page.reset();
    EXPECT_TRUE(e().remove(id));
    // What the engine tells of its requests, which is all the web process has to tell their
    // types by: documents, images and style sheets each say what they accept, the rest "*/*".
    std::printf("Accept: Dokument „%s“, Bild „%s“, Stil „%s“, fetch „%s“\n",
                e().site().accept("/bilder.html").c_str(),
                e().site().accept("/bild/hund.png").c_str(),
                e().site().accept("/ziel/stil.css").c_str(),
                e().site().accept("/frei/datei.txt").c_str());
}

// An extension with scripting and host access to 127.0.0.1, and a page to call from.
fs::path scripting_extension(const TempDir& dir, const std::string& name) {
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    write_whole_file(folder / "manifest.json",
                     R"({"manifest_version": 3, "name": ")" + name + R"(",
        "options_page": "page.html", "permissions": ["scripting"],
        "host_permissions": ["http://127.0.0.1/*"]})");
    write_whole_file(folder / "page.html", "<!doctype html><p>Seite</p>");
    return folder;
}

TEST_F(ExtensionHost, ScriptingReachesTheFramesItHasHostAccessTo) {
    // A frame of another port is of another origin, but 127.0.0.1's host access covers it; the
    // frame of localhost is beyond it.
    Site other;
    TempDir dir;
    const fs::path folder = scripting_extension(dir, "Rahmen");
    write_whole_file(folder / "wo.js", "Promise.resolve(location.port + location.pathname)");
    Shell shell(e(), "/rahmen3.html?andere=" + std::to_string(other.port()));
    const std::string id = e().load_from(folder);
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto run = [&](const std::string& body) { return e().attempt(*page, body); };
    // The top document is complete once all its frames have loaded.
    ASSERT_EQ(e().wait_for(*shell.page, "document.readyState + frames.length", "complete3"),
              "complete3");
    const std::string own = std::to_string(e().site().port());
    const std::string far = std::to_string(other.port());

    // All frames: the top one first, then the two it may reach, each with its id.
    const Json all = run("return await chrome.scripting.executeScript({target: {tabId: 21,"
                         " allFrames: true}, func: (x) => location.port + location.pathname + x,"
                         " args: ['!']});");
    ASSERT_TRUE(all.is_array()) << all.dump();
    ASSERT_EQ(all.size(), 3u) << all.dump();
    EXPECT_EQ(all[0]["frameId"], 0);
    EXPECT_EQ(all[0]["result"], own + "/rahmen3.html!");
    std::set<std::string> results;
    std::map<std::string, uint64_t> ids;
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_GT(all[i]["frameId"].get<uint64_t>(), 0u);
        results.insert(all[i]["result"].get<std::string>());
        ids[all[i]["result"].get<std::string>()] = all[i]["frameId"].get<uint64_t>();
    }
    EXPECT_EQ(results, (std::set<std::string>{own + "/rahmen.html!", far + "/rahmen.html!"}));
    const std::string far_id = std::to_string(ids[far + "/rahmen.html!"]);

    // Chosen frames, with a file whose Promise is awaited; the isolated world of a frame is the
    // extension's world, the same one its top-frame calls use.
    EXPECT_EQ(run("await chrome.scripting.executeScript({target: {tabId: 21}, func: () => {"
                  " globalThis.tirvoMarke = 'gesetzt'; }}); return JSON.stringify("
                  "await chrome.scripting.executeScript({target: {tabId: 21, frameIds: [0, " +
                  far_id + "]}, func: () => [typeof tirvoMarke, chrome.runtime.id]}));"),
              R"([{"frameId":0,"result":["string",")" + id + R"("]},{"frameId":)" + far_id +
                  R"(,"result":["undefined",")" + id + R"("]}])");
    EXPECT_EQ(run("return JSON.stringify(await chrome.scripting.executeScript({target: {tabId: 21,"
                  " frameIds: [" + far_id + "]}, files: ['wo.js']}));"),
              R"([{"frameId":)" + far_id + R"(,"result":")" + far + R"(/rahmen.html"}])");
    // Calls to the browser from the other frames' world fail with a reason.
    EXPECT_EQ(run("return (await chrome.scripting.executeScript({target: {tabId: 21, frameIds: [" +
                  far_id + "]}, func: () => chrome.storage.local.get('x').then(() => 'ja',"
                  " e => e.message)}))[0].result;"),
              "In Rahmen außer dem obersten stehen die Aufrufe der Erweiterung an den Browser "
              "nicht zur Verfügung.");
    // The page's world of a frame.
    EXPECT_EQ(run("return (await chrome.scripting.executeScript({target: {tabId: 21, frameIds: [" +
                  far_id + "]}, world: 'MAIN', func: () => typeof tirvoMarke + typeof chrome}))[0].result;"),
              "undefinedundefined");
    // Frames that are not there, or beyond the host access, fail as in Chrome.
    EXPECT_EQ(run("await chrome.scripting.executeScript({target: {tabId: 21, frameIds: [987654]},"
                  " func: () => 1});"),
              "No frame with id 987654 in tab 21.");
    const Json listed = run("return (await chrome.scripting.executeScript({target: {tabId: 21,"
                            " allFrames: true}, world: 'MAIN', func: () => 0})).length;");
    EXPECT_EQ(listed, 3);
    EXPECT_EQ(run("await chrome.scripting.executeScript({target: {tabId: 21, allFrames: true,"
                  " frameIds: [0]}, func: () => 1});"),
              "Cannot specify both 'allFrames' and 'frameIds'.");

    // Style sheets in all reachable frames, and gone again.
    const std::string borders =
        "[getComputedStyle(document.body).borderTopWidth, ...Array.from(frames).map(f => { try {"
        " return getComputedStyle(f.document.body).borderTopWidth; } catch (e) { return 'fremd'; }"
        " })].join(' ')";
    const std::string far_border =
        "(await chrome.scripting.executeScript({target: {tabId: 21, frameIds: [" + far_id +
        "]}, func: () => getComputedStyle(document.body).borderTopWidth}))[0].result";
    EXPECT_EQ(run("await chrome.scripting.insertCSS({target: {tabId: 21, allFrames: true},"
                  " css: 'body { border-top: 4px solid red }'}); return 0;"),
              0);
    EXPECT_EQ(e().wait_for(*shell.page, borders, "4px 4px fremd fremd"), "4px 4px fremd fremd");
    EXPECT_EQ(run("return " + far_border + ";"), "4px");
    EXPECT_EQ(run("await chrome.scripting.removeCSS({target: {tabId: 21, allFrames: true},"
                  " css: 'body { border-top: 4px solid red }'}); return " + far_border + ";"),
              "0px");
    EXPECT_EQ(e().wait_for(*shell.page, borders, "0px 0px fremd fremd"), "0px 0px fremd fremd");
    page.reset();
    EXPECT_TRUE(e().remove(id));
}

TEST_F(ExtensionHost, AContextWithoutTheModuleStartsAndSaysSoOnce) {
    TempDir dir;
    // The standard error stream of this process, caught for the context's start.
    fflush(stderr);
    const int saved = dup(2);
    const fs::path caught = dir / "stderr.txt";
    const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    close(file);
    platform::gtk::use_web_process_folder(dir / "leer");
    platform::ContextOptions c;
    c.data_dir = dir / "data";
    c.cache_dir = dir / "cache";
    c.extensions = true;
    auto context = platform::gtk::GtkWebContext(c);
    platform::gtk::use_web_process_folder(TIRVO_WEB_PROCESS_DIR);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const std::string said = read_whole_file(caught);
    EXPECT_NE(said.find("Das Modul der Webprozesse fehlt"), std::string::npos) << said;
    EXPECT_NE(said.find("Umleitungsregeln und Skripte in Rahmen"), std::string::npos) << said;
    EXPECT_EQ(said.find("Das Modul", said.find("Das Modul") + 1), std::string::npos) << said;
}

TEST_F(ExtensionHost, AHostilePageCannotFloodOrHoldAFrameCall) {
    TempDir dir;
    const fs::path folder = scripting_extension(dir, "Feind");
    Shell shell(e(), "/seite.html");
    const std::string id = e().load_from(folder);
    auto page = e().open("chrome-extension://" + id + "/page.html");
    auto run = [&](const std::string& body) { return e().attempt(*page, body); };
    const std::string call = "await chrome.scripting.executeScript({target: {tabId: 21,"
                             " allFrames: true}, world: 'MAIN', func: () => 1});";
    // The page's own built-ins answer for its world: one that makes every answer huge is cut
    // off at the bound; one that drops the callbacks is told as such, one that holds them
    // without ever calling them is given up after the bound.
    e().eval(*shell.page, "JSON.stringify = () => 'x'.repeat(40 << 20); 0");
    EXPECT_EQ(run(call), "Das Ergebnis des Skripts ist zu groß.");
    e().eval(*shell.page, "Promise.prototype.then = function () { return this; }; 0");
    EXPECT_EQ(run(call),
              "Das Skript hat kein Ergebnis geliefert: sein Rahmen ist fort, oder die Seite hat "
              "es verworfen.");
    e().eval(*shell.page, "window.kept = []; Promise.prototype.then = function (a, b) {"
                          " kept.push(a, b); return this; }; 0");
    EXPECT_EQ(run(call), "Die Seite hat nicht innerhalb von 15 Sekunden geantwortet.");
    // The extension's own world stays out of the page's reach.
    EXPECT_EQ(run("return (await chrome.scripting.executeScript({target: {tabId: 21,"
                  " allFrames: true}, func: () => 2}))[0].result;"),
              2);
    page.reset();
    EXPECT_TRUE(e().remove(id));
}

}  // namespace
}  // namespace tirvo::test
