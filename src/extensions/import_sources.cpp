#include "extensions/import_sources.h"

#include "extensions/bookmark_import.h"
#include "extensions/extension_import.h"
#include "extensions/installed.h"
#include "platform/platform.h"
#include "util/file_io.h"
#include "util/text.h"

#include <unistd.h>

#include <map>
#include <system_error>

namespace tirvo::extensions {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir(const platform::System& system) {
    auto home = system.env("HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home);
}

// Profile folder name -> display name, from the browser's Local State.
std::map<std::string, std::string> display_names(const fs::path& user_data) {
    std::map<std::string, std::string> names;
    const int fd = file_io::open_regular_for_read(user_data / "Local State", true);
    if (fd < 0) return names;
    std::optional<std::string> text = file_io::read_whole_fd(fd);
    ::close(fd);
    if (!text) return names;
    std::optional<Json> state = parse_json(*text);
    if (!state) return names;
    const Json* profile = json_member(*state, "profile");
    const Json* cache = profile ? json_member(*profile, "info_cache") : nullptr;
    if (!cache || !cache->is_object()) return names;
    for (auto it = cache->begin(); it != cache->end(); ++it) {
        if (auto name = json_string(it.value(), "name")) names[it.key()] = *name;
    }
    return names;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::optional<fs::path> wine_user_dir(const platform::System& system) {
    fs::path prefix;
    if (auto value = system.env("WINEPREFIX"); value && !value->empty()) {
        prefix = *value;
    } else if (auto home = home_dir(system)) {
        prefix = *home / ".wine";
    } else {
        return std::nullopt;
    }
    // Wine names the Windows user after the Unix one.
    auto user = system.env("USER");
    if (!user || user->empty()) user = system.env("LOGNAME");
    if (!user || user->empty() || !is_plain_folder_name(*user)) return std::nullopt;
    return prefix / "drive_c" / "users" / *user;
}

std::vector<BrowserRoot> browser_roots(const platform::System& system) {
    std::vector<BrowserRoot> roots;
    std::optional<fs::path> config = system.user_config_dir();
    auto linux_root = [&](const char* label, const char* folder) {
        if (config && !config->empty()) roots.push_back({label, *config / folder});
    };
    linux_root("Chrome", "google-chrome");
    linux_root("Chromium", "chromium");
    linux_root("Edge", "microsoft-edge");
    linux_root("Brave", "BraveSoftware/Brave-Browser");
    linux_root("Vivaldi", "vivaldi");
    if (auto wine = wine_user_dir(system)) {
        roots.push_back({"Opera GX", *wine / "AppData/Roaming/Opera Software/Opera GX Stable"});
    }
    linux_root("Opera", "opera");
    return roots;
}

std::vector<ImportSource> find_import_sources(const std::vector<BrowserRoot>& roots) {
    std::vector<ImportSource> sources;
    for (const BrowserRoot& root : roots) {
        if (!is_folder(root.user_data)) continue;
        const std::map<std::string, std::string> names = display_names(root.user_data);

        // The user-data folder itself (a browser that keeps one profile there), then Default
        // and the "Profile N" folders in listing order.
        std::vector<std::pair<std::string, fs::path>> candidates;
        if (is_file(root.user_data / "Bookmarks")) candidates.emplace_back("", root.user_data);
        std::error_code ec;
        fs::directory_iterator it(root.user_data, ec);
        if (!ec) {
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                std::string name = to_valid_utf8_lossy(it->path().filename().string());
                if (name != "Default" && !starts_with(name, "Profile ")) continue;
                if (!is_folder(it->path())) continue;
                candidates.emplace_back(std::move(name), it->path());
            }
        }

        for (auto& [folder_name, folder] : candidates) {
            ImportSource source;
            // Only a file with links offers bookmarks: a fresh profile keeps one with empty
            // roots.
            source.has_bookmarks = has_importable_bookmarks(folder);
            source.extensions = count_importable_extensions(folder);
            if (source.extensions == 0 && !source.has_bookmarks) continue;
            auto named = names.find(folder_name);
            const std::string& display = named != names.end() ? named->second : folder_name;
            source.label = display.empty() ? root.label : root.label + " \u2013 " + display;
            source.key = std::to_string(sources.size());
            source.path = std::move(folder);
            sources.push_back(std::move(source));
        }
    }
    return sources;
}

Json import_source_to_json(const ImportSource& source) {
    return Json{{"key", source.key},
                {"label", source.label},
                {"has_bookmarks", source.has_bookmarks},
                {"extensions", source.extensions}};
}

}  // namespace tirvo::extensions
