// The mod list: what list_mods reads from each mod folder, for each wallpaper variant, and the
// JSON forms the pages get.

#include "mods/mod_list.h"
#include "support/mod_fixtures.h"
#include "support/temp_dir.h"
#include "util/url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tirvo::test {
namespace {

namespace fs = std::filesystem;
using mods::list_mods;
using mods::mod_file_url;

// Writes mods/<id>/manifest.json with a mod section around the payload, plus files.
void write_mod(const TempDir& data, const std::string& id, Json manifest,
               const std::vector<std::string>& files = {}) {
    const fs::path folder = data / "mods" / id;
    fs::create_directories(folder);
    // The manifest is written as given, so a test decides whether there is a mod section at all;
    // most use with_payload for it, while "ext" in FoldersThatAreNoMods leaves it out.
    write_whole_file(folder / "manifest.json", to_compact_json(manifest));
    for (const auto& f : files) {
        // Parents are made for each file, so a name like "v/clip.webm" works, and "dir/x" is the
        // way to get a folder called "dir".
        fs::create_directories((folder / f).parent_path());
        // The content is a single letter and no real image or sound, so these tests can rest only
        // on a file's name, kind and presence, never on its data.
        write_whole_file(folder / f, "x");
    }
}

// Puts the payload under mod.payload and takes the other top-level keys, such as name or icons,
// from extra; a "mod" key in extra would be overwritten. The payload may be any JSON value, and
// some tests pass null or 1 because its mere presence makes the folder a mod.
Json with_payload(Json payload, Json extra = Json::object()) {
    Json m = extra;
    m["mod"] = {{"payload", std::move(payload)}};
    return m;
}

// Expected URLs are built by mod_file_url itself, so a comparison through this helper checks which
// path was chosen, not how a URL is spelled. PathsStayInsideTheModFolder and TheGxFixtureInFull
// check the spelling against internal_base.
std::string url(const std::string& id, const std::string& path) {
    return mod_file_url(id, path);
}

TEST(ModList, TheGxFixtureInFull) {
    TempDir data;
    write_entries(data / "mods" / "blau", gx_mod_entries("Blau"));
    auto mods = list_mods(data.path(), "dark");
    ASSERT_EQ(mods.size(), 1u);
    const Json j = mods::mod_info_to_json(mods[0]);
    const std::string base = internal_base(InternalHost::Mod) + "/blau/";
    // "@" stands for the mod's URL base.
    auto expect = [&](std::string text) {
        // Each pass searches from the start again, so the loop ends only because the base holds no
        // "@" of its own. The text is taken by value, which lets it be edited in place.
        for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, base);
        return Json::parse(text);
    };
    // Both sides are parsed JSON, so key order and spacing don't matter, but a key too many or too
    // few fails the test.
    EXPECT_EQ(j, expect(R"J({
        "id": "blau", "name": "Blau", "author": "Testerin", "version": "1.2.0",
        "icon": "@icon_512.png",
        "wallpaper": {"url": "@wallpaper/dark.webm", "video": true,
                      "first_frame": "@wallpaper/dark.png", "text_color": "#FFFFFF"},
        "browser_sounds": {"CLICK": ["@browser_sounds/click.wav"],
                           "HOVER": ["@browser_sounds/hover.wav"]},
        "keyboard_sounds": {"TYPING_LETTER": ["@keyboard_sounds/letter.wav"]},
        "music": ["@music/track1.wav"],
        "accent": "hsl(210 50% 40.5%)", "secondary": "hsl(250 30% 12%)", "not_applied": []})J"));
    // The list form carries just the fields named here: wallpaper, sounds, music and colours
    // appear in the full form alone, and adding one to the list breaks this comparison.
    EXPECT_EQ(mods::mod_list_json(mods), expect(R"J([{"id": "blau", "name": "Blau",
        "author": "Testerin", "icon": "@icon_512.png", "version": "1.2.0", "not_applied": []}])J"));

    // Light: its own image and secondary; the accent falls back to the dark one.
    auto light = list_mods(data.path(), "light");
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(light[0].wallpaper);
    EXPECT_EQ(light[0].wallpaper->url, base + "wallpaper/light.png");
    EXPECT_FALSE(light[0].wallpaper->video);
    // A still image has no first frame, although the dark variant of the same mod has one.
    EXPECT_FALSE(light[0].wallpaper->first_frame);
    EXPECT_EQ(light[0].accent, "hsl(210 50% 40.5%)");
    EXPECT_EQ(light[0].secondary, "hsl(40 20% 90%)");
}

