/*
 * Builds mod packages for the tests. A manifest and copies of the page fixtures become a list of
 * entries, which is then either packed by libzip into ZIP bytes or written out as plain files. The
 * ZIP bytes can be given a CRX 2 or CRX 3 header by simple concatenation, so each wrapper takes
 * finished archive bytes and leaves them unchanged.
 */
#include "support/mod_fixtures.h"

#include "support/temp_dir.h"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace tirvo::test {

namespace {

const std::filesystem::path kMedia =
    std::filesystem::path(TIRVO_SOURCE_DIR) / "tests" / "fixtures" / "pages" / "mod";

// The shifts put the lowest byte first whatever the byte order of the machine: 3 becomes 03 00 00
// 00.
void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// The archive is a real file in a folder that goes away on return, so its bytes are read back
// before that. A name given twice throws, as libzip refuses it without the overwrite flag. An
// empty list gives an empty string, because libzip writes no file for an archive without entries.
std::string make_zip(const std::vector<ZipEntry>& entries) {
    TempDir dir;
    const auto path = dir / "a.zip";
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip_open failed");
    for (const ZipEntry& e : entries) {
        zip_int64_t index;
        if (e.kind == ZipEntry::Folder) {
            index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip reads the buffer when the archive is closed; the entries outlive that.
            zip_source_t* src = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
            // Once added, the source belongs to the archive; after a failed add it is still ours
            // and has to be freed here.
            index = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(src);
        }
        if (index < 0) throw std::runtime_error("zip add failed: " + e.name);
        const auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(zip, i, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
        // The upper 16 bits hold the Unix mode: S_IFLNK | 0777 is 0xA1FF, so the attributes become
        // 0xA1FF0000. Without them the entry would unpack as a text file holding the target.
        if (e.kind == ZipEntry::Link)
            zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    // Compressing and writing happen in this call, so the file can be read only after it.
    if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
    return read_whole_file(path);
}

// The header is filler, not a real signature block. With a header_length of 16 the ZIP begins at
// offset 4 + 4 + 4 + 16 = 28.
std::string make_crx3(const std::string& zip, uint32_t header_length) {
    std::string out = "Cr24";
    put_le32(out, 3);
    put_le32(out, header_length);
    out += std::string(header_length, '\x07');
    return out + zip;
}

// Both lengths come before the data they describe, and the key before the signature. With lengths
// 4 and 8 the ZIP begins at offset 16 + 4 + 8 = 28.
std::string make_crx2(const std::string& zip, uint32_t key_length, uint32_t signature_length) {
    std::string out = "Cr24";
    put_le32(out, 2);
    put_le32(out, key_length);
    put_le32(out, signature_length);
    out += std::string(key_length, 'k') + std::string(signature_length, 's');
    return out + zip;
}

// Two of the sounds named here, missing.wav and gone.wav, are left out by gx_mod_entries, so a
// reader of the mod meets references to absent files. The light theme has no accent, and the light
// wallpaper has no first frame.
Json gx_manifest(const std::string& name) {
    return Json{
        {"manifest_version", 3},
        {"name", name},
        {"version", "1.2.0"},
        {"developer", {{"name", "Testerin"}}},
        {"icons", {{"512", "icon_512.png"}}},
        {"mod",
         {{"schema_version", 2},
          {"payload",
           {{"wallpaper",
             {{"dark",
               {{"image", "wallpaper/dark.webm"},
                {"first_frame_image", "wallpaper/dark.png"},
                {"text_color", "#FFFFFF"}}},
              {"light", {{"image", "wallpaper/light.png"}, {"text_color", "#101010"}}}}},
            {"theme",
             {{"dark",
               {{"gx_accent", {{"h", 210}, {"s", 50}, {"l", 40.5}}},
                {"gx_secondary_base", {{"h", 250}, {"s", 30}, {"l", 12}}}}},
              {"light", {{"gx_secondary_base", {{"h", 40}, {"s", 20}, {"l", 90}}}}}}},
            {"browser_sounds",
             {{"CLICK", {"browser_sounds/click.wav"}}, {"hover", {"browser_sounds/hover.wav"}}}},
            {"keyboard_sounds",
             {{"TYPING_LETTER", {"keyboard_sounds/letter.wav", "keyboard_sounds/missing.wav"}}}},
            {"background_music",
             {{{"name", "Titel"}, {"tracks", {"music/track1.wav", "music/gone.wav"}}}}}}}}}};
}

// The prefix is joined as it is, so a folder needs its slash at the end. The dark wallpaper is the
// one entry stored without compression.
std::vector<ZipEntry> gx_mod_entries(const std::string& name, const std::string& prefix) {
    auto media = [](const char* file) { return read_whole_file(kMedia / file); };
    return {
        {prefix + "manifest.json", to_compact_json(gx_manifest(name))},
        {prefix + "icon_512.png", media("poster.png")},
        {prefix + "wallpaper/dark.webm", media("clip.webm"), ZipEntry::File, false},
        {prefix + "wallpaper/dark.png", media("poster.png")},
        {prefix + "wallpaper/light.png", media("poster.png")},
        {prefix + "browser_sounds/click.wav", media("click.wav")},
        {prefix + "browser_sounds/hover.wav", media("hover.wav")},
        {prefix + "keyboard_sounds/letter.wav", media("letter.wav")},
        {prefix + "music/track1.wav", media("track1.wav")},
        {prefix + "_metadata/verified_contents.json", "{}"},
    };
}

// A Link entry becomes a regular file holding its target, and a later entry of the same name
// replaces an earlier one.
void write_entries(const std::filesystem::path& folder, const std::vector<ZipEntry>& entries) {
    for (const ZipEntry& e : entries) {
        const auto path = folder / e.name;
        if (e.kind == ZipEntry::Folder) {
            std::filesystem::create_directories(path);
            continue;
        }
        // Opening a file for writing does not create its folders, and an entry list need not name
        // them.
        std::filesystem::create_directories(path.parent_path());
        write_whole_file(path, e.content);
    }
}

}  // namespace tirvo::test
