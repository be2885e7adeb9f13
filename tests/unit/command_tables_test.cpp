// The command tables against what sends into them: the main UI page's commands against the
// embedded pages, and the agent tools' handlers against the tool catalogue the agent is shown.

#include "assets/embedded_assets.h"
#include "main/agent_tools.h"
#include "main/commands.h"
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

namespace tirvo {
namespace {

bool is_page_file(std::string_view name) {
    return name.ends_with(".js") || name.ends_with(".html");
}

TEST(UiCommandTables, EveryNameHasOneEntryAndIsFoundByIt) {
    std::map<std::string, int> seen;
    for (const UiCommandTable& table : ui_command_tables()) {
        for (const UiCommand& command : table) {
            SCOPED_TRACE(std::string(command.name));
            ++seen[std::string(command.name)];
            EXPECT_FALSE(command.name.empty());
            EXPECT_NE(command.run, nullptr);
            EXPECT_EQ(find_ui_command(command.name), &command);
        }
    }
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
    // Names are matched exactly, as the pages send them.
    for (const char* name : {"", "Back", "dlopen"}) {
        EXPECT_EQ(find_ui_command(name), nullptr) << name;
    }
}

// A command a page sends by its literal name, send('…', …) or a button's data-cmd="…", that no
// table knows would be dropped without a word: a mistyped or lost command.
TEST(UiCommandTables, EveryCommandThePagesNameHasAnEntry) {
    const std::regex sent(R"(send\('([A-Za-z]+)'|data-cmd="([A-Za-z]+)\")");
    std::set<std::string> named;
    for (const EmbeddedAsset& asset : embedded_assets()) {
        if (!is_page_file(asset.name)) continue;
        const std::string text(asset.bytes);
        for (std::sregex_iterator it(text.begin(), text.end(), sent), end; it != end; ++it) {
            const std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            named.insert(name);
            EXPECT_NE(find_ui_command(name), nullptr) << name << " in " << asset.name;
        }
    }
    // The pages name most commands so: a pattern that stopped matching would pass unseen.
    EXPECT_GE(named.size(), 40u);
}

TEST(AgentToolTable, EveryCatalogueToolHasAHandlerAndEveryHandlerAnEntry) {
    std::multiset<std::string> catalogue;
    for (const Json& tool : mcp_tool_definitions()) {
        catalogue.insert(tool.at("name").get<std::string>());
    }
    std::multiset<std::string> handled;
    for (std::string_view name : agent_tool_names()) handled.insert(std::string(name));
    EXPECT_EQ(handled, catalogue);
    EXPECT_EQ(std::set<std::string>(handled.begin(), handled.end()).size(), handled.size());
}

}  // namespace
}  // namespace tirvo
