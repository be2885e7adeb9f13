#include "main/extension_commands.h"

#include "extensions/bookmark_import.h"
#include "extensions/engine_sync.h"
#include "extensions/extension_import.h"
#include "extensions/folder_helpers.h"
#include "extensions/import_sources.h"
#include "extensions/installed.h"
#include "main/background_work.h"
#include "main/commands.h"
#include "main/extension_tabs.h"
#include "main/page_calls.h"
#include "main/session.h"
#include "main/tabs.h"
#include "main/ui_commands.h"
#include "main/ui_state.h"

#include <iterator>
#include <optional>
#include <set>

namespace tirvo {

namespace ext = extensions;

std::optional<std::string> engine_extension_id(const App& app, std::string_view id) {
    return ext::engine_extension_id(app.engine_extensions, app.installed_extensions, id);
}

namespace {

constexpr const char* kExtRemoveName = "ext_remove.json";
constexpr const char* kLoadReportName = "extensions-loaded.txt";

// The removal list as it stands: read from its file the first time, kept on the App after.
std::vector<std::string>& removal_list(App& app) {
    if (!app.extension_removals) app.extension_removals = ext::read_ext_remove(app.data_dir);
    return *app.extension_removals;
}

}  // namespace

void mark_extension_removal(App& app, std::string_view id, bool remove) {
    std::vector<std::string>& list = removal_list(app);
    ext::update_ext_remove(
        list, ext::removal_candidates(app.engine_extensions, app.installed_extensions, id),
        remove);
    // Written off the loop; a failed write is told and tried again with the newest list, and
    // the list in memory is what the next synchronisation in this run uses either way.
    save_file(app, kExtRemoveName, ext::ext_remove_text(list));
}

Json extension_list_json(const App& app) {
    Json list = Json::array();
    for (const ext::ExtensionInfo& info : app.installed_extensions) {
        Json item = ext::extension_info_to_json(info);
        const auto engine_id = engine_extension_id(app, info.id);
        item["loaded"] = engine_id.has_value();
        item["badge"] = engine_id ? extension_badge_json(app, *engine_id) : Json(nullptr);
        item["action"] = engine_id ? extension_action_json(app, *engine_id) : Json(nullptr);
        item["checked"] = app.engine_extensions.has_value();
        auto failed = app.failed_extensions.find(info.id);
        item["error"] = failed != app.failed_extensions.end() ? Json(failed->second) : Json(nullptr);
        list.push_back(std::move(item));
    }
    return list;
}

Json import_source_list_json(const App& app) {
    Json list = Json::array();
    for (const ext::ImportSource& source : app.import_sources)
        list.push_back(ext::import_source_to_json(source));
    return list;
}

void start_extension_sync(App& app) {
    platform::WebView* view = app.views.first_in(app);
    if (!view || app.extensions_synced) return;
    const std::vector<std::string>& marked = removal_list(app);
    ext::load_extensions_into_profile(
        view->extension_profile(), ext::extension_folders(app.data_dir),
        std::set<std::string>(marked.begin(), marked.end()),
        [proxy = app.proxy.clone()](std::vector<ext::ExtensionLoadResult> results,
                                    bool removals_done) {
            proxy.post(ExtensionsLoaded{std::move(results), removals_done});
        });
}

void on_extensions_loaded(App& app, ExtensionsLoaded& event) {
    const std::string report = ext::extension_load_report(event.results);
    app.failed_extensions = ext::failed_extension_map(event.results);
    std::vector<platform::EngineExtension> pairs = ext::loaded_extension_ids(event.results);
    save_file(app, kLoadReportName, report);
    // A synchronisation whose listing brought no list removed nothing: the marks stay for the
    // next one, or a disabled extension would stay in the engine for good.
    if (event.removals_done) {
        removal_list(app).clear();
        remove_saved_file(app, kExtRemoveName);
        app.extensions_synced = true;
    }
    app.engine_extensions = std::move(pairs);
    push_state(app);
}

bool accept_extension_id(App& app, std::string_view ext_id) {
    if (ext::is_plain_folder_name(ext_id)) return true;
    show_toast(app, kInvalidExtensionId);
    return false;
}

namespace {

void open_extension_options(App& app, const std::string& ext_id) {
    if (!accept_extension_id(app, ext_id)) return;
    std::optional<std::string> page;
    if (auto manifest = ext::read_manifest(ext::extensions_dir(app.data_dir) / ext_id))
        page = ext::extension_options_page(*manifest);
    if (!page) {
        show_toast(app, "Diese Erweiterung hat keine Optionsseite.");
        return;
    }
    const std::string id = engine_extension_id(app, ext_id).value_or(ext_id);
    const size_t first = page->find_first_not_of('/');
    new_tab(app,
            "chrome-extension://" + id + "/" +
                (first == std::string::npos ? std::string() : page->substr(first)),
            false);
}

// Runs change on a worker and lists the installed extensions after it: a removal deletes a
// folder of any size, and the list reads every extension's manifest. The list is taken on the
// loop unless a later change has started since; that one's list follows.
void change_extensions_off_loop(App& app, std::function<void()> change) {
    const uint64_t edits = ++app.extension_edits;
    app.needs_restart = true;
    run_in_background<std::vector<ext::ExtensionInfo>>(
        app,
        [data_dir = app.data_dir, change = std::move(change)] {
            try {
                change();
                return ext::list_extensions(data_dir);
            } catch (const std::exception&) {
                return std::vector<ext::ExtensionInfo>();
            }
        },
        [edits](App& a, std::vector<ext::ExtensionInfo> listed) {
            if (edits != a.extension_edits) return;
            a.installed_extensions = std::move(listed);
            push_state(a);
        });
}

void enable_extension(App& app, const std::string& ext_id, bool on) {
    if (!accept_extension_id(app, ext_id)) return;
    mark_extension_removal(app, ext_id, !on);
    // A rename within the data directory: one step, done at once.
    if (auto moved = ext::set_extension_enabled(app.data_dir, ext_id, on); !moved)
        show_toast(app, "Fehler: " + moved.error());
    change_extensions_off_loop(app, [] {});
}

void remove_extension(App& app, const std::string& ext_id) {
    if (!accept_extension_id(app, ext_id)) return;
    mark_extension_removal(app, ext_id, true);
    change_extensions_off_loop(app, [data_dir = app.data_dir, ext_id] {
        ext::uninstall_extension(data_dir, ext_id);
    });
}

// What an import's worker found: the bookmarks to add (ids counted from 1 in the order the
// import took them), the extension copies and the extension folders as listed afterwards.
struct ImportOutcome {
    std::optional<Result<size_t>> bookmarks;
    std::vector<Bookmark> new_bookmarks;
    uint64_t ids_used = 0;
    std::optional<Result<size_t>> extensions;
    std::vector<ext::ExtensionInfo> installed;
};

ImportOutcome run_import(const ext::ImportSource& source, std::vector<Bookmark> known,
                         const std::filesystem::path& data_dir, bool bookmarks, bool extensions) {
    ImportOutcome out;
    try {
        if (bookmarks) {
            // The import runs on a copy of the bookmarks, so that it skips what is bookmarked
            // already; what it appends is taken out again and numbered on the loop.
            AppState scratch;
            const size_t had = known.size();
            scratch.bookmarks = std::move(known);
            out.bookmarks = ext::import_bookmarks(source, scratch);
            out.new_bookmarks.assign(std::make_move_iterator(scratch.bookmarks.begin() + had),
                                     std::make_move_iterator(scratch.bookmarks.end()));
            out.ids_used = scratch.next_id;
        }
        if (extensions) out.extensions = ext::import_extensions(source, data_dir);
    } catch (const std::exception& e) {
        // Out of memory or a failing library: the user hears of it like any other failure.
        const Result<size_t> failed = make_error(e.what());
        if (bookmarks && !out.bookmarks) out.bookmarks = failed;
        if (extensions && !out.extensions) out.extensions = failed;
    }
    out.installed = ext::list_extensions(data_dir);
    return out;
}

void shift_ids(std::vector<Bookmark>& list, uint64_t base) {
    for (Bookmark& b : list) {
        b.id += base;
        shift_ids(b.children, base);
    }
}

void finish_import(App& app, const std::string& label, ImportOutcome out, uint64_t edits) {
    app.import_running = false;
    std::vector<std::string> parts;
    if (out.bookmarks) {
        if (*out.bookmarks) {
            // Ids are taken now, after those the loop handed out while the import ran; the
            // imported tree is at most the parser's depth limit deep.
            shift_ids(out.new_bookmarks, app.app_state.next_id);
            app.app_state.next_id += out.ids_used;
            for (Bookmark& b : out.new_bookmarks) app.app_state.bookmarks.push_back(std::move(b));
            parts.push_back(std::to_string(**out.bookmarks) + " Lesezeichen");
        } else {
            parts.push_back("Lesezeichen: " + out.bookmarks->error());
        }
    }
    if (out.extensions) {
        if (*out.extensions) {
            parts.push_back(std::to_string(**out.extensions) + " Erweiterungen");
            if (**out.extensions > 0) app.needs_restart = true;
        } else {
            parts.push_back("Erweiterungen: " + out.extensions->error());
            // Copies made before the failure are in place, and the engine has the old ones.
            app.needs_restart = true;
        }
    }
    // An extension enabled or removed while the import ran makes the worker's listing stale.
    app.installed_extensions = edits == app.extension_edits ? std::move(out.installed)
                                                            : ext::list_extensions(app.data_dir);
    if (parts.empty()) {
        show_toast(app, "Nichts zu importieren.");
    } else {
        std::string joined;
        for (const std::string& p : parts) joined += (joined.empty() ? "" : ", ") + p;
        show_toast(app, "Importiert aus " + label + ": " + joined);
    }
    play_sound(app, "LEVEL_UPGRADE");
    push_state(app);
    save_session(app, true);
    reload_newtabs(app);
}

void import_from(App& app, const std::string& key, bool bookmarks, bool extensions) {
    const ext::ImportSource* found = nullptr;
    for (const ext::ImportSource& s : app.import_sources) {
        if (s.key == key) {
            found = &s;
            break;
        }
    }
    if (!found) return;
    if (refuse_second_import(app)) return;
    const bool with_bookmarks = bookmarks && found->has_bookmarks;
    const bool with_extensions = extensions && found->extensions > 0;
    app.import_running = true;
    std::vector<Bookmark> known;
    if (with_bookmarks) known = app.app_state.bookmarks;
    run_in_background<ImportOutcome>(
        app,
        [source = *found, known = std::move(known), data_dir = app.data_dir, with_bookmarks,
         with_extensions]() mutable {
            return run_import(source, std::move(known), data_dir, with_bookmarks, with_extensions);
        },
        [label = found->label, edits = app.extension_edits](App& a, ImportOutcome out) {
            finish_import(a, label, std::move(out), edits);
        });
}

void refresh_sources(App& app) {
    run_in_background<std::vector<ext::ImportSource>>(app, import_source_scan(app),
                                                      take_import_sources);
}

}  // namespace

std::function<std::vector<ext::ImportSource>()> import_source_scan(const App& app) {
    return [roots = ext::browser_roots(app.platform->system())] {
        try {
            return ext::find_import_sources(roots);
        } catch (const std::exception&) {
            return std::vector<ext::ImportSource>();
        }
    };
}

void take_import_sources(App& app, std::vector<ext::ImportSource> sources) {
    app.import_sources = std::move(sources);
    push_state(app);
}

namespace {

constexpr UiCommand kExtensionCommands[] = {
    {"extOptions", PopupRule::Close,
     [](App& app, const Json& m) { open_extension_options(app, json_str(m, "extId")); }},
    {"extEnable", PopupRule::Close,
     [](App& app, const Json& m) {
         enable_extension(app, json_str(m, "extId"), json_flag(m, "on", true));
     }},
    {"extRemove", PopupRule::Close,
     [](App& app, const Json& m) { remove_extension(app, json_str(m, "extId")); }},
    {"importAll", PopupRule::Close,
     [](App& app, const Json& m) { import_from(app, json_str(m, "key"), true, true); }},
    {"importBookmarks", PopupRule::Close,
     [](App& app, const Json& m) { import_from(app, json_str(m, "key"), true, false); }},
    {"importExtensions", PopupRule::Close,
     [](App& app, const Json& m) { import_from(app, json_str(m, "key"), false, true); }},
    {"refreshSources", PopupRule::Close, [](App& app, const Json&) { refresh_sources(app); }},
};

}  // namespace

UiCommandTable extension_commands() { return kExtensionCommands; }

}  // namespace tirvo
