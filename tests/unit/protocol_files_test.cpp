/*
 * Calls the file-serving functions directly, without a server or a socket. Most tests write a file
 * into a temporary folder, pass its path and a list of request headers to serve_file, and compare
 * status, headers and body of the answer. The Range rules are fixed here in detail, with the piece
 * size, content types, links and special files. The last tests cover read_file_range, which takes
 * an open descriptor, and the small in-memory answers.
 */
#include "protocol/content_server.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tirvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_whole_file;

// serve_file receives the path as its own argument, so these tests share one fixed address and
// vary only the headers.
ProtocolRequest with_headers(HeaderList headers) {
    ProtocolRequest request;
    request.uri = "tirvo://mod/ignored";
    request.headers = std::move(headers);
    return request;
}

ProtocolRequest with_range(const std::string& range) {
    return with_headers({{"Range", range}});
}

TEST(ServeFile, RangeTable) {
    TempDir dir;
    const std::string content = test::patterned_bytes(1000);
    write_whole_file(dir / "clip.webm", content);

    struct Case {
        // No value means that the header is not sent at all, which the table keeps apart from a
        // header with an empty text.
        std::optional<std::string> range;
        std::optional<std::pair<uint64_t, uint64_t>> piece;  // first and last byte; none: 200
    };
    // A start that is no number counts as 0 and an end that is no number as open. One plus sign is
    // allowed, so "+5" is 5, but "++5" is not a number and gives 0. In "0-9,20-29" the end is the
    // text "9,20-29", hence open. 18446744073709551616 is one more than 64 bits hold and is
    // treated the same way. An end past the file is cut to 999, while a start past it gives the
    // whole file.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"bytes=0-99", std::pair<uint64_t, uint64_t>{0, 99}},
        {"bytes=500-", std::pair<uint64_t, uint64_t>{500, 999}},
        {"bytes=999-", std::pair<uint64_t, uint64_t>{999, 999}},
        {"bytes=999-999", std::pair<uint64_t, uint64_t>{999, 999}},
        {"bytes=0-0", std::pair<uint64_t, uint64_t>{0, 0}},
        {"bytes=10-5000", std::pair<uint64_t, uint64_t>{10, 999}},
        {"bytes=", std::pair<uint64_t, uint64_t>{0, 999}},
        {"bytes=-500", std::pair<uint64_t, uint64_t>{0, 500}},  // the suffix form reads as 0-500
        {"bytes=0-9,20-29", std::pair<uint64_t, uint64_t>{0, 999}},  // multi-range: open end
        {"bytes=+5-+9", std::pair<uint64_t, uint64_t>{5, 9}},
        {"bytes=++5-9", std::pair<uint64_t, uint64_t>{0, 9}},
        {"bytes=+-9", std::pair<uint64_t, uint64_t>{0, 9}},
        {"bytes=-", std::pair<uint64_t, uint64_t>{0, 999}},
        {"bytes=5", std::pair<uint64_t, uint64_t>{5, 999}},
        {"bytes=5-x", std::pair<uint64_t, uint64_t>{5, 999}},
        {"bytes= 5-9", std::pair<uint64_t, uint64_t>{0, 9}},
        {"bytes=5-9\t", std::pair<uint64_t, uint64_t>{5, 999}},  // tab is allowed, not a digit
        {"bytes=5-9 ", std::pair<uint64_t, uint64_t>{5, 999}},
        {"bytes=18446744073709551616-", std::pair<uint64_t, uint64_t>{0, 999}},  // overflow: 0
        {"bytes=0-18446744073709551616", std::pair<uint64_t, uint64_t>{0, 999}},
        {"bytes=0-18446744073709551615", std::pair<uint64_t, uint64_t>{0, 999}},
        {"bytes=100-50", std::nullopt},
        {"bytes=1000-", std::nullopt},
        {"bytes=1000-1000", std::nullopt},
        {"bytes=18446744073709551615-", std::nullopt},
        {"bytes=18446744073709551000-18446744073709551615", std::nullopt},
        {"Bytes=0-10", std::nullopt},
        {"BYTES=0-10", std::nullopt},
        {"bytes", std::nullopt},
        {"bytes:0-1", std::nullopt},
        {"items=0-10", std::nullopt},
        {"bytes=0-9\x01", std::nullopt},  // a control character
        {"bytes=0-9\x7F", std::nullopt},
        {"bytes=0-9\xC3\xA9", std::nullopt},  // not ASCII
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        HeaderList headers = {{"Accept", "*/*"}};
        if (c.range) headers.emplace_back("Range", *c.range);
        const ProtocolResponse response = serve_file(dir / "clip.webm", with_headers(headers));
        const std::string context = c.range.value_or("<no Range>");
        if (!c.piece) {
            EXPECT_EQ(response.status, 200) << context;
            const HeaderList expected = {{"Content-Type", "video/webm"},
                                         {"Accept-Ranges", "bytes"},
                                         {"Content-Length", "1000"}};
            // The lists are compared as a whole, so order counts and an extra Content-Range would
            // fail.
            EXPECT_EQ(response.headers, expected) << context;
            EXPECT_EQ(response.body_bytes(), content) << context;
            continue;
        }
        const auto [first, last] = *c.piece;
        // Both ends are included: 0-99 is 100 bytes and 999-999 is one.
        const uint64_t n = last - first + 1;
        EXPECT_EQ(response.status, 206) << context;
        const HeaderList expected = {
            {"Content-Type", "video/webm"},
            {"Accept-Ranges", "bytes"},
            {"Content-Range",
             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000"},
            {"Content-Length", std::to_string(n)},
        };
        EXPECT_EQ(response.headers, expected) << context;
        EXPECT_EQ(response.body_bytes(), content.substr(first, n)) << context;
    }
}

