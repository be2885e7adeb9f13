// Sounds, music and theme of the main UI page from a fixture mod, and mod media that really
// play from the mod host through the media bridge.

#include "pages/page_host.h"

#include <gtest/gtest.h>

namespace tirvo::test::pages {
namespace {

class Theme : public ::testing::Test {
protected:
    void SetUp() override { h.open("index.html"); }

    // Every play() is noted (source, volume, element id) instead of started, so that a test can
    // see which file would sound at which volume.
    void record_plays() {
        // The stub sits on the prototype, so it catches elements the page creates later as well as
        // those already there. It returns a resolved promise because the real play() returns one
        // and a caller may chain on it. The closing null keeps the assigned function, which has no
        // JSON form, from being the value of the script.
        h.eval("window.__plays = []; HTMLMediaElement.prototype.play = function () {"
               " __plays.push({src: this.getAttribute('src'), volume: Math.round(this.volume * 100) / 100,"
               " id: this.id || ''}); return Promise.resolve(); }; null");
    }
    // Elements with an id are left out, so a play() on one of them never shows up in the
    // comparisons.
    Json plays() { return h.eval("__plays.filter(p => p.id === '').map(p => [p.src, p.volume])"); }
    // Needs record_plays() first: without it __plays does not exist and the script throws, which
    // eval counts as a test failure.
    void clear_plays() { h.eval("__plays.length = 0; null"); }
    // Builds one expected [source, volume] pair. Lists of such pairs must be wrapped in
    // Json::array, since plain braces around pairs that start with a string become a JSON object.
    Json play(const std::string& file, double volume) { return Json::array({h.mod_url(file), volume}); }

    Json fixture_mod() {
        return Json{
            {"id", "fixture"}, {"name", "Fixture"}, {"author", "Test"}, {"version", "1"},
            {"icon", nullptr},
            {"accent", "hsl(120 50% 40%)"}, {"secondary", "hsl(200 30% 10%)"},
            {"wallpaper", {{"url", h.mod_url("clip.webm")}, {"video", true},
                           {"first_frame", nullptr}, {"text_color", nullptr}}},
            {"browser_sounds", {{"HOVER", {h.mod_url("hover.wav")}},
                                {"CLICK", {h.mod_url("click.wav")}},
                                {"TAB_INSERT", {h.mod_url("click2.wav")}}}},
            {"keyboard_sounds", {{"TYPING_LETTER", {h.mod_url("letter.wav")}},
                                 {"TYPING_ENTER", {h.mod_url("enter.wav")}}}},
            {"music", {h.mod_url("track1.wav")}},
        };
    }
    // The fixture mod with one sound listed as silent (an empty list).
    Json silenced(const char* set, const char* name) {
        Json mod = fixture_mod();
        mod[set][name] = Json::array();
        return mod;
    }
    Json state_with(const Json& mod, const Json& settings = Json::object()) {
        Json s = sample_state();
        s["mod"] = mod;
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (it.value().is_null()) s["settings"].erase(it.key());
            else s["settings"][it.key()] = it.value();
        }
        return s;
    }

