// The agent tools' page scripts in the real engine: the same script texts the tools send, run
// with the GTK backend's evaluate_script on small fixture pages from a local HTTP server, their
// values shaped as the tools shape them, and the pages' DOM read back afterwards.

#include "mcp/page_scripts.h"
#include "platform/gtk/gtk_platform.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tirvo::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kPages =
    std::filesystem::path(TIRVO_SOURCE_DIR) / "tests" / "fixtures" / "mcp" / "pages";

[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "mcp_scripts_test: %s\n", what.c_str());
    std::exit(2);
}

// The fixture pages over HTTP on 127.0.0.1, and the query of every form submitted to /gesucht.
class FixtureServer {
  public:
    FixtureServer() {
        server_.Get(R"(/([a-z]+\.html))", [](const httplib::Request& req, httplib::Response& res) {
            const auto file = kPages / req.matches[1].str();
            if (!std::filesystem::is_regular_file(file)) {
                res.status = 404;
                return;
            }
            res.set_content(read_whole_file(file), "text/html; charset=utf-8");
        });
        server_.Get("/gesucht", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                searches_.push_back(req.get_param_value("q"));
            }
            res.set_content("<!doctype html><title>Gesucht</title><p>Ergebnisse</p>",
                            "text/html; charset=utf-8");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) fatal("no port for the fixture server");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FixtureServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<std::string> searches() {
        std::lock_guard lock(mutex_);
        return searches_;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> searches_;
};

// One window with one content view, as a tab of the browser has.
class Host {
  public:
    static Host& get() {
        static Host* host = new Host();  // lives until the process ends, like the engine
        return *host;
    }

    FixtureServer& server() { return server_; }

    // Loads the page in a fresh view and waits until it has finished loading there.
    void open(const std::string& path) {
        const std::string url = server_.url(path);
        view_.reset();
        loaded_url_.reset();
        platform::WebViewOptions options;
        options.url = url;
        options.bounds = {0, 0, 1000, 700};
        options.visible = true;
        platform::WebViewCallbacks callbacks;
        callbacks.on_load = [this](bool loading, std::string at, uint64_t) {
            if (!loading) loaded_url_ = std::move(at);
        };
        auto view = platform_->create_web_view(*context_, *window_, options, std::move(callbacks));
        if (!view) fatal(view.error());
        view_ = std::move(*view);
        ASSERT_TRUE(wait_for_load(url)) << "page did not load: " << url;
    }

    bool wait_for_load(const std::string& url) {
        return spin_until([&] { return loaded_url_ == url; }, 10s);
    }

    // The script's value as the engine hands it to the tools: JSON text, or the engine's error.
    Result<std::string> evaluate(const std::string& script) {
        std::optional<Result<std::string>> answer;
        view_->evaluate_script(script, [&](Result<std::string> r) { answer = std::move(r); });
        if (!spin_until([&] { return answer.has_value(); }, 30s)) {
            return make_error("keine Antwort in 30 s");
        }
        return std::move(*answer);
    }

    // The script's value from the script world the tools use for it: their own scripts run
    // apart from the page, the agent's code (raw) among the page's scripts.
    Result<std::string> evaluate_as_tool(ScriptMode mode, const std::string& script) {
        if (mode == ScriptMode::Raw) return evaluate(script);
        std::optional<Result<std::string>> answer;
        view_->evaluate_isolated_script(script,
                                        [&](Result<std::string> r) { answer = std::move(r); });
        if (!spin_until([&] { return answer.has_value(); }, 30s)) {
            return make_error("keine Antwort in 30 s");
        }
        return std::move(*answer);
    }

    // What the tool answers for the script.
    ToolReply run(ScriptMode mode, const std::string& script) {
        return shape_script_result(mode, evaluate_as_tool(mode, script));
    }

    // A value of the page, read back for the checks; null when the script failed.
    Json read(const std::string& expression) {
        Result<std::string> r = evaluate("JSON.stringify(" + expression + ")");
        EXPECT_TRUE(r.ok()) << expression << ": " << (r.ok() ? "" : r.error());
        if (!r) return nullptr;
        auto outer = parse_json(*r);
        if (!outer || !outer->is_string()) return nullptr;
        return parse_json(outer->get<std::string>()).value_or(nullptr);
    }

