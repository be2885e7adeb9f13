// A mod imported from a CRX file, as the import writes it into the data directory, plays in
// the pages: its wallpaper video in the main UI page and in the new-tab page, and its sounds,
// all fetched from the mod host through the media bridge.

#include "mods/mod_import.h"
#include "mods/mod_list.h"
#include "pages/page_host.h"
#include "support/mod_fixtures.h"
#include "util/url.h"

#include <gtest/gtest.h>

namespace tirvo::test::pages {
namespace {

using namespace std::chrono_literals;

class ImportedMod : public ::testing::Test {
protected:
    // Imports the GX fixture mod and gives its entry of the mod list as the pages get it.
    Json import_fixture() {
        TempDir files;
        write_whole_file(files / "gx.crx", make_crx3(make_zip(gx_mod_entries("Importiert")), 40));
        auto id = mods::import_mod_file(h.data_dir(), files / "gx.crx");
        EXPECT_TRUE(id) << (id ? "" : id.error());
        // The mod URLs lead to the bridge of this host, as start-up points them at its own.
        set_mod_host_base(h.mod_base());
        for (const auto& mod : mods::list_mods(h.data_dir(), "dark")) {
            if (mod.id == "importiert") return mods::mod_info_to_json(mod);
        }
        ADD_FAILURE() << "the imported mod is not listed";
        return nullptr;
    }
    bool video_plays(const std::string& selector) {
        return h.spin_until([&] {
            return h.eval("(() => { const v = document.querySelector('" + selector +
                          "'); return !!v && !v.paused && v.readyState >= 3 && v.currentTime > 0.1; })()") ==
                   true;
        }, 10000ms);
    }

    PageHost& h = PageHost::get();
};

TEST_F(ImportedMod, WallpaperAndSoundsPlayInTheMainPage) {
    const Json mod = import_fixture();
    ASSERT_TRUE(mod.is_object());
    h.open("index.html");
    h.clear_media_requests();
    h.eval("window.__sounds = []; const play = HTMLMediaElement.prototype.play;"
           " HTMLMediaElement.prototype.play = function () { if (!this.id && this.tagName === 'AUDIO')"
           " __sounds.push(this); return play.call(this); }; null");
    Json state = sample_state();
    state["mod"] = mod;
    state["settings"]["sounds_enabled"] = true;
    h.call("tirvo.setState", {state});
    EXPECT_EQ(h.eval("getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"),
              "hsl(210 50% 40.5%)");
    EXPECT_TRUE(video_plays("#wall-media video"))
        << h.eval("(() => { const v = document.querySelector('#wall-media video'); return v && "
                  "[v.src, v.readyState, v.networkState, v.error && v.error.message]; })()").dump();
    h.call("tirvo.sound", {"CLICK"});
    const bool sounded = h.spin_until([&] {
        return h.eval("__sounds.some(a => a.currentTime > 0 || a.ended)") == true;
    }, 10000ms);
    EXPECT_TRUE(sounded) << h.eval("__sounds.map(a => [a.src, a.readyState, a.error && a.error.message])").dump();
    bool served = false;
    for (const MediaRequest& r : h.media_requests())
        served |= r.path == "/mod/importiert/wallpaper/dark.webm" && (r.status == 200 || r.status == 206);
    EXPECT_TRUE(served);
}

TEST_F(ImportedMod, WallpaperPlaysInTheNewTabPage) {
    const Json mod = import_fixture();
    ASSERT_TRUE(mod.is_object());
    Json data = {{"wallpaper", mod["wallpaper"]}, {"accent", mod["accent"]},
                 {"secondary", mod["secondary"]}, {"dim", 0.25}, {"search", "https://s.example/?q=%s"},
                 {"dial", Json::array()}, {"align", nullptr}};
    h.set_newtab_json(to_compact_json(data));
    h.open("newtab.html");
    EXPECT_TRUE(video_plays("#bg video"))
        << h.eval("(() => { const v = document.querySelector('#bg video'); return v && "
                  "[v.src, v.readyState, v.networkState, v.error && v.error.message]; })()").dump();
    EXPECT_EQ(h.eval("document.querySelector('#bg video').poster"),
              mods::mod_file_url("importiert", "wallpaper/dark.png"));
}

}  // namespace
}  // namespace tirvo::test::pages
