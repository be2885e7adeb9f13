#include "main/page_constants.h"

#include "state/app_state.h"
#include "state/settings_json.h"
#include "util/url.h"

namespace tirvo {

Json page_constants() {
    Json openable = Json::array();
    for (const std::string_view prefix : kOpenablePrefixes) openable.push_back(std::string(prefix));
    return Json{{"defaults", settings_to_json(default_settings())}, {"openable", openable}};
}

std::string page_constants_script(const Json& constants) {
    // JSON is a JavaScript expression, so the object is written as it stands; it is frozen
    // through every level, so that no script of the page changes what another one reads.
    return "'use strict';\n"
           "(() => {\n"
           "  const freeze = (v) => {\n"
           "    if (v && typeof v === 'object') {\n"
           "      Object.values(v).forEach(freeze);\n"
           "      Object.freeze(v);\n"
           "    }\n"
           "    return v;\n"
           "  };\n"
           "  Object.defineProperty(window, 'tirvoConstants', { value: freeze(" +
           to_compact_json(constants) +
           ") });\n"
           "})();\n";
}

}  // namespace tirvo
