#pragma once

// The data directory itself: making it private to its user, and the lock that keeps a second
// instance of the browser from using it at the same time. Plain POSIX, no GUI library.

#include <chrono>
#include <filesystem>

namespace tirvo {

// The name of the lock file in the data directory.
inline constexpr const char* kDataDirLockName = "instance.lock";

// What becomes of the permissions of a data directory that exists already.
enum class ExistingDataDir {
    Narrow,  // the program's own folder, perhaps made by an older version: narrowed to 0700
    Keep,    // a folder the user named: it keeps the mode its owner gave it
};

// Creates the data directory with any missing parents. The directory itself is made for its
// owner only (0700): it holds the agent's token and the user's browsing data. An existing one
// is narrowed to that when it has wider permissions, unless `existing` says Keep. Parents keep
// the usual permissions, and nothing outside the directory is changed; a symbolic link in its
// place is neither followed nor changed. A trailing slash names the same directory. Errors are
// ignored: later writes into a missing folder fail where they happen.
void prepare_data_dir(const std::filesystem::path& dir,
                      ExistingDataDir existing = ExistingDataDir::Narrow);

// An exclusive lock (flock) on the lock file of a data directory, kept until the object goes.
// The descriptor is closed on exec, so a process that the browser starts (a new instance after
// a restart, a web process) never inherits the lock.
class DataDirLock {
  public:
    enum class State {
        Held,         // this process holds the lock
        Busy,         // another process held it for the whole wait
        Unavailable,  // no lock could be had at all, for instance on a read-only folder
    };

    DataDirLock() = default;
    ~DataDirLock();
    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&& other) noexcept;
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

    State state() const { return state_; }

  private:
    friend DataDirLock lock_data_dir(const std::filesystem::path&, std::chrono::milliseconds);
    DataDirLock(int fd, State state) : fd_(fd), state_(state) {}

    int fd_ = -1;
    State state_ = State::Unavailable;
};

// Takes the lock of dir, creating its lock file (0600) when needed. While another process holds
// it, tries again every 100 ms until `wait` has passed: a restart starts the new instance just
// before the old one ends. An entry of the lock file's name that is not a regular file (a named
// pipe, a link) is replaced by a fresh file.
DataDirLock lock_data_dir(const std::filesystem::path& dir, std::chrono::milliseconds wait);

}  // namespace tirvo
