#pragma once

// The engine contract: what the shell relies on from any backend of the platform seam. Each case
// is written once against the seam; a Driver supplies the backend and plays whatever the page or
// the engine does, so that the same expectations hold for the scripted fake and for WebKitGTK.
//
// A binary includes contract_cases.h once and defines make_contract_driver().

#include "main/download_naming.h"
#include "main/fault_pages.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tirvo::test::contract {

using namespace std::chrono_literals;

// What a page does in a case. On WebKitGTK each is a script run in the page; on the fake the
// driver fires what the engine reports after it.
enum class PageAction {
    PostMessage,        // window.ipc.postMessage(arg)
    SetTitle,           // document.title = arg
    ClickBlankLink,     // a click on <a target=_blank href=arg>
    WindowOpen,         // window.open(arg)
    RequestFullscreen,  // document.documentElement.requestFullscreen()
    ExitFullscreen,     // document.exitFullscreen()
    ClickDownloadLink,  // a click on <a href=arg> whose answer is an attachment
    // The same click by the page's own timer, after the host's script has returned: nothing
    // of the user's (nor of the host's call) leads to it.
    TimerClickDownloadLink,
    Navigate,           // location.href = arg
    // The page reads arg and posts what it got: "status|content-type|x-tirvo-test|body" or
    // "failed". Fetch and SyncXhr post the body; Iframe posts "read:" + text or "failed".
    Fetch,
    SyncXhr,
    Iframe,
    // The page asks whether it can see the init world's message handler; posts "yes" or "no".
    ProbeInitHandler,
    PushState,  // history.pushState(null, '', arg), arg a whole URL of the same origin
    Alert,      // alert(arg), from a task of its own
    // document.title = confirm(arg) ? "ja" : "nein", from a task of its own
    Confirm,
    // The page's own script dispatches a keydown of Ctrl+W (a synthetic, untrusted event).
    DispatchShortcut,
    // The user presses Ctrl+W in the view (a trusted event).
    UserShortcut,
    // The page posts arg as often as it can, until its document goes away.
    PostInLoop,
    // The page posts "COUNT SIZE": COUNT messages of SIZE bytes each ('x' repeated).
    PostMany,
    // The page replaces history.back, history.forward and window.stop with functions that post
    // "hijacked" instead.
    ReplaceHistory,
};

// Size of the attachment the test server sends at /file.bin.
constexpr size_t kFileSize = 256 * 1024;
// Size of the file the scheme handler streams at tirvo://app/big.
constexpr size_t kBigSize = 3 * 1024 * 1024 + 17;

inline std::string file_bytes(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
    return s;
}

// The web side: an HTTP server on 127.0.0.1 with ordinary pages, an attachment and a download
// that never ends by itself, and the number of a port on which nothing listens.
class TestServer {
  public:
    TestServer() {
        server_.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><head><title>Seite</title></head><body>web</body></html>",
                            "text/html");
        });
        server_.Get("/other.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><head><title>Andere</title></head></html>", "text/html");
        });
        // A page whose answer takes a while, so that a load can be replaced while it runs.
        server_.Get("/slow.html", [this](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 30 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
            res.set_content("<html><head><title>Langsam</title></head><body>slow</body></html>",
                            "text/html");
        });
        // Server redirects to where a web page may not go: a local file and the internal scheme.
        server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd");
        });
        server_.Get("/to-internal", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("tirvo://app/index.html");
        });
        server_.Get("/via-page-to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/to-file");
        });
        server_.Get("/to-page", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/page.html");
        });
        server_.Get("/file.bin", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"file.bin\"");
            res.set_content(file_bytes(kFileSize, 'a'), "application/octet-stream");
        });
        // An attachment whose name the user may already have in the download folder.
        server_.Get("/steuer", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"Steuer2024.pdf\"");
            res.set_content(file_bytes(kFileSize, 's'), "application/pdf");
        });
        // An attachment that names itself as the query says, as a hostile server may.
        server_.Get("/named", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Content-Disposition",
                           "attachment; filename=\"" + req.get_param_value("n") + "\"");
            res.set_content("named", "application/octet-stream");
        });
        server_.Get("/slow.bin", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"slow.bin\"");
            // No length: the engine cannot tell the size. A piece every 50 ms, for at most 30 s.
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 if (stopping_ || offset > 600 * 4096) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::this_thread::sleep_for(50ms);
                                                 const std::string piece(4096, 'x');
                                                 return sink.write(piece.data(), piece.size());
                                             });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
        // A port that was just free: bind it without listening, note it, close it again.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            closed_port_ = ntohs(addr.sin_port);
        }
        ::close(fd);
    }
    ~TestServer() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string unreachable_url() const {
        return "http://127.0.0.1:" + std::to_string(closed_port_) + "/";
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0, closed_port_ = 0;
    std::atomic<bool> stopping_{false};
};

