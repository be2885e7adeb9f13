#pragma once

// Mod archives and folders for the tests, made with libzip in temporary folders, modelled on
// the public Opera GX mod format: manifest.json with "mod" → "payload" (wallpaper dark/light,
// theme gx_accent/gx_secondary_base, browser_sounds, keyboard_sounds, background_music).

#include "util/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tirvo::test {

struct ZipEntry {
    enum Kind { File, Folder, Link };
    std::string name;
    std::string content;  // a link's target for Link
    Kind kind = File;
    bool deflate = true;
};

// Writes a ZIP archive holding the entries in order and returns its bytes.
std::string make_zip(const std::vector<ZipEntry>& entries);
// A CRX 3 file: "Cr24", version 3, the header length and a header of that many bytes.
std::string make_crx3(const std::string& zip, uint32_t header_length);
// A CRX 2 file with a public key of K and a signature of S bytes.
std::string make_crx2(const std::string& zip, uint32_t key_length, uint32_t signature_length);

// The manifest of a small GX mod named `name`, with every payload section.
Json gx_manifest(const std::string& name);
// The files of that mod (manifest and media), each path under `prefix` ("" or "folder/"). The
// media are copies of the page fixtures, so they really play.
std::vector<ZipEntry> gx_mod_entries(const std::string& name, const std::string& prefix = "");
// Writes entries as files into a folder (no archive).
void write_entries(const std::filesystem::path& folder, const std::vector<ZipEntry>& entries);

}  // namespace tirvo::test
