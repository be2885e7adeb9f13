/*
 * Decides whether updates are possible and turns an UpdateStatus into JSON. As is_installed is
 * constantly false, the environment override alone decides. initial_update_status stores that
 * decision in the state text, while update_info_json evaluates it afresh, so a later change of the
 * variable shows in enabled but not in state.
 */
#include "updater/update_status.h"

#include "util/text.h"

#include <cstdlib>

namespace tirvo {

std::optional<std::string> update_url_override() {
    const char* value = std::getenv("TIRVO_UPDATE_URL");
    // The null test must come first, since the other two read the string.
    if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool is_installed() {
    return false;
}

bool updates_possible() {
    return is_installed() || update_url_override().has_value();
}

UpdateStatus initial_update_status() {
    UpdateStatus status;
    status.state = updates_possible() ? "idle" : "disabled";
    return status;
}

Json update_status_json(const UpdateStatus& status) {
    return Json{{"current", status.current},
                {"latest", status.latest},
                {"message", status.message},
                {"progress", status.progress},
                {"state", status.state}};
}

Json update_info_json(const UpdateStatus& status) {
    return Json{{"enabled", updates_possible()},
                {"installed", is_installed()},
                {"status", update_status_json(status)}};
}

}  // namespace tirvo
