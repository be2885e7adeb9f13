// The engine contract against the fake platform: the driver plays what WebKitGTK was measured
// to report, so a shell test written against the fake sees the engine's order of events.

#include "engine/contract_cases.h"
#include "support/fake_platform.h"

#include <map>
#include <set>

namespace tirvo::test::contract {
namespace {

// The answers WebKitGTK gives to the scripts of the contract.
Result<std::string> engine_answer(const std::string& script) {
    if (script == "1 + 2") return std::string("3");
    if (script == "'a' + \"\\\"\"") return std::string(R"("a\"")");
    if (script == "JSON.stringify({b: 1, a: [2, 'x']})") {
        return std::string(R"("{\"b\":1,\"a\":[2,\"x\"]}")");
    }
    if (script == "undefined" || script == "null") return std::string("null");
    if (script == "[true, 1.5]") return std::string("[true,1.5]");
    if (script == "throw new Error('kaputt')") return make_error("Error: kaputt");
    if (script == "document.body") return make_error("Unsupported result type");
    return make_error("Unbekanntes Skript");
}

std::vector<uint8_t> png_of_size(uint32_t w, uint32_t h) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (uint32_t v : {w, h}) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(v >> shift));
    }
    png.insert(png.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
    return png;
}

class FakeDriver : public Driver {
  public:
    explicit FakeDriver(platform::SchemeHandler handler) : handler_(std::move(handler)) {
        platform_.fake_system().download_dir = dir_ / "downloads";
        platform::WindowOptions o;
        o.initial_size = {800, 600};
        window_ = std::move(platform_.create_main_window(o)).value();
        window_->show();
    }

    platform::Platform& platform() override { return platform_; }
    platform::Window& window() override { return *window_; }
    platform::WebContext& context() override {
        if (!context_) {
            context_ =
                std::move(platform_.create_context({dir_ / "data", dir_ / "cache", handler_}))
                    .value();
        }
        return *context_;
    }

    Result<std::unique_ptr<platform::WebView>> make_view(const platform::WebViewOptions& o,
                                                         Recorder& recorder) override {
        auto built = platform_.create_web_view(context(), *window_, o, recorder.callbacks());
        if (built.ok()) {
            auto* view = static_cast<FakeWebView*>(built.value().get());
            view->script_answer = [view](const std::string& script) {
                if (script == "location.pathname") {
                    const std::string& url = view->committed_url;
                    const size_t host = url.find("://");
                    const size_t path = url.find('/', host == std::string::npos ? 0 : host + 3);
                    return Result<std::string>(
                        to_compact_json(Json(path == std::string::npos ? "/" : url.substr(path))));
                }
                return engine_answer(script);
            };
            // The agent's code of the contract: a Promise that never settles hangs.
            view->user_script_answer =
                [](const std::string& code) -> std::optional<Result<std::string>> {
                if (code == "new Promise(() => {})") return std::nullopt;
                if (code == "Promise.resolve(document.title.length > 0)") {
                    return Result<std::string>(std::string("true"));
                }
                return Result<std::string>(make_error("Unbekanntes Skript"));
            };
            // The echo page of the page-call case: tirvo.echo(<JSON text>) posts the text.
            view->script_effect = [view](const std::string& script) {
                const std::string prefix = "tirvo.echo(";
                if (script.rfind(prefix, 0) != 0 || script.back() != ')') return;
                auto arg =
                    parse_json(script.substr(prefix.size(), script.size() - prefix.size() - 1));
                if (arg && arg->is_string()) view->page_message(arg->get<std::string>());
            };
            view->capture_answer = [view] {
                const platform::IntRect b = view->bounds();
                return Result<std::vector<uint8_t>>(png_of_size(b.w, b.h));
            };
        }
        return built;
    }

    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds) override {
        platform_.fake_loop().run_pending();
        platform_.fake_loop().run_idle_tasks();
        return condition();
    }

    void after_load_url(platform::WebView& v, const std::string& url) override {
        auto& view = static_cast<FakeWebView&>(v);
        if (view.loads.empty() || view.loads.back() != url) return;  // refused by the view
        // A load still running is replaced: it finishes, under its own number.
        if (running_.erase(&view)) view.load_finished();
        // A page that posts without end keeps doing so until the new document commits.
        if (auto loop = looping_.find(&view); loop != looping_.end()) {
            for (int i = 0; i < 3; ++i) view.page_message(loop->second);
            looping_.erase(loop);
        }
        // A fragment of the document shown moves within it: no load.
        const auto hash = url.find('#');
        if (hash != std::string::npos && documents_[&view] == url.substr(0, hash)) {
            view.same_document(url);
            return;
        }
        documents_[&view] = url.substr(0, hash);
        view.load_started(url);
        // The slow page is still on its way.
        if (url.find("/slow.html") != std::string::npos) {
            running_.insert(&view);
            return;
        }
        // A failed load reports the same two events: the backend hides the engine's extra
        // finish at the previous URL, and the error page ends the load at the failing one.
        if (url == environment().server.unreachable_url()) {
            view.load_failed("Verbindung abgelehnt");
            return;
        }
        if (view.options.init_script == kInitScript) view.init_message("init-ready");
        if (view.options.init_script == kLongInitScript) {
            view.init_message(std::string(4097, 'x'));
            view.init_message(std::string(4096, 'x'));
            view.init_message("init-ready");
        }
        view.load_finished();
    }