TEST(ModList, FoldersThatAreNoMods) {
    TempDir data;
    // This has to come before the first write_mod, which creates the mods folder.
    EXPECT_TRUE(list_mods(data.path(), "dark").empty());  // no mods folder
    write_mod(data, "nopayload", {{"mod", {{"x", 1}}}});
    write_mod(data, "ext", {{"name", "Ext"}, {"manifest_version", 3}});
    // The payload key decides, not its value: null still makes a mod with nothing in it, whereas
    // "nopayload" has a mod section without the key and "ext" has no mod section.
    write_mod(data, "nullpayload", with_payload(nullptr));
    write_whole_file(data / "mods" / "file.txt", "x");
    // A folder without a manifest and a plain file beside the mod folders are passed over without
    // spoiling the rest of the list.
    fs::create_directories(data / "mods" / "empty");
    auto mods = list_mods(data.path(), "dark");
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].id, "nullpayload");
    EXPECT_EQ(mods[0].name, "nullpayload");  // no name: the id
    EXPECT_FALSE(mods[0].wallpaper || mods[0].accent || mods[0].secondary || mods[0].icon);
    EXPECT_TRUE(mods[0].music.empty() && mods[0].browser_sounds.empty());
}

// The keys under "icons" are read as sizes and the largest wins, so "+256" beats "64". A key that
// is no number counts as 0, and so does 4294967296, which is 2^32 and one more than 32 bits hold;
// there "1" wins. Among equal sizes the later key wins. Without a usable entry, known file names
// in the mod folder are tried.
TEST(ModList, IconRules) {
    struct Case {
        const char* what;
        Json icons;
        // Files to create in the mod folder. They matter for the fallback names only: "largest"
        // creates none and still gets b.png, so an icon named by the manifest is not checked for
        // existence.
        std::vector<std::string> files;
        std::optional<std::string> icon;
    } cases[] = {
        {"largest", {{"16", "a.png"}, {"128", "b.png"}, {"48", "c.png"}}, {}, "b.png"},
        {"plus sign", {{"+256", "a.png"}, {"64", "b.png"}}, {}, "a.png"},
        {"names count 0, later wins", {{"large", "l.png"}, {"small", "s.png"}}, {}, "s.png"},
        {"number value falls back", {{"128", 5}}, {"icon.png", "icon_512.png"}, "icon.png"},
        {"fallback order", Json::object(), {"icon_512.png", "mod_icon.png"}, "mod_icon.png"},
        {"over 32 bits counts 0", {{"4294967296", "big.png"}, {"1", "one.png"}}, {}, "one.png"},
        {"nothing", nullptr, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that a fallback icon left by one case can't be found by
        // the next.
        TempDir data;
        Json extra = Json::object();
        // A null in the table means a manifest with no icons key, which differs from the empty
        // object of "fallback order".
        if (!c.icons.is_null()) extra["icons"] = c.icons;
        write_mod(data, "m", with_payload(Json::object(), extra), c.files);
        auto mods = list_mods(data.path(), "dark");
        ASSERT_EQ(mods.size(), 1u);
        EXPECT_EQ(mods[0].icon, c.icon ? std::optional(url("m", *c.icon)) : std::nullopt);
    }
}

// The image comes from the asked variant, then from "dark", then from the top level. An empty
// string still counts as an image, while a number or an empty array gives no wallpaper.
// Backslashes become slashes, and "v\clip.mp4" turns into "v/clip.webm" because that file exists.
// The swap looks for lower-case ".mp4" only, but telling a video from a picture ignores case, as
// "x.MOV" shows. A first_frame key that is present, even as null, keeps first_frame_image from
// being used.
TEST(ModList, Wallpapers) {
    struct Case {
        const char* what;
        std::string variant;
        Json wallpaper;
        std::vector<std::string> files;
        std::optional<mods::ModWallpaper> want;  // url as a relative path
    } cases[] = {
        {"light falls back to dark", "light", {{"dark", {{"image", "d.png"}}}}, {}, mods::ModWallpaper{"d.png", false, {}, {}}},
        {"top-level image", "dark", {{"image", "t.jpg"}}, {}, mods::ModWallpaper{"t.jpg", false, {}, {}}},
        {"empty variant image", "dark", {{"dark", {{"image", ""}}}, {"image", ""}}, {}, mods::ModWallpaper{"", false, {}, {}}},
        {"array: first only", "dark", Json::array({{{"image", "a.png"}}, {{"image", "b.png"}}}), {}, mods::ModWallpaper{"a.png", false, {}, {}}},
        {"empty array", "dark", Json::array(), {}, std::nullopt},
        {"image not a string", "dark", {{"image", 3}}, {}, std::nullopt},
        {"mp4 with webm beside", "dark", {{"dark", {{"image", "v\\clip.mp4"}}}}, {"v/clip.webm"}, mods::ModWallpaper{"v/clip.webm", true, {}, {}}},
        {"mp4 alone", "dark", {{"image", "clip.mp4"}}, {}, mods::ModWallpaper{"clip.mp4", true, {}, {}}},
        {"MP4 never swapped", "dark", {{"image", "clip.MP4"}}, {"clip.webm"}, mods::ModWallpaper{"clip.MP4", true, {}, {}}},
        {"mov", "dark", {{"image", "x.MOV"}}, {}, mods::ModWallpaper{"x.MOV", true, {}, {}}},
        {"first_frame null beside first_frame_image", "dark",
         {{"image", "a.webm"}, {"first_frame", nullptr}, {"first_frame_image", "f.png"}}, {}, mods::ModWallpaper{"a.webm", true, {}, {}}},
        {"first_frame_image and text colour", "dark",
         {{"image", "a.webm"}, {"first_frame_image", "f.png"}, {"text_color", "#abc"}}, {}, mods::ModWallpaper{"a.webm", true, "f.png", "#abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        write_mod(data, "w", with_payload({{"wallpaper", c.wallpaper}}), c.files);
        auto mods = list_mods(data.path(), c.variant);
        ASSERT_EQ(mods.size(), 1u);
        // Both sides are reduced to "is there one", so after this line and the next the two
        // optionals can be dereferenced.
        ASSERT_EQ(bool(mods[0].wallpaper), bool(c.want));
        if (!c.want) continue;
        EXPECT_EQ(mods[0].wallpaper->url, url("w", c.want->url));
        EXPECT_EQ(mods[0].wallpaper->video, c.want->video);
        // The table holds a relative path for the first frame, as it does for the image, so it is
        // turned into a URL here; the text colour is compared as it stands in the manifest.
        EXPECT_EQ(mods[0].wallpaper->first_frame,
                  c.want->first_frame ? std::optional(url("w", *c.want->first_frame)) : std::nullopt);
        EXPECT_EQ(mods[0].wallpaper->text_color, c.want->text_color);
    }
}

TEST(ModList, Colours) {
    struct Case {
        Json value;
        std::optional<std::string> want;
    } cases[] = {
        {{{"h", 210}, {"s", 50}, {"l", 40.5}}, "hsl(210 50% 40.5%)"},
        {{{"h", -5}, {"s", 0.5}, {"l", 100.0}}, "hsl(-5 0.5% 100%)"},
        {{{"h", 1e21}, {"s", 1}, {"l", 1}}, "hsl(1000000000000000000000 1% 1%)"},
        {{{"h", "210"}, {"s", 50}, {"l", 40}}, std::nullopt},
        {{{"h", 1}, {"s", 2}}, std::nullopt},
        {Json::array({1, 2, 3}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(mods::hsl_color(&c.value), c.want);
    }
    // A null pointer is allowed and gives no colour, like a value of the wrong shape.
    EXPECT_EQ(mods::hsl_color(nullptr), std::nullopt);
}

TEST(ModList, SoundsAndMusic) {
    TempDir data;
    // Covers the shapes a sound set may have. Of an array of sets the first counts, so OTHER is
    // lost. A sound may be a bare string, a list, or a list of objects with "tracks"; in TAB the
    // numeric path is ignored, a.wav is kept and nope.wav, which doesn't exist, is dropped.
    write_mod(data, "s",
              with_payload({{"browser_sounds",
                             Json::array({{{"click", {"b.wav"}}, {"CLICK", {"a.wav"}},
                                           {"HOVER", {"missing.wav"}}, {"straße", "c.wav"},
                                           {"TAB", {{{"path", 4}, {"tracks", {"a.wav", "nope.wav"}}}}}},
                                          {{"OTHER", {"a.wav"}}}})},
                            {"keyboard_sounds", "a.wav"},
                            {"background_music", {"m2.wav", "gone.wav", "m1.wav", "dir"}}}),
              {"a.wav", "b.wav", "c.wav", "m1.wav", "m2.wav", "dir/x"});
    auto mods = list_mods(data.path(), "dark");
    ASSERT_EQ(mods.size(), 1u);
    using Map = std::map<std::string, std::vector<std::string>>;
    // "click" comes after "CLICK" in byte order and wins; HOVER has no file; ß becomes SS.
    EXPECT_EQ(mods[0].browser_sounds, (Map{{"CLICK", {url("s", "b.wav")}},
                                           {"STRASSE", {url("s", "c.wav")}},
                                           {"TAB", {url("s", "a.wav")}}}));
    EXPECT_TRUE(mods[0].keyboard_sounds.empty());  // a string is no sound set
    // Music keeps the manifest's order, m2 before m1, without sorting. gone.wav is missing and
    // "dir" is a folder, so both are left out.
    EXPECT_EQ(mods[0].music, (std::vector<std::string>{url("s", "m2.wav"), url("s", "m1.wav")}));
}

// An empty list silences a sound: the key stays with no files, so that the pages play nothing
// for it rather than a fallback. A list whose files are all missing is no silence: it is dropped.
TEST(ModList, EmptySoundListsAreSilence) {
    TempDir data;
    write_mod(data, "q",
              with_payload({{"browser_sounds", {{"HOVER", {"h.wav"}},
                                                {"HOVER_UP", Json::array()},
                                                {"CLICK", {""}},
                                                {"TAB_CLOSE", ""},
                                                {"TAB_INSERT", {"", ""}},
                                                {"MISSING", {"gone.wav"}},
                                                {"NULL", nullptr},
                                                {"NUMBERS", {1, 2}}}}}),
              {"h.wav"});
    auto mods = list_mods(data.path(), "dark");
    ASSERT_EQ(mods.size(), 1u);
    using Map = std::map<std::string, std::vector<std::string>>;
    // An empty string counts as silence just as an empty list does, alone or in a list. MISSING,
    // NULL and NUMBERS are absent from the map: a lost file, a null or a list of numbers must not
    // silence a sound by accident.
    EXPECT_EQ(mods[0].browser_sounds, (Map{{"CLICK", {}},
                                           {"HOVER", {url("q", "h.wav")}},
                                           {"HOVER_UP", {}},
                                           {"TAB_CLOSE", {}},
                                           {"TAB_INSERT", {}}}));
    // The silence has to reach the pages as an empty array. If the key were left out, this lookup
    // would yield null and fail.
    EXPECT_EQ(mods::mod_info_to_json(mods[0])["browser_sounds"]["HOVER_UP"], Json::array());
    // h.wav is what makes this true; the case "silence is no sound" below shows that an empty list
    // by itself applies nothing.
    EXPECT_TRUE(mods::applies_anything(mods[0]));
}

// Shaders and page styles are named, so that the panel can say they are not applied; a mod of
// nothing else applies nothing.
TEST(ModList, PartsTheBrowserDoesNotApply) {
    struct Case {
        const char* what;
        const char* payload;
        std::vector<std::string> files;
        // Order counts in this comparison: shaders come before page_styles. The parts are named
        // without looking for their files, since "both only" creates none, but an empty list or
        // empty string is not named.
        std::vector<std::string> not_applied;
        bool applies;
    } cases[] = {
        {"both only", R"({"shaders": [{"path": "s.frag"}], "page_styles": ["p.css"]})", {}, {"shaders", "page_styles"}, false},
        {"shaders and music", R"({"shaders": ["s.frag"], "background_music": ["m.wav"]})", {"m.wav"}, {"shaders"}, true},
        {"empty parts bring nothing", R"({"shaders": [], "page_styles": ""})", {}, {}, false},
        {"colours", R"({"page_styles": ["p.css"], "theme": {"dark": {"gx_accent": {"h": 1, "s": 2, "l": 3}}}})", {}, {"page_styles"}, true},
        {"silence is no sound", R"({"browser_sounds": {"CLICK": []}})", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        write_mod(data, "m", with_payload(Json::parse(c.payload)), c.files);
        auto mods = list_mods(data.path(), "dark");
        ASSERT_EQ(mods.size(), 1u);
        EXPECT_EQ(mods[0].not_applied, c.not_applied);
        // With nothing to name, the JSON still carries the key with an empty array, because an
        // empty vector converts to one.
        EXPECT_EQ(mods::mod_list_json(mods)[0]["not_applied"], Json(c.not_applied));
        EXPECT_EQ(mods::applies_anything(mods[0]), c.applies);
    }
}

TEST(ModList, PathsStayInsideTheModFolder) {
    TempDir data;
    write_whole_file(data / "mods" / "secret.wav", "x");
    // One path climbs out, one is absolute and one stays inside. Missing files are dropped as
    // well, so the first two tell something about the folder rule only while their targets exist.
    write_mod(data, "p", with_payload({{"background_music", {"../secret.wav", "/etc/hostname", "./a.wav"}}}),
              {"a.wav"});
    auto mods = list_mods(data.path(), "dark");
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].music, std::vector<std::string>{url("p", "./a.wav")});
    // Spells the URL out without the helper's path: the "./" is gone from it.
    EXPECT_EQ(url("p", "./a.wav"), internal_base(InternalHost::Mod) + "/p/a.wav");
}

// A named pipe would block a reader for good; in place of a manifest or a sound it is passed by.
TEST(ModList, PipesInAModFolder) {
    TempDir data;
    fs::create_directories(data / "mods" / "pipe");
    // Nothing ever writes to this pipe, so if list_mods opened it for reading, the test would hang
    // and not fail.
    ASSERT_EQ(::mkfifo((data / "mods" / "pipe" / "manifest.json").c_str(), 0600), 0);
    write_mod(data, "sounds", with_payload({{"browser_sounds", {{"CLICK", {"p.wav", "a.wav"}}}}}), {"a.wav"});
    // Made after write_mod, which creates the folder. The manifest names p.wav first, so the pipe
    // has to be skipped without losing the a.wav behind it.
    ASSERT_EQ(::mkfifo((data / "mods" / "sounds" / "p.wav").c_str(), 0600), 0);
    auto mods = list_mods(data.path(), "dark");
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].browser_sounds["CLICK"], std::vector<std::string>{url("sounds", "a.wav")});
}

// The ids run against the names, so sorting by id would give Beta, Äpfel, alpha. Plain byte order
// would put "Beta" before "alpha". "Äpfel" comes last because its first letter is not treated as
// an A.
TEST(ModList, SortedByNameWithoutCase) {
    TempDir data;
    write_mod(data, "z", with_payload(1, {{"name", "alpha"}}));
    write_mod(data, "a", with_payload(1, {{"name", "Beta"}}));
    write_mod(data, "m", with_payload(1, {{"name", "Äpfel"}}));
    auto mods = list_mods(data.path(), "dark");
    ASSERT_EQ(mods.size(), 3u);
    EXPECT_EQ(mods[0].name, "alpha");
    EXPECT_EQ(mods[1].name, "Beta");
    EXPECT_EQ(mods[2].name, "Äpfel");
}

TEST(ModList, AuthorAndVersion) {
    TempDir data;
    // Values of the wrong type are ignored, not converted: the developer's name is a number, so
    // author is used, and the number 2 leaves the version empty.
    write_mod(data, "a", with_payload(1, {{"author", "Fallback"}, {"developer", {{"name", 5}}}, {"version", 2}}));
    auto mods = list_mods(data.path(), "dark");
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].author, "Fallback");
    EXPECT_EQ(mods[0].version, "");
}

}  // namespace
}  // namespace tirvo::test
