#include "main/startup.h"

#include "extensions/extension_import.h"
#include "extensions/import_sources.h"
#include "extensions/installed.h"
#include "main/background_work.h"
#include "main/extension_commands.h"
#include "main/downloads.h"
#include "main/fault_pages.h"
#include "main/handler.h"
#include "main/mod_commands.h"
#include "main/page_constants.h"
#include "main/session.h"
#include "main/ui_state.h"
#include "main/updates.h"
#include "main/webviews.h"
#include "mcp/server.h"
#include "mods/mod_import.h"
#include "protocol/content_server.h"
#include "protocol/media_bridge.h"
#include "state/data_dir.h"
#include "state/session.h"
#include "state/state_file.h"
#include "util/file_io.h"
#include "util/folder_swap.h"
#include "util/text.h"
#include "util/url.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <type_traits>

#include <unistd.h>

namespace tirvo {

namespace {

constexpr double kMainWidth = 1400, kMainHeight = 900;
constexpr double kMinWidth = 640, kMinHeight = 420;
constexpr double kMenuWidth = 300, kMenuHeight = 200;
// The spare tab view's web process starts after the first pages have had their time.
constexpr std::chrono::milliseconds kSpareAfterStartUp{1500};

// How long a start waits for another instance to let go of the data directory. A restart starts
// the new instance just before the old one ends, which takes well under a second.
constexpr auto kInstanceWait = std::chrono::seconds(5);
// How long start-up waits for the mod list and for the scan of other browsers' profiles, which
// run on workers while the views are built; what comes later is taken in on the loop.
constexpr std::chrono::milliseconds kModListWait{500};
constexpr std::chrono::milliseconds kSourcesWait{500};

// A view of the browser's own pages in the UI profile. Only the app host may be shown in it, so
// no other page can send UI commands or receive the UI state; its pages are flat 2D and need no
// GL compositor unless transparent; new windows are refused; every message of its page is
// posted as an Event.
template <class Event>
Result<std::unique_ptr<platform::WebView>> build_chrome_view(App& app, const char* page,
                                                             platform::WebViewOptions options) {
    const std::string base = internal_base(InternalHost::App) + "/";
    options.url = base + page;
    options.allowed_url_prefixes = {base};
    options.message_url_prefixes = {base};
    // A transparent view (the menu) blends over the views below only through the GL
    // compositor: drawn without it, its clear background shows black.
    options.accelerated_compositing = options.transparent;
    options.fault_page = chrome_fault_page_html;
    platform::WebViewCallbacks callbacks;
    callbacks.on_message = [proxy = app.proxy.clone()](std::string body, std::string) {
        proxy.post(Event{std::move(body)});
    };
    callbacks.on_new_window = [](std::string) {};
    if constexpr (std::is_same_v<Event, MenuIpc>) {
        // The menu closes once the focus has left it.
        callbacks.on_focus_changed = [proxy = app.proxy.clone()](bool) {
            proxy.post(MenuFocusCheck{});
        };
    }
    callbacks.on_web_process = [proxy = app.proxy.clone()](platform::WebProcessState state) {
        if (state == platform::WebProcessState::Ended) {
            proxy.post(ChromeProcessEnded{std::is_same_v<Event, MenuIpc>});
        }
    };
    return app.platform->create_web_view(*app.chrome.ui_context, *app.chrome.main_window, options,
                                         std::move(callbacks));
}

}  // namespace

bool data_dir_named_by_user(const platform::System& system) {
    auto value = system.env("TIRVO_DATA_DIR");
    return value && !value->empty() && is_valid_utf8(*value);
}

std::filesystem::path choose_data_dir(const platform::System& system) {
    if (data_dir_named_by_user(system)) return std::filesystem::path(*system.env("TIRVO_DATA_DIR"));
    if (auto base = system.user_data_dir(); base && !base->empty()) return *base / "TirvoBrowser";
    return std::filesystem::path(".") / "TirvoBrowser";
}

namespace {

// Unlinks the entries of a folder whose names end in `ending` (a folder of that name stays).
void remove_files_ending_in(const std::filesystem::path& folder, std::string_view ending) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    std::vector<std::filesystem::path> found;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ends_with(it->path().filename().string(), ending)) found.push_back(it->path());
    }
    for (const auto& path : found) ::unlink(path.c_str());
}

}  // namespace

void repair_data_dir(const std::filesystem::path& data_dir) {
    extensions::repair_extension_folders(data_dir);
    mods::repair_mod_folders(data_dir);
    // Mods and extensions whose removal a kill cut short; they left their folders whole.
    folders::remove_tree(folders::removal_trash(data_dir));
    // The temporary file of a write that a kill cut short (state.json.tmp and the like): the
    // file it was to replace is whole, and the next write starts a fresh one.
    remove_files_ending_in(data_dir, ".tmp");
    // A setup download that a kill broke off; the next check downloads it again from the start.
    remove_files_ending_in(data_dir / "updates", ".part");
}

