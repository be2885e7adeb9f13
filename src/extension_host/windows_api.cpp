/*
 * Answers chrome.windows calls for a browser with a single window. windows_call looks the method
 * up in a table of handlers; "get" and "update" first check the windowId, and the answers are
 * built by window_json, which takes its tab list from tab_json. No call changes anything, "update"
 * included.
 */
#include "extension_host/windows_api.h"

#include "extension_host/tabs_api.h"

#include <functional>
#include <map>

namespace tirvo::exthost {

namespace {

bool populate_of(const Json& args) {
    const Json* options = json_member(args, "queryOptions");
    return options && options->is_object() && json_bool(*options, "populate").value_or(false);
}

// The window a windowId names here: the one window, by its id or as the current one.
Result<void> known_window(const Json& args) {
    // A missing windowId is refused like a wrong one: 7 gives "No window with id: 7.", and without
    // one the text says "undefined". kWindowIdNone is refused as well.
    const Json* id = json_member(args, "windowId");
    if (id && id->is_number_integer() &&
        (id->get<int64_t>() == kWindowId || id->get<int64_t>() == kWindowIdCurrent))
        return {};
    return make_error("No window with id: " + (id ? id->dump() : std::string("undefined")) + ".");
}

}  // namespace

Json window_json(const std::vector<ExtensionTab>& tabs, bool populate) {
    Json out = {{"id", kWindowId},           {"focused", true},      {"incognito", false},
                {"alwaysOnTop", false},      {"type", "normal"},     {"state", "normal"}};
    // Without populate the tabs key is absent; with it, an empty tab list still gives an empty
    // array.
    if (populate) {
        Json list = Json::array();
        for (const auto& t : tabs) list.push_back(tab_json(t));
        out["tabs"] = list;
    }
    return out;
}

Result<Json> windows_call(std::string_view method, const Json& args,
                          const std::vector<ExtensionTab>& tabs) {
    using Handler = std::function<Result<Json>()>;
    // Always holds a value, which is why "getAll" can dereference the result without a check.
    const auto current = [&]() -> Result<Json> { return window_json(tabs, populate_of(args)); };
    // Built anew for each call, because the handlers refer to this call's args and tabs; a static
    // table would keep references to arguments that are gone.
    const std::map<std::string_view, Handler> table = {
        {"get",
         [&]() -> Result<Json> {
             if (auto known = known_window(args); !known) return make_error(known.error());
             return current();
         }},
        {"getCurrent", current},
        {"getLastFocused", current},
        {"getAll", [&]() -> Result<Json> { return Json::array({*current()}); }},
        {"update",
         [&]() -> Result<Json> {
             if (auto known = known_window(args); !known) return make_error(known.error());
             return window_json(tabs, false);
         }},
    };
    auto handler = table.find(method);
    if (handler == table.end())
        return make_error("windows." + std::string(method) +
                          " wird von diesem Browser nicht unterstützt.");
    return handler->second();
}

}  // namespace tirvo::exthost