    PageHost& h = PageHost::get();
};

TEST_F(Theme, SoundsFollowTheModAndTheSettings) {
    record_plays();
    const Json on = {{"sounds_enabled", true}, {"keyboard_sounds", true}, {"ui_volume", 0.4},
                     {"keyboard_volume", 0.7}};
    struct Case {
        const char* what;
        Json mod;
        Json settings;
        std::string call;
        Json expected;  // [[file, volume]]
    };
    const std::vector<Case> cases = {
        {"no mod", nullptr, on, "tirvo.sound('CLICK')", Json::array()},
        {"sounds off", fixture_mod(), {{"sounds_enabled", false}}, "tirvo.sound('CLICK')", Json::array()},
        // A setting the push lacks counts as its default, which is on.
        {"sounds by default", fixture_mod(), {{"sounds_enabled", nullptr}}, "tirvo.sound('CLICK')",
         Json::array({play("click.wav", 0.6)})},
        {"click", fixture_mod(), on, "tirvo.sound('CLICK')", Json::array({play("click.wav", 0.4)})},
        {"hover up falls back", fixture_mod(), on, "tirvo.sound('HOVER_UP')", Json::array({play("hover.wav", 0.4)})},
        {"unknown name", fixture_mod(), on, "tirvo.sound('LEVEL_UPGRADE')", Json::array()},
        {"default volume", fixture_mod(), {{"sounds_enabled", true}, {"ui_volume", nullptr}},
         "tirvo.sound('CLICK')", Json::array({play("click.wav", 0.6)})},
        {"volume clamped", fixture_mod(), {{"sounds_enabled", true}, {"ui_volume", 1.7}},
         "tirvo.sound('CLICK')", Json::array({play("click.wav", 1.0)})},
        {"enter", fixture_mod(), on, "tirvo.key('enter')", Json::array({play("enter.wav", 0.7)})},
        {"space falls back to letter", fixture_mod(), on, "tirvo.key('space')", Json::array({play("letter.wav", 0.7)})},
        {"keyboard default volume", fixture_mod(), {{"keyboard_sounds", true}, {"keyboard_volume", nullptr}},
         "tirvo.key('letter')", Json::array({play("letter.wav", 0.5)})},
        {"keyboard off", fixture_mod(), {{"sounds_enabled", true}, {"keyboard_sounds", false}},
         "tirvo.key('letter')", Json::array()},
        // An empty list is the mod's silence: no fallback plays for it.
        {"silent click", silenced("browser_sounds", "CLICK"), on, "tirvo.sound('CLICK')", Json::array()},
        {"silent hover up", silenced("browser_sounds", "HOVER_UP"), on, "tirvo.sound('HOVER_UP')", Json::array()},
        {"silent space", silenced("keyboard_sounds", "TYPING_SPACE"), on, "tirvo.key('space')", Json::array()},
        {"hover still sounds", silenced("browser_sounds", "HOVER_UP"), on, "tirvo.sound('HOVER')",
         Json::array({play("hover.wav", 0.4)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.call("tirvo.setState", {state_with(c.mod, c.settings)});
        clear_plays();
        h.eval(c.call + "; null");
        EXPECT_EQ(plays(), c.expected);
    }
}

TEST_F(Theme, ClicksAndTypingPlayTheirSoundsInOrder) {
    record_plays();
    h.call("tirvo.setState", {state_with(fixture_mod(), {{"sounds_enabled", true}, {"keyboard_sounds", true}})});
    clear_plays();
    h.eval("document.getElementById('newtab').click(); null");
    // One click on the new-tab button gives two sounds, CLICK and then TAB_INSERT. Comparing
    // arrays checks the order too.
    EXPECT_EQ(plays(), Json::array({play("click.wav", 0.6), play("click2.wav", 0.6)}));
    clear_plays();
    // x held down (its repeat plays nothing), Ctrl+C, Enter, an arrow key.
    const std::string focus = "document.getElementById('addr').focus()";
    // The key stays down after this call (release is false), which turns the next press of the
    // same key into a repeat. That second call then releases it.
    h.press_key("KeyX", false, false, focus, false);
    h.press_key("KeyX", false, false, focus);
    h.press_key("KeyC", true, false, focus);
    h.press_key("Enter", false, false, focus);
    h.press_key("ArrowLeft", false, false, focus);
    // Five presses leave two plays: the first X gives the letter sound and Enter its own, while
    // the repeat, Ctrl+C and the arrow stay silent.
    EXPECT_EQ(plays(), Json::array({play("letter.wav", 0.5), play("enter.wav", 0.5)}));
    // Keys that the page made itself play nothing.
    clear_plays();
    // An event sent with dispatchEvent has isTrusted false. It bubbles, so it still reaches
    // listeners further up, and the silence comes from the page turning it down.
    h.eval(
        "document.getElementById('addr').dispatchEvent(new KeyboardEvent('keydown',"
        " {key: 'x', bubbles: true})); null");
    EXPECT_EQ(plays(), Json::array());
}

TEST_F(Theme, MusicOfOneTrackLoopsAndFollowsTheSettings) {
    record_plays();
    auto music = [&] {
        return h.eval("[music.getAttribute('src'), music.loop, Math.round(music.volume * 100) / 100,"
                      " document.getElementById('music-btn').hidden, document.getElementById('music-btn').classList.contains('on')]");
    };
    Json mod = fixture_mod();
    h.call("tirvo.setState", {state_with(mod, {{"music_enabled", true}, {"music_volume", 0.8}})});
    EXPECT_EQ(music(), Json({h.mod_url("track1.wav"), true, 0.8, false, true}));
    h.eval("document.getElementById('music-btn').click(); null");
    EXPECT_EQ(h.sent("setSetting").back(), Json({{"cmd", "setSetting"}, {"key", "music_enabled"}, {"value", false}}));

    // Another mod whose list lacks the playing track starts over with its first one.
    mod["music"] = {h.mod_url("track2.wav")};
    h.call("tirvo.setState", {state_with(mod, {{"music_enabled", true}})});
    EXPECT_EQ(music()[0], h.mod_url("track2.wav"));
    // Music off pauses; no tracks hides the switch.
    h.eval("music.pause = function () { window.__paused = true; }; null");
    h.call("tirvo.setState", {state_with(mod, {{"music_enabled", false}})});
    EXPECT_EQ(h.eval("window.__paused === true"), true);
    h.eval("delete music.pause; null");
    h.call("tirvo.setState", {state_with(nullptr, {{"music_enabled", true}})});
    EXPECT_EQ(music()[3], true);
}

// The tracks of a mod are layers of one piece: they start together, loop together, and the
// layers above the first fade in while the user is active and out when idle.
TEST_F(Theme, MusicLayersPlayTogetherAndFadeWithTheUsersActivity) {
    record_plays();
    auto layers = [&] {
        return h.eval("[...document.querySelectorAll('audio[id^=music]')].filter(a => a.getAttribute('src'))"
                      ".map(a => [a.id, a.getAttribute('src'), a.loop, Math.round(a.volume * 100) / 100])");
    };
    auto layer_plays = [&] { return h.eval("__plays.filter(p => p.id.startsWith('music')).map(p => p.id)"); };
    Json mod = fixture_mod();
    mod["music"] = {h.mod_url("track1.wav"), h.mod_url("track2.wav")};
    h.eval("lastActivity = -Infinity; null");
    h.call("tirvo.setState", {state_with(mod, {{"music_enabled", true}, {"music_volume", 0.5}})});
    // Both started at once, both looping; the upper layer is silent while the user is idle.
    EXPECT_EQ(layers(), Json::parse(R"([["music", ")" + h.mod_url("track1.wav") + R"(", true, 0.5],)"
                                    R"( ["music-layer-1", ")" + h.mod_url("track2.wav") + R"(", true, 0]])"));
    EXPECT_EQ(layer_plays(), Json({"music", "music-layer-1"}));

    // A push of the same mod neither restarts nor plays again; the end of a track moves nothing.
    h.eval("__plays.length = 0; music.dispatchEvent(new Event('ended')); null");
    h.call("tirvo.setState", {state_with(mod, {{"music_enabled", true}, {"music_volume", 0.5}})});
    EXPECT_EQ(layers()[0][1], h.mod_url("track1.wav"));
    EXPECT_EQ(layers()[1][1], h.mod_url("track2.wav"));

    // A tab action the browser reports counts as activity: the upper layer comes in, up to the
    // music volume.
    h.call("tirvo.sound", {"TAB_INSERT"});
    EXPECT_TRUE(h.spin_until([&] { return layers()[1][3] == 0.5; }, 5000ms)) << layers().dump();
    // Idle again (the last action long past): it fades out while the first layer plays on.
    h.eval("lastActivity = -Infinity; null");
    EXPECT_TRUE(h.spin_until([&] { return layers()[1][3] == 0; }, 5000ms)) << layers().dump();
    EXPECT_EQ(layers()[0][3], 0.5);
    // A trusted key in the page is activity too.
    h.press_key("KeyX", false, false, "document.getElementById('addr').focus()");
    EXPECT_TRUE(h.spin_until([&] { return layers()[1][3] == 0.5; }, 5000ms)) << layers().dump();

    // Fewer layers: the one left over stops and gives up its file.
    mod["music"] = {h.mod_url("track2.wav")};
    h.call("tirvo.setState", {state_with(mod, {{"music_enabled", true}})});
    EXPECT_EQ(layers(), Json::parse(R"([["music", ")" + h.mod_url("track2.wav") + R"(", true, 0.3]])"));
}

TEST_F(Theme, ColoursDimmingAndWallpaper) {
    record_plays();
    // Trimmed because a custom property can keep the white space written around its value.
    auto accent = [&] { return h.eval("getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"); };
    auto dim = [&] { return h.eval("document.getElementById('wall-dim').style.opacity"); };
    Json mod = fixture_mod();
    // A dim of 0 is a real value and has to stay 0; a page that took it for missing would show the
    // default 0.25 that the removed setting gives further down.
    h.call("tirvo.setState", {state_with(mod, {{"wallpaper_dim", 0}})});
    EXPECT_EQ(accent(), "hsl(120 50% 40%)");
    EXPECT_EQ(dim(), "0");
    EXPECT_EQ(h.eval("(() => { const v = document.querySelector('#wall-media video');"
                     " return [v.getAttribute('src'), v.loop, v.muted, v.autoplay]; })()"),
              Json({h.mod_url("clip.webm"), true, true, true}));
    // A second push with the same wallpaper keeps the element (the video is not reloaded).
    h.eval("document.querySelector('#wall-media video').__mark = 1; null");
    mod["accent"] = nullptr;
    h.call("tirvo.setState", {state_with(mod, {{"wallpaper_dim", nullptr}})});
    // The mark lives on the DOM node, so a rebuilt video would lack it even with the same source.
    // The same push drops the accent and the dimming, which must return to their defaults without
    // touching the wallpaper.
    EXPECT_EQ(h.eval("document.querySelector('#wall-media video').__mark === 1"), true);
    EXPECT_EQ(accent(), "hsl(352 90% 58%)");
    EXPECT_EQ(dim(), "0.25");

    mod["wallpaper"] = {{"url", h.mod_url("poster.png")}, {"video", false}, {"first_frame", nullptr}, {"text_color", nullptr}};
    h.call("tirvo.setState", {state_with(mod)});
    // Exactly one child proves that the video was removed when the image came, not just covered by
    // it.
    EXPECT_EQ(h.eval("document.querySelectorAll('#wall-media > *').length"), 1);
    EXPECT_EQ(h.eval("document.querySelector('#wall-media img').getAttribute('src')"), h.mod_url("poster.png"));
    h.call("tirvo.setState", {state_with(nullptr)});
    EXPECT_EQ(h.eval("document.querySelector('#wall-media img').getAttribute('src')"), "default-wallpaper.jpg");
}

// A video wallpaper that cannot play gives way to its first frame as a picture, or, without
// one, to the glows behind it; on the main page and on the new-tab page alike.
TEST_F(Theme, AVideoThatCannotPlayShowsItsFirstFrame) {
    struct Case {
        const char* what;
        std::string video;
        Json first_frame;
        Json shown;  // [tag, src, visible]
    } cases[] = {
        {"missing file", h.mod_url("gone.webm"), h.mod_url("poster.png"), Json({"IMG", h.mod_url("poster.png"), true})},
        {"not a video", h.mod_url("broken.webm"), h.mod_url("poster.png"), Json({"IMG", h.mod_url("poster.png"), true})},
        {"no first frame", h.mod_url("gone.webm"), nullptr, Json({"VIDEO", h.mod_url("gone.webm"), false})},
    };
    const std::string shown =
        "(() => { const m = document.querySelector(BOX + ' > *'); return m && m.complete !== false && "
        "(m.tagName === 'IMG' || m.error) ? [m.tagName, m.getAttribute('src'), m.style.visibility !== 'hidden'] : null; })()";
    auto in = [&](const std::string& box) {
        std::string s = shown;
        s.replace(s.find("BOX"), 3, "'" + box + "'");
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The engine's web process has been seen to end, now and then on a busy machine, while
        // a video stood failed; that is the engine's fault, not the page's.
        h.once_more_if_the_engine_ends("index.html", [&] {
            Json mod = fixture_mod();
            mod["wallpaper"] = {{"url", c.video}, {"video", true}, {"first_frame", c.first_frame}, {"text_color", nullptr}};
            h.call("tirvo.setState", {state_with(mod)});
            EXPECT_TRUE(h.spin_until([&] { return h.eval(in("#wall-media")) == c.shown; }, 10000ms))
                << h.eval(in("#wall-media")).dump();
            h.call("tirvo.setState", {state_with(nullptr)});
        });
    }
    // The new-tab page builds its wallpaper with the same code.
    h.set_newtab_json(to_compact_json(Json{
        {"wallpaper", {{"url", h.mod_url("gone.webm")}, {"video", true}, {"first_frame", h.mod_url("poster.png")}}}}));
    h.open("newtab.html");
    EXPECT_TRUE(h.spin_until([&] { return h.eval(in("#bg")) == Json({"IMG", h.mod_url("poster.png"), true}); }, 10000ms))
        << h.eval(in("#bg")).dump();
    h.open("index.html");
}

// Every text of the chrome keeps a contrast of at least 4.5:1 against the surface it stands on,
// with the fixture mod's dark and light colours. A glass surface is seen over the wallpaper; it
// is composited here over black and over the mod's own base colour under the default dimming.
TEST_F(Theme, TextsKeepTheirContrastInBothVariants) {
    struct Case {
        const char* variant;
        const char* secondary;
        const char* accent;
    } cases[] = {
        {"dark", "hsl(250 30% 12%)", "hsl(210 50% 40.5%)"},
        {"light", "hsl(40 20% 90%)", "hsl(210 50% 40.5%)"},
        {"light, pale accent", "hsl(60 30% 96%)", "hsl(50 90% 80%)"},
        {"mid grey", "hsl(0 0% 50%)", "hsl(0 90% 60%)"},
    };
    const std::string measure = R"JS((() => {
      const cs = getComputedStyle(document.documentElement);
      const rgba = (name) => resolveColor(cs.getPropertyValue(name).trim());
      const over = (top, [r, g, b]) => [0, 1, 2].map(i => top[i] * top[3] + [r, g, b][i] * (1 - top[3]));
      const dimmed = (c) => c.map(v => v * 0.75);
      const base = dimmed(resolveColor(cs.getPropertyValue('--secondary').trim()));
      const worst = [];
      for (const surface of ['--glass', '--glass-strong', '--panel-solid']) {
        for (const back of [[0, 0, 0], base]) {
          // Glass over glass: the active tab lies on the tab strip.
          const ground = over(rgba(surface), surface === '--glass-strong' ? over(rgba('--glass'), back) : back);
          for (const text of ['--text', '--muted', '--ok', '--bad']) {
            worst.push([surface, text, Math.round(contrast(rgba(text), ground) * 100) / 100]);
          }
        }
      }
      worst.push(['--accent', '--on-accent', Math.round(contrast(rgba('--on-accent'), rgba('--accent')) * 100) / 100]);
      return worst.sort((a, b) => a[2] - b[2]).slice(0, 3);
    })())JS";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        Json mod = fixture_mod();
        mod["secondary"] = c.secondary;
        mod["accent"] = c.accent;
        h.call("tirvo.setState", {state_with(mod)});
        const Json worst = h.eval(measure);
        EXPECT_GE(worst[0][2].get<double>(), 4.5) << worst.dump();
    }
    // The menu page is drawn with the same colours.
    Json mod = fixture_mod();
    mod["secondary"] = "hsl(40 20% 90%)";
    h.call("tirvo.setState", {state_with(mod)});
    EXPECT_EQ(h.eval("document.documentElement.dataset.tone"), "light");
    EXPECT_EQ(h.eval("themeVars()['--text']"), "#131318");
    h.call("tirvo.setState", {state_with(fixture_mod())});
    EXPECT_EQ(h.eval("document.documentElement.dataset.tone === undefined"), true);
    EXPECT_EQ(h.eval("themeVars()['--text']"), "#f3f3f7");
}

