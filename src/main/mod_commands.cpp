#include "main/mod_commands.h"

#include "extensions/import_sources.h"
#include "main/page_calls.h"
#include "main/session.h"
#include "main/ui_state.h"
#include "mods/mod_import.h"
#include "mods/mod_takeover.h"

#include <algorithm>

namespace tirvo {

namespace {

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
    reload_mods(app);
    app.app_state.settings.active_mod = imported.value();
    show_toast(app, import_toast(active_mod(app)));
    reload_newtabs(app);
    push_state(app);
    save_session(app, true);
}

void import_opera_mods(App& app) {
    const auto counts =
        mods::take_over_opera_gx_mods(app.data_dir, opera_gx_bases(app.platform->system()));
    reload_mods(app);
    if (counts.found > 0) {
        show_toast(app, std::to_string(counts.found) + " Opera-GX-Mods übernommen (" +
                            std::to_string(counts.fresh) + " neu).");
        play_sound(app, "LEVEL_UPGRADE");
    } else {
        show_toast(app, "Keine installierten Opera-GX-Mods gefunden.");
    }
    auto& active = app.app_state.settings.active_mod;
    if (!active || active->empty()) {
        if (!app.mods.empty()) active = app.mods.front().id;
        reload_newtabs(app);
    }
    push_state(app);
    save_session(app, true);
}

}  // namespace

void reload_mods(App& app) {
    app.mods = mods::list_mods(app.data_dir, app.app_state.settings.wallpaper_variant);
    if (app.app_state.settings.active_mod && !active_mod(app))
        app.app_state.settings.active_mod.reset();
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

bool on_mod_command(App& app, std::string_view cmd, const Json& message) {
    if (cmd == "importModFile") {
        // GTK matches the patterns with case; the upper-case forms show "MOD.CRX" as well.
        auto picked = app.platform->dialogs().pick_file(
            "Mod-Datei wählen", {{"Opera-GX-Mod", {"*.crx", "*.zip", "*.CRX", "*.ZIP"}}});
        if (picked) after_import(app, mods::import_picked_mod_file(app.data_dir, *picked));
    } else if (cmd == "importModFolder") {
        auto picked = app.platform->dialogs().pick_folder("Mod-Ordner wählen");
        if (picked) after_import(app, mods::import_picked_mod_folder(app.data_dir, *picked));
    } else if (cmd == "importOperaMods") {
        import_opera_mods(app);
    } else if (cmd == "removeMod") {
        const std::string id = json_string(message, "modId").value_or("");
        if (mods::is_plain_mod_id(id)) {
            mods::remove_mod(app.data_dir, id);
        } else {
            show_toast(app, "Ungültige Mod-ID – nichts wurde geändert.");
        }
        reload_mods(app);
        reload_newtabs(app);
        push_state(app);
        save_session(app, true);
    } else {
        return false;
    }
    return true;
}

}  // namespace tirvo
