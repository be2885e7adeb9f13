// The mods panel's commands on the fake platform: import through the pickers, removal, and how
// the mod list reaches the UI state and the new-tab data.

#include "main/mod_commands.h"
#include "main/ui_commands.h"
#include "main/ui_state.h"
#include "mods/mod_import.h"
#include "support/mod_fixtures.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace tirvo::test {
namespace {

namespace fs = std::filesystem;

struct Mods : ShellFixture, ::testing::Test {
    bool ui_ran(const std::string& script) {
        auto scripts = take_ui_scripts();
        return std::find(scripts.begin(), scripts.end(), script) != scripts.end();
    }
    std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& s : take_ui_scripts()) {
            if (s.rfind(prefix, 0) == 0) out.push_back(s);
        }
        return out;
    }
    Json newtab() { return Json::parse(app->shared->newtab_json()); }
    // Starts with the fixture mod installed as mods/blau and active_mod set to `active`.
    void start_with_blau(const std::string& active) {
        write_entries(dir / "mods" / "blau", gx_mod_entries("Blau"));
        AppState state;
        state.settings.active_mod = active;
        save(state);
        start();
    }
    fs::path crx(const std::string& name, const std::string& file = "mod.crx") {
        const fs::path path = dir / file;
        write_whole_file(path, make_crx3(make_zip(gx_mod_entries(name)), 64));
        return path;
    }
};

TEST_F(Mods, StartUpListsModsAndClearsAMissingActiveOne) {
    start_with_blau("gone");
    ASSERT_EQ(app->mods.size(), 1u);
    EXPECT_FALSE(app->app_state.settings.active_mod);
    EXPECT_EQ(ui_state_json(*app)["mods"][0]["id"], "blau");
    EXPECT_TRUE(ui_state_json(*app)["mod"].is_null());
    EXPECT_EQ(newtab()["wallpaper"], Json({{"url", "tirvo://app/default-wallpaper.jpg"}, {"video", false}}));
}

// A start after a kill in the middle of a replace: the mod comes back (or the finished new
// copy goes in), so active_mod still names an installed mod, and no scratch folder is left.
TEST_F(Mods, StartUpRepairsAReplaceThatAKillInterrupted) {
    const auto old_entries = gx_mod_entries("Blau");
    auto new_entries = gx_mod_entries("Blau");
    new_entries.push_back({"neu.txt", "neu"});
    struct Case {
        const char* what;
        bool new_copy_complete;
        bool expect_new;
    } cases[] = {
        {"the old mod aside, the new copy cut short", false, false},
        {"the old mod aside, the new copy complete", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShellFixture f;
        const auto place = mods::mod_staging_place(f.dir.path());
        write_entries(place.aside / "blau", old_entries);
        write_entries(place.staging, c.new_copy_complete ? new_entries : std::vector<ZipEntry>{new_entries.back()});
        if (c.new_copy_complete) {
            struct stat st {};
            ASSERT_EQ(::lstat(place.staging.c_str(), &st), 0);
            write_whole_file(place.marker, "blau\n" + std::to_string(st.st_dev) + " " +
                                               std::to_string(st.st_ino) + "\n");
        }
        write_entries(f.dir / "tmp-import", gx_mod_entries("Halb"));
        fs::create_directories(f.dir / "mods");
        AppState state;
        state.settings.active_mod = "blau";
        f.save(state);
        f.start();
        ASSERT_EQ(f.app->mods.size(), 1u);
        EXPECT_EQ(f.app->app_state.settings.active_mod, "blau");
        EXPECT_EQ(fs::exists(f.dir / "mods" / "blau" / "neu.txt"), c.expect_new);
        EXPECT_TRUE(fs::exists(f.dir / "mods" / "blau" / "manifest.json"));
        for (const char* scratch : {"tmp-import", "tmp-install", "tmp-replaced", "tmp-install.ready"})
            EXPECT_FALSE(fs::exists(f.dir / scratch)) << scratch;
    }
}

TEST_F(Mods, ImportFileActivatesTheModEverywhere) {
    start();
    platform.fake_dialogs().next_file = crx("Nacht Blau");
    take_ui_scripts();
    command(R"({"cmd":"importModFile"})");
    EXPECT_EQ(platform.fake_dialogs().titles, std::vector<std::string>{"Mod-Datei wählen"});
    ASSERT_EQ(platform.fake_dialogs().file_filters.size(), 1u);
    ASSERT_EQ(platform.fake_dialogs().file_filters[0].size(), 1u);
    EXPECT_EQ(platform.fake_dialogs().file_filters[0][0].name, "Opera-GX-Mod");
    EXPECT_EQ(platform.fake_dialogs().file_filters[0][0].patterns,
              (std::vector<std::string>{"*.crx", "*.zip", "*.CRX", "*.ZIP"}));
    EXPECT_TRUE(ui_ran("tirvo.toast(\"Mod importiert und aktiviert.\")"));
    EXPECT_EQ(app->app_state.settings.active_mod, "nacht-blau");
    const Json ui = ui_state_json(*app);
    EXPECT_EQ(ui["mod"]["id"], "nacht-blau");
    EXPECT_EQ(ui["mod"]["accent"], "hsl(210 50% 40.5%)");
    const Json nt = newtab();
    EXPECT_EQ(nt["wallpaper"]["video"], true);
    EXPECT_EQ(nt["wallpaper"]["url"], mods::mod_file_url("nacht-blau", "wallpaper/dark.webm"));
    EXPECT_EQ(nt["accent"], "hsl(210 50% 40.5%)");
    EXPECT_EQ(nt["secondary"], "hsl(250 30% 12%)");
    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->settings.active_mod, "nacht-blau");

    // The light variant reloads the list: its own image, the dark accent.
    command(R"({"cmd":"setSetting","key":"wallpaper_variant","value":"light"})");
    EXPECT_EQ(newtab()["wallpaper"]["url"], mods::mod_file_url("nacht-blau", "wallpaper/light.png"));
    EXPECT_EQ(newtab()["secondary"], "hsl(40 20% 90%)");
}

