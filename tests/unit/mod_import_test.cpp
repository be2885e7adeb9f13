// Mod import from CRX and ZIP files and from folders: the format detection, the ZIP reader's
// errors, the archive limits, the id rules and the install that swaps a complete copy in.

#include "extensions/folder_helpers.h"
#include "mods/mod_archive.h"
#include "mods/mod_import.h"
#include "support/file_size_limit.h"
#include "support/mod_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>

namespace tirvo::test {
namespace {

namespace fs = std::filesystem;
using mods::import_mod_file;
using mods::install_mod_folder;

constexpr const char* kNotAMod =
    "Das ist keine Opera-GX-Mod (kein \"mod\"-Abschnitt in der manifest.json)";

std::string manifest_with_name(const std::string& name) {
    return to_compact_json(Json{{"name", name}, {"mod", {{"payload", nullptr}}}});
}

struct Imported {
    Result<std::string> result;
    bool scratch_left;
};

// Writes the bytes as a file and imports it into the data directory.
Imported import_bytes(const TempDir& data, const std::string& bytes,
                      const std::string& name = "mod.crx") {
    const fs::path file = data / name;
    write_whole_file(file, bytes);
    auto result = import_mod_file(data.path(), file);
    return {std::move(result), fs::exists(data / "tmp-import")};
}

TEST(ModArchive, FormatDetection) {
    const std::string zip = make_zip(gx_mod_entries("Format"));
    std::string v4 = make_crx3(zip, 0);
    v4[4] = 4;
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;  // empty: imported
    } cases[] = {
        {"one byte", "P", mods::kUnknownFormat.data()},
        {"seven bytes of Cr24", "Cr24\x03\x00\x00", mods::kUnknownFormat.data()},
        {"version 4", v4, mods::kUnknownFormat.data()},
        {"bare PK", "PK", "invalid Zip archive: Not a zip archive"},
        {"text", "hello world, no archive", mods::kUnknownFormat.data()},
        {"CRX 3", make_crx3(zip, 37), ""},
        {"CRX 3 without header", make_crx3(zip, 0), ""},
        {"CRX 2", make_crx2(zip, 11, 300), ""},
        {"ZIP named .crx", zip, ""},
        {"CRX 2 offset at the end", make_crx2("", 3, 4), "invalid Zip archive: Not a zip archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        auto r = import_bytes(data, c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r.result) << r.result.error();
            EXPECT_EQ(r.result.value(), "format");
            EXPECT_TRUE(fs::is_regular_file(data / "mods" / "format" / "wallpaper" / "dark.webm"));
            EXPECT_FALSE(r.scratch_left);
        } else {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error(), c.error);
        }
    }
}

TEST(ModArchive, OffsetsAreSixtyFourBit) {
    // K + S would wrap in 32 bits and point into the header.
    std::string head = "Cr24";
    head += std::string("\x02\x00\x00\x00", 4) + std::string("\xff\xff\xff\xff", 4) +
            std::string("\xff\xff\xff\xff", 4);
    EXPECT_EQ(mods::archive_offset(head), uint64_t{16} + 0xffffffffull * 2);
    EXPECT_EQ(mods::archive_offset(std::string("Cr24\x03\x00\x00\x00\x05\x00\x00\x00", 12)), 17u);
}

TEST(ModArchive, HeaderPastTheEndLeavesNoScratchFolder) {
    TempDir data;
    fs::create_directories(data / "tmp-import" / "old");
    // A header of 4096 bytes in a file of 17.
    std::string crx = "Cr24";
    crx += std::string("\x03\x00\x00\x00\x00\x10\x00\x00", 8) + "short";
    auto r = import_bytes(data, crx);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), mods::kUnknownFormat);
    EXPECT_FALSE(r.scratch_left);
    EXPECT_FALSE(fs::exists(data / "mods"));
}

