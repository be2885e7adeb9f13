#include "main/download_naming.h"

#include "main/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tirvo {

namespace {

// The longest extension kept when a name is cut, in bytes with its dot.
constexpr size_t kMaxKeptExtensionBytes = 16;
// The highest number a free name gets: "stem (9999).ext".
constexpr int kMaxNameNumber = 9999;

bool partial_files_free(const std::filesystem::path& p,
                        const std::vector<std::string>& partial_suffixes) {
    for (const std::string& suffix : partial_suffixes) {
        struct stat st;
        if (::lstat((p.string() + suffix).c_str(), &st) == 0 || errno != ENOENT) return false;
    }
    return true;
}

// Creates the file exclusively, so that it is ours: a file that exists (or appears meanwhile)
// is never taken, whatever the engine later does with its destination. A name whose partial
// files are taken counts as taken (EEXIST).
bool reserve(const std::filesystem::path& p, const std::vector<std::string>& partial_suffixes) {
    if (!partial_files_free(p, partial_suffixes)) {
        errno = EEXIST;
        return false;
    }
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    // A partial file that appeared meanwhile makes the name taken after all.
    if (!partial_files_free(p, partial_suffixes)) {
        ::unlink(p.c_str());
        errno = EEXIST;
        return false;
    }
    return true;
}

// Makes the folder and its parents, each readable by all but writable by the user only.
void make_folder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        ::mkdir(partial.c_str(), 0755);
    }
}

}  // namespace

std::string safe_file_name(std::string_view suggested) {
    std::string name(suggested);
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    if (name.find_first_not_of('.') == std::string::npos) name = "download";
    if (name.size() > kMaxDownloadNameBytes) {
        // Keep a short extension, cut the stem on a character boundary.
        const size_t dot = name.rfind('.');
        std::string ext = dot != std::string::npos && name.size() - dot <= kMaxKeptExtensionBytes
                              ? name.substr(dot)
                              : "";
        size_t keep = kMaxDownloadNameBytes - ext.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep) + ext;
    }
    return name;
}

std::optional<std::filesystem::path> reserve_download_path(
    const std::filesystem::path& folder, const std::string& name,
    const std::vector<std::string>& partial_suffixes) {
    std::filesystem::path candidate = folder / name;
    if (reserve(candidate, partial_suffixes)) return candidate;
    if (errno != EEXIST) return std::nullopt;  // the folder is not writable, or not a folder
    const std::filesystem::path p(name);
    std::string stem = p.stem().string(), ext = p.extension().string();
    if (stem.empty()) std::swap(stem, ext);
    for (int i = 1; i <= kMaxNameNumber; ++i) {
        candidate = folder / (stem + " (" + std::to_string(i) + ")" + ext);
        if (reserve(candidate, partial_suffixes)) return candidate;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

platform::DownloadPathChooser download_path_chooser(const platform::System& system) {
    const platform::System* source = &system;
    return [source](const std::string& suggested, const std::vector<std::string>& partial_suffixes)
               -> std::optional<std::filesystem::path> {
        const std::optional<std::filesystem::path> folder = source->downloads_dir();
        if (!folder || folder->empty()) return std::nullopt;
        make_folder(*folder);
        return reserve_download_path(*folder, safe_file_name(suggested), partial_suffixes);
    };
}

std::string download_failure_text(platform::DownloadSnapshot::Failure failure) {
    using Failure = platform::DownloadSnapshot::Failure;
    switch (failure) {
        case Failure::None:
            return "";
        case Failure::Cancelled:
            return "Abgebrochen";
        case Failure::Destination:
            return "Die Datei konnte nicht geschrieben werden";
        case Failure::Network:
            return "Netzwerkfehler";
        case Failure::NetworkProcessEnded:
            return kNetworkProcessEnded;
        case Failure::Other:
            break;
    }
    return "Download fehlgeschlagen";
}

}  // namespace tirvo
