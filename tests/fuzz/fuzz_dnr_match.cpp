// Feeds arbitrary rules and addresses to the redirect matcher of the web processes: the bytes up
// to the first newline are the filter (a urlFilter, or a regexFilter when they start with "r:"),
// the next line the redirect's substitution, the rest the request's address. Whatever it
// redirects to must be a target a redirect may go to.

#include "extension_host/dnr_match.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tirvo::exthost;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t first = text.find('\n');
    if (first == std::string_view::npos) return 0;
    const size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos) return 0;
    std::string filter(text.substr(0, first));
    const std::string substitution(text.substr(first + 1, second - first - 1));
    DnrRequest request;
    request.url = "https://a.test/" + std::string(text.substr(second + 1));
    request.initiator = "https://b.test/";
    const bool regex = filter.rfind("r:", 0) == 0;
    tirvo::Json condition = tirvo::Json::object();
    tirvo::Json redirect = {{"url", "https://ziel.test/"}};
    if (regex) {
        condition["regexFilter"] = filter.substr(2);
        redirect = {{"regexSubstitution", substitution}};
    } else {
        condition["urlFilter"] = filter;
    }
    const tirvo::Json rule = {{"id", 1},
                              {"action", {{"type", "redirect"}, {"redirect", redirect}}},
                              {"condition", condition}};
    // Invalid text (not UTF-8) cannot be a JSON string; such rules never come this far.
    try {
        (void)rule.dump();
    } catch (...) {
        return 0;
    }
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    auto matcher = DnrMatcher::build(tirvo::Json::array(
        {{{"id", id}, {"hosts", {"<all_urls>"}}, {"rules", tirvo::Json::array({rule})}}}));
    if (auto found = matcher->redirect(request)) {
        if (!redirect_target_allowed(found->url, id)) {
            std::fprintf(stderr, "redirect to a refused target: %s\n", found->url.c_str());
            std::abort();
        }
    }
    return 0;
}
