/*
 * Pins down the settings model: its defaults, the position of each key, the conversion to and from
 * JSON, and the change of a single value by key. Most tests start from default_settings() or
 * default_app_state(), alter a few fields and compare whole structs, so a field that moves by
 * accident fails the test too. One test goes through the state file on disk; the others work in
 * memory.
 */
#include "state/settings_json.h"
#include "state/state_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

TEST(Settings, Defaults) {
    Settings s = default_settings();
    EXPECT_EQ(s.session_mode, "ask");
    EXPECT_EQ(s.search_engine, "https://www.google.com/search?q=%s");
    EXPECT_FALSE(s.active_mod);
    EXPECT_EQ(s.wallpaper_variant, "dark");
    EXPECT_TRUE(s.sounds_enabled && s.keyboard_sounds && s.show_bookmarks_bar && s.mcp_enabled &&
                s.auto_update);
    EXPECT_FALSE(s.music_enabled);
    // Compared exactly, so the default has to be the double nearest 0.6; a value that had passed
    // through float would differ.
    EXPECT_EQ(s.ui_volume, 0.6);
    EXPECT_EQ(s.keyboard_volume, 0.5);
    EXPECT_EQ(s.music_volume, 0.3);
    EXPECT_EQ(s.wallpaper_dim, 0.25);
    EXPECT_TRUE(s.pinned_extensions.empty());
    EXPECT_EQ(s.mcp_port, 47800);
}

// The default template is one of the search panel's five, so a fresh profile shows its engine
// chosen; a template a user saved earlier (an older default among them) stays as it was.
TEST(Settings, DefaultSearchIsOneOfTheOfferedEnginesAndSavedOnesStay) {
    EXPECT_EQ(default_settings().search_engine, "https://www.google.com/search?q=%s");

    test::TempDir dir;
    AppState saved = default_app_state();
    saved.settings.search_engine = "https://www.startpage.com/search?q=%s";
    save_state(saved, dir.path());
    AppState loaded = load_state(dir.path());
    EXPECT_EQ(loaded.settings.search_engine, "https://www.startpage.com/search?q=%s");
    // Saving what was loaded makes a full round trip: a load that swapped in today's default would
    // now show up in the file.
    save_state(loaded, dir.path());
    EXPECT_EQ(read_state_file(dir / "state.json")->settings.search_engine,
              "https://www.startpage.com/search?q=%s");
}

TEST(Settings, DefaultAppState) {
    AppState s = default_app_state();
    // Stops the test here on a wrong count, because the loop below indexes the first three
    // entries.
    ASSERT_EQ(s.workspaces.size(), 3u);
    const char* names[] = {"Allgemein", "Arbeit", "Gaming"};
    const char* icons[] = {"\U0001F3E0", "\U0001F4BC", "\U0001F3AE"};
    for (size_t i = 0; i < 3; ++i) {
        // The first member runs 1, 2, 3, which stays below the next_id of 100 checked further
        // down, so ids given out later do not collide with it.
        EXPECT_EQ(s.workspaces[i], (WorkspaceSave{i + 1, names[i], icons[i], {}, 0}));
    }
    EXPECT_EQ(default_workspace_icon(), "\U0001F3E0");
    EXPECT_EQ(s.active_workspace, 0u);
    EXPECT_EQ(s.settings, default_settings());
    EXPECT_TRUE(s.bookmarks.empty());
    EXPECT_FALSE(s.speed_dial);
    EXPECT_EQ(s.next_id, 100u);
}

// Positions count from zero and are the same ones the array form of the settings uses. Position 0
// is a real hit, so a miss is an empty result and not 0.
TEST(Settings, FieldIndex) {
    EXPECT_EQ(settings_field_index("session_mode"), 0u);
    EXPECT_EQ(settings_field_index("ui_volume"), 5u);
    EXPECT_EQ(settings_field_index("mcp_port"), 14u);
    EXPECT_EQ(settings_field_index("auto_update"), 15u);
    // Keys match exactly: other capitals, an empty key or a trailing space find nothing.
    EXPECT_FALSE(settings_field_index("MCP_PORT"));
    EXPECT_FALSE(settings_field_index(""));
    EXPECT_FALSE(settings_field_index("mcp_port "));
}