TEST(ServeFile, OnlyTheFirstRangeHeaderCountsAndItsNameIsCaseInsensitive) {
    TempDir dir;
    write_whole_file(dir / "a.mp3", test::patterned_bytes(100));
    // "Bytes" is not the accepted unit, and the valid second header is not tried in its place.
    EXPECT_EQ(
        serve_file(dir / "a.mp3", with_headers({{"Range", "Bytes=0-1"}, {"Range", "bytes=0-1"}}))
            .status,
        200);
    // The lower-case name comes first and counts, so bytes 2-3 are sent and not 0-1.
    const ProtocolResponse lower =
        serve_file(dir / "a.mp3", with_headers({{"range", "bytes=2-3"}, {"Range", "bytes=0-1"}}));
    EXPECT_EQ(lower.status, 206);
    EXPECT_EQ(lower.header("Content-Range"), "bytes 2-3/100");
}

// An empty file has no byte a range could name, and Content-Range cannot express an empty piece.
// Even "bytes=0-", which normally gives 206, is therefore answered with 200.
TEST(ServeFile, EmptyFileIsAlwaysAWholeAnswer) {
    TempDir dir;
    write_whole_file(dir / "empty.ogg", "");
    for (const char* range : {"bytes=0-", "bytes=", "bytes=0-0", "bytes=-1"}) {
        const ProtocolResponse response = serve_file(dir / "empty.ogg", with_range(range));
        EXPECT_EQ(response.status, 200) << range;
        const HeaderList expected = {
            {"Content-Type", "audio/ogg"}, {"Accept-Ranges", "bytes"}, {"Content-Length", "0"}};
        EXPECT_EQ(response.headers, expected) << range;
        EXPECT_EQ(response.body_bytes(), "") << range;
    }
}

