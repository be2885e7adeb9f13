#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tirvo::test {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_whole_file(const std::filesystem::path& path);
// Bytes that differ from position to position, so that a piece read from the wrong offset shows.
std::string patterned_bytes(size_t size);
void write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// The same, creating the file's missing parent folders first.
void put_file(const std::filesystem::path& path, std::string_view bytes);

// The bytes of every regular file below a folder, by path relative to it (links not followed
// into folders); empty when the folder is missing.
std::map<std::string, std::string> files_below(const std::filesystem::path& root);
// Whether the data directory holds an entry whose name begins with "tmp-": the scratch names
// of an import or install that is running or was cut short.
bool scratch_left(const std::filesystem::path& data_dir);

}  // namespace tirvo::test
