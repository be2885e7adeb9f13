#include "extensions/extension_import.h"

#include "extensions/folder_helpers.h"
#include "extensions/import_sources.h"
#include "extensions/engine_sync.h"
#include "extensions/installed.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace tirvo::extensions {

namespace fs = std::filesystem;

namespace {

// Extensions that every Chromium-family browser ships built in; they are no user's choice.
constexpr std::array<std::string_view, 3> kNeverImported = {
    "nmmhkkegccagdldgiimedpiccmgmieda", "ghbmnnjooekpmoecnnnilnnbdlolhkhi",
    "pkedcjkdefgpdelpbcmbmeomcjbeemfm"};

uint64_t version_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// A browser theme, or an Opera GX mod (those are taken over as mods).
bool is_theme_or_mod(const Json& manifest) {
    if (!manifest.is_object()) return false;
    if (manifest.contains("theme")) return true;
    const Json* mod = json_member(manifest, "mod");
    return mod && mod->is_object() && mod->contains("payload");
}

}  // namespace

std::vector<uint64_t> version_key(const fs::path& path) {
    const std::string name = to_valid_utf8_lossy(path.filename().string());
    std::vector<uint64_t> key;
    size_t start = 0;
    while (true) {
        const size_t end = name.find_first_of("._", start);
        key.push_back(version_piece(std::string_view(name).substr(
            start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return key;
}

bool version_key_less(const fs::path& a, const fs::path& b) {
    // Lexicographic order of the number lists: a proper prefix sorts first.
    return version_key(a) < version_key(b);
}

std::optional<fs::path> newest_version_dir(const fs::path& folder) {
    std::vector<fs::path> kept;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (has_manifest_file(it->path())) kept.push_back(it->path());
    }
    if (kept.empty()) return std::nullopt;
    std::stable_sort(kept.begin(), kept.end(), version_key_less);
    return kept.back();
}

std::vector<ImportableExtension> importable_extensions(const fs::path& profile) {
    std::vector<ImportableExtension> found;
    std::error_code ec;
    fs::directory_iterator it(profile / "Extensions", ec);
    if (ec) return found;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string id = to_valid_utf8_lossy(it->path().filename().string());
        if (id.size() != 32) continue;
        if (std::find(kNeverImported.begin(), kNeverImported.end(), id) != kNeverImported.end())
            continue;
        std::optional<fs::path> version = newest_version_dir(it->path());
        if (!version) continue;
        std::optional<Json> manifest = read_manifest(*version);
        if (!manifest || is_theme_or_mod(*manifest)) continue;
        found.push_back({std::move(id), std::move(*version), std::move(*manifest)});
    }
    return found;
}

Result<size_t> import_extensions(const ImportSource& source, const fs::path& data_dir) {
    const fs::path target_root = extensions_dir(data_dir);
    std::error_code ec;
    fs::create_directories(target_root, ec);
    if (ec) return make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    size_t count = 0;
    for (const ImportableExtension& ext : importable_extensions(source.path)) {
        const fs::path target = target_root / ext.id;
        fs::remove_all(target, ec);
        fs::remove_all(disabled_extensions_dir(data_dir) / ext.id, ec);
        if (!copy_dir_recursive(ext.version_folder, target)) continue;
        fs::remove_all(target / "_metadata", ec);
        ++count;
    }
    return count;
}

}  // namespace tirvo::extensions