// The internal side: a scheme handler with an app page, a partial answer with headers, a
// secret that only internal pages may read, and a large file streamed in pieces. It follows the
// content server's origin rule: a request whose Origin is present and not internal is refused.
class TestScheme {
  public:
    TestScheme() {
        const std::filesystem::path big = dir_ / "big.bin";
        write_whole_file(big, file_bytes(kBigSize, 'A'));
    }

    platform::SchemeHandler handler() {
        return [this](const ProtocolRequest& request) { return answer(request); };
    }

    // Every request the handler saw, as "uri origin".
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    ProtocolResponse answer(const ProtocolRequest& request) {
        const std::string origin = request.header("Origin").value_or("");
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(request.uri + " " + origin);
        }
        ProtocolResponse r;
        if (!origin.empty() && origin != "tirvo://app") {
            r.status = 403;
            r.headers = {{"Content-Type", "text/plain"}};
            r.body = std::string("refused");
            return r;
        }
        if (!origin.empty()) r.headers.push_back({"Access-Control-Allow-Origin", origin});
        const std::string path = request.uri.substr(0, request.uri.find('?'));
        if (path == "tirvo://app/index.html") {
            r.headers.push_back({"Content-Type", "text/html"});
            r.body =
                std::string_view("<html><head><title>App</title></head><body>app</body></html>");
        } else if (path == "tirvo://app/held") {
            // An app page whose image (the address after "?") may take its time.
            const size_t query = request.uri.find('?');
            const std::string image = query == std::string::npos ? "" : request.uri.substr(query + 1);
            r.headers.push_back({"Content-Type", "text/html"});
            r.body = "<html><head><title>Gehalten</title></head><body><img src=\"" + image +
                     "\"></body></html>";
        } else if (path == "tirvo://app/data") {
            r.status = 206;
            r.headers.push_back({"Content-Type", "text/plain"});
            r.headers.push_back({"Content-Range", "bytes 0-6/20"});
            r.headers.push_back({"X-Tirvo-Test", "yes"});
            r.headers.push_back({"Access-Control-Expose-Headers", "X-Tirvo-Test"});
            r.body = std::string("partial");
        } else if (path == "tirvo://app/secret") {
            r.headers.push_back({"Content-Type", "text/plain"});
            r.body = std::string("secret");
        } else if (path == "tirvo://app/big") {
            const int fd = ::open((dir_ / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
            r.headers.push_back({"Content-Type", "application/octet-stream"});
            r.body = std::make_shared<FileBody>(fd, 0, kBigSize);
        } else {
            r.status = 404;
            r.headers.push_back({"Content-Type", "text/plain"});
            r.body = std::string("missing");
        }
        return r;
    }

    TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Names a download as the browser does, in the download folder of the driver's system.
std::optional<std::filesystem::path> choose_test_download_path(
    const std::string& suggested, const std::vector<std::string>& partial_suffixes);

// Everything one view reported, in order.
struct Recorder {
    std::vector<std::pair<std::string, std::string>> messages, init_messages;
    std::vector<std::string> titles, new_windows;
    std::vector<std::pair<bool, std::string>> loads;
    std::vector<uint64_t> load_ids;  // the load number of each entry of loads
    std::vector<std::string> same_document;
    std::vector<std::pair<bool, std::string>> dialogs;
    std::vector<platform::WebProcessState> processes;
    std::vector<bool> fullscreen, focus;
    std::vector<std::shared_ptr<platform::Download>> downloads;
    std::vector<std::vector<platform::DownloadSnapshot>> download_changes;
    // What the view asked its download chooser: the suggested name and the engine's suffixes.
    std::vector<std::pair<std::string, std::vector<std::string>>> names_asked;
    // What the view asked its fault page maker (fault_pages), in order.
    std::vector<platform::PageFault> faults;
    // The chooser names no file: every download is cancelled.
    bool refuse_names = false;

    // The browser's pages for a tab, noting each fault asked for.
    platform::FaultPageMaker fault_pages() {
        return [this](const platform::PageFault& fault) {
            faults.push_back(fault);
            return fault_page_html(fault);
        };
    }

    platform::WebViewCallbacks callbacks() {
        platform::WebViewCallbacks cb;
        cb.on_message = [this](std::string body, std::string url) {
            messages.emplace_back(std::move(body), std::move(url));
        };
        cb.on_init_message = [this](std::string body, std::string url) {
            init_messages.emplace_back(std::move(body), std::move(url));
        };
        cb.on_title_changed = [this](std::string t) { titles.push_back(std::move(t)); };
        cb.on_load = [this](bool loading, std::string url, uint64_t id) {
            loads.emplace_back(loading, url);
            load_ids.push_back(id);
        };
        cb.on_same_document = [this](std::string url) { same_document.push_back(std::move(url)); };
        cb.on_dialog = [this](bool open, std::string message) {
            dialogs.emplace_back(open, std::move(message));
        };
        cb.on_web_process = [this](platform::WebProcessState s) { processes.push_back(s); };
        cb.on_new_window = [this](std::string url) { new_windows.push_back(std::move(url)); };
        cb.on_fullscreen = [this](bool on) { fullscreen.push_back(on); };
        cb.on_focus_changed = [this](bool on) { focus.push_back(on); };
        cb.choose_download_path = [this](const std::string& suggested,
                                         const std::vector<std::string>& suffixes) {
            names_asked.emplace_back(suggested, suffixes);
            if (refuse_names) return std::optional<std::filesystem::path>();
            return choose_test_download_path(suggested, suffixes);
        };
        cb.on_download = [this](std::shared_ptr<platform::Download> d) {
            const size_t index = downloads.size();
            downloads.push_back(d);
            download_changes.push_back({d->snapshot()});
            platform::Download* raw = d.get();
            d->set_on_changed(
                [this, index, raw] { download_changes[index].push_back(raw->snapshot()); });
        };
        return cb;
    }

    // The last load report is a finish.
    bool settled() const { return !loads.empty() && !loads.back().first; }
    size_t finishes() const {
        size_t n = 0;
        for (const auto& l : loads) n += l.first ? 0 : 1;
        return n;
    }
};

// One backend under the contract.
class Driver {
  public:
    virtual ~Driver() = default;
    virtual platform::Platform& platform() = 0;
    virtual platform::Window& window() = 0;
    // A context whose scheme handler is the given one; one per driver, built on first use.
    virtual platform::WebContext& context() = 0;
    virtual Result<std::unique_ptr<platform::WebView>> make_view(const platform::WebViewOptions& o,
                                                                 Recorder& recorder) = 0;
    // Runs the loop until the condition holds or the time is up; the condition's last value.
    virtual bool wait_until(const std::function<bool()>& condition,
                            std::chrono::milliseconds limit) = 0;
    // The view was asked to load a URL: the engine's reports follow.
    virtual void after_load_url(platform::WebView& view, const std::string& url) = 0;
    // The page does something.
    virtual void page(platform::WebView& view, PageAction action, const std::string& arg) = 0;
    // The user answers the dialog the page shows.
    virtual void answer_dialog(platform::WebView& view) = 0;
    // The view's web process is killed from outside (SIGKILL).
    virtual void kill_web_process(platform::WebView& view) = 0;
};

// Shared by every case of one binary: the servers and the driver.
struct Environment {
    TestServer server;
    TestScheme scheme;
    std::unique_ptr<Driver> driver;
};

Environment& environment();

inline std::optional<std::filesystem::path> choose_test_download_path(
    const std::string& suggested, const std::vector<std::string>& partial_suffixes) {
    return download_path_chooser(environment().driver->platform().system())(suggested,
                                                                            partial_suffixes);
}

}  // namespace tirvo::test::contract

// Defined by each binary: the backend under test, with the scheme handler for its context.
std::unique_ptr<tirvo::test::contract::Driver> make_contract_driver(
    tirvo::platform::SchemeHandler scheme_handler);