// The real thing: a mod sound and a mod video start, play on, and were fetched from the mod
// host with byte ranges.
TEST_F(Theme, ModMediaReallyPlayFromTheModHost) {
    h.clear_media_requests();
    h.eval("window.__media = []; const play = HTMLMediaElement.prototype.play;"
           " HTMLMediaElement.prototype.play = function () { if (!this.id) { __media.push(this);"
           " this.addEventListener('playing', () => { this.__playing = true; }); } return play.call(this); };"
           " document.addEventListener('playing', e => { e.target.__playing = true; }, true); null");
    Json mod = fixture_mod();
    mod["browser_sounds"]["CLICK"] = {h.mod_url("chime.webm")};
    h.call("tirvo.setState", {state_with(mod, {{"sounds_enabled", true}})});
    h.call("tirvo.sound", {"CLICK"});

    const bool sound = h.spin_until([&] {
        return h.eval("(() => { const a = __media.find(m => m.tagName === 'AUDIO'); return !!a && a.__playing === true && a.currentTime > 0.05; })()") == true;
    }, 30000ms);
    EXPECT_TRUE(sound) << h.eval("__media.map(m => [m.tagName, m.src, m.readyState, m.networkState, m.error && m.error.message, m.currentTime])").dump();
    const bool video = h.spin_until([&] {
        return h.eval("(() => { const v = document.querySelector('#wall-media video'); return !!v && v.__playing === true && v.currentTime > 0.1; })()") == true;
    }, 30000ms);
    EXPECT_TRUE(video) << h.eval("(() => { const v = document.querySelector('#wall-media video'); return v && [v.readyState, v.networkState, v.error && v.error.message, v.currentTime]; })()").dump();

    // A seek makes the video ask the mod host for its file by byte range. The engine fetches
    // a short sound whole, with one plain request, and seeks inside what it holds.
    h.eval("document.querySelector('#wall-media video').currentTime = 1.2; null");
    h.spin_for(800ms);
    auto answered = [&](const std::string& file, bool ranged) {
        for (const MediaRequest& r : h.media_requests()) {
            if (r.path != "/mod/fixture/" + file) continue;
            if (ranged ? (!r.range.empty() && r.status == 206) : r.status == 200) return true;
        }
        return false;
    };
    std::string seen;
    for (const MediaRequest& r : h.media_requests()) seen += r.path + " [" + r.range + "] " + std::to_string(r.status) + "\n";
    EXPECT_TRUE(answered("chime.webm", false)) << seen;
    EXPECT_TRUE(answered("clip.webm", true)) << seen;
}

}  // namespace
}  // namespace tirvo::test::pages
