#pragma once

// Request and response of the internal scheme, free of any engine type: the backend turns the
// engine's request into a ProtocolRequest and the ProtocolResponse back into the engine's answer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tirvo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ProtocolRequest {
    std::string uri;
    std::string method = "GET";
    HeaderList headers;
    // Refuses (404) a file of the ext or mod host whose real place lies outside the host's base
    // folder, that is, one reached through a symbolic link that leads out of it. The media
    // bridge sets it, so that a link in a mod cannot hand the user's other files to whoever
    // holds the bridge's URLs.
    bool within_base_only = false;

    // The value of the first header with this name (names compare without regard to ASCII case).
    std::optional<std::string> header(std::string_view name) const;
};

// A byte range of an open file, read by whoever sends the answer, in pieces, so that a large
// video is never held in memory whole. The descriptor is closed with the last owner.
class FileBody {
  public:
    FileBody(int fd, uint64_t offset, uint64_t length);
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    uint64_t length() const { return length_; }
    // Reads up to `size` bytes at `position` (relative to the range) into `out`; returns the
    // count read, 0 at the end, or -1 on a read error.
    int64_t read_at(uint64_t position, char* out, size_t size) const;
    // The whole range; nothing when the file cannot be read to its end.
    std::optional<std::string> read_all() const;

  private:
    int fd_;
    uint64_t offset_;
    uint64_t length_;
};

struct ProtocolResponse {
    int status = 200;
    HeaderList headers;
    // Embedded bytes (never copied), an owned text, or a piece of a file.
    std::variant<std::string_view, std::string, std::shared_ptr<FileBody>> body;

    // The length of the body in bytes.
    uint64_t body_size() const;
    // The whole body as bytes; nothing when a file body cannot be read.
    std::optional<std::string> body_bytes() const;
    std::optional<std::string> header(std::string_view name) const;
};

}  // namespace tirvo
