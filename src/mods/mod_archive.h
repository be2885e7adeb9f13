#pragma once

// Unpacking of packed mod files: CRX version 2 or 3 (a ZIP archive behind a header that is
// skipped unread) or a plain ZIP. The archive is read straight from the file at its offset, so
// a large mod never sits in memory whole.

#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tirvo::mods {

inline constexpr std::string_view kUnknownFormat = "Unbekanntes Dateiformat (weder CRX noch ZIP)";

// Limits of one archive. Mods are a few hundred files of pictures, videos and sounds; anything
// far beyond that is a damaged or hostile file that would fill the disk.
inline constexpr uint64_t kMaxArchiveEntries = 10000;
inline constexpr uint64_t kMaxUnpackedBytes = 1024ull * 1024 * 1024;
// unpacked : packed, for each entry and for the whole archive, once more than
// kRatioCheckedAbove bytes unpack
inline constexpr uint64_t kMaxRatio = 200;
inline constexpr uint64_t kRatioCheckedAbove = 1024ull * 1024;

// Where the ZIP archive begins, from the file's first bytes (at most 16 are looked at) and its
// size; none when the header is neither CRX 2, CRX 3 nor "PK". The offset may lie beyond the
// end of the file; the caller checks that. Computed in 64 bits, so no length can overflow it.
std::optional<uint64_t> archive_offset(std::string_view head);

// Writes the entries of the ZIP archive that fills bytes [offset, end) of the open regular file
// fd into the folder `into`, which must exist, in archive order. Entry paths are checked one by
// one: an absolute path, a drive, a NUL or a ".." that climbs above the folder stop the
// extraction with "invalid Zip archive: Invalid file path"; what was written before stays. The
// limits above, link entries and entries whose data overlap are checked against the central
// directory and the local headers before anything is written, and the byte counts again while
// writing; the first entry that passes a limit stops the extraction. The descriptor stays
// open.
Result<void> extract_zip(int fd, uint64_t offset, uint64_t size, const std::filesystem::path& into);

}  // namespace tirvo::mods