std::variant<std::unique_ptr<App>, StartupFailure> start_up(platform::Platform& platform) {
    auto app = std::make_unique<App>();
    app->platform = &platform;

    // 1–2: data directory and saved state. The lock comes before anything is read or written
    // there: a second instance would overwrite this one's state with its own.
    app->data_dir = choose_data_dir(platform.system());
    // A folder the user named may be shared on purpose; only what the program creates is private.
    prepare_data_dir(app->data_dir, data_dir_named_by_user(platform.system())
                                        ? ExistingDataDir::Keep
                                        : ExistingDataDir::Narrow);
    app->data_dir_lock = lock_data_dir(app->data_dir, kInstanceWait);
    if (app->data_dir_lock.state() == DataDirLock::State::Busy) {
        return StartupFailure{
            1, "Tirvo Browser läuft bereits mit diesem Datenordner: " + app->data_dir.string()};
    }
    repair_data_dir(app->data_dir);
    narrow_state_files(app->data_dir);
    app->app_state = load_state(app->data_dir);
    // What a killed or quitting run left of its downloads, listed as failed.
    repair_downloads(*app);

    // 3: the queue between posters and the loop.
    app->queue = std::make_shared<EventQueue>(platform.loop());
    app->proxy = EventProxy(app->queue);
    app->background_jobs = std::make_shared<BackgroundJobs>();
    // The mods are listed, and other browsers' profiles scanned, while the windows and views are
    // built.
    const std::shared_ptr<ModListing> mod_listing = start_mod_listing(*app);
    const auto sources = EarlyResult<std::vector<extensions::ImportSource>>::start(
        *app, import_source_scan(*app), take_import_sources);

    // 4–5: the main window. The menu is a view at the top of the main window's overlay here,
    // so there is no second window to create.
    platform::WindowOptions window_options;
    window_options.title = "Tirvo Browser";
    window_options.initial_size = {kMainWidth, kMainHeight};
    window_options.minimum_size = {kMinWidth, kMinHeight};
    window_options.decorated = false;
    window_options.resizable = true;
    window_options.background = kChromeBackground;
    window_options.prefer_dark = is_dark(kChromeBackground);
    auto window = platform.create_main_window(window_options);
    if (!window) {
        return StartupFailure{101, "Fenster konnte nicht erstellt werden: " + window.error()};
    }
    app->chrome.main_window = std::move(window).value();

    // 6: what the content server reads.
    app->shared = std::make_shared<SharedContent>(app->data_dir);
    app->shared->set_page_constants(page_constants_script(page_constants()));
    // Media elements cannot play the internal scheme, so the mod host's files are served over
    // HTTP on the loopback address. Without the bridge the mod host keeps its scheme URLs.
    if (auto bridge = start_media_bridge(app->shared)) {
        app->media_bridge = std::make_unique<MediaBridge>(std::move(bridge).value());
        set_mod_host_base(app->media_bridge->base_url());
    }
    const auto scheme_handler = [shared = app->shared](const ProtocolRequest& request) {
        return handle_protocol_request(*shared, request);
    };

    // 7: the tab profile.
    auto tab_context = platform.create_context(
        {app->data_dir / "webview", app->data_dir / "webview" / "cache", scheme_handler, true});
    if (!tab_context) return StartupFailure{1, "Error: " + tab_context.error()};
    app->chrome.tab_context = std::move(tab_context).value();

    // 8: the extensions folder, for the owner only like everything the program creates: a data
    // folder the user named keeps its own mode, so it need not keep others out.
    file_io::make_private_dir(app->data_dir / "extensions");

    // 9–10: the client size and the UI profile.
    const platform::Size client = logical_client_size(*app);
    auto ui_context = platform.create_context(
        {app->data_dir / "webview-ui", app->data_dir / "webview-ui" / "cache", scheme_handler});
    if (!ui_context) return StartupFailure{1, "Error: " + ui_context.error()};
    app->chrome.ui_context = std::move(ui_context).value();

    // The engine's audio streams carry the program's name in the desktop's mixer; it must be set
    // before the first web process starts.
    platform.system().set_audio_client_name("Tirvo Browser");

    // 11: the main UI view.
    {
        platform::WebViewOptions o;
        o.bounds = platform::whole_pixels({0, 0, std::max(client.w, 1.0), std::max(client.h, 1.0)});
        o.visible = true;
        o.layer = platform::ViewLayer::Base;
        o.developer_tools = true;
        o.background = kChromeBackground;
        auto view = build_chrome_view<UiIpc>(*app, "index.html", o);
        if (!view) return StartupFailure{1, "Error: " + view.error()};
        app->chrome.ui_view = std::move(view).value();
    }

    // 12: the menu view, related to the UI view so that both share one web process.
    {
        platform::WebViewOptions o;
        o.bounds = platform::whole_pixels({0, 0, kMenuWidth, kMenuHeight});
        o.visible = false;
        o.layer = platform::ViewLayer::Top;
        o.transparent = true;
        o.related_to = app->chrome.ui_view.get();
        auto view = build_chrome_view<MenuIpc>(*app, "menu.html", o);
        if (!view) {
            app->chrome.ui_view.reset();
            return StartupFailure{1, "Error: " + view.error()};
        }
        app->chrome.menu_view = std::move(view).value();
    }

    // 13: runtime workspaces with fresh tab ids; the saved list is left empty.
    std::vector<WorkspaceSave> saved = std::move(app->app_state.workspaces);
    app->app_state.workspaces.clear();
    for (WorkspaceSave& s : saved) {
        Workspace ws;
        ws.name = std::move(s.name);
        ws.icon = std::move(s.icon);
        ws.id = s.id;
        for (RestoredTab& r : restore_tabs(s.tabs, app->app_state)) {
            Tab tab;
            tab.url = std::move(r.url);
            tab.title = std::move(r.title);
            tab.id = r.id;
            ws.tabs.push_back(std::move(tab));
        }
        const size_t last = ws.tabs.empty() ? 0 : ws.tabs.size() - 1;
        ws.active = static_cast<size_t>(std::min<uint64_t>(s.active_tab, last));
        app->workspaces.push_back(std::move(ws));
    }

    // 14: the rest of the record.
    app->active_workspace = static_cast<size_t>(std::min<uint64_t>(
        app->app_state.active_workspace, app->workspaces.empty() ? 0 : app->workspaces.size() - 1));
    app->content_rect = {64, 118, client.w - 72, client.h - 126};
    app->installed_extensions = extensions::list_extensions(app->data_dir);

    // 15: the installed mods, when their listing is done in time; otherwise they come in later.
    take_mod_listing(*app, *mod_listing, kModListWait);

    // 16: the new-tab data, before any new-tab page can load.
    update_newtab_info(*app);

    // 17: an empty active workspace gets its new-tab tab; nothing is saved here.
    if (app->active_workspace < app->workspaces.size()) {
        Workspace& ws = app->workspaces[app->active_workspace];
        if (ws.tabs.empty()) {
            Tab tab;
            tab.url = newtab_url();
            tab.id = take_id(*app);
            tab.loading = true;
            ws.tabs.push_back(std::move(tab));
        }
    }

    // 18: the active tab's view and the layout.
    sync_webviews(*app);

    // The spare tab view for the next new-tab tab, once start-up has settled.
    app->views.spare_enabled = platform.system().env("TIRVO_SPARE_TAB").value_or("1") != "0";
    schedule_spare_tab(*app, kSpareAfterStartUp);

    app->chrome.main_window->show();
    // Nothing reads the sources before the main UI page asks for the state.
    if (auto found = sources->take(kSourcesWait)) app->import_sources = std::move(*found);
    return app;
}