TEST(ModArchive, EntryPaths) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> extra;  // placed after a first harmless file
        std::string error;
        const char* written;  // a file expected below tmp-import (or after install in the mod)
    } cases[] = {
        {"climbs out", {{"../evil.txt", "x"}}, "invalid Zip archive: Invalid file path", "first.txt"},
        {"climbs out by backslash", {{"a\\..\\..\\evil.txt", "x"}}, "invalid Zip archive: Invalid file path", "first.txt"},
        {"absolute", {{"/tmp/evil.txt", "x"}}, "invalid Zip archive: Invalid file path", "first.txt"},
        {"drive", {{"C:/evil.txt", "x"}}, "invalid Zip archive: Invalid file path", "first.txt"},
        {"inner dot dot stays inside", {{"a/../inner.txt", "x"}}, "", "inner.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        std::vector<ZipEntry> entries = {{"first.txt", "1"}};
        for (const auto& e : c.extra) entries.push_back(e);
        for (auto& e : gx_mod_entries("Pfad")) entries.push_back(e);
        auto r = import_bytes(data, make_zip(entries), "mod.zip");
        if (c.error.empty()) {
            ASSERT_TRUE(r.result) << r.result.error();
            EXPECT_TRUE(fs::exists(data / "mods" / "pfad" / c.written));
        } else {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error(), c.error);
            // Nothing of the refused archive stays, not even what came before the bad entry.
            EXPECT_FALSE(fs::exists(data / "tmp-import"));
            EXPECT_FALSE(fs::exists(data / "evil.txt"));
            EXPECT_FALSE(fs::exists(data / "mods"));
        }
    }
}

TEST(ModArchive, LimitsAndLinksAreRefusedBeforeAnythingIsWritten) {
    std::vector<ZipEntry> many;
    for (int i = 0; i <= 10000; ++i) many.push_back({"f" + std::to_string(i), "", ZipEntry::File, false});
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string error;
    } cases[] = {
        {"too many entries", many, "Die Mod-Datei hat mehr als 10000 Einträge."},
        {"a bomb", {{"bomb.bin", std::string(64 << 20, '\0')}},
         "Die Mod-Datei enthält einen verdächtig stark gepackten Eintrag (bomb.bin)."},
        {"a link", {{"manifest.json", manifest_with_name("L")}, {"wall.webm", "/etc/passwd", ZipEntry::Link}},
         "Die Mod-Datei enthält eine Verknüpfung (wall.webm); Mods brauchen keine."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        auto r = import_bytes(data, make_zip(c.entries));
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error(), c.error);
        EXPECT_FALSE(fs::exists(data / "tmp-import"));
        EXPECT_FALSE(fs::exists(data / "mods"));
    }
}

