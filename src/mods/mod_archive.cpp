#include "mods/mod_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::mods {

namespace {

uint32_t le32(std::string_view bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return v;
}

uint16_t le16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

uint64_t le64(std::string_view bytes, size_t at) {
    return uint64_t{le32(bytes, at)} | uint64_t{le32(bytes, at + 4)} << 32;
}

std::string os_error(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Error invalid(std::string_view detail) {
    return make_error("invalid Zip archive: " + std::string(detail));
}

Error unsupported(std::string_view detail) {
    return make_error("unsupported Zip archive: " + std::string(detail));
}

// libzip's failures in the forms the import shows: a damaged archive is invalid, a method or
// an encryption it cannot read is unsupported, a failing read of the file is an i/o error.
Error zip_failure(zip_error_t* error) {
    const int code = zip_error_code_zip(error);
    switch (code) {
        case ZIP_ER_COMPNOTSUPP:
            return unsupported("Compression method not supported");
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
            return unsupported("Password required to decrypt file");
        case ZIP_ER_WRONGPASSWD:
            return make_error("provided password is incorrect");
        case ZIP_ER_NOENT:
            return make_error("specified file not found in archive");
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_OPEN:
        case ZIP_ER_MEMORY:
            return make_error("i/o error");
        default:
            return invalid(zip_error_strerror(error));
    }
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The entry's path below the folder, with either slash separating and "." and empty segments
// dropped; none when it is absolute, names a drive, or climbs above the folder with "..".
std::optional<std::string> enclosed_path(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view seg = name.substr(start, end - start);
        if (seg == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (auto seg : parts) {
        if (!out.empty()) out += '/';
        out += seg;
    }
    return out;
}

bool is_link_entry(zip_t* zip, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return false;
    return opsys == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

std::string entry_name(zip_t* zip, zip_uint64_t index) {
    const char* name = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
    return name ? name : "";
}

constexpr const char* kTooLarge = "Die Mod-Datei wäre entpackt größer als 1 GiB.";
constexpr const char* kTooDense =
    "Die Mod-Datei wäre entpackt mehr als 200-mal so groß wie gepackt.";

// How much the whole archive may unpack to: 1 GiB, and beyond its first MiB at most kMaxRatio
// times its own size.
uint64_t unpacked_bound(uint64_t archive_size) {
    const uint64_t by_ratio = archive_size > kMaxUnpackedBytes / kMaxRatio
                                  ? kMaxUnpackedBytes
                                  : std::max(archive_size * kMaxRatio, kRatioCheckedAbove);
    return std::min(by_ratio, kMaxUnpackedBytes);
}

// The reason a total of unpacked bytes passes the bound: the 1 GiB or the ratio.
Error unpacked_too_large(uint64_t total) {
    return make_error(total > kMaxUnpackedBytes ? kTooLarge : kTooDense);
}

// The limits, from what the central directory declares, before anything is written.
Result<void> check_declared(zip_t* zip, zip_int64_t count, uint64_t archive_size) {
    if (static_cast<uint64_t>(count) > kMaxArchiveEntries)
        return make_error("Die Mod-Datei hat mehr als " + std::to_string(kMaxArchiveEntries) +
                          " Einträge.");
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, 0, &st) != 0) return zip_failure(zip_get_error(zip));
        const std::string name = entry_name(zip, index);
        if (is_link_entry(zip, index))
            return make_error("Die Mod-Datei enthält eine Verknüpfung (" + name +
                              "); Mods brauchen keine.");
        const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        const uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        if (size > kRatioCheckedAbove && size / kMaxRatio > packed)
            return make_error("Die Mod-Datei enthält einen verdächtig stark gepackten Eintrag (" +
                              name + ").");
        total += size;
        if (total > unpacked_bound(archive_size)) return unpacked_too_large(total);
    }
    return {};
}

// Bytes [at, at + n) of the archive that fills [offset, offset + length) of fd; none when they
// lie outside it or cannot be read.
std::optional<std::string> read_span(int fd, uint64_t offset, uint64_t length, uint64_t at,
                                     uint64_t n) {
    if (at > length || n > length - at) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t r =
            ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return out;
}

// The central directory as the end records of the archive give it: where it begins, how long it
// is and how many entries it names.
struct CentralDirectory {
    uint64_t offset = 0, size = 0, entries = 0;
};

std::optional<CentralDirectory> find_central_directory(int fd, uint64_t offset, uint64_t length) {
    // The end record (22 bytes and a comment of at most 65,535) closes the archive; the Zip64
    // locator, when there is one, stands right before it.
    constexpr uint64_t kEndRecord = 22, kLocator = 20, kZip64End = 56;
    const uint64_t tail_size = std::min<uint64_t>(length, kEndRecord + 0xFFFF + kLocator);
    const auto tail = read_span(fd, offset, length, length - tail_size, tail_size);
    if (!tail || tail->size() < kEndRecord) return std::nullopt;
    size_t at = tail->size() - kEndRecord;
    for (;; --at) {
        if (tail->compare(at, 4, "PK\x05\x06", 4) == 0 &&
            at + kEndRecord + le16(*tail, at + 20) <= tail->size())
            break;
        if (at == 0) return std::nullopt;
    }
    CentralDirectory cd{le32(*tail, at + 16), le32(*tail, at + 12), le16(*tail, at + 10)};
    const bool zip64 = cd.offset == 0xFFFFFFFF || cd.size == 0xFFFFFFFF || cd.entries == 0xFFFF;
    if (!zip64) return cd;
    if (at < kLocator || tail->compare(at - kLocator, 4, "PK\x06\x07", 4) != 0) return std::nullopt;
    const auto end64 = read_span(fd, offset, length, le64(*tail, at - kLocator + 8), kZip64End);
    if (!end64 || end64->compare(0, 4, "PK\x06\x06", 4) != 0) return std::nullopt;
    return CentralDirectory{le64(*end64, 48), le64(*end64, 40), le64(*end64, 32)};
}

// Whether the data of two entries overlap. A forged central directory can name the same
// compressed bytes (or bytes inside another entry's) many times over, so a small file unpacks
// to any size while each entry on its own looks harmless. Every entry's local header and data
// must therefore lie apart from every other's. Names the later of the first two entries that
// overlap, or gives the reason the archive cannot be read.
Result<void> check_entries_apart(int fd, uint64_t offset, uint64_t length, zip_t* zip,
                                 zip_int64_t count) {
    const auto cd = find_central_directory(fd, offset, length);
    // A directory larger than its entries could fill with the longest names, extras and
    // comments is damaged, and one beyond 64 MiB (over 6 KiB a record for the most entries a
    // mod may have) is no mod's; neither is read into memory.
    constexpr uint64_t kLongestRecord = 46 + 3 * 0xFFFF, kLargestDirectory = 64ull << 20;
    if (!cd || cd->entries != static_cast<uint64_t>(count) ||
        cd->size > std::min(cd->entries * kLongestRecord, kLargestDirectory))
        return invalid("Zip archive inconsistent");
    const auto dir = read_span(fd, offset, length, cd->offset, cd->size);
    if (!dir) return invalid("Zip archive inconsistent");
    struct Span {
        uint64_t begin, end;
        zip_uint64_t index;
    };
    std::vector<Span> spans;
    spans.reserve(static_cast<size_t>(count));
    size_t at = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        if (dir->size() - at < 46 || dir->compare(at, 4, "PK\x01\x02", 4) != 0)
            return invalid("Zip archive inconsistent");
        uint64_t packed = le32(*dir, at + 20);
        uint64_t local = le32(*dir, at + 42);
        const size_t name_len = le16(*dir, at + 28), extra_len = le16(*dir, at + 30);
        const size_t record = 46 + name_len + extra_len + le16(*dir, at + 32);
        if (dir->size() - at < record) return invalid("Zip archive inconsistent");
        // Sizes and the offset that do not fit 32 bits stand in the Zip64 extra field, in
        // this order, each only when its field above is all ones.
        const bool big_size = le32(*dir, at + 24) == 0xFFFFFFFF;
        for (size_t x = at + 46 + name_len; x + 4 <= at + 46 + name_len + extra_len;) {
            const uint16_t id = le16(*dir, x), len = le16(*dir, x + 2);
            if (x + 4 + len > at + 46 + name_len + extra_len) break;
            if (id == 0x0001) {
                size_t f = x + 4;
                auto take = [&](uint64_t& value, bool present) {
                    if (!present) return;
                    if (f + 8 <= x + 4 + len) value = le64(*dir, f);
                    f += 8;
                };
                uint64_t unused = 0;
                take(unused, big_size);
                take(packed, packed == 0xFFFFFFFF);
                take(local, local == 0xFFFFFFFF);
                break;
            }
            x += 4 + len;
        }
        const auto header = read_span(fd, offset, length, local, 30);
        if (!header || header->compare(0, 4, "PK\x03\x04", 4) != 0)
            return invalid("Zip archive inconsistent");
        const uint64_t data = local + 30 + le16(*header, 26) + le16(*header, 28);
        if (data > length || packed > length - data) return invalid("Zip archive inconsistent");
        spans.push_back({local, data + packed, static_cast<zip_uint64_t>(i)});
        at += record;
    }
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end)
            return make_error("Die Mod-Datei ist beschädigt: Einträge überlappen sich (" +
                              entry_name(zip, std::max(spans[i].index, spans[i - 1].index)) + ").");
    }
    return {};
}