void start_agent_server(App& app) {
    // The token is made whether or not the server runs, so that the UI can show it; the
    // settings take effect at the next start.
    const EventProxy proxy = app.proxy.clone();
    app.mcp_status = mcp_status_json(start_agent_server(
        app.data_dir, app.app_state.settings.mcp_enabled, app.app_state.settings.mcp_port,
        [proxy](McpCall call) { return !proxy.post(std::move(call)); }));
}

int run_event_loop(std::unique_ptr<App> app) {
    platform::EventLoop& loop = app->platform->loop();
    auto queue = app->queue;
    EventDispatcher dispatcher(std::move(app));
    int code = loop.run();
    // Once the loop has ended every post fails.
    queue->close();
    return code;
}

void report_startup_failure(platform::Platform& platform, const StartupFailure& failure) {
    std::fprintf(stderr, "%s\n", failure.message.c_str());
    // A user who started the browser from the desktop sees no terminal.
    platform.dialogs().show_error("Tirvo Browser", failure.message);
}

int program_main(platform::Platform& platform) {
    auto started = start_up(platform);
    if (auto* failure = std::get_if<StartupFailure>(&started)) {
        report_startup_failure(platform, *failure);
        return failure->exit_code;
    }
    auto app = std::move(std::get<std::unique_ptr<App>>(started));
    start_update_thread(*app);
    start_agent_server(*app);
    return run_event_loop(std::move(app));
}

}  // namespace tirvo