TEST(ServeFile, LargeFileIsDeliveredInPiecesOfFourMebibytes) {
    TempDir dir;
    const uint64_t size = 10 * 1024 * 1024;
    const std::string content = test::patterned_bytes(size);
    write_whole_file(dir / "music.mp3", content);
    struct Case {
        const char* range;
        uint64_t first, last;
    };
    // An open end stops after 4194304 bytes, so a player continues at the byte after the last one
    // it got. The third piece is the rest, 2097152 bytes. The limit counts from the start of the
    // piece: 100-99999999 ends at 4194403.
    const Case cases[] = {
        {"bytes=0-", 0, 4194303},
        {"bytes=4194304-", 4194304, 8388607},
        {"bytes=8388608-", 8388608, size - 1},
        {"bytes=-", 0, 4194303},
        {"bytes=100-99999999", 100, 100 + 4194303},
    };
    for (const Case& c : cases) {
        const ProtocolResponse response = serve_file(dir / "music.mp3", with_range(c.range));
        EXPECT_EQ(response.status, 206) << c.range;
        EXPECT_EQ(response.header("Content-Range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/10485760")
            << c.range;
        const uint64_t n = c.last - c.first + 1;
        EXPECT_LE(n, kMaxRangePiece);
        EXPECT_EQ(response.header("Content-Length"), std::to_string(n)) << c.range;
        EXPECT_EQ(response.body_size(), n) << c.range;
        // Compared inside EXPECT_TRUE so that a failure does not print mebibytes of data.
        EXPECT_TRUE(response.body_bytes() == content.substr(c.first, n)) << c.range;
    }
}

TEST(ServeFile, WholeFileStreamsFromTheOpenFile) {
    TempDir dir;
    // Six mebibytes are more than one range piece, yet without a Range header the whole length
    // must be offered.
    const std::string content = test::patterned_bytes(6 * 1024 * 1024);
    write_whole_file(dir / "video.mp4", content);
    const ProtocolResponse response = serve_file(dir / "video.mp4", with_headers({}));
    ASSERT_EQ(response.status, 200);
    // The body is a variant. This alternative holds an open file, where small answers hold a
    // string.
    const auto* file = std::get_if<std::shared_ptr<FileBody>>(&response.body);
    ASSERT_NE(file, nullptr) << "the whole file must not be read into memory";
    ASSERT_TRUE(*file);
    EXPECT_EQ((*file)->length(), content.size());
    EXPECT_EQ(response.header("Content-Length"), std::to_string(content.size()));

    // The answer holds the file itself: it still reads after the name is gone.
    fs::remove(dir / "video.mp4");
    // Four bytes are read into five, so the last stays zero and ends the text for std::string.
    char piece[5] = {};
    EXPECT_EQ((*file)->read_at(1000, piece, 4), 4);
    EXPECT_EQ(std::string(piece), content.substr(1000, 4));
    // Reading the whole body after the read at 1000 still starts at byte 0.
    EXPECT_TRUE(response.body_bytes() == content);
}

TEST(ServeFile, ContentTypeByExtension) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* type;
    };
    // Only the part after the last dot counts, in any case, so "archive.tar.gz" is judged by "gz".
    // A dot at the very start does not begin an ending: ".webm" has none, while "..webm" does.
    // Unknown or empty endings fall back to application/octet-stream.
    const Case cases[] = {
        {"clip.WEBM", "video/webm"},
        {"clip.webm", "video/webm"},
        {".webm", "application/octet-stream"},
        {"track", "application/octet-stream"},
        {"track.", "application/octet-stream"},
        {"..webm", "video/webm"},
        {"archive.tar.gz", "application/octet-stream"},
        {"intro.Mp4", "video/mp4"},
        {"a.mov", "video/quicktime"},
        {"a.mp3", "audio/mpeg"},
        {"a.ogg", "audio/ogg"},
        {"a.oga", "audio/ogg"},
        {"a.wav", "audio/wav"},
        {"a.m4a", "audio/m4a"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.webp", "image/webp"},
        {"a.gif", "image/gif"},
        {"a.svg", "image/svg+xml"},
        {"a.ico", "image/x-icon"},
        {"a.js", "text/javascript"},
        {"a.css", "text/css"},
        {"a.html", "text/html"},
        {"a.json", "application/json"},
    };
    for (const Case& c : cases) {
        write_whole_file(dir / c.name, "x");
        const ProtocolResponse response = serve_file(dir / c.name, with_headers({}));
        EXPECT_EQ(response.status, 200) << c.name;
        EXPECT_EQ(response.header("Content-Type"), c.type) << c.name;
    }
}

