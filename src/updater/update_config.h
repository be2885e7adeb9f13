#pragma once

// The build-time constants of the updater: the program's version, the update server's https
// base URL, the public key that signs releases and the prefix of the signed message. They are
// defined in config/update_config.cpp, which the build compiles once per variant (the released
// program, the test programs signed with the test key), so each executable links one of them.

#include <string_view>

namespace tirvo {

// The one version of the program ("1.0.2"); the user agent and the version comparison use it.
std::string_view program_version();

// The update server's base URL, without a trailing "/".
std::string_view update_base_url();

// The release signing key: 44 characters of standard Base64 for the 32-byte Ed25519 key.
std::string_view update_public_key();

// The 12 ASCII bytes in front of every signed update message.
std::string_view update_message_prefix();

}  // namespace tirvo