TEST_F(Mods, CancelAndFailure) {
    start();
    take_ui_scripts();
    command(R"({"cmd":"importModFile"})");
    command(R"({"cmd":"importModFolder"})");
    EXPECT_TRUE(calls("tirvo.toast(").empty());
    EXPECT_FALSE(saved());

    write_whole_file(dir / "bad.zip", "PK");
    platform.fake_dialogs().next_file = dir / "bad.zip";
    command(R"({"cmd":"importModFile"})");
    EXPECT_EQ(calls("tirvo.toast("),
              std::vector<std::string>{
                  "tirvo.toast(\"Import fehlgeschlagen: invalid Zip archive: Not a zip archive\")"});
    EXPECT_FALSE(app->app_state.settings.active_mod);
}

TEST_F(Mods, ImportFolder) {
    start();
    TempDir source;
    write_entries(source / "inner", gx_mod_entries("Ordner Mod"));
    platform.fake_dialogs().next_folder = source.path();
    command(R"({"cmd":"importModFolder"})");
    EXPECT_EQ(platform.fake_dialogs().titles, std::vector<std::string>{"Mod-Ordner wählen"});
    EXPECT_EQ(app->app_state.settings.active_mod, "ordner-mod");
    // The source folder stays as it was.
    EXPECT_TRUE(fs::is_regular_file(source / "inner" / "manifest.json"));
}

// A mod that brings only what the browser does not draw says so when it is imported.
TEST_F(Mods, ImportOfAModThatAppliesNothingSaysSo) {
    struct Case {
        const char* what;
        const char* payload;
        std::string toast;
    } cases[] = {
        {"shaders and styles", R"({"shaders": ["a.frag"], "page_styles": ["a.css"]})",
         "Mod importiert und aktiviert. Er bringt nur Shader und Seitenstile mit; diese werden nicht angewendet."},
        {"styles", R"({"page_styles": ["a.css"]})",
         "Mod importiert und aktiviert. Er bringt nur Seitenstile mit; diese werden nicht angewendet."},
        {"nothing", "{}",
         "Mod importiert und aktiviert. Er bringt nichts mit, was dieser Browser anwendet."},
        {"colours", R"({"page_styles": ["a.css"], "theme": {"dark": {"gx_accent": {"h": 1, "s": 2, "l": 3}}}})",
         "Mod importiert und aktiviert."},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir source;
        const Json manifest = {{"name", c.what}, {"version", "1"}, {"manifest_version", 3},
                               {"mod", {{"payload", Json::parse(c.payload)}}}};
        write_whole_file(source / "manifest.json", to_compact_json(manifest));
        platform.fake_dialogs().next_folder = source.path();
        take_ui_scripts();
        command(R"({"cmd":"importModFolder"})");
        EXPECT_EQ(calls("tirvo.toast("), std::vector<std::string>{"tirvo.toast(" + to_compact_json(Json(c.toast)) + ")"});
    }
}

TEST_F(Mods, RemoveMod) {
    start_with_blau("blau");
    ASSERT_EQ(ui_state_json(*app)["mod"]["id"], "blau");
    for (const char* bad : {R"({"cmd":"removeMod"})", R"({"cmd":"removeMod","modId":"."})",
                            R"({"cmd":"removeMod","modId":"../mods/blau"})",
                            R"({"cmd":"removeMod","modId":"bl:au"})"}) {
        SCOPED_TRACE(bad);
        fs::remove(dir / "state.json");
        command(bad);
        EXPECT_TRUE(fs::exists(dir / "mods" / "blau"));
        EXPECT_TRUE(saved());  // still reloaded, pushed and saved
    }
    command(R"({"cmd":"removeMod","modId":"blau"})");
    EXPECT_FALSE(fs::exists(dir / "mods" / "blau"));
    EXPECT_TRUE(app->mods.empty());
    EXPECT_FALSE(app->app_state.settings.active_mod);
    EXPECT_FALSE(saved()->settings.active_mod);
}

TEST_F(Mods, DimReloadsNoMods) {
    start();
    write_entries(dir / "mods" / "spaet", gx_mod_entries("Spät"));
    command(R"({"cmd":"setSetting","key":"wallpaper_dim","value":0.5})");
    EXPECT_TRUE(app->mods.empty());
    command(R"({"cmd":"setSetting","key":"active_mod","value":"spaet"})");
    ASSERT_EQ(app->mods.size(), 1u);
    EXPECT_EQ(app->app_state.settings.active_mod, "spaet");
}

// The install runs on a worker; a variant chosen meanwhile is what the list shows afterwards,
// not the variant the worker listed for.
TEST_F(Mods, VariantChosenDuringTheImportWins) {
    start();
    platform.fake_dialogs().next_file = crx("Nacht Blau");
    on_ui_command(*app, R"({"cmd":"importModFile"})");
    command(R"({"cmd":"setSetting","key":"wallpaper_variant","value":"light"})");
    finish_background();
    EXPECT_EQ(app->app_state.settings.active_mod, "nacht-blau");
    EXPECT_EQ(newtab()["wallpaper"]["url"],
              mods::mod_file_url("nacht-blau", "wallpaper/light.png"));
}

}  // namespace
}  // namespace tirvo::test