TEST(ModArchive, TotalSizeLimit) {
    // Stored entries (ratio 1) whose declared sizes add up to more than 1 GiB: refused from the
    // central directory alone, so the test writes only a small file of its own.
    TempDir data;
    const fs::path big = data / "big.bin";
    {
        // A sparse file costs no disk space.
        write_whole_file(big, "");
        ASSERT_EQ(::truncate(big.c_str(), (600ll << 20)), 0);
    }
    int error = 0;
    const fs::path zip_path = data / "huge.zip";
    zip_t* zip = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_TRUE(zip);
    for (const char* name : {"a.bin", "b.bin"}) {
        zip_source_t* src = zip_source_file(zip, big.c_str(), 0, -1);
        const auto i = zip_file_add(zip, name, src, 0);
        ASSERT_GE(i, 0);
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(zip), 0);
    fs::remove(big);
    auto r = import_mod_file(data.path(), zip_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Die Mod-Datei wäre entpackt größer als 1 GiB.");
    EXPECT_FALSE(fs::exists(data / "tmp-import"));
}

TEST(ModArchive, UnsupportedMethodAndDamage) {
    std::string zip = make_zip({{"manifest.json", manifest_with_name("M")}});
    // Method 93 (Zstandard) in the local and the central header: this libzip cannot read it.
    std::string unknown = zip;
    unknown[8] = 93;
    const size_t central = unknown.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    unknown[central + 10] = 93;
    std::string damaged = zip;
    damaged[30 + 13 + 2] ^= 0x55;  // inside the deflated data, after the local header
    struct Case {
        const char* what;
        std::string bytes;
        std::string prefix;
    } cases[] = {
        {"unknown method", unknown, "unsupported Zip archive: Compression method not supported"},
        {"damaged data", damaged, "invalid Zip archive: "},
        {"cut off", zip.substr(0, zip.size() - 10), "invalid Zip archive: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        auto r = import_bytes(data, c.bytes);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().substr(0, c.prefix.size()), c.prefix) << r.result.error();
    }
}

// A bomb that understates its unpacked size in both headers passes the checks of the central
// directory, and is stopped while writing, long before it could fill the disk.
TEST(ModArchive, ForgedSizeIsStoppedWhileWriting) {
    std::string zip = make_zip({{"manifest.json", manifest_with_name("F")},
                                {"zeros.bin", std::string(32 << 20, '\0')}});
    const auto put_le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const size_t local = zip.find(std::string("PK\x03\x04", 4), 4);
    const size_t central = zip.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    put_le32(local + 22, 1000);
    put_le32(central + 24, 1000);
    TempDir data;
    auto r = import_bytes(data, zip);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().rfind("invalid Zip archive: ", 0), 0u) << r.result.error();
    EXPECT_FALSE(fs::exists(data / "tmp-import"));
    EXPECT_FALSE(fs::exists(data / "mods"));
}

uint32_t get_le(const std::string& bytes, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

void put_le(std::string& bytes, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string le(uint64_t v, int n) {
    std::string out(static_cast<size_t>(n), '\0');
    put_le(out, 0, v, n);
    return out;
}

// A ZIP as make_zip writes it, taken apart: the local entries, the central directory records
// and the end record's counts.
struct ZipParts {
    std::string locals;
    std::vector<std::string> records;
};

ZipParts split_zip(const std::string& zip) {
    const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    const size_t cd = get_le(zip, end + 16, 4);
    ZipParts parts{zip.substr(0, cd), {}};
    for (size_t at = cd; at < end;) {
        const size_t len =
            46 + get_le(zip, at + 28, 2) + get_le(zip, at + 30, 2) + get_le(zip, at + 32, 2);
        parts.records.push_back(zip.substr(at, len));
        at += len;
    }
    return parts;
}

// A central directory record like `record` for another name and local header offset.
std::string renamed_record(const std::string& record, const std::string& name, uint64_t local) {
    std::string out = record.substr(0, 46);
    put_le(out, 28, name.size(), 2);
    put_le(out, 30, 0, 2);
    put_le(out, 32, 0, 2);
    put_le(out, 42, local, 4);
    return out + name;
}

// The record with its local header offset moved into a Zip64 extra field, as writers of large
// archives put it.
std::string with_zip64_offset(const std::string& record) {
    const size_t name_len = get_le(record, 28, 2);
    std::string out = record.substr(0, 46 + name_len);
    const uint64_t local = get_le(record, 42, 4);
    put_le(out, 30, 12, 2);
    put_le(out, 32, 0, 2);
    put_le(out, 42, 0xFFFFFFFF, 4);
    return out + le(0x0001, 2) + le(8, 2) + le(local, 8);
}

// The parts joined again, with the classic end record or with the Zip64 end record and its
// locator in front of an end record whose fields say "see Zip64".
std::string join_zip(const ZipParts& parts, bool zip64) {
    std::string cd;
    for (const auto& r : parts.records) cd += r;
    const uint64_t count = parts.records.size();
    std::string out = parts.locals + cd;
    if (!zip64) {
        return out + std::string("PK\x05\x06", 4) + le(0, 4) + le(count, 2) + le(count, 2) +
               le(cd.size(), 4) + le(parts.locals.size(), 4) + le(0, 2);
    }
    const uint64_t end64 = out.size();
    out += std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
           le(count, 8) + le(count, 8) + le(cd.size(), 8) + le(parts.locals.size(), 8);
    out += std::string("PK\x06\x07", 4) + le(0, 4) + le(end64, 8) + le(1, 4);
    return out + std::string("PK\x05\x06", 4) + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) +
           le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(0, 2);
}

// One stored entry's data named by a hundred entries of the central directory: each entry is
// small and stored, the whole unpacks to a hundred times the file.
std::string one_data_many_names(bool zip64, bool zip64_offsets = false) {
    std::string data(64 << 10, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    ZipParts parts = split_zip(make_zip({{"c.bin", data, ZipEntry::File, false}}));
    const std::string record = parts.records.at(0);
    parts.records.clear();
    for (int i = 0; i < 100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "c%04d.bin", i);
        std::string renamed = renamed_record(record, name, 0);
        parts.records.push_back(zip64_offsets ? with_zip64_offset(renamed) : renamed);
    }
    return join_zip(parts, zip64);
}

// The second entry's local header lies inside the first entry's data.
std::string entry_inside_another() {
    const std::string header = std::string("PK\x03\x04", 4) + std::string(26, '\0');
    const std::string outer = std::string(200, 'x') + header + std::string(300, 'y');
    const std::string zip = make_zip({{"manifest.json", manifest_with_name("O")},
                                      {"a.bin", outer, ZipEntry::File, false},
                                      {"b.bin", "", ZipEntry::File, false}});
    ZipParts parts = split_zip(zip);
    const size_t inner = parts.locals.find(header, 30);
    parts.records.at(2) = renamed_record(parts.records.at(2), "b.bin", inner);
    return join_zip(parts, false);
}

// Many entries that each unpack to 1 MiB of zeros, each within the ratio an entry may have on
// its own, that together unpack to far more than 200 times the file.
std::vector<ZipEntry> dense_entries() {
    std::vector<ZipEntry> entries = {{"manifest.json", manifest_with_name("D")}};
    for (int i = 0; i < 20; ++i)
        entries.push_back({"z" + std::to_string(i) + ".bin", std::string(1 << 20, '\0')});
    return entries;
}

TEST(ModArchive, OverlappingEntriesAndTheWholeRatioAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"one data, many names", one_data_many_names(false),
         "Die Mod-Datei ist beschädigt: Einträge überlappen sich (c0001.bin)."},
        {"one data, many names, Zip64 end records", one_data_many_names(true),
         "Die Mod-Datei ist beschädigt: Einträge überlappen sich (c0001.bin)."},
        {"one data, many names, offsets in Zip64 extra fields", one_data_many_names(true, true),
         "Die Mod-Datei ist beschädigt: Einträge überlappen sich (c0001.bin)."},
        {"an entry inside another", entry_inside_another(),
         "Die Mod-Datei ist beschädigt: Einträge überlappen sich (b.bin)."},
        {"dense as a whole", make_zip(dense_entries()),
         "Die Mod-Datei wäre entpackt mehr als 200-mal so groß wie gepackt."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        auto r = import_bytes(data, c.bytes);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error(), c.error);
        EXPECT_FALSE(fs::exists(data / "tmp-import"));
        EXPECT_FALSE(fs::exists(data / "mods"));
    }
}

