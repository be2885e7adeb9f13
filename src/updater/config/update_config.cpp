// Compiled once per program variant with the values as definitions (see CMakeLists.txt): only
// this small file differs between the released program and the test programs.

#include "updater/update_config.h"

#ifndef TIRVO_VERSION
#error "TIRVO_VERSION must be defined by the build"
#endif
#ifndef TIRVO_UPDATE_BASE_URL
#error "TIRVO_UPDATE_BASE_URL must be defined by the build"
#endif
#ifndef TIRVO_UPDATE_PUBLIC_KEY
#error "TIRVO_UPDATE_PUBLIC_KEY must be defined by the build"
#endif
#ifndef TIRVO_UPDATE_MESSAGE_PREFIX
#error "TIRVO_UPDATE_MESSAGE_PREFIX must be defined by the build"
#endif

namespace tirvo {

static_assert(sizeof(TIRVO_UPDATE_MESSAGE_PREFIX) - 1 == 12,
              "the signed update message begins with exactly 12 bytes");
static_assert(sizeof(TIRVO_UPDATE_PUBLIC_KEY) - 1 == 44,
              "the update key is 44 characters of Base64");

std::string_view program_version() {
    return TIRVO_VERSION;
}

std::string_view update_base_url() {
    return TIRVO_UPDATE_BASE_URL;
}

std::string_view update_public_key() {
    return TIRVO_UPDATE_PUBLIC_KEY;
}

std::string_view update_message_prefix() {
    return TIRVO_UPDATE_MESSAGE_PREFIX;
}

}  // namespace tirvo
