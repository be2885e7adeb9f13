#include "mods/mod_import.h"

#include "extensions/folder_helpers.h"
#include "mods/mod_archive.h"
#include "mods/mod_manifest.h"
#include "util/file_io.h"

#include <dirent.h>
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
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Result<std::string> install(const fs::path& data_dir, const fs::path& chosen, bool move_source);

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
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
    std::error_code ec;
    fs::create_directories(dir, ec);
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

// Removes name inside the open folder dirfd with everything below it, never following a link:
// a link is removed itself, a folder is entered only through a descriptor opened without
// following one.
void remove_tree_at(int dirfd, const char* name) {
    if (::unlinkat(dirfd, name, 0) == 0) return;
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        remove_tree_at(::dirfd(dir), entry->d_name);
    }
    ::closedir(dir);
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

bool plain_mod_id(const std::string& id) {
    if (id.empty()) return false;
    return id.find_first_of("/\\.:") == std::string::npos && id.find('\0') == std::string::npos;
}

}  // namespace

fs::path mods_dir(const fs::path& data_dir) {
    return data_dir / "mods";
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
    std::error_code ec;
    fs::create_directories(scratch, ec);
    if (ec) return make_error(os_error(ec.value()));
    if (*offset > size) {
        remove_quietly(scratch);
        return make_error(std::string(kUnknownFormat));
    }
    if (auto extracted = extract_zip(fd, *offset, size, scratch); !extracted) {
        // A refused archive (too large, too many entries, links) leaves nothing of its
        // contents behind; a damaged one keeps what was written, as the reader left it.
        if (extracted.error().rfind("Die Mod-Datei", 0) == 0) {
            remove_quietly(scratch);
            fs::create_directories(scratch, ec);
        }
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
    const fs::path target = *mods / id;
    // The new copy is made beside the mods folder, where the mod list never looks, and then
    // renamed into place: the old mod (which may hold the chosen folder) stays whole until the
    // new one is complete.
    const fs::path staging = data_dir / "tmp-install";
    const fs::path replaced = data_dir / "tmp-replaced";
    if (lies_within(staging, *root) || lies_within(replaced, *root))
        return make_error("Der gewählte Ordner enthält den Datenordner des Browsers.");
    remove_quietly(staging);
    remove_quietly(replaced);
    const bool moved = move_source && std::rename(root->c_str(), staging.c_str()) == 0;
    if (auto copied = moved ? Result<void>() : extensions::copy_dir_recursive(*root, staging);
        !copied) {
        remove_quietly(staging);
        return make_error(copied.error());
    }
    struct stat st {};
    const bool had_target = ::lstat(target.c_str(), &st) == 0;
    if (had_target && std::rename(target.c_str(), replaced.c_str()) != 0) {
        const int e = errno;
        remove_quietly(staging);
        return make_error(os_error(e));
    }
    if (std::rename(staging.c_str(), target.c_str()) != 0) {
        const int e = errno;
        if (had_target) std::rename(replaced.c_str(), target.c_str());
        remove_quietly(staging);
        return make_error(os_error(e));
    }
    if (had_target) remove_quietly(replaced);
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
    if (!plain_mod_id(mod_id)) return false;
    const fs::path dir = mods_dir(data_dir);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    remove_tree_at(fd, mod_id.c_str());
    struct stat st {};
    const bool gone = ::fstatat(fd, mod_id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    ::close(fd);
    return gone;
}

}  // namespace tirvo::mods