// The end records are read as the reader reads them: a mod whose archive ends in Zip64 form,
// or sits behind a CRX header, installs as before.
TEST(ModArchive, EntriesApartInstallInEveryEndForm) {
    const std::string zip = make_zip(gx_mod_entries("Apart"));
    ZipParts extra_offsets = split_zip(zip);
    for (std::string& r : extra_offsets.records) r = with_zip64_offset(r);
    const std::string cases[] = {zip, join_zip(split_zip(zip), true), join_zip(extra_offsets, true),
                                 make_crx3(zip, 40)};
    for (const std::string& bytes : cases) {
        TempDir data;
        auto r = import_bytes(data, bytes);
        ASSERT_TRUE(r.result) << r.result.error();
        EXPECT_FALSE(r.scratch_left);
    }
}

TEST(ModImport, FileErrors) {
    TempDir data;
    auto missing = import_mod_file(data.path(), data / "nope.crx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // A named pipe would block the open for good; it is refused at once.
    ASSERT_EQ(::mkfifo((data / "pipe.crx").c_str(), 0600), 0);
    EXPECT_FALSE(import_mod_file(data.path(), data / "pipe.crx"));
    EXPECT_FALSE(fs::exists(data / "tmp-import"));
}

TEST(ModImport, RootAndManifestRules) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string result;  // id, or the error text
        bool ok;
    } cases[] = {
        {"one top folder", gx_mod_entries("Oben", "oben-1.0/"), "oben", true},
        {"two levels deep", gx_mod_entries("Tief", "a/b/"), "Keine manifest.json im Ordner gefunden", false},
        {"manifest not JSON", {{"manifest.json", "{nope"}}, "manifest.json ist ungültig", false},
        {"manifest in Latin-1", {{"manifest.json", "{\"name\":\"M\xe4\"}"}}, "manifest.json ist ungültig", false},
        {"empty mod section", {{"manifest.json", "{\"name\":\"x\",\"mod\":{}}"}}, kNotAMod, false},
        {"no payload", {{"manifest.json", "{\"name\":\"x\",\"mod\":{\"a\":1}}"}}, kNotAMod, false},
        {"an extension", {{"manifest.json", "{\"name\":\"x\",\"manifest_version\":3}"}}, kNotAMod, false},
        {"manifest is a folder", {{"manifest.json/", "", ZipEntry::Folder}}, "Keine manifest.json im Ordner gefunden", false},
        {"BOM before the manifest", {{"manifest.json", "\xef\xbb\xbf" + manifest_with_name("Bom")}}, "bom", true},
        {"only non-ASCII", {{"manifest.json", manifest_with_name("Ääß")}}, "mod", true},
        {"spaces and bang", {{"manifest.json", manifest_with_name(" Mein Mod! ")}}, "mein-mod", true},
        {"no name", {{"manifest.json", "{\"mod\":{\"payload\":1}}"}}, "mod", true},
        {"localised name",
         {{"manifest.json", "{\"name\":\"__MSG_title__\",\"default_locale\":\"fr\",\"mod\":{\"payload\":{}}}"},
          {"_locales/de/messages.json", "{\"TITLE\":{\"message\":\"Nacht Blau\"}}"}},
         "nacht-blau", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        auto r = import_bytes(data, make_zip(c.entries));
        ASSERT_EQ(bool(r.result), c.ok) << (r.result ? r.result.value() : r.result.error());
        EXPECT_EQ(c.ok ? r.result.value() : r.result.error(), c.result);
        EXPECT_FALSE(r.scratch_left);
        if (c.ok) {
            EXPECT_TRUE(fs::is_regular_file(data / "mods" / c.result / "manifest.json"));
        }
    }
}

