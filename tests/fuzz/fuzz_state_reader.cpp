// Feeds arbitrary bytes to the state-file reader. Whatever it accepts must survive the writer:
// rendering the state and reading the text back gives the same state, and rendering that again
// gives the same text.

#include "state/state_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<tirvo::AppState> state = tirvo::read_state_text(text);
    if (!state) return 0;
    std::string rendered = tirvo::render_state(*state);
    std::optional<tirvo::AppState> again = tirvo::read_state_text(rendered);
    if (!again || !(*again == *state) || tirvo::render_state(*again) != rendered) {
        std::fprintf(stderr, "state does not survive render and read:\n%s\n", rendered.c_str());
        std::abort();
    }
    return 0;
}
