/*
 * Supplies the file and text work for extension and mod folders: copying a tree, reading a
 * manifest, resolving localised texts, and turning names and paths into slugs, URLs and media
 * lists. Manifest and message files go through one reader that accepts only valid UTF-8. The tree
 * copy first resolves its root to a canonical path and then follows links only where they lead
 * inside that root. Apart from the copy, which reports the system's error, the functions answer
 * bad input with an empty or fallback value.
 */
#include "extensions/folder_helpers.h"

#include "util/file_io.h"
#include "util/folder_swap.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace tirvo::extensions {

namespace {

// These are the unreserved characters of a URI, which may stand in a path without
// percent-encoding. The ranges are spelled out so that the result does not depend on the locale.
bool url_safe_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// None when the file cannot be opened or read, and also when its bytes are not valid UTF-8, so
// callers can hand the text straight to the JSON parser.
std::optional<std::string> read_text_file(const fs::path& path) {
    int fd = file_io::open_regular_for_read(path, /*follow_links=*/true);
    if (fd < 0) return std::nullopt;
    auto bytes = file_io::read_whole_fd(fd);
    ::close(fd);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// Only A to Z are folded; the bytes of non-ASCII characters must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A locale is used as one folder name; anything that could name another folder is not one.
bool plain_locale_name(const std::string& locale) {
    return folders::is_plain_name(locale);
}

// The locale can come from the manifest's default_locale, so it is checked before it becomes part
// of a path. Message names are matched without regard to ASCII case, and a matching entry without
// a string "message" does not end the search.
std::optional<std::string> message_from_locale(const fs::path& folder, const std::string& locale,
                                               std::string_view key) {
    if (!plain_locale_name(locale)) return std::nullopt;
    auto text = read_text_file(folder / "_locales" / locale / "messages.json");
    if (!text) return std::nullopt;
    auto messages = parse_json(*text);
    if (!messages || !messages->is_object()) return std::nullopt;
    for (const auto& [name, entry] : messages->items()) {
        if (!ascii_equal_ignoring_case(name, key)) continue;
        if (!entry.is_object()) continue;
        auto message = entry.find("message");
        if (message != entry.end() && message->is_string()) return message->get<std::string>();
    }
    return std::nullopt;
}

// A file-system error as the user sees it: the system's message and " (os error N)".
Error system_error_text(int err) {
    return make_error(file_io::os_error_text(err));
}

Error system_error_text(const std::error_code& ec) {
    return system_error_text(ec.value());
}

// Copies one regular file's bytes to a fresh file at target. The source is opened without
// blocking and checked once open, so a pipe swapped in after the listing cannot stall the copy.
Result<void> copy_regular_file(const fs::path& source, const fs::path& target) {
    int in = file_io::open_regular_for_read(source, /*follow_links=*/true);
    if (in < 0) return system_error_text(errno ? errno : EINVAL);
    int out = file_io::create_fresh(target);
    if (out < 0) {
        // The error is saved before the source is closed, because close may overwrite errno.
        int err = errno;
        ::close(in);
        return system_error_text(err ? err : EIO);
    }
    std::array<char, 64 * 1024> buffer;
    Result<void> result;
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = system_error_text(errno);
            break;
        }
        if (n == 0) break;
        if (!file_io::write_all(out, std::string_view(buffer.data(), size_t(n)))) {
            result = system_error_text(errno ? errno : EIO);
            break;
        }
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too, but it
    // never replaces an earlier error. After a failure the partly written target stays behind for
    // the caller to remove.
    if (::close(out) != 0 && result.ok()) result = system_error_text(errno);
    return result;
}

// Compares whole path components, not characters: /a/b/c lies inside /a/b, but /a/bc does not. The
// root counts as inside itself. Both paths must be canonical, or ".." and links would make the
// answer meaningless.
bool inside(const fs::path& path, const fs::path& root) {
    auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

// Copies one directory tree with links replaced by what they lead to. One object serves one copy,
// since the visited directories are remembered across the recursion.
class TreeCopy {
  public:
    explicit TreeCopy(fs::path root) : root_(std::move(root)) {}

    Result<void> copy(const fs::path& source, const fs::path& target) {
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) return system_error_text(ec);
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) return system_error_text(errno);
        // Device and inode identify a directory whatever path led to it, so a link back to a
        // parent cannot recurse forever. The target was created just before, so a directory met a
        // second time appears there as an empty folder.
        if (!visited_.insert({st.st_dev, st.st_ino}).second) return {};

        fs::directory_iterator it(source, ec);
        if (ec) return system_error_text(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return system_error_text(ec);
            const fs::path& entry = it->path();
            // The copy keeps the entry's own name, while the bytes come from the resolved path: a
            // link "a" to "b" becomes a regular file "a" with the content of "b".
            fs::path to = target / entry.filename();
            // Where the entry really leads: a link may point anywhere, and only what lies inside
            // the tree being copied belongs to the copy.
            fs::path real = fs::weakly_canonical(entry, ec);
            if (ec) return system_error_text(ec);
            if (!inside(real, root_)) continue;
            struct stat target_stat {};
            // An entry that stat cannot examine is not skipped. It goes on to the file copy, whose
            // failed open ends the whole copy with an error.
            if (::stat(entry.c_str(), &target_stat) == 0) {
                if (S_ISDIR(target_stat.st_mode)) {
                    auto nested = copy(real, to);
                    if (!nested) return nested;
                    continue;
                }
                if (!S_ISREG(target_stat.st_mode)) continue;  // device, pipe or socket
            }
            auto copied = copy_regular_file(real, to);
            if (!copied) return copied;
        }
        return {};
    }