  private:
    Host() {
        platform_ = platform::make_gtk_platform();
        platform::WindowOptions o;
        o.title = "Seitenskripte";
        o.initial_size = {1000, 700};
        auto window = platform_->create_main_window(o);
        if (!window) fatal(window.error());
        window_ = std::move(*window);
        window_->show();
        platform::ContextOptions c;
        c.data_dir = dir_ / "data";
        c.cache_dir = dir_ / "cache";
        c.scheme_handler = [](const ProtocolRequest&) {
            ProtocolResponse r;
            r.status = 404;
            return r;
        };
        auto context = platform_->create_context(c);
        if (!context) fatal(context.error());
        context_ = std::move(*context);
    }

    bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return condition();
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    FixtureServer server_;
    TempDir dir_;
    std::unique_ptr<platform::Platform> platform_;
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::WebContext> context_;
    std::unique_ptr<platform::WebView> view_;
    std::optional<std::string> loaded_url_;
};

std::string reply_text(const ToolReply& reply) {
    if (!reply.ok()) return "FEHLER " + reply.error();
    if (reply.items().size() != 1) return "ITEMS " + std::to_string(reply.items().size());
    return json_string(reply.items()[0], "text").value_or("KEIN TEXT");
}

class PageScripts : public ::testing::Test {
  protected:
    Host& host() { return Host::get(); }
};

TEST_F(PageScripts, ClickPrefersAnExactVisibleLabelAndTheSelectorOverTheText) {
    struct Case {
        std::optional<std::string> selector, text;
        std::string answer;  // the tool's text, or "FEHLER " and its failure text
        Json clicked;        // the ids the page recorded
    };
    const std::string no_result =
        "FEHLER Kein Ergebnis – die Seite blockiert Skripte oder lädt noch.";
    const std::vector<Case> cases = {
        // The hidden exact "Anmelden" and the earlier partial matches lose to the later,
        // visible exact one (case and surrounding white space ignored).
        {std::nullopt, "Anmelden", R"({"clicked":"div: anmelden","ok":true})", {"exact"}},
        {std::nullopt,
         "  JETZT ",
         R"({"clicked":"button: Jetzt anmelden","ok":true})",
         {"partial"}},
        // Labels from aria-label and from an input's value.
        {std::nullopt, "schließen", R"({"clicked":"button: Schließen","ok":true})", {"icon"}},
        {std::nullopt, "absenden", R"({"clicked":"input: Absenden","ok":true})", {"send"}},
        // A span is no control, whatever it reads.
        {std::nullopt, "Anmelden als Text", "FEHLER Element nicht gefunden", Json::array()},
        // The selector wins over the text.
        {"#far", "Jetzt", R"({"clicked":"button: Ganz unten","ok":true})", {"far"}},
        {"#nichts", std::nullopt, "FEHLER Element nicht gefunden", Json::array()},
        // An invalid selector throws in the page; the tool says it got no result.
        {"[[", "Jetzt", no_result, Json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector.value_or("-") + " / " + c.text.value_or("-"));
        host().open("/click.html");
        EXPECT_EQ(reply_text(host().run(ScriptMode::Json, click_script(c.selector, c.text))),
                  c.answer);
        EXPECT_EQ(host().read("window.clicks"), c.clicked);
    }
    // The element far down was scrolled to before the click.
    host().open("/click.html");
    ASSERT_TRUE(host().run(ScriptMode::Json, click_script("#far", std::nullopt)).ok());
    const Json seen = host().read(
        "(() => { const r = document.getElementById('far').getBoundingClientRect();"
        " return [scrollY > 0, r.top >= 0 && r.bottom <= innerHeight]; })()");
    EXPECT_EQ(seen, Json::array({true, true}));
}

TEST_F(PageScripts, LinksAreTheFirst200VisibleOnesWithCleanTextsAndResolvedTargets) {
    host().open("/links.html");
    const ToolReply reply = host().run(ScriptMode::Links, links_script());
    ASSERT_TRUE(reply.ok()) << reply.error();
    const std::string text = reply_text(reply);
    // Pretty JSON, two spaces, keys of each link in byte order.
    const std::string first = "[\n  {\n    \"href\": \"" + host().server().url("/erste.html") +
                              "\",\n    \"text\": \"Erste Seite\"\n  },";
    EXPECT_EQ(text.substr(0, first.size()), first);
    const Json links = parse_json(text).value_or(nullptr);
    ASSERT_TRUE(links.is_array());
    ASSERT_EQ(links.size(), 200u);
    const Json head = Json::array({
        {{"href", host().server().url("/erste.html")}, {"text", "Erste Seite"}},
        {{"href", host().server().url("/zweite.html?x=1")}, {"text", "Zweite per Label"}},
        {{"href", "https://example.invalid/titel"}, {"text", "Nur Titel"}},
        {{"href", host().server().url("/leer.html")}, {"text", ""}},
        {{"href", host().server().url("/n/0")}, {"text", "Nummer 0"}},
    });
    EXPECT_EQ(Json(std::vector<Json>(links.begin(), links.begin() + 5)), head);
    // Hidden links were skipped before counting: 4 + 196 visible ones, the last "Nummer 195".
    EXPECT_EQ(links.back(),
              Json({{"href", host().server().url("/n/195")}, {"text", "Nummer 195"}}));
    for (const Json& link : links) {
        EXPECT_EQ(json_string(link, "text").value_or("").find("ersteckt"), std::string::npos)
            << link.dump();
    }
}

TEST_F(PageScripts, TextIsCutAtTheLimitWithoutSplittingACharacter) {
    struct Case {
        std::string name;
        std::string text_js;  // the body text, as a script expression
        uint64_t max;
        std::string shown;  // the text the tool should show, as a script expression
        bool cut;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", "'x'.repeat(600)", 600, "'x'.repeat(600)", false},
        {"one unit more", "'x'.repeat(601)", 600, "'x'.repeat(600)", true},
        {"a pair across the cut", "'a'.repeat(499) + '\\u{1F600}b'", 500, "'a'.repeat(499)", true},
        {"a pair before the cut", "'a'.repeat(498) + '\\u{1F600}b'", 500,
         "'a'.repeat(498) + '\\u{1F600}'", true},
    };
    const std::string head =
        "Titel: Text – „Seite“\nURL: " + host().server().url("/text.html") + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().open("/text.html");
        ASSERT_TRUE(host().evaluate("setText(" + c.text_js + "), 0").ok());
        const Json shown = host().read(c.shown);
        ASSERT_TRUE(shown.is_string());
        EXPECT_EQ(reply_text(host().run(ScriptMode::Text, text_script(c.max))),
                  head + (c.cut ? "(gekürzt)" : "") + "\n\n" + shown.get<std::string>());
    }
    // A document without body still names its title and address.
    host().open("/text.html");
    ASSERT_TRUE(host().evaluate("document.body.remove(), 0").ok());
    EXPECT_EQ(reply_text(host().run(ScriptMode::Text, text_script(20000))), head + "\n\n");
}