TEST(ServeFile, LinksAreFollowedToRegularFilesOnly) {
    TempDir dir;
    write_whole_file(dir / "real.webm", "REAL");
    fs::create_directory(dir / "folder");
    fs::create_symlink("real.webm", dir / "link.mp3");
    fs::create_symlink("missing.webm", dir / "dangling.webm");
    fs::create_symlink("folder", dir / "to-folder");
    fs::create_symlink("link.mp3", dir / "chain.webm");
    // With no writer on the pipe, a plain open for reading would wait for ever.
    ASSERT_EQ(::mkfifo((dir / "pipe.webm").c_str(), 0600), 0);

    const ProtocolResponse linked = serve_file(dir / "link.mp3", with_headers({}));
    EXPECT_EQ(linked.status, 200);
    EXPECT_EQ(linked.header("Content-Type"), "audio/mpeg");  // the name asked for decides
    EXPECT_EQ(linked.body_bytes(), "REAL");
    // Two links are followed here, and the range applies to the final file: bytes 1 and 2 of
    // "REAL" are "EA".
    EXPECT_EQ(serve_file(dir / "chain.webm", with_range("bytes=1-2")).body_bytes(), "EA");

    // A named pipe would block an ordinary open; it is refused like every non-file.
    for (const char* name : {"dangling.webm", "to-folder", "folder", "pipe.webm", "nothing"}) {
        const ProtocolResponse response = serve_file(dir / name, with_headers({}));
        EXPECT_EQ(response.status, 404) << name;
        EXPECT_EQ(response.body_bytes(), "404") << name;
    }
}

TEST(ReadFileRange, ReadsExactlyOrFails) {
    TempDir dir;
    write_whole_file(dir / "f", "0123456789");
    // Each call below gets a freshly opened descriptor, and the test closes none of them itself.
    auto open_f = [&] { return ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC); };

    const auto middle = read_file_range(open_f(), 3, 4);
    ASSERT_TRUE(middle.ok()) << middle.error();
    EXPECT_EQ(*middle, "3456");
    // Position 10 is just behind the last byte. Asking for nothing there is valid and gives an
    // empty text.
    const auto none = read_file_range(open_f(), 10, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");

    // Bytes 8 to 10 are asked for but the file ends at 9. The two bytes that exist are not handed
    // back, because a short body would contradict a length already announced.
    const auto short_read = read_file_range(open_f(), 8, 3);
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error(), "Die Datei endet vor dem angeforderten Bereich.");
    // This offset is one more than a signed 64-bit file position can hold, so it must be refused
    // and not turn negative.
    EXPECT_FALSE(read_file_range(open_f(), uint64_t{1} << 63, 1).ok());

    // A folder can be opened for reading, so the descriptor is valid and the error arises inside
    // read_file_range. Its text must carry the system's error number.
    const auto bad = read_file_range(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC), 0, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("(os error "), std::string::npos) << bad.error();
}

TEST(PlainResponse, HeadersInOrder) {
    // These answers carry no Content-Length or Accept-Ranges, unlike files, and "no-cache" makes a
    // cache ask again before it reuses them.
    const ProtocolResponse owned = plain_response(200, "application/json", std::string("{}"));
    const HeaderList expected = {{"Content-Type", "application/json"},
                                 {"Cache-Control", "no-cache"}};
    EXPECT_EQ(owned.headers, expected);
    // The text stays in memory as a string; no file is opened for it.
    EXPECT_TRUE(std::holds_alternative<std::string>(owned.body));
    const ProtocolResponse missing = not_found_response();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers,
              (HeaderList{{"Content-Type", "text/plain"}, {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(missing.body_bytes(), "404");
}

}  // namespace
}  // namespace tirvo
