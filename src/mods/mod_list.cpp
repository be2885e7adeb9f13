/*
 * Builds the list of installed mods and their JSON from the folders under data_dir/mods. list_mods
 * walks those folders and hands each to read_mod, which reads the manifest, finds the payload in
 * it and fills one ModInfo field by field. Relative paths of the manifest become mod host URLs
 * through mod_file_url, and music and sounds are first checked against the disk. The *_json
 * functions then turn finished ModInfo values into JSON and read no files. Nothing is kept between
 * calls, so each list_mods call reads the folders again.
 */
#include "mods/mod_list.h"

#include "extensions/folder_helpers.h"
#include "mods/mod_manifest.h"
#include "util/text.h"
#include "util/url.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tirvo::mods {

namespace fs = std::filesystem;

namespace {

// Null in gives null out, so lookups can be nested, as in member(member(theme, variant), key),
// without a check at every level.
const Json* member(const Json* value, std::string_view key) {
    return value ? json_member(*value, key) : nullptr;
}

const Json* string_member(const Json* value, std::string_view key) {
    const Json* m = member(value, key);
    return m && m->is_string() ? m : nullptr;
}

bool non_empty_string(const Json* value) {
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The file a relative path of the manifest names, split as its URL is (either slash, empty,
// "." and ".." segments dropped), so that what is checked here is what the mod host serves.
fs::path file_in(const fs::path& folder, std::string_view relative) {
    fs::path out = folder;
    size_t start = 0;
    // The bound is inclusive so that an end at the last character still moves start past the size
    // and ends the loop. "a//b/../c.png" gives folder/a/b/c.png: ".." is dropped, it does not take
    // "b" away.
    while (start <= relative.size()) {
        size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view seg = relative.substr(start, end - start);
        if (!seg.empty() && seg != "." && seg != "..") out /= std::string(seg);
        start = end + 1;
    }
    return out;
}

bool is_file_in(const fs::path& folder, std::string_view relative) {
    std::error_code ec;
    // An empty path yields the folder itself, which is no regular file, so the answer is false.
    // The error_code overload keeps a missing file from throwing.
    return fs::is_regular_file(file_in(folder, relative), ec) && !ec;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        // Only A to Z change, so the bytes of multi-byte UTF-8 characters stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// An "icons" member name as an unsigned 32-bit number, one leading "+" allowed; 0 otherwise.
uint32_t icon_size(std::string_view name) {
    // from_chars takes no leading "+", so one is removed here; a second one, or a "-", makes the
    // parse fail and gives 0.
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return 0;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    // The whole name must be digits that fit: "512px" stops at "p" and 4294967296 overflows, and
    // both give 0.
    if (ec != std::errc() || end != name.data() + name.size()) return 0;
    return value;
}

std::optional<std::string> mod_icon(const fs::path& folder, const std::string& id,
                                    const Json& manifest) {
    // The largest entry of "icons" wins: of "128", "16" and "512" it is "512". Its file is not
    // looked up on disk, unlike the fixed names tried below.
    const Json* icons = json_member(manifest, "icons");
    if (icons && icons->is_object() && !icons->empty()) {
        const Json* best = nullptr;
        uint32_t best_size = 0;
        for (auto it = icons->begin(); it != icons->end(); ++it) {
            const uint32_t size = icon_size(it.key());
            // Later names win ties: the members come in byte order of their names.
            if (!best || size >= best_size) {
                best = &it.value();
                best_size = size;
            }
        }
        // best is set, because the object is not empty. When the winning entry is not a string,
        // the smaller ones are not tried and the fixed names below take over.
        if (best->is_string()) return mod_file_url(id, best->get<std::string>());
    }
    for (const char* name : {"mod_icon.png", "icon.png", "icon_512.png"}) {
        if (is_file_in(folder, name)) return mod_file_url(id, name);
    }
    return std::nullopt;
}

std::optional<ModWallpaper> mod_wallpaper(const fs::path& folder, const std::string& id,
                                          const Json* payload, std::string_view variant) {
    const Json* w = member(payload, "wallpaper");
    // An array stands for its first element; an empty one counts as no wallpaper.
    if (w && w->is_array()) w = w->empty() ? nullptr : &(*w)[0];
    const std::string_view other = variant == "light" ? "dark" : "light";
    const Json* chosen = nullptr;
    // The wanted variant comes first, then the other one. An entry without a non-empty image
    // string is passed over, so a light variant lacking an image still gets the dark one.
    for (std::string_view candidate : {variant, other}) {
        const Json* c = member(w, candidate);
        if (c && c->is_object() && non_empty_string(member(c, "image"))) {
            chosen = c;
            break;
        }
    }
    // The flat form, with "image" directly in the wallpaper object, counts only when neither
    // variant was usable.
    if (!chosen && w && w->is_object() && member(w, "image")) chosen = w;
    if (!chosen) return std::nullopt;
    const Json* image_member = string_member(chosen, "image");
    if (!image_member) return std::nullopt;
    std::string image = image_member->get<std::string>();
    // A WebM file beside the MP4 is preferred: "clip.mp4" loses its last four characters and
    // becomes "clip.webm". Without such a file in the folder the MP4 stays.
    if (ends_with(image, ".mp4")) {
        std::string webm = image.substr(0, image.size() - 4) + ".webm";
        if (is_file_in(folder, webm)) {
            std::replace(webm.begin(), webm.end(), '\\', '/');
            image = std::move(webm);
        }
    }
    ModWallpaper wallpaper;
    // The lower-case copy serves only the suffix test; the URL keeps the spelling of the manifest.
    const std::string lower = lower_ascii(image);
    wallpaper.video =
        ends_with(lower, ".mp4") || ends_with(lower, ".webm") || ends_with(lower, ".mov");
    const Json* frame = member(chosen, "first_frame");
    // The second name is asked only when "first_frame" is absent, not when it is present but
    // unusable.
    if (!frame) frame = member(chosen, "first_frame_image");
    if (non_empty_string(frame)) wallpaper.first_frame = mod_file_url(id, frame->get<std::string>());
    if (const Json* color = member(chosen, "text_color"); non_empty_string(color))
        wallpaper.text_color = color->get<std::string>();
    wallpaper.url = mod_file_url(id, image);
    return wallpaper;
}

std::optional<std::string> theme_color(const Json* payload, std::string_view variant,
                                       std::string_view key) {
    const Json* theme = member(payload, "theme");
    // Each colour falls back to "dark" by itself, so a light theme that sets only the accent gets
    // its secondary colour from the dark one.
    if (auto c = hsl_color(member(member(theme, variant), key))) return c;
    return hsl_color(member(member(theme, "dark"), key));
}

std::string number_text(const Json& n) {
    // The unsigned test must come first: is_number_integer is also true for unsigned values, and
    // those above the int64_t range would not survive the signed conversion.
    if (n.is_number_unsigned()) return std::to_string(n.get<uint64_t>());
    if (n.is_number_integer()) return std::to_string(n.get<int64_t>());
    // The shortest text that reads back as the same number, never with an exponent.
    char buffer[400];
    // 210.0 becomes "210" and 0.5 stays "0.5". Even the longest double in fixed form needs fewer
    // than 400 characters.
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, n.get<double>(), std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

// "" or an array of nothing but "": the mod's way of saying "no sound here".
bool is_silent_sound(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (!value.is_array()) return false;
    // all_of is true for an empty array, so [] is silent too, while ["", "a.mp3"] is not.
    return std::all_of(value.begin(), value.end(), [](const Json& element) {
        return element.is_string() && element.get_ref<const std::string&>().empty();
    });
}

// A payload member that brings something: a non-empty string, array or object.
bool brings(const Json* payload, std::string_view key) {
    const Json* value = member(payload, key);
    if (!value) return false;
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    if (value->is_array() || value->is_object()) return !value->empty();
    return false;
}

std::optional<ModInfo> read_mod(const fs::path& folder, std::string id, std::string_view variant) {
    const auto manifest = extensions::read_manifest(folder);
    if (!manifest) return std::nullopt;
    // payload points into manifest, so manifest has to live as long as payload is used.
    const Json* payload = mod_payload(*manifest);
    if (!payload) return std::nullopt;
    ModInfo mod;
    // id is moved from here on; the code below must read mod.id.
    mod.id = std::move(id);
    const Json* name = string_member(&*manifest, "name");
    mod.name = extensions::localize_message(folder, *manifest,
                                            name ? name->get<std::string>() : mod.id);
    // The developer's name goes before "author"; with neither as a string, the author stays empty.
    if (const Json* dev = string_member(member(&*manifest, "developer"), "name")) {
        mod.author = dev->get<std::string>();
    } else if (const Json* author = string_member(&*manifest, "author")) {
        mod.author = author->get<std::string>();
    }
    if (const Json* version = string_member(&*manifest, "version"))
        mod.version = version->get<std::string>();
    mod.icon = mod_icon(folder, mod.id, *manifest);
    mod.wallpaper = mod_wallpaper(folder, mod.id, payload, variant);
    mod.accent = theme_color(payload, variant, "gx_accent");
    mod.secondary = theme_color(payload, variant, "gx_secondary_base");
    if (const Json* music = member(payload, "background_music"))
        mod.music = mod_file_urls(folder, mod.id, extensions::media_paths(*music));
    mod.browser_sounds = mod_sound_map(folder, mod.id, member(payload, "browser_sounds"));
    mod.keyboard_sounds = mod_sound_map(folder, mod.id, member(payload, "keyboard_sounds"));
    // Parts of the format that this browser does not draw; the mods panel names them.
    for (const char* part : {"shaders", "page_styles"}) {
        if (brings(payload, part)) mod.not_applied.emplace_back(part);
    }
    return mod;
}

Json optional_json(const std::optional<std::string>& text) {
    // An absent value becomes JSON null, so the key is still there for the reader.
    return text ? Json(*text) : Json(nullptr);
}

Json sounds_json(const std::map<std::string, std::vector<std::string>>& sounds) {
    // Starts as an object because a default Json is null; no sounds thus gives {}.
    Json out = Json::object();
    for (const auto& [name, urls] : sounds) out[name] = urls;
    return out;
}

}  // namespace

std::string mod_file_url(std::string_view mod_id, std::string_view relative_path) {
    // The disk is not consulted here; a caller that needs the file to exist checks first, as
    // mod_file_urls does.
    return internal_base(InternalHost::Mod) + "/" + extensions::encode_url_path(mod_id) + "/" +
           extensions::encode_url_path(relative_path);
}

std::vector<std::string> mod_file_urls(const fs::path& folder, std::string_view mod_id,
                                       const std::vector<std::string>& paths) {
    std::vector<std::string> urls;
    for (const std::string& p : paths) {
        if (is_file_in(folder, p)) urls.push_back(mod_file_url(mod_id, p));
    }
    return urls;
}

std::map<std::string, std::vector<std::string>> mod_sound_map(const fs::path& folder,
                                                              std::string_view mod_id,
                                                              const Json* value) {
    std::map<std::string, std::vector<std::string>> sounds;
    const Json* set = nullptr;
    // The set is the object itself or the first element of an array; any other shape gives an
    // empty map.
    if (value && value->is_object()) {
        set = value;
    } else if (value && value->is_array() && !value->empty() && (*value)[0].is_object()) {
        set = &(*value)[0];
    }
    if (!set) return sounds;
    for (auto it = set->begin(); it != set->end(); ++it) {
        auto urls = mod_file_urls(folder, mod_id, extensions::media_paths(it.value()));
        // An empty list (or one of empty names only) is how a mod silences a sound; it stays,
        // empty, so that the pages play nothing for it instead of a fallback. A list whose
        // files are all missing is dropped, and the fallback plays.
        if (urls.empty() && !is_silent_sound(it.value())) continue;
        // Of two names that differ only in case, the later one in byte order wins.
        sounds[to_upper_unicode(it.key())] = std::move(urls);
    }
    return sounds;
}

std::optional<std::string> hsl_color(const Json* value) {
    const Json* h = member(value, "h");
    const Json* s = member(value, "s");
    const Json* l = member(value, "l");
    if (!h || !s || !l || !h->is_number() || !s->is_number() || !l->is_number())
        return std::nullopt;
    // The numbers go in as written, with s and l already percentages: 210, 100 and 50.5 give
    // "hsl(210 100% 50.5%)".
    return "hsl(" + number_text(*h) + " " + number_text(*s) + "% " + number_text(*l) + "%)";
}

std::vector<ModInfo> list_mods(const fs::path& data_dir, std::string_view variant) {
    std::vector<ModInfo> mods;
    std::error_code ec;
    fs::directory_iterator it(data_dir / "mods", ec);
    // A mods folder that is missing or cannot be opened means an empty list.
    if (ec) return mods;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that breaks off midway keeps the mods read so far.
        if (ec) break;
        // A separate error code, so that one unreadable entry is skipped without ending the
        // listing.
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        // The id must be valid UTF-8 to be written as JSON. read_mod also gets the real path, so
        // the files are found even when the id differs from the folder's name.
        std::string id = to_valid_utf8_lossy(it->path().filename().string());
        if (auto mod = read_mod(it->path(), std::move(id), variant)) mods.push_back(std::move(*mod));
    }
    std::stable_sort(mods.begin(), mods.end(), [](const ModInfo& a, const ModInfo& b) {
        return compare_case_insensitive(a.name, b.name) < 0;
    });
    return mods;
}

Json mod_wallpaper_to_json(const ModWallpaper& wallpaper) {
    return Json{{"url", wallpaper.url},
                {"video", wallpaper.video},
                {"first_frame", optional_json(wallpaper.first_frame)},
                {"text_color", optional_json(wallpaper.text_color)}};
}

Json mod_info_to_json(const ModInfo& mod) {
    Json music = Json::array();
    for (const auto& url : mod.music) music.push_back(url);
    return Json{{"id", mod.id},
                {"name", mod.name},
                {"author", mod.author},
                {"version", mod.version},
                {"icon", optional_json(mod.icon)},
                {"wallpaper", mod.wallpaper ? mod_wallpaper_to_json(*mod.wallpaper) : Json(nullptr)},
                {"browser_sounds", sounds_json(mod.browser_sounds)},
                {"keyboard_sounds", sounds_json(mod.keyboard_sounds)},
                {"music", std::move(music)},
                {"accent", optional_json(mod.accent)},
                {"secondary", optional_json(mod.secondary)},
                {"not_applied", mod.not_applied}};
}

bool applies_anything(const ModInfo& mod) {
    // Names with an empty list only silence a sound and do not count; a mod with nothing else
    // gives false.
    const auto any_sound = [](const auto& sounds) {
        return std::any_of(sounds.begin(), sounds.end(),
                           [](const auto& entry) { return !entry.second.empty(); });
    };
    return mod.wallpaper || mod.accent || mod.secondary || !mod.music.empty() ||
           any_sound(mod.browser_sounds) || any_sound(mod.keyboard_sounds);
}

Json mod_list_json(const std::vector<ModInfo>& mods) {
    // The entries keep the order of mods, so the sorting of list_mods carries over.
    Json list = Json::array();
    for (const ModInfo& mod : mods) {
        list.push_back(Json{{"id", mod.id},
                            {"name", mod.name},
                            {"author", mod.author},
                            {"icon", optional_json(mod.icon)},
                            {"version", mod.version},
                            {"not_applied", mod.not_applied}});
    }
    return list;
}

}  // namespace tirvo::mods