    void answer_dialog(platform::WebView& v) override {
        static_cast<FakeWebView&>(v).dialog(false, "");
    }

    void kill_web_process(platform::WebView& v) override {
        static_cast<FakeWebView&>(v).web_process(platform::WebProcessState::Ended);
    }

    void page(platform::WebView& v, PageAction action, const std::string& arg) override {
        auto& view = static_cast<FakeWebView&>(v);
        switch (action) {
            case PageAction::PostMessage:
                view.page_message(arg);
                break;
            case PageAction::SetTitle:
                view.title_changed(arg);
                break;
            case PageAction::ClickBlankLink:
            case PageAction::WindowOpen:
                view.new_window(arg);
                break;
            case PageAction::RequestFullscreen:
                view.page_fullscreen(true);
                break;
            case PageAction::ExitFullscreen:
                view.page_fullscreen(false);
                break;
            case PageAction::Navigate:
                view.load_url(arg);
                after_load_url(view, arg);
                break;
            case PageAction::ProbeInitHandler:
                view.page_message("no");
                break;
            case PageAction::PushState:
                view.same_document(arg);
                break;
            case PageAction::Alert:
                view.dialog(true, arg);
                break;
            case PageAction::Confirm:
                // Declined, the question gives false: the page sets its title.
                view.dialog(true, arg);
                view.on_dismiss = [&view] { view.title_changed("nein"); };
                break;
            case PageAction::DispatchShortcut:
            case PageAction::ReplaceHistory:
                break;  // nothing the host hears of
            case PageAction::UserShortcut:
                if (!view.options.init_script.empty())
                    view.init_message(R"({"t":"sc","k":"w","shift":false})");
                break;
            case PageAction::PostInLoop:
                view.page_message(arg);
                looping_[&view] = arg;
                break;
            case PageAction::PostMany: {
                const size_t space = arg.find(' ');
                const size_t n = std::stoul(arg.substr(0, space));
                const std::string text(std::stoul(arg.substr(space + 1)), 'x');
                for (size_t i = 0; i < n; ++i) view.page_message(text);
                break;
            }
            case PageAction::ClickDownloadLink:
                click_download(view, arg, true);
                break;
            case PageAction::TimerClickDownloadLink:
                click_download(view, arg, false);
                break;
            case PageAction::Fetch:
            case PageAction::SyncXhr:
            case PageAction::Iframe:
                read(view, action, arg);
                break;
        }
    }

  private:
    // The click's navigation is interrupted by the download and ends at the page's URL; then the
    // download starts and, for the attachment, runs to its end.
    // A click from the host's script counts as the user's, as the engine counts it; one from
    // the page's own timer does not.
    void click_download(FakeWebView& view, const std::string& url, bool from_host) {
        view.load_finished();
        const bool endless = url.find("slow.bin") != std::string::npos;
        auto d = view.offer_download(url, endless ? -1 : static_cast<int64_t>(kFileSize),
                                     endless ? "slow.bin" : "file.bin", from_host);
        if (!d) return;  // cancelled before anything was saved
        platform::DownloadSnapshot s = d->state;
        const std::string bytes = endless ? std::string(4096, 'x') : file_bytes(kFileSize, 'a');
        write_whole_file(s.path, bytes);
        s.received = static_cast<int64_t>(bytes.size() / 2);
        d->update(s);
        if (endless) return;
        s.received = static_cast<int64_t>(bytes.size());
        s.state = platform::DownloadSnapshot::State::Done;
        d->update(s);
    }

    // What a page learns from reading an internal resource. The scheme is local: web pages
    // cannot fetch or frame it; a synchronous request reaches the handler with the page's
    // Origin and is refused there.
    void read(FakeWebView& view, PageAction action, const std::string& url) {
        const std::string page = view.url.value_or("");
        const bool internal = page.rfind("tirvo://", 0) == 0;
        ProtocolRequest request;
        request.uri = url;
        if (action != PageAction::Iframe) {
            request.headers.push_back(
                {"Origin", internal ? "tirvo://app" : page.substr(0, page.find('/', 8))});
        }
        if (!internal && action != PageAction::SyncXhr) {
            view.page_message("failed");
            return;
        }
        ProtocolResponse response = handler_(request);
        if (!internal || action == PageAction::Iframe) {
            // Refused by the handler, or a framed local document the page cannot read.
            view.page_message("failed");
            return;
        }
        view.page_message(describe_answer(
            response.status, response.header("Content-Type").value_or(""),
            response.header("X-Tirvo-Test").value_or(""), response.body_bytes().value_or("")));
    }

    platform::SchemeHandler handler_;
    TempDir dir_;
    // Per view: the document shown (its URL without fragment) and whether its load still runs.
    std::map<FakeWebView*, std::string> documents_;
    std::set<FakeWebView*> running_;
    FakePlatform platform_;
    std::map<FakeWebView*, std::string> looping_;  // pages that post in a loop, and what
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::WebContext> context_;
};

}  // namespace
}  // namespace tirvo::test::contract

std::unique_ptr<tirvo::test::contract::Driver> make_contract_driver(
    tirvo::platform::SchemeHandler scheme_handler) {
    return std::make_unique<tirvo::test::contract::FakeDriver>(std::move(scheme_handler));
}
