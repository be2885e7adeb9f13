#include "extensions/extension_import.h"

#include "extensions/folder_helpers.h"
#include "extensions/import_sources.h"
#include "extensions/engine_sync.h"
#include "extensions/installed.h"
#include "util/file_io.h"
#include "util/folder_swap.h"
#include "util/text.h"

#include <sys/stat.h>
#include <unistd.h>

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

// Calls found(id, id folder) for each entry of profile/Extensions that may be imported by its
// name, in listing order.
template <class Found>
void for_each_extension_id(const fs::path& profile, Found found) {
    std::error_code ec;
    fs::directory_iterator it(profile / "Extensions", ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string id = to_valid_utf8_lossy(it->path().filename().string());
        if (id.size() != 32 || !folders::is_plain_name(id)) continue;
        if (std::find(kNeverImported.begin(), kNeverImported.end(), id) != kNeverImported.end())
            continue;
        found(std::move(id), it->path());
    }
}

// Reads a manifest's text as a parsed value would be read (at most kMaxJsonDepth levels of
// nesting, one value with nothing after it) and notes only what decides its import: a top-level
// "theme", and whether the top-level "mod" (the last one, when the key repeats) is an object
// holding "payload".
class ManifestKind : public nlohmann::json_sax<Json> {
  public:
    bool theme_or_mod() const { return theme_ || mod_payload_; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        if (depth_ >= kMaxJsonDepth) return false;
        if (depth_ == 1 && mod_key_) {
            in_mod_ = true;
            payload_ = false;
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        if (depth_ == 1 && in_mod_) {
            mod_payload_ = payload_;
            in_mod_ = mod_key_ = false;
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ >= kMaxJsonDepth) return false;
        if (depth_ == 1) value();
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            if (name == "theme") theme_ = true;
            mod_key_ = name == "mod";
        } else if (depth_ == 2 && in_mod_ && name == "payload") {
            payload_ = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A value other than an object directly under the top level: a "mod" that is no object.
    bool value() {
        if (depth_ == 1 && mod_key_) mod_payload_ = mod_key_ = false;
        return true;
    }
    int depth_ = 0;
    bool theme_ = false, mod_payload_ = false;
    bool mod_key_ = false;  // the top-level value being read belongs to "mod"
    bool in_mod_ = false, payload_ = false;
};

// The version folder whose manifest decides the extension, for a caller that then reads that
// manifest and skips the extension when it cannot: a folder with one entry needs no look at
// whether that entry holds a manifest file, since the read finds out.
std::optional<fs::path> version_dir_to_read(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    if (it == fs::directory_iterator()) return std::nullopt;
    fs::path first = it->path();
    it.increment(ec);
    if (!ec && it == fs::directory_iterator()) return first;
    return newest_version_dir(folder);
}

bool importable_manifest_file(const fs::path& version) {
    const int fd = file_io::open_regular_for_read(version / "manifest.json", true);
    if (fd < 0) return false;
    std::optional<std::string> text = file_io::read_whole_fd(fd);
    ::close(fd);
    if (!text || !is_valid_utf8(*text)) return false;
    std::string_view rest = *text;
    while (starts_with(rest, "\xEF\xBB\xBF")) rest.remove_prefix(3);
    ManifestKind kind;
    return Json::sax_parse(rest, &kind) && !kind.theme_or_mod();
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
    for_each_extension_id(profile, [&](std::string id, const fs::path& folder) {
        std::optional<fs::path> version = newest_version_dir(folder);
        if (!version) return;
        std::optional<Json> manifest = read_manifest(*version);
        if (!manifest || is_theme_or_mod(*manifest)) return;
        found.push_back({std::move(id), std::move(*version), std::move(*manifest)});
    });
    return found;
}

size_t count_importable_extensions(const fs::path& profile) {
    size_t count = 0;
    for_each_extension_id(profile, [&](std::string, const fs::path& folder) {
        std::optional<fs::path> version = version_dir_to_read(folder);
        if (version && importable_manifest_file(*version)) ++count;
    });
    return count;
}

folders::StagingPlace extension_staging_place(const fs::path& data_dir) {
    return {data_dir / "tmp-ext-install", data_dir / "tmp-ext-replaced",
            data_dir / "tmp-ext-install.ready"};
}

Result<void> import_extension(const ImportableExtension& ext, const fs::path& data_dir) {
    if (!folders::is_plain_name(ext.id)) return make_error("Ungültige Erweiterungs-ID");
    const folders::StagingPlace place = extension_staging_place(data_dir);
    folders::remove_tree(place.staging);
    if (auto copied = copy_dir_recursive(ext.version_folder, place.staging); !copied) {
        folders::remove_tree(place.staging);
        return copied;
    }
    folders::remove_tree(place.staging / "_metadata");
    if (auto swapped = folders::swap_in_staged(place, extensions_dir(data_dir), ext.id); !swapped)
        return swapped;
    // The imported copy is the enabled one now; a disabled copy goes only after it is in place.
    folders::remove_tree(disabled_extensions_dir(data_dir) / ext.id);
    return {};
}

Result<size_t> import_extensions(const ImportSource& source, const fs::path& data_dir) {
    const fs::path target_root = extensions_dir(data_dir);
    std::error_code ec;
    fs::create_directories(target_root, ec);
    if (ec) return make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    size_t count = 0, failed = 0;
    std::string first_error;
    for (const ImportableExtension& ext : importable_extensions(source.path)) {
        if (auto imported = import_extension(ext, data_dir); !imported) {
            if (failed++ == 0) first_error = imported.error();
            continue;
        }
        ++count;
    }
    // A failed copy is told, never counted as an import: the installed copy stayed as it was.
    if (failed > 0) {
        return make_error(std::to_string(count) + " von " + std::to_string(count + failed) +
                          " kopiert – " + first_error);
    }
    return count;
}

void repair_extension_folders(const fs::path& data_dir) {
    folders::repair_staged_swap(extension_staging_place(data_dir), extensions_dir(data_dir));
    // Both folders hold the id only when a kill came between an import's swap and the removal of
    // the disabled copy it replaced: the enabled copy is the imported one.
    std::error_code ec;
    fs::directory_iterator it(disabled_extensions_dir(data_dir), ec);
    std::vector<fs::path> replaced;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        struct stat st {};
        const fs::path enabled = extensions_dir(data_dir) / it->path().filename();
        if (::lstat(enabled.c_str(), &st) == 0) replaced.push_back(it->path());
    }
    for (const fs::path& path : replaced) folders::remove_tree(path);
}

}  // namespace tirvo::extensions
