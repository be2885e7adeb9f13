#pragma once

#include <filesystem>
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

}  // namespace tirvo::test