TEST(ModImport, SameIdSecondImportWins) {
    TempDir data;
    auto first = gx_mod_entries("Mein Mod");
    first.push_back({"only-first.txt", "1"});
    ASSERT_TRUE(import_bytes(data, make_zip(first)).result);
    // Another name that gives the same id.
    auto second = gx_mod_entries("MEIN.MOD");
    second.push_back({"only-second.txt", "2"});
    auto r = import_bytes(data, make_zip(second));
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.result.value(), "mein-mod");
    EXPECT_FALSE(fs::exists(data / "mods" / "mein-mod" / "only-first.txt"));
    EXPECT_TRUE(fs::exists(data / "mods" / "mein-mod" / "only-second.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "mods"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(data / "tmp-install"));
    EXPECT_FALSE(fs::exists(data / "tmp-replaced"));
}

TEST(ModImport, SourceInsideTheTargetSurvives) {
    TempDir data;
    const fs::path installed = data / "mods" / "blau";
    write_entries(installed, gx_mod_entries("Blau"));
    write_whole_file(installed / "extra.txt", "kept");
    // The user picks the installed mod's own folder, and then a folder inside it.
    auto again = install_mod_folder(data.path(), installed);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_whole_file(installed / "extra.txt"), "kept");
    EXPECT_TRUE(fs::is_regular_file(installed / "wallpaper" / "dark.webm"));

    write_entries(installed / "inner", gx_mod_entries("Blau"));
    write_whole_file(installed / "inner" / "inner-only.txt", "i");
    auto inner = install_mod_folder(data.path(), installed / "inner");
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(read_whole_file(installed / "inner-only.txt"), "i");
    EXPECT_TRUE(fs::is_regular_file(installed / "manifest.json"));
}

