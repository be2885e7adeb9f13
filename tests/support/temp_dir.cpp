/*
 * Gives tests temporary folders and helpers for whole files. Each TempDir enters its path in a set
 * shared by the process and takes it out when destroyed; whatever is still in the set at a normal
 * exit is removed then. The file helpers report no errors: a file that cannot be opened reads as
 * empty.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tirvo::test {

namespace {

// Folders whose owner is never destroyed (the engine suites keep their servers and engine for
// the whole run and let the process end with them) are removed when the process exits.
struct LiveFolders {
    // Guards paths, as folders may be made and dropped on several threads; owner is not changed
    // after construction.
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
    pid_t owner = ::getpid();
};

// Allocated and never freed, so a TempDir with static lifetime can still use the set while the
// process is shutting down. The exit handler is registered once, with the first use.
LiveFolders& live_folders() {
    static LiveFolders* folders = [] {
        auto* f = new LiveFolders();
        std::atexit([] {
            LiveFolders& lf = live_folders();
            // A forked child that exits normally must not take its parent's folders along.
            if (::getpid() != lf.owner) return;
            std::lock_guard lock(lf.mutex);
            for (const auto& path : lf.paths) {
                std::error_code ec;
                // The error code keeps this from throwing, which would end the process inside the
                // exit handler, and lets the other folders still be removed.
                std::filesystem::remove_all(path, ec);
            }
            lf.paths.clear();
        });
        return f;
    }();
    return *folders;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tirvo-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it can change. It picks an
    // unused name, so test programs running side by side do not share a folder.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    LiveFolders& lf = live_folders();
    std::lock_guard lock(lf.mutex);
    lf.paths.insert(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The path leaves the set only after the removal, so until then the exit handler still knows
    // the folder.
    std::filesystem::remove_all(path_, ec);
    LiveFolders& lf = live_folders();
    std::lock_guard lock(lf.mutex);
    lf.paths.erase(path_);
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Steps of 7 visit all 26 letters before one repeats, and i / 26 shifts each following run by one:
// position 0 is 'a', 1 is 'h', 26 is 'b'. The pattern repeats after 676 bytes, so offsets that far
// apart look alike.
std::string patterned_bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return out;
}

void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    write_whole_file(path, bytes);
}

std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // An error while walking ends the loop and keeps what was gathered so far.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A link to a regular file counts as one, with the bytes of its target. Folders get no
        // entry of their own, so an empty one does not show.
        if (it->is_regular_file(ec))
            out[std::filesystem::relative(it->path(), root).string()] = read_whole_file(it->path());
    }
    return out;
}

bool scratch_left(const std::filesystem::path& data_dir) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(data_dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Searching backwards from position 0 can match only at the start: "tmp-1" counts,
        // "my-tmp-1" does not.
        if (it->path().filename().string().rfind("tmp-", 0) == 0) return true;
    }
    return false;
}

}  // namespace tirvo::test
