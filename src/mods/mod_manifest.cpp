/*
 * Finds the payload inside a parsed manifest and turns a display name into a mod id.
 */
#include "mods/mod_manifest.h"

#include "extensions/folder_helpers.h"

namespace tirvo::mods {

const Json* mod_payload(const Json& manifest) {
    if (!manifest.is_object()) return nullptr;
    const Json* mod = json_member(manifest, "mod");
    if (!mod || !mod->is_object()) return nullptr;
    return json_member(*mod, "payload");
}

std::string mod_id_for_name(std::string_view name) {
    std::string id = extensions::mod_slug(name);
    const size_t first = id.find_first_not_of('-');
    // An empty slug or one of dashes only, such as "--", has no character to keep.
    if (first == std::string::npos) return "mod";
    const size_t last = id.find_last_not_of('-');
    return id.substr(first, last - first + 1);
}

}  // namespace tirvo::mods