Result<void> write_entry(zip_t* zip, zip_uint64_t index, uint64_t declared,
                         const std::filesystem::path& target, uint64_t bound, uint64_t& total) {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip, index, 0));
    if (!in) return zip_failure(zip_get_error(zip));
    // O_NOFOLLOW: the folder was made empty for this archive and no entry makes links, but a
    // link put there by someone else is still never written through.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) return make_error(os_error(errno));
    FdCloser closer{fd};
    std::vector<char> buffer(1 << 16);
    uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) return zip_failure(zip_file_get_error(in.get()));
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        total += static_cast<uint64_t>(n);
        // The declared sizes were checked; data that runs past them is a damaged or forged
        // entry and must not fill the disk.
        if (written > declared) return invalid("Entry larger than declared");
        if (total > bound) return unpacked_too_large(total);
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
            const ssize_t w = ::write(fd, buffer.data() + off, static_cast<size_t>(n) - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                return make_error(os_error(errno));
            }
            off += static_cast<size_t>(w);
        }
    }
    return {};
}

}  // namespace

std::optional<uint64_t> archive_offset(std::string_view head) {
    if (head.size() < 2) return std::nullopt;
    if (head[0] == 'P' && head[1] == 'K') return 0;
    if (head.size() < 8 || head.substr(0, 4) != "Cr24") return std::nullopt;
    const uint32_t version = le32(head, 4);
    if (version == 2 && head.size() >= 16)
        return uint64_t{16} + le32(head, 8) + le32(head, 12);
    if (version == 3 && head.size() >= 12) return uint64_t{12} + le32(head, 8);
    return std::nullopt;
}