TEST(Settings, ToJson) {
    Settings s = default_settings();
    s.pinned_extensions = {"abc"};
    Json j = settings_to_json(s);
    EXPECT_EQ(j.size(), 16u);
    for (std::string_view key : kSettingsKeys) EXPECT_TRUE(j.contains(key)) << key;
    // An unset mod is written as null and not left out, which keeps the object at 16 keys.
    EXPECT_TRUE(j["active_mod"].is_null());
    EXPECT_EQ(j["mcp_port"], 47800);
    // The comparison above would also hold for 47800.0, as JSON numbers compare by value; this one
    // insists on the integer type.
    EXPECT_TRUE(j["mcp_port"].is_number_integer());
    EXPECT_EQ(j["ui_volume"], 0.6);
    EXPECT_EQ(j["pinned_extensions"], Json::array({"abc"}));
    s.active_mod = "gx";
    // JSON has no infinity. The conversion has to put null into the value itself, not leave it to
    // the printing of the text.
    s.wallpaper_dim = std::numeric_limits<double>::infinity();
    j = settings_to_json(s);
    EXPECT_EQ(j["active_mod"], "gx");
    EXPECT_TRUE(j["wallpaper_dim"].is_null());
    // The object reads back as the same settings.
    Result<Settings> back = settings_from_json_object(settings_to_json(default_settings()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, default_settings());
}

TEST(Settings, FromObjectAndArray) {
    // Keys that are missing keep their defaults, and an unknown key such as x is ignored, whatever
    // it holds.
    Result<Settings> s = settings_from_json(Json::parse(R"({"mcp_port": 1234, "x": [1]})"));
    ASSERT_TRUE(s);
    Settings expected = default_settings();
    expected.mcp_port = 1234;
    EXPECT_EQ(*s, expected);

    // An array is read by position: element 0 is session_mode, and the fields past its end keep
    // their defaults.
    s = settings_from_json(Json::parse(R"(["restore"])"));
    ASSERT_TRUE(s);
    expected = default_settings();
    expected.session_mode = "restore";
    EXPECT_EQ(*s, expected);

    // One value for each field, in the order of the struct. The whole numbers 1, 2 and 3 stand at
    // positions of double fields and must be accepted there as 1.0, 2.0 and 3.0.
    Json sixteen =
        Json::parse(R"(["a","b","m","d",false,1,false,0.5,true,2,false,3,["p"],false,80,false])");
    s = settings_from_json(sixteen);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (Settings{"a",
                            "b",
                            "m",
                            "d",
                            false,
                            1.0,
                            false,
                            0.5,
                            true,
                            2.0,
                            false,
                            3.0,
                            {"p"},
                            false,
                            80,
                            false}));
    // A 17th element makes the array longer than the list of fields, and the whole array is
    // refused rather than cut off.
    sixteen.push_back(true);
    EXPECT_FALSE(settings_from_json(sixteen));
    // A wrong type fails the whole read in both forms; the field does not fall back to its
    // default.
    EXPECT_FALSE(settings_from_json(Json::parse(R"([1])")));
    EXPECT_FALSE(settings_from_json(Json::parse(R"({"session_mode": 1})")));
    EXPECT_FALSE(settings_from_json(Json("restore")));
    EXPECT_FALSE(settings_from_json(Json(nullptr)));
    // Empty is valid, unlike null or a bare string: both empty forms give the plain defaults.
    EXPECT_EQ(*settings_from_json(Json::object()), default_settings());
    EXPECT_EQ(*settings_from_json(Json::array()), default_settings());
}

// Changing one setting by key: the table lists the key, the value, whether the settings change,
// and the settings afterwards.
TEST(Settings, ApplySetting) {
    Settings base = default_settings();
    // A mod is set from the start, so that clearing it is a visible change.
    base.active_mod = "gx-mod";
    struct Case {
        const char* name;
        const char* key;
        Json value;
        bool changed;
        Settings after;
    };
    // Builds the expected settings from a copy of base, so a row names just the field that
    // differs.
    auto with = [&](auto change) {
        Settings s = base;
        change(s);
        return s;
    };
    // A port is taken from 0 to 65535, so 65536 and -1 are refused. Volumes accept whole numbers
    // and are not limited in range: 7.5 is stored as it is. Null is accepted for active_mod, where
    // it clears the mod, but not for the volume, the bar or the mode.
    const Case cases[] = {
        {"port", "mcp_port", 8080, true, with([](Settings& s) { s.mcp_port = 8080; })},
        {"port 65535", "mcp_port", 65535, true, with([](Settings& s) { s.mcp_port = 65535; })},
        {"port 0", "mcp_port", 0, true, with([](Settings& s) { s.mcp_port = 0; })},
        {"port with fraction", "mcp_port", 47800.0, false, base},
        {"port 8080.5", "mcp_port", 8080.5, false, base},
        {"port 65536", "mcp_port", 65536, false, base},
        {"port -1", "mcp_port", -1, false, base},
        {"port text", "mcp_port", "8080", false, base},
        {"clear mod", "active_mod", nullptr, true, with([](Settings& s) { s.active_mod.reset(); })},
        {"set mod", "active_mod", "other", true, with([](Settings& s) { s.active_mod = "other"; })},
        {"mod number", "active_mod", 1, false, base},
        {"volume without value", "ui_volume", nullptr, false, base},
        {"volume text", "ui_volume", "0.5", false, base},
        {"volume integer", "ui_volume", 1, true, with([](Settings& s) { s.ui_volume = 1.0; })},
        {"volume out of range", "ui_volume", 7.5, true,
         with([](Settings& s) { s.ui_volume = 7.5; })},
        {"bar null", "show_bookmarks_bar", nullptr, false, base},
        {"bar off", "show_bookmarks_bar", false, true,
         with([](Settings& s) { s.show_bookmarks_bar = false; })},
        {"bar as number", "show_bookmarks_bar", 0, false, base},
        {"mode", "session_mode", "discard", true,
         with([](Settings& s) { s.session_mode = "discard"; })},
        {"mode null", "session_mode", nullptr, false, base},
        {"pinned", "pinned_extensions", Json::array({"a", "b"}), true, with([](Settings& s) {
             s.pinned_extensions = {"a", "b"};
         })},
        {"pinned with number", "pinned_extensions", Json::array({"a", 1}), false, base},
        {"pinned text", "pinned_extensions", "a", false, base},
        {"unknown key", "volume", 0.5, false, base},
        {"key in capitals", "UI_VOLUME", 0.5, false, base},
        {"empty key", "", 0.5, false, base},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row keeps one row's change out of the next.
        Settings s = base;
        EXPECT_EQ(apply_setting(s, c.key, c.value), c.changed) << c.name;
        // Checked for refused values too: they have to leave the settings untouched, as with the
        // pinned list whose first element is fine and whose second is a number.
        EXPECT_EQ(s, c.after) << c.name;
    }
}

}  // namespace
}  // namespace tirvo
