#include "mods/mod_import.h"

#include "extensions/folder_helpers.h"
#include "mods/mod_archive.h"
#include "mods/mod_manifest.h"
#include "util/file_io.h"
#include "util/folder_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace tirvo::mods {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) {
    return file_io::os_error_text(code);
}

Result<std::string> install(const fs::path& data_dir, const fs::path& chosen, bool move_source);

void remove_quietly(const fs::path& path) {
    folders::remove_tree(path);
}

// manifest.json there is something other than a folder or a link (links followed to find
// out what it is, as the lookup of a file would).
bool holds_manifest_file(const fs::path& folder) {
    std::error_code ec;
    const fs::path manifest = folder / "manifest.json";
    const auto status = fs::status(manifest, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
    return !fs::is_symlink(fs::symlink_status(manifest, ec)) && !ec;
}

std::optional<fs::path> find_mod_root(const fs::path& chosen) {
    if (holds_manifest_file(chosen)) return chosen;
    std::error_code ec;
    fs::directory_iterator it(chosen, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        if (holds_manifest_file(it->path())) return it->path();
    }
    return std::nullopt;
}

}  // namespace

Result<fs::path> real_mods_dir(const fs::path& data_dir) {
    const fs::path dir = mods_dir(data_dir);
    file_io::make_private_dir(dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return make_error(os_error(errno));
    if (!S_ISDIR(st.st_mode))
        return make_error("Der Mod-Ordner " + dir.string() + " ist kein Ordner.");
    return dir;
}

namespace {

// Whether inner is outer or lies inside it, both with links resolved.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(outer, ec);
    if (ec) return false;
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

}  // namespace

bool is_plain_mod_id(std::string_view id) {
    return folders::is_plain_name(id) && id.find('.') == std::string_view::npos;
}

fs::path mods_dir(const fs::path& data_dir) {
    return data_dir / "mods";
}

folders::StagingPlace mod_staging_place(const fs::path& data_dir) {
    return {data_dir / "tmp-install", data_dir / "tmp-replaced", data_dir / "tmp-install.ready"};
}

void repair_mod_folders(const fs::path& data_dir) {
    remove_quietly(data_dir / "tmp-import");
    folders::repair_staged_swap(mod_staging_place(data_dir), mods_dir(data_dir));
}

Result<std::string> import_mod_file(const fs::path& data_dir, const fs::path& file) {
    // A named pipe or device in place of the file would block the event loop or never end.
    const int fd = file_io::open_regular_for_read(file, /*follow_links=*/true);
    if (fd < 0) return make_error(os_error(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error(os_error(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    char head[16];
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof head)) {
        const ssize_t n = ::pread(fd, head + got, sizeof head - static_cast<size_t>(got), got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error(errno));
        }
        if (n == 0) break;
        got += n;
    }
    const auto offset = archive_offset(std::string_view(head, static_cast<size_t>(got)));
    if (!offset) return make_error(std::string(kUnknownFormat));

    const fs::path scratch = data_dir / "tmp-import";
    remove_quietly(scratch);
    if (!file_io::make_private_dir(scratch)) return make_error(os_error(errno));
    if (*offset > size) {
        remove_quietly(scratch);
        return make_error(std::string(kUnknownFormat));
    }
    if (auto extracted = extract_zip(fd, *offset, size, scratch); !extracted) {
        // Nothing of a failed extraction stays: on a nearly full disk a leftover would keep the
        // disk full, and every later save would fail.
        remove_quietly(scratch);
        return make_error(extracted.error());
    }
    Result<std::string> installed = install(data_dir, scratch, /*move_source=*/true);
    remove_quietly(scratch);
    return installed;
}

namespace {

// The install; with move_source the root (inside the import's own scratch folder, deleted
// afterwards anyway) is renamed into place instead of copied, so a large mod is written once.
Result<std::string> install(const fs::path& data_dir, const fs::path& chosen, bool move_source) {
    const auto root = find_mod_root(chosen);
    if (!root) return make_error("Keine manifest.json im Ordner gefunden");
    const auto manifest = extensions::read_manifest(*root);
    if (!manifest) return make_error("manifest.json ist ungültig");
    if (!mod_payload(*manifest))
        return make_error(
            "Das ist keine Opera-GX-Mod (kein \"mod\"-Abschnitt in der manifest.json)");
    const Json* name_member = manifest->is_object() ? json_member(*manifest, "name") : nullptr;
    const std::string name = name_member && name_member->is_string()
                                 ? name_member->get<std::string>()
                                 : std::string("mod");
    const std::string id = mod_id_for_name(extensions::localize_message(*root, *manifest, name));

    auto mods = real_mods_dir(data_dir);
    if (!mods) return make_error(mods.error());
    // The new copy is made beside the mods folder, where the mod list never looks, and swapped
    // in whole: the old mod (which may hold the chosen folder) stays until the new one is
    // complete and on the disk, and a kill at any point leaves one of the two in place.
    const folders::StagingPlace place = mod_staging_place(data_dir);
    if (lies_within(place.staging, *root) || lies_within(place.aside, *root))
        return make_error("Der gewählte Ordner enthält den Datenordner des Browsers.");
    remove_quietly(place.staging);
    const bool moved = move_source && std::rename(root->c_str(), place.staging.c_str()) == 0;
    if (auto copied = moved ? Result<void>() : extensions::copy_dir_recursive(*root, place.staging);
        !copied) {
        remove_quietly(place.staging);
        return make_error(copied.error());
    }
    if (auto swapped = folders::swap_in_staged(place, *mods, id); !swapped)
        return make_error(swapped.error());
    return id;
}

}  // namespace

Result<std::string> install_mod_folder(const fs::path& data_dir, const fs::path& chosen) {
    return install(data_dir, chosen, /*move_source=*/false);
}

Result<std::string> import_picked_mod_file(const fs::path& data_dir, fs::path picked) {
    return import_mod_file(data_dir, picked);
}

Result<std::string> import_picked_mod_folder(const fs::path& data_dir, fs::path picked) {
    return install_mod_folder(data_dir, picked);
}

bool remove_mod(const fs::path& data_dir, const std::string& mod_id) {
    if (!is_plain_mod_id(mod_id)) return false;
    return folders::remove_through_trash(mods_dir(data_dir), mod_id,
                                         folders::removal_trash(data_dir));
}

}  // namespace tirvo::mods