Result<void> extract_zip(int fd, uint64_t offset, uint64_t size,
                         const std::filesystem::path& into) {
    // libzip takes over the FILE and closes it; the caller keeps its own descriptor.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return make_error(os_error(errno));
    FILE* file = ::fdopen(copy, "rb");
    if (!file) {
        const int e = errno;
        ::close(copy);
        return make_error(os_error(e));
    }
    zip_error_t error;
    zip_error_init(&error);
    const uint64_t length = size - offset;
    zip_source_t* source = zip_source_filep_create(file, offset,
                                                   static_cast<zip_int64_t>(length), &error);
    if (!source) {
        std::fclose(file);
        Error e = zip_failure(&error);
        zip_error_fini(&error);
        return e;
    }
    // Without ZIP_CHECKCONS: archives of sloppy packers whose local headers differ slightly from
    // the central directory still open. What is written is bounded by the checks below, never by
    // what the headers claim.
    std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        zip_source_free(source);
        Error e = zip_failure(&error);
        zip_error_fini(&error);
        return e;
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) return zip_failure(zip_get_error(zip.get()));
    if (auto checked = check_declared(zip.get(), count, length); !checked) return checked;
    if (auto apart = check_entries_apart(fd, offset, length, zip.get(), count); !apart)
        return apart;

    uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const std::string name = entry_name(zip.get(), index);
        const auto relative = enclosed_path(name);
        if (!relative) return invalid("Invalid file path");
        if (relative->empty()) continue;  // the folder itself
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), index, 0, &st) != 0)
            return zip_failure(zip_get_error(zip.get()));
        if (st.valid & ZIP_STAT_ENCRYPTION_METHOD && st.encryption_method != ZIP_EM_NONE)
            return unsupported("Password required to decrypt file");
        if (st.valid & ZIP_STAT_COMP_METHOD && !zip_compression_method_supported(st.comp_method, 0))
            return unsupported("Compression method not supported");
        const std::filesystem::path target = into / *relative;
        const bool folder = name.back() == '/' || name.back() == '\\';
        std::error_code ec;
        std::filesystem::create_directories(folder ? target : target.parent_path(), ec);
        if (ec) return make_error(os_error(ec.value()));
        if (folder) continue;
        const uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        if (auto w = write_entry(zip.get(), index, declared, target, unpacked_bound(length), total);
            !w)
            return w;
    }
    return {};
}

}  // namespace tirvo::mods