  private:
    fs::path root_;
    // Holds the directories already entered, as pairs of device and inode, because inode numbers
    // are unique only within one device.
    std::set<std::pair<dev_t, ino_t>> visited_;
};

}  // namespace

// Splits at both kinds of slash and drops empty, "." and ".." segments without resolving them:
// "/a/../b c" becomes "a/b%20c". The input must not be encoded yet, since "%" is itself encoded as
// "%25".
std::string encode_url_path(std::string_view relative_path) {
    std::string out;
    size_t start = 0;
    // The bound includes the size itself, so a last segment without a slash after it is handled;
    // start then moves past the end and the loop stops.
    while (start <= relative_path.size()) {
        size_t end = relative_path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative_path.size();
        std::string_view segment = relative_path.substr(start, end - start);
        if (!segment.empty() && segment != "." && segment != "..") {
            if (!out.empty()) out += '/';
            for (unsigned char c : segment) {
                if (url_safe_byte(c)) {
                    out += char(c);
                } else {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    out += '%';
                    // The high four bits come first: the byte 0xC3 gives "%C3".
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                }
            }
        }
        start = end + 1;
    }
    return out;
}

// Leading byte order marks are taken off before parsing. The result may be any JSON value, so
// callers must check that it is an object.
std::optional<Json> read_manifest(const fs::path& folder) {
    auto text = read_text_file(folder / "manifest.json");
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (starts_with(rest, kBom)) rest.remove_prefix(kBom.size());
    return parse_json(rest);
}

std::string localize_message(const fs::path& folder, const Json& manifest, std::string_view text) {
    // The prefix takes 6 bytes and the suffix 2. The length check keeps them from overlapping:
    // "__MSG__" has 7 bytes and passes both text checks, yet size minus 8 would wrap around.
    if (text.size() < 8 || !starts_with(text, "__MSG_") || !ends_with(text, "__")) {
        return std::string(text);
    }
    // For "__MSG_appName__", 15 bytes long, this takes 7 bytes from position 6, "appName".
    std::string_view key = text.substr(6, text.size() - 8);
    std::string default_locale = "en";
    if (manifest.is_object()) {
        auto member = manifest.find("default_locale");
        if (member != manifest.end() && member->is_string()) {
            default_locale = member->get<std::string>();
        }
    }
    // The first locale that has the message wins: German, then the manifest's default, then the
    // English ones. If none has it, the bare key is returned, so the user never sees the "__MSG_"
    // form.
    for (const std::string& locale : {std::string("de"), default_locale, std::string("en"),
                                      std::string("en_US")}) {
        if (auto message = message_from_locale(folder, locale, key)) return *message;
    }
    return std::string(key);
}

// The source is resolved first because TreeCopy compares the resolved path of each entry with this
// root. On an error the target may already exist in part.
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(source, ec);
    if (ec) return system_error_text(ec);
    return TreeCopy(root).copy(root, target);
}

// Runs of "-" are not merged and the ends are not trimmed: "Größe 2!" becomes "gr--e-2-".
// Different names can therefore give the same slug, and an empty name gives an empty one.
std::string mod_slug(std::string_view name) {
    std::string out;
    size_t pos = 0;
    while (pos < name.size()) {
        unsigned char c = static_cast<unsigned char>(name[pos]);
        if (c < 0x80) {
            ++pos;
            if (c >= 'A' && c <= 'Z') {
                out += char(c + 32);
            } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
                out += char(c);
            } else {
                out += '-';
            }
            continue;
        }
        // One "-" per character, however many bytes it takes; a malformed byte counts as one.
        if (!decode_utf8(name, pos)) ++pos;
        out += '-';
    }
    return out;
}

// Collects paths in document order from the shapes a media entry may take: ["a.mp3", {"path":
// "b.mp3"}, {"tracks": ["c.mp3"]}] gives all three names. Values of other types add nothing.
std::vector<std::string> media_paths(const Json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const Json& element : value) {
            if (element.is_string()) {
                out.push_back(element.get<std::string>());
            } else if (element.is_object()) {
                auto path = element.find("path");
                if (path != element.end() && path->is_string()) {
                    out.push_back(path->get<std::string>());
                } else if (auto tracks = element.find("tracks"); tracks != element.end()) {
                    auto nested = media_paths(*tracks);
                    out.insert(out.end(), nested.begin(), nested.end());
                }
            }
        }
    } else if (value.is_object()) {
        auto path = value.find("path");
        // An object that is not inside an array contributes its "path" only; "tracks" is not
        // searched here.
        if (path != value.end() && path->is_string()) out.push_back(path->get<std::string>());
    }
    return out;
}

}  // namespace tirvo::extensions
