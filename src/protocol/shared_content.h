#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>

namespace tirvo {

// What the content server needs from the rest of the program: the data directory, the new-tab
// data and the script of the pages' constants. One instance is shared (std::shared_ptr) by the
// scheme handlers of every web view, the media bridge's threads and the shell, which
// republishes the new-tab data. The lock is held only to copy or swap a field, never across
// file input or output.
class SharedContent {
  public:
    explicit SharedContent(std::filesystem::path data_dir);

    SharedContent(const SharedContent&) = delete;
    SharedContent& operator=(const SharedContent&) = delete;

    // A copy of the data directory, fixed for the life of the process.
    std::filesystem::path data_dir() const;

    // A copy of the JSON text served as api/newtab.json; "{}" until the first publication.
    std::string newtab_json() const;

    // Replaces the new-tab JSON text. The old text is released after the lock is dropped.
    void set_newtab_json(std::string json);

    // A copy of the script served as api/constants.js; empty until it is set, which start-up
    // does before any page loads.
    std::string page_constants() const;
    void set_page_constants(std::string script);

  private:
    // A copy of one text field, taken under the shared lock.
    std::string copy_of(const std::string& field) const;
    // Swaps a new text into one field; the old text is released after the lock is dropped.
    void replace(std::string& field, std::string text);

    mutable std::shared_mutex mutex_;
    std::filesystem::path data_dir_;
    std::string newtab_json_ = "{}";
    std::string page_constants_;
};

}  // namespace tirvo
