/*
 * Checks that the constants handed to pages agree with the core: the defaults equal the JSON of
 * default_settings(), and is_openable_address accepts each listed prefix. object_of cuts the
 * literal back out of the generated script, so that it can be compared with the value it was made
 * from.
 */
#include "main/page_constants.h"
#include "state/app_state.h"
#include "state/settings_json.h"
#include "util/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tirvo {
namespace {

// The object literal of a constants script: the text between the freeze call and its end.
Json object_of(const std::string& script) {
    const std::string open = "value: freeze(";
    const size_t from = script.find(open);
    const size_t to = script.rfind(") });");
    if (from == std::string::npos || to == std::string::npos || to < from) return nullptr;
    // Parsing without exceptions makes broken JSON fail the comparison instead of throwing.
    return Json::parse(script.substr(from + open.size(), to - from - open.size()), nullptr, false);
}

TEST(PageConstants, AreTheCoreDefaultsAndOpenableStarts) {
    const Json constants = page_constants();
    EXPECT_EQ(constants["defaults"], settings_to_json(default_settings()));
    ASSERT_TRUE(constants["openable"].is_array());
    ASSERT_EQ(constants["openable"].size(), kOpenablePrefixes.size());
    for (const Json& start : constants["openable"]) {
        EXPECT_TRUE(is_openable_address(start.get<std::string>())) << start;
    }
    EXPECT_EQ(object_of(page_constants_script(constants)), constants);
}

}  // namespace
}  // namespace tirvo
