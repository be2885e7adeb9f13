#include "main/mod_commands.h"

#include "extensions/import_sources.h"
#include "main/background_work.h"
#include "main/commands.h"
#include "main/page_calls.h"
#include "main/session.h"
#include "main/ui_state.h"
#include "mods/mod_import.h"
#include "mods/mod_takeover.h"

#include <algorithm>

namespace tirvo {

namespace {

// A mod job's result with the mod list as it stands afterwards, listed by the worker too: the
// list reads every mod's manifest.
template <class R>
struct ModOutcome {
    R result;
    std::vector<mods::ModInfo> listed;
};

// Takes the worker's list, unless the user removed a mod or changed the wallpaper variant
// while the job ran; then the list is built again.
void take_mod_list(App& app, std::vector<mods::ModInfo> listed, uint64_t edits,
                   const std::string& variant) {
    if (edits != app.mod_edits || variant != app.app_state.settings.wallpaper_variant) {
        reload_mods(app);
        return;
    }
    set_mod_list(app, std::move(listed));
}

// Runs job on a worker; the loop then takes the listing and calls finish with the job's result.
template <class R>
void run_mod_job(App& app, std::function<R()> job, std::function<void(App&, R)> finish) {
    app.import_running = true;
    run_in_background<ModOutcome<R>>(
        app,
        [job = std::move(job), data_dir = app.data_dir,
         variant = app.app_state.settings.wallpaper_variant] {
            ModOutcome<R> out{job(), {}};
            try {
                out.listed = mods::list_mods(data_dir, variant);
            } catch (const std::exception&) {
            }
            return out;
        },
        [finish = std::move(finish), edits = app.mod_edits,
         variant = app.app_state.settings.wallpaper_variant](App& a, ModOutcome<R> out) {
            a.import_running = false;
            take_mod_list(a, std::move(out.listed), edits, variant);
            finish(a, std::move(out.result));
        });
}

// A mod that brings only what the browser does not draw would seem to do nothing at all; the
// toast says so.
std::string import_toast(const mods::ModInfo* mod) {
    if (!mod || mods::applies_anything(*mod)) return "Mod importiert und aktiviert.";
    const auto& parts = mod->not_applied;
    const bool shaders = std::find(parts.begin(), parts.end(), "shaders") != parts.end();
    const bool styles = std::find(parts.begin(), parts.end(), "page_styles") != parts.end();
    if (shaders && styles)
        return "Mod importiert und aktiviert. Er bringt nur Shader und Seitenstile mit; diese "
               "werden nicht angewendet.";
    if (shaders) return "Mod importiert und aktiviert. Er bringt nur Shader mit; diese werden nicht angewendet.";
    if (styles)
        return "Mod importiert und aktiviert. Er bringt nur Seitenstile mit; diese werden nicht "
               "angewendet.";
    return "Mod importiert und aktiviert. Er bringt nichts mit, was dieser Browser anwendet.";
}

void after_import(App& app, const Result<std::string>& imported) {
    if (!imported) {
        show_toast(app, "Import fehlgeschlagen: " + imported.error());
        return;
    }
    app.app_state.settings.active_mod = imported.value();
    show_toast(app, import_toast(active_mod(app)));
    reload_newtabs(app);
    push_state(app);
    save_session(app, true);
}

// Installs the picked file or folder off the loop.
void import_picked(App& app, std::filesystem::path picked, bool folder) {
    run_mod_job<Result<std::string>>(
        app,
        [data_dir = app.data_dir, picked = std::move(picked), folder]() -> Result<std::string> {
            try {
                return folder ? mods::import_picked_mod_folder(data_dir, picked)
                              : mods::import_picked_mod_file(data_dir, picked);
            } catch (const std::exception& e) {
                return make_error(e.what());
            }
        },
        [](App& a, Result<std::string> imported) { after_import(a, imported); });
}

void import_opera_mods(App& app) {
    run_mod_job<mods::TakeoverCounts>(
        app,
        [data_dir = app.data_dir, bases = opera_gx_bases(app.platform->system())] {
            try {
                return mods::take_over_opera_gx_mods(data_dir, bases);
            } catch (const std::exception&) {
                return mods::TakeoverCounts{};
            }
        },
        [](App& a, mods::TakeoverCounts counts) {
            if (counts.found > 0) {
                show_toast(a, std::to_string(counts.found) + " Opera-GX-Mods übernommen (" +
                                  std::to_string(counts.fresh) + " neu).");
                play_sound(a, "LEVEL_UPGRADE");
            } else {
                show_toast(a, "Keine installierten Opera-GX-Mods gefunden.");
            }
            auto& active = a.app_state.settings.active_mod;
            if (!active || active->empty()) {
                if (!a.mods.empty()) active = a.mods.front().id;
                reload_newtabs(a);
            }
            push_state(a);
            save_session(a, true);
        });
}

// Removes the mod (none for an empty id) and lists the mods on a worker: a mod may hold any
// number of files, and the list reads every mod's manifest. The list, the new-tab pages, the
// state push and the save follow on the loop.
void remove_mod_off_loop(App& app, std::string id) {
    run_in_background<ModOutcome<bool>>(
        app,
        [data_dir = app.data_dir, variant = app.app_state.settings.wallpaper_variant,
         id = std::move(id)] {
            ModOutcome<bool> out{false, {}};
            try {
                out.result = !id.empty() && mods::remove_mod(data_dir, id);
                out.listed = mods::list_mods(data_dir, variant);
            } catch (const std::exception&) {
            }
            return out;
        },
        [edits = app.mod_edits, variant = app.app_state.settings.wallpaper_variant](
            App& a, ModOutcome<bool> out) {
            take_mod_list(a, std::move(out.listed), edits, variant);
            reload_newtabs(a);
            push_state(a);
            save_session(a, true);
        });
}

}  // namespace

void set_mod_list(App& app, std::vector<mods::ModInfo> listed) {
    ++app.mod_edits;
    app.mods = std::move(listed);
    if (app.app_state.settings.active_mod && !active_mod(app))
        app.app_state.settings.active_mod.reset();
}

void reload_mods(App& app) {
    set_mod_list(app, mods::list_mods(app.data_dir, app.app_state.settings.wallpaper_variant));
}

std::shared_ptr<ModListing> start_mod_listing(App& app) {
    return ModListing::start(
        app,
        [data_dir = app.data_dir, variant = app.app_state.settings.wallpaper_variant] {
            try {
                return mods::list_mods(data_dir, variant);
            } catch (const std::exception&) {
                return std::vector<mods::ModInfo>();
            }
        },
        [edits = app.mod_edits, variant = app.app_state.settings.wallpaper_variant](
            App& a, std::vector<mods::ModInfo> listed) {
            // A list built since (another variant, an import) is newer than this one.
            if (edits != a.mod_edits || variant != a.app_state.settings.wallpaper_variant) return;
            set_mod_list(a, std::move(listed));
            reload_newtabs(a);
            push_state(a);
        });
}

void take_mod_listing(App& app, ModListing& listing, std::chrono::milliseconds bound) {
    if (auto listed = listing.take(bound)) set_mod_list(app, std::move(*listed));
}

const mods::ModInfo* active_mod(const App& app) {
    const auto& id = app.app_state.settings.active_mod;
    if (!id) return nullptr;
    for (const mods::ModInfo& mod : app.mods) {
        if (mod.id == *id) return &mod;
    }
    return nullptr;
}

std::vector<std::filesystem::path> opera_gx_bases(const platform::System& system) {
    auto user = extensions::wine_user_dir(system);
    if (!user) return {};
    return {*user / "AppData" / "Roaming", *user / "AppData" / "Local"};
}

namespace {

void import_mod_file(App& app, const Json&) {
    if (refuse_second_import(app)) return;
    // GTK matches the patterns with case; the upper-case forms show "MOD.CRX" as well.
    auto picked = app.platform->dialogs().pick_file(
        "Mod-Datei wählen", {{"Opera-GX-Mod", {"*.crx", "*.zip", "*.CRX", "*.ZIP"}}});
    if (picked) import_picked(app, std::move(*picked), false);
}

void import_mod_folder(App& app, const Json&) {
    if (refuse_second_import(app)) return;
    auto picked = app.platform->dialogs().pick_folder("Mod-Ordner wählen");
    if (picked) import_picked(app, std::move(*picked), true);
}

void remove_mod_command(App& app, const Json& message) {
    const std::string id = json_string(message, "modId").value_or("");
    const bool plain = mods::is_plain_mod_id(id);
    if (!plain) show_toast(app, "Ungültige Mod-ID – nichts wurde geändert.");
    remove_mod_off_loop(app, plain ? id : std::string());
}

constexpr UiCommand kModCommands[] = {
    {"importModFile", PopupRule::Close, import_mod_file},
    {"importModFolder", PopupRule::Close, import_mod_folder},
    {"importOperaMods", PopupRule::Close,
     [](App& app, const Json&) {
         if (!refuse_second_import(app)) import_opera_mods(app);
     }},
    {"removeMod", PopupRule::Close, remove_mod_command},
};

}  // namespace

UiCommandTable mod_commands() { return kModCommands; }

}  // namespace tirvo
