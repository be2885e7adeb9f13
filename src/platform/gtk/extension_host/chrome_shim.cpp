#include "platform/gtk/extension_host/chrome_shim.h"

#include <cstdint>

// The script's bytes go into read-only data as they are; the build passes the file's path and
// rebuilds this file whenever the script changes.
__asm__(
    ".pushsection .rodata.tirvo_chrome_shim,\"a\",@progbits\n"
    ".globl tirvo_chrome_shim_data\n"
    ".hidden tirvo_chrome_shim_data\n"
    ".globl tirvo_chrome_shim_size\n"
    ".hidden tirvo_chrome_shim_size\n"
    "tirvo_chrome_shim_data:\n"
    ".incbin \"" TIRVO_CHROME_SHIM_PATH
    "\"\n"
    "tirvo_chrome_shim_end:\n"
    ".balign 8\n"
    "tirvo_chrome_shim_size:\n"
    ".quad tirvo_chrome_shim_end - tirvo_chrome_shim_data\n"
    ".popsection\n");

extern "C" const char tirvo_chrome_shim_data[];
extern "C" const std::uint64_t tirvo_chrome_shim_size;

namespace tirvo::platform::gtk {

std::string_view chrome_shim_source() {
    return std::string_view(tirvo_chrome_shim_data, tirvo_chrome_shim_size);
}

}  // namespace tirvo::platform::gtk