TEST(ModImport, FailedCopyKeepsTheOldMod) {
    TempDir data, source;
    write_entries(data / "mods" / "blau", gx_mod_entries("Blau"));
    write_entries(source.path(), gx_mod_entries("Blau"));
    // A link to nothing cannot be copied, for root as for anyone (a file without read rights
    // would not stop root).
    fs::create_symlink(source / "music" / "gone.wav", source / "music" / "broken.wav");
    auto r = install_mod_folder(data.path(), source.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_regular_file(data / "mods" / "blau" / "music" / "track1.wav"));
    EXPECT_FALSE(fs::exists(data / "tmp-install"));
}

TEST(ModImport, FolderHoldingTheDataDirectoryIsRefused) {
    TempDir outer;
    write_entries(outer.path(), gx_mod_entries("Aussen"));
    const fs::path data = outer / "data";
    fs::create_directories(data);
    auto r = install_mod_folder(data, outer.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Der gewählte Ordner enthält den Datenordner des Browsers.");
}

TEST(ModImport, ModsFolderThatIsALinkIsRefused) {
    TempDir data, elsewhere, source;
    fs::create_directory_symlink(elsewhere.path(), data / "mods");
    write_entries(source.path(), gx_mod_entries("Blau"));
    EXPECT_FALSE(install_mod_folder(data.path(), source.path()));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(ModRemove, OnlyInsideTheModsFolder) {
    TempDir data, outside;
    write_whole_file(outside / "precious.txt", "p");
    write_entries(data / "mods" / "blau", gx_mod_entries("Blau"));
    // A link inside the mod leads out: it is removed itself, its target stays.
    fs::create_directory_symlink(outside.path(), data / "mods" / "blau" / "out");
    fs::create_directory_symlink(outside.path(), data / "mods" / "linked");
    struct Case {
        const char* id;
        bool removed;
    } cases[] = {{"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false},
                 {"c:", false}, {"blau.x", false}, {"linked", true}, {"blau", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(mods::remove_mod(data.path(), c.id), c.removed);
    }
    EXPECT_EQ(read_whole_file(outside / "precious.txt"), "p");
    EXPECT_TRUE(fs::is_empty(data / "mods"));

    // With mods itself a link, nothing is deleted through it.
    TempDir data2;
    fs::create_directories(outside / "victim");
    fs::create_directory_symlink(outside.path(), data2 / "mods");
    EXPECT_FALSE(mods::remove_mod(data2.path(), "victim"));
    EXPECT_TRUE(fs::exists(outside / "victim"));
}

// A replace that runs out of space, from a folder and from a file: the installed mod stays
// exactly as it was, and nothing of the attempt stays in the data directory.
TEST(ModReplace, AFullDiskLeavesTheInstalledModAsItWas) {
    auto big = gx_mod_entries("Blau");
    big.push_back({"payload/big.bin", std::string(512 * 1024, 'b')});
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "folder");
        TempDir data, source;
        write_entries(data / "mods" / "blau", gx_mod_entries("Blau"));
        write_entries(source / "mod", big);
        write_whole_file(source / "mod.zip", make_zip(big));
        Result<std::string> r = make_error("");
        {
            FileSizeLimit full(256 * 1024);
            r = from_file ? import_mod_file(data.path(), source / "mod.zip")
                          : install_mod_folder(data.path(), source / "mod");
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("(os error 27)"), std::string::npos) << r.error();
        EXPECT_TRUE(fs::exists(data / "mods" / "blau" / "manifest.json"));
        EXPECT_FALSE(fs::exists(data / "mods" / "blau" / "payload" / "big.bin"));
        EXPECT_FALSE(scratch_left(data.path()));
    }
}

}  // namespace
}  // namespace tirvo::test
