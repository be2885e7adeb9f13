#pragma once

// What makes a manifest a mod's, and how a mod's name becomes its folder name.

#include "util/json.h"

#include <string>
#include <string_view>

namespace tirvo::mods {

// The payload of a mod manifest: the member "payload" of its object member "mod"; null when
// the manifest is no mod's. A payload that is JSON null is still a payload (a pointer to it).
const Json* mod_payload(const Json& manifest);

// The id of a mod with this display name: mod_slug of it, "-" trimmed at both ends, "mod" when
// nothing is left. Only a–z, 0–9, "_" and "-" remain.
std::string mod_id_for_name(std::string_view name);

}  // namespace tirvo::mods