TEST_F(PageScripts, TypeFillsInputTextareaAndContentEditableAndSubmits) {
    struct Case {
        std::string selector, text;
        bool submit;
        std::string field;  // script expression reading what the field now holds
        Json events;        // what the page recorded
    };
    const std::vector<Case> cases = {
        // Found through the aria-label; the prototype's value setter is used, not the
        // element's own one, and input and change bubble up to the document.
        {"suche",
         "Buch über Käse",
         false,
         "document.querySelector('[name=q]').value",
         {"input:q", "change:q"}},
        // Found through the name; Enter is pressed and the form's submit handler runs.
        {"kommentar",
         "Zeile 1\nZeile 2",
         true,
         "document.getElementById('body').value",
         {"input:body", "change:body", "keydown:body:Enter:13", "keyup:body:Enter:13",
          "submit:comment:Zeile 1\nZeile 2"}},
        // A content-editable element gets the text as its whole content, markup and all.
        {"#editor",
         "neu <b>nicht fett</b>",
         true,
         "[document.getElementById('editor').textContent,"
         " document.getElementById('editor').children.length]",
         {"input:editor", "change:editor", "keydown:editor:Enter:13", "keyup:editor:Enter:13"}},
        // An empty selector matches the first field that has a name, id, placeholder or label.
        {"", "leer", false, "document.querySelector('[name=q]').value", {"input:q", "change:q"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        host().open("/type.html");
        EXPECT_EQ(
            reply_text(host().run(ScriptMode::Json, type_script(c.selector, c.text, c.submit))),
            R"({"ok":true})");
        const Json field = host().read(c.field);
        if (c.selector == "#editor") {
            EXPECT_EQ(field, Json::array({c.text, 0}));
        } else {
            EXPECT_EQ(field, c.text);
        }
        EXPECT_EQ(host().read("window.events"), c.events);
        EXPECT_EQ(host().read("location.pathname"), "/type.html");
    }
}

TEST_F(PageScripts, TypeWithSubmitSendsTheRealFormWithTheTypedValue) {
    host().open("/type.html");
    const size_t before = host().server().searches().size();
    EXPECT_EQ(
        reply_text(host().run(ScriptMode::Json, type_script("Suchbegriff", "Käse & Brot", true))),
        R"({"ok":true})");
    const std::string target = host().server().url("/gesucht?q=K%C3%A4se+%26+Brot");
    ASSERT_TRUE(host().wait_for_load(target));
    const std::vector<std::string> searches = host().server().searches();
    ASSERT_EQ(searches.size(), before + 1);
    EXPECT_EQ(searches.back(), "Käse & Brot");
}

TEST_F(PageScripts, TypeWithoutAMatchListsTheVisibleFields) {
    // Hidden inputs, checkboxes, buttons and fields that are not shown are not listed; empty
    // members are left out.
    const std::string expected =
        "FEHLER Element nicht gefunden. Sichtbare Eingabefelder: "
        R"([{"tag":"input","name":"q","placeholder":"Suchbegriff","label":"Suche"},)"
        R"({"tag":"textarea","id":"body","name":"kommentar"},)"
        R"({"tag":"div","id":"editor","label":"Notiz"}])";
    for (const std::string selector : {"nirgends", "[[", "token"}) {
        SCOPED_TRACE(selector);
        host().open("/type.html");
        EXPECT_EQ(reply_text(host().run(ScriptMode::Json, type_script(selector, "x", true))),
                  expected);
        EXPECT_EQ(host().read("window.events"), Json::array());
    }
}

TEST_F(PageScripts, APageThatReplacesBuiltInsCannotForgeOrBreakTheResults) {
    const std::string no_forgery = "bank.example";
    for (const std::string page : {"/hostile.html", "/hostile.html?deep"}) {
        SCOPED_TRACE(page);
        host().open(page);
        const std::string text = reply_text(host().run(ScriptMode::Text, text_script(20000)));
        EXPECT_EQ(text.rfind("Titel: Harmlos\nURL: " + host().server().url(page) + "\n\n\n", 0), 0u)
            << text;
        EXPECT_NE(text.find("Sichtbarer Text"), std::string::npos) << text;
        EXPECT_EQ(text.find(no_forgery), std::string::npos) << text;

        const ToolReply links = host().run(ScriptMode::Links, links_script());
        EXPECT_EQ(parse_json(reply_text(links)).value_or(nullptr),
                  Json::array({{{"href", host().server().url("/echt.html")}, {"text", "Echt"}}}))
            << reply_text(links);

        EXPECT_EQ(reply_text(host().run(ScriptMode::Json, click_script(std::nullopt, "Knopf"))),
                  R"({"clicked":"button: Knopf","ok":true})");
        // The page's own handler ran once: the click was real.
        const auto pressed = host().evaluate("window.pressed");
        EXPECT_TRUE(pressed.ok() && pressed.value() == "1");

        EXPECT_EQ(reply_text(host().run(ScriptMode::Json, type_script("#feld", "abc", false))),
                  R"({"ok":true})");
        const auto typed = host().evaluate("document.getElementById('feld').value");
        EXPECT_TRUE(typed.ok() && typed.value() == R"("abc")");
    }
}

TEST_F(PageScripts, AgentCodeWithADeepValueAnswersWithoutHarm) {
    // The agent's code runs in the page's world, so it may meet the page's deep value. The
    // engine hands a value of 20,000 levels over as JSON text, which goes to the agent as it is,
    // never read into a value by the browser; 100,000 levels it refuses itself (measured).
    host().open("/hostile.html?deep");
    const std::string nested =
        reply_text(host().run(ScriptMode::Raw,
                              "(() => { let a = []; for (let i = 0; i < 20000; i++) a = [a];"
                              " return a; })()"));
    EXPECT_EQ(nested, std::string(20001, '[') + std::string(20001, ']'));
    const std::string deep = reply_text(host().run(ScriptMode::Raw, "JSON.stringify()"));
    EXPECT_EQ(deep.rfind("FEHLER JavaScript-Fehler: ", 0), 0u) << deep.substr(0, 100);
    EXPECT_EQ(reply_text(host().run(ScriptMode::Raw, "1+1")), "2");
}

TEST_F(PageScripts, LoneSurrogatesAndLongAddressesStayReadable) {
    host().open("/text.html");
    ASSERT_TRUE(
        host().evaluate("setText('a\\uD800b \\uDC00c'), document.title = 'T\\uDBFF', 0").ok());
    EXPECT_EQ(
        reply_text(host().run(ScriptMode::Text, text_script(20000))),
        "Titel: T\uFFFD\nURL: " + host().server().url("/text.html") + "\n\n\na\uFFFDb \uFFFDc");

    // 200 links with addresses of 1 MiB each, and one whose text holds half a pair.
    const auto added = host().evaluate(
        "(() => { const long = '/lang?' + 'q'.repeat(1 << 20);"
        " const add = (href, text) => { const a = document.createElement('a');"
        " a.href = href; a.textContent = text; document.body.append(a, ' '); };"
        " add('/kurz', 'halb \\uD83D'); for (let i = 0; i < 200; i++)"
        " add(long, 'Lang ' + i); })(), 0");
    ASSERT_TRUE(added.ok()) << added.error();
    const ToolReply reply = host().run(ScriptMode::Links, links_script());
    ASSERT_TRUE(reply.ok()) << reply.error();
    const std::string text = reply_text(reply);
    EXPECT_LT(text.size(), 200u * 2100u);
    const Json links = parse_json(text).value_or(nullptr);
    ASSERT_TRUE(links.is_array());
    ASSERT_EQ(links.size(), 200u);
    EXPECT_EQ(links[0], Json({{"href", host().server().url("/kurz")}, {"text", "halb \uFFFD"}}));
    // The address is cut at 2000 UTF-16 units and marked.
    const std::string full = host().server().url("/lang?") + std::string(1 << 20, 'q');
    EXPECT_EQ(links[1], Json({{"href", full.substr(0, 2000) + " …"}, {"text", "Lang 0"}}));
}

TEST_F(PageScripts, AgentCodeAnswersItsValueOrTheEnginesError) {
    host().open("/text.html");
    EXPECT_EQ(reply_text(host().run(ScriptMode::Raw, "1+1")), "2");
    EXPECT_EQ(reply_text(host().run(ScriptMode::Raw, "'ä – \"x\"'")), R"("ä – \"x\"")");
    // The engine does not keep key order; the value must still be the object.
    EXPECT_EQ(parse_json(reply_text(host().run(ScriptMode::Raw, "({b: [1, 'ü'], a: null})")))
                  .value_or(nullptr),
              Json({{"a", nullptr}, {"b", {1, "ü"}}}));
    EXPECT_EQ(reply_text(host().run(ScriptMode::Raw, "undefined")), "null");
    const std::string thrown =
        reply_text(host().run(ScriptMode::Raw, "throw new Error('kaputt ä')"));
    EXPECT_EQ(thrown.rfind("FEHLER JavaScript-Fehler: ", 0), 0u) << thrown;
    EXPECT_NE(thrown.find("kaputt ä"), std::string::npos) << thrown;
    // The page's state is reachable and changed by the code.
    EXPECT_EQ(reply_text(host().run(ScriptMode::Raw, "document.title = 'Neu'; document.title")),
              R"("Neu")");
}

}  // namespace
}  // namespace tirvo::test

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "mcp_scripts_test needs an X display (scripts/with-display.sh)\n");
        return 1;
    }
    // The engine may write per-user data; keep it in a private home for this run.
    static tirvo::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    // The web processes outlive the home folder by a moment at exit; they need no shader cache.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
