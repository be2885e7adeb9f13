/*
 * Looks up headers by name and gives one view of a response body, be it embedded bytes, an owned
 * text or a range of a file. File reads all go through FileBody::read_at, which passes pread an
 * explicit offset, so calls need no order and share no file position. body_bytes repeats it
 * through read_all, while body_size never touches the file.
 */
#include "protocol/protocol_types.h"

#include <unistd.h>

#include <cerrno>

namespace tirvo {

namespace {
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Returns a copy; a header that is present but empty gives an empty string, not nullopt.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (ascii_iequal(k, name)) return v;
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> ProtocolRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

std::optional<std::string> ProtocolResponse::header(std::string_view name) const {
    return find_header(headers, name);
}

// The object owns fd from here on and closes it in the destructor.
FileBody::FileBody(int fd, uint64_t offset, uint64_t length)
    : fd_(fd), offset_(offset), length_(length) {}

FileBody::~FileBody() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t FileBody::read_at(uint64_t position, char* out, size_t size) const {
    // Must come before the subtraction, which would wrap around for a position past the end.
    if (position >= length_) return 0;
    const uint64_t left = length_ - position;
    // With length_ 100, position 90 and size 64, only 10 bytes are asked for, so nothing behind
    // the range leaks out.
    if (size > left) size = static_cast<size_t>(left);
    for (;;) {
        const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset_ + position));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

std::optional<std::string> FileBody::read_all() const {
    std::string out(length_, '\0');
    uint64_t done = 0;
    // A read may return less than asked, so the loop goes on from where the last piece ended.
    while (done < length_) {
        const int64_t n = read_at(done, out.data() + done, static_cast<size_t>(length_ - done));
        if (n <= 0) return std::nullopt;  // an error, or the file got shorter
        done += static_cast<uint64_t>(n);
    }
    return out;
}

uint64_t ProtocolResponse::body_size() const {
    if (auto* v = std::get_if<std::string_view>(&body)) return v->size();
    if (auto* s = std::get_if<std::string>(&body)) return s->size();
    const auto& f = std::get<std::shared_ptr<FileBody>>(body);
    return f ? f->length() : 0;
}

std::optional<std::string> ProtocolResponse::body_bytes() const {
    if (auto* v = std::get_if<std::string_view>(&body)) return std::string(*v);
    if (auto* s = std::get_if<std::string>(&body)) return *s;
    // A null pointer counts as an empty body, here as in body_size.
    const auto& f = std::get<std::shared_ptr<FileBody>>(body);
    if (!f) return std::string();
    return f->read_all();
}

}  // namespace tirvo
