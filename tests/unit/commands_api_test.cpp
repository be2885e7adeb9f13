// chrome.commands without the engine: Chrome's shortcut texts, the browser's own shortcuts
// that stay the browser's, and the commands a manifest gives.

#include "extension_host/commands_api.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

TEST(CommandsApi, ShortcutTextTable) {
    struct Case {
        const char* text;
        std::optional<std::string> shortcut;
    };
    const Case cases[] = {
        {"Ctrl+Shift+Y", "Ctrl+Shift+Y"},
        {"ctrl+shift+y", "Ctrl+Shift+Y"},
        {"Command+B", "Ctrl+B"},
        {"Alt+Shift+pageup", "Alt+Shift+PageUp"},
        {"Ctrl+9", "Ctrl+9"},
        {"Ctrl+Comma", "Ctrl+Comma"},
        {"Shift+Y", std::nullopt},        // Ctrl or Alt is needed
        {"Ctrl+Alt+Y", std::nullopt},     // not both
        {"Ctrl+Ctrl+Y", std::nullopt},
        {"Ctrl+YY", std::nullopt},
        {"Ctrl+F13", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Y", std::nullopt},
        {"Ctrl+Shift+Alt+Y", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalized_shortcut(c.text), c.shortcut) << c.text;
    for (const char* own : {"Ctrl+T", "Ctrl+W", "Ctrl+L", "Ctrl+D", "Ctrl+5", "Ctrl+Shift+5"})
        EXPECT_TRUE(browser_shortcut(own)) << own;
    for (const char* free : {"Ctrl+B", "Ctrl+Shift+Y", "Alt+T"}) EXPECT_FALSE(browser_shortcut(free)) << free;
}

TEST(CommandsApi, ManifestCommandsKeepTheBrowsersShortcuts) {
    HostManifest m;
    m.raw = Json::parse(R"({"commands": {
        "_execute_action": {"suggested_key": {"default": "Ctrl+B", "mac": "Command+B"}},
        "run": {"suggested_key": {"default": "Ctrl+Shift+Y", "linux": "Alt+Shift+Y"},
                "description": "Laufen"},
        "neu": {"suggested_key": "Ctrl+T", "description": "Des Browsers"},
        "doppelt": {"suggested_key": {"default": "Ctrl+B"}},
        "ohne": {"description": "Ohne Taste"},
        "kaputt": "x"}})");
    const auto commands = manifest_commands(m);
    const Json all = commands_json(commands);
    // In the manifest's (sorted) order; the browser's Ctrl+T and a second Ctrl+B stay unset,
    // Linux takes its own suggestion.
    EXPECT_EQ(all, Json::parse(R"([
        {"name": "_execute_action", "description": "", "shortcut": "Ctrl+B"},
        {"name": "doppelt", "description": "", "shortcut": ""},
        {"name": "neu", "description": "Des Browsers", "shortcut": ""},
        {"name": "ohne", "description": "Ohne Taste", "shortcut": ""},
        {"name": "run", "description": "Laufen", "shortcut": "Alt+Shift+Y"}])"));
}

// A pressed key finds the command with that shortcut; the browser's own keys and texts that are
// no shortcut find none, and the event names the command and the tab.
TEST(CommandsApi, PressedKeysFindTheirCommand) {
    const std::vector<Command> commands = {{"_execute_action", "", "Alt+Shift+P"},
                                           {"no-key", "", ""},
                                           {"open", "Öffnen", "Ctrl+Shift+Y"}};
    const std::pair<const char*, const char*> cases[] = {
        {"ctrl+shift+y", "open"},
        {"Ctrl+Shift+Y", "open"},
        {"Alt+Shift+P", "_execute_action"},
        {"Ctrl+Shift+U", nullptr},
        {"Ctrl+T", nullptr},  // the browser's own
        {"", nullptr},
        {"Ctrl+Shift+Y+Z", nullptr},
        {"Ctrl+\xC3\xA4", nullptr},
    };
    for (const auto& [key, name] : cases) {
        const auto shortcut = extension_shortcut(key);
        const Command* c = shortcut ? command_for(commands, *shortcut) : nullptr;
        if (!name) {
            EXPECT_EQ(c, nullptr) << key;
        } else {
            ASSERT_NE(c, nullptr) << key;
            EXPECT_EQ(c->name, name) << key;
        }
    }
    EXPECT_FALSE(extension_shortcut("Ctrl+T").has_value());
    EXPECT_EQ(command_for(commands, ""), nullptr);
    EXPECT_EQ(command_event(commands[2], Json{{"id", 4}}),
              (Json{{"type", "event"},
                    {"event", "commands.onCommand"},
                    {"args", Json::array({"open", {{"id", 4}}})}}));
    EXPECT_EQ(command_event(commands[2], nullptr)["args"], Json::array({"open", nullptr}));
}

}  // namespace
}  // namespace tirvo::exthost
