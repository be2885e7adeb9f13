#pragma once

// The page scripts as they stand in src/mcp/*.js, placeholders unfilled.

#include <string_view>

namespace tirvo::page_script_sources {

std::string_view text_script();   // %MAX%
std::string_view links_script();  // no placeholders
std::string_view click_script();  // %SEL%, %TXT%
std::string_view type_script();   // %SEL%, %TXT%, %SUBMIT%

}  // namespace tirvo::page_script_sources
