// Taking over the mods of an Opera GX under a Wine prefix, on the fake platform: the search
// bases, the profiles, the counts and the command's toasts.

#include "main/mod_commands.h"
#include "mods/mod_takeover.h"
#include "support/mod_fixtures.h"
#include "support/shell_fixture.h"

#include <gtest/gtest.h>

namespace tirvo::test {
namespace {

namespace fs = std::filesystem;

// An Opera GX under Wine: extension folders of the Default profile, the root and the side
// profiles, under AppData/Roaming and then AppData/Local.
struct Takeover : ShellFixture, ::testing::Test {
    fs::path roaming, local;
    Takeover() {
        platform.fake_system().environment["WINEPREFIX"] = (dir / "wine").string();
        platform.fake_system().environment["USER"] = "anna";
        const fs::path appdata = dir / "wine" / "drive_c" / "users" / "anna" / "AppData";
        roaming = appdata / "Roaming" / "Opera Software" / "Opera GX Stable";
        local = appdata / "Local" / "Opera Software" / "Opera GX Stable";
    }
    void put(const fs::path& extensions, const std::string& id, const std::string& version,
             const std::string& manifest) {
        const fs::path v = extensions / id / version;
        fs::create_directories(v / "_metadata");
        write_whole_file(v / "manifest.json", manifest);
        write_whole_file(v / "_metadata" / "computed_hashes.json", "{}");
        write_whole_file(v / "version.txt", version);
    }
    std::string mod_manifest(const std::string& name) { return to_compact_json(gx_manifest(name)); }
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (auto& s : take_ui_scripts()) {
            if (s.rfind("tirvo.toast(", 0) == 0 || s.rfind("tirvo.sound(", 0) == 0) out.push_back(s);
        }
        return out;
    }
};

TEST_F(Takeover, CountsToastsAndActivation) {
    start();
    take_ui_scripts();
    command(R"({"cmd":"importOperaMods"})");
    EXPECT_EQ(toasts(),
              std::vector<std::string>{"tirvo.toast(\"Keine installierten Opera-GX-Mods gefunden.\")"});

    put(roaming / "Default" / "Extensions", "abcmod", "1.0_0", mod_manifest("Eins"));
    command(R"({"cmd":"importOperaMods"})");
    EXPECT_EQ(toasts(), (std::vector<std::string>{"tirvo.toast(\"1 Opera-GX-Mods übernommen (1 neu).\")",
                                                  "tirvo.sound(\"LEVEL_UPGRADE\")"}));
    EXPECT_EQ(app->app_state.settings.active_mod, "abcmod");
    EXPECT_FALSE(fs::exists(dir / "mods" / "abcmod" / "_metadata"));
    EXPECT_EQ(read_whole_file(dir / "mods" / "abcmod" / "version.txt"), "1.0_0");

    // Opera GX updated the mod: the copy is replaced, nothing is new.
    put(roaming / "Default" / "Extensions", "abcmod", "1.10_0", mod_manifest("Eins"));
    command(R"({"cmd":"importOperaMods"})");
    EXPECT_EQ(toasts()[0], "tirvo.toast(\"1 Opera-GX-Mods übernommen (0 neu).\")");
    EXPECT_EQ(read_whole_file(dir / "mods" / "abcmod" / "version.txt"), "1.10_0");
}

TEST_F(Takeover, ProfilesBasesAndVersions) {
    put(roaming / "Default" / "Extensions", "shared", "1.0", mod_manifest("Geteilt"));
    put(roaming / "_side_profiles" / "p1" / "Extensions", "shared", "1.0", mod_manifest("Geteilt"));
    write_whole_file(roaming / "_side_profiles" / "not-a-folder", "x");
    // The newest version is no mod, although an older one was.
    put(local / "Extensions", "wasmod", "1.0", mod_manifest("Alt"));
    put(local / "Extensions", "wasmod", "2.0", "{\"name\":\"Jetzt Erweiterung\"}");
    put(local / "Extensions", "bom", "3", "\xef\xbb\xbf" + mod_manifest("Bom"));
    AppState state;
    state.settings.active_mod = "existing";
    write_entries(dir / "mods" / "existing", gx_mod_entries("Existing"));
    save(state);
    start();
    const auto counts = mods::take_over_opera_gx_mods(dir.path(), opera_gx_bases(platform.system()));
    EXPECT_EQ(counts.found, 3u);
    EXPECT_EQ(counts.fresh, 2u);
    EXPECT_TRUE(fs::exists(dir / "mods" / "shared"));
    EXPECT_TRUE(fs::exists(dir / "mods" / "bom"));
    EXPECT_FALSE(fs::exists(dir / "mods" / "wasmod"));
    // A mod already active stays active.
    command(R"({"cmd":"importOperaMods"})");
    EXPECT_EQ(app->app_state.settings.active_mod, "existing");
}

}  // namespace
}  // namespace tirvo::test
