/*
 * Builds the list of browser tools as one JSON array, each entry holding a name, a German
 * description and an input schema. Small helpers make the property objects, object_schema wraps
 * them with the list of required names, and tool joins the result to its name and text.
 * mcp_tool_definitions runs these steps anew on each call and shares no state between calls. The
 * code only describes the tools; it neither runs them nor checks arguments.
 */
#include "mcp/tools.h"

#include <utility>

namespace tirvo {

namespace {

// A braced list of string-keyed pairs becomes a JSON object, so typed("string") gives {"type":
// "string"}.
Json typed(const char* type) {
    return Json{{"type", type}};
}

Json described(const char* type, const char* description) {
    return Json{{"description", description}, {"type", type}};
}

// Shared so that the wording stays the same for each tool. Whether tab_id may be left out is
// decided by the tool's required list, not by this text: browser_select_tab and browser_close_tab
// require it.
Json tab_schema() {
    return described("integer", "Tab-ID aus browser_list_tabs (Standard: aktiver Tab)");
}

Json tool(const char* name, const char* description, Json schema) {
    Json t = Json::object();
    t["description"] = description;
    t["inputSchema"] = std::move(schema);
    t["name"] = name;
    return t;
}

}  // namespace

// Names in required are not compared with the keys of properties, so a renamed property must be
// changed in both arguments.
Json object_schema(Json properties, const std::vector<std::string>& required) {
    Json schema = Json::object();
    // Anything but an object, such as null, is replaced by {}, so "properties" is an object in the
    // finished schema.
    schema["properties"] = properties.is_object() ? std::move(properties) : Json::object();
    // Set before the loop so that a tool without required arguments still carries [] instead of
    // lacking the key.
    schema["required"] = Json::array();
    for (const std::string& name : required) schema["required"].push_back(name);
    schema["type"] = "object";
    return schema;
}

Json mcp_tool_definitions() {
    const Json none = Json::object();
    // The array keeps the order of the calls below.
    Json tools = Json::array();
    tools.push_back(tool("browser_list_tabs",
                         "Listet alle Arbeitsflächen mit ihren Tabs (ID, Titel, URL, aktiv).",
                         object_schema(none, {})));
    tools.push_back(tool(
        "browser_open_tab",
        "Öffnet eine URL (oder Suchbegriff) in einem neuen Tab und wartet aufs Laden.",
        object_schema({{"url", typed("string")},
                       {"workspace", described("integer", "Index der Arbeitsfläche (optional)")}},
                      {"url"})));
    tools.push_back(
        tool("browser_navigate", "Lädt eine URL (oder Suchbegriff) im Tab und wartet aufs Laden.",
             object_schema({{"tab_id", tab_schema()}, {"url", typed("string")}}, {"url"})));
    tools.push_back(tool("browser_select_tab", "Wechselt zu einem Tab (lädt ihn, falls nötig).",
                         object_schema({{"tab_id", tab_schema()}}, {"tab_id"})));
    tools.push_back(tool("browser_close_tab", "Schließt einen Tab.",
                         object_schema({{"tab_id", tab_schema()}}, {"tab_id"})));
    tools.push_back(
        tool("browser_history", "Zurück, vor oder neu laden.",
             object_schema({{"action", Json{{"enum", Json::array({"back", "forward", "reload"})},
                                            {"type", "string"}}},
                            {"tab_id", tab_schema()}},
                           {"action"})));
    tools.push_back(tool("browser_switch_workspace", "Wechselt die Arbeitsfläche (Index ab 0).",
                         object_schema({{"index", typed("integer")}}, {"index"})));
    // The 20000 is only descriptive text, with no "default" key in the schema; changing it here
    // changes no limit.
    tools.push_back(
        tool("browser_get_text", "Gibt Titel, URL und sichtbaren Text der Seite zurück.",
             object_schema(
                 {{"max_chars", described("integer", "Standard 20000")}, {"tab_id", tab_schema()}},
                 {})));
    tools.push_back(tool("browser_get_links",
                         "Listet Links der Seite (Text und Ziel), höchstens 200.",
                         object_schema({{"tab_id", tab_schema()}}, {})));
    // Either selector or text can name the element, so neither is required, and the schema also
    // accepts a call with neither.
    tools.push_back(tool(
        "browser_click",
        "Klickt ein Element – per CSS-Selektor oder per sichtbarem Text (Links, Buttons).",
        object_schema(
            {{"selector", typed("string")}, {"tab_id", tab_schema()}, {"text", typed("string")}},
            {})));
    tools.push_back(tool(
        "browser_type",
        "Schreibt Text in ein Eingabefeld, optional mit Absenden (Enter). selector ist ein "
        "CSS-Selektor oder ein Teil von Name/Platzhalter/Beschriftung des Feldes; ohne Treffer "
        "listet der Fehler die sichtbaren Felder auf.",
        object_schema({{"selector", typed("string")},
                       {"submit", typed("boolean")},
                       {"tab_id", tab_schema()},
                       {"text", typed("string")}},
                      {"selector", "text"})));
    // Only code is required: {"code": "1+1"} satisfies the schema.
    tools.push_back(
        tool("browser_run_js",
             "Führt JavaScript in der Seite aus und gibt das Ergebnis des letzten "
             "Ausdrucks als JSON zurück (ein Promise wird höchstens 10 s abgewartet).",
             object_schema({{"code", typed("string")}, {"tab_id", tab_schema()}}, {"code"})));
    tools.push_back(tool("browser_screenshot",
                         "Bildschirmfoto des sichtbaren Bereichs des aktiven Tabs (PNG).",
                         object_schema({{"tab_id", tab_schema()}}, {})));
    tools.push_back(tool("browser_downloads",
                         "Listet die Downloads dieser Sitzung (Datei, Fortschritt, Status).",
                         object_schema(none, {})));
    return tools;
}

}  // namespace tirvo
