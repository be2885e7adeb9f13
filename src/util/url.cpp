/*
 * Builds the program's internal addresses and sorts typed text into a kept URL, a local or dotted
 * host, or a search. The new-tab functions go through internal_base, so empty input ends at the
 * same address that is_newtab_url tests for. The mod base is the one piece of mutable state; it is
 * read afresh on each call, so strings built earlier keep the old base.
 */
#include "util/url.h"

#include "util/text.h"

#include <array>

namespace tirvo {

namespace {
std::string& mod_base() {
    static std::string base = "tirvo://mod";
    return base;
}
}  // namespace

std::string internal_base(InternalHost host) {
    switch (host) {
        case InternalHost::App:
            return "tirvo://app";
        case InternalHost::Ext:
            return "tirvo://ext";
        case InternalHost::Mod:
            return mod_base();
    }
    return {};
}

void set_mod_host_base(std::string base) {
    mod_base() = std::move(base);
}

std::string newtab_url() {
    return internal_base(InternalHost::App) + "/newtab.html";
}

bool is_newtab_url(std::string_view url) {
    return starts_with(url, newtab_url());
}

bool is_openable_address(std::string_view url) {
    for (const std::string_view prefix : kOpenablePrefixes) {
        if (url.size() < prefix.size()) continue;
        bool same = true;
        for (size_t i = 0; i < prefix.size() && same; ++i) {
            const char c = url[i];
            // Only the address is folded, so entries of kOpenablePrefixes must be lower case to
            // match.
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == prefix[i];
        }
        if (same) return true;
    }
    return false;
}

std::string normalize_input(std::string_view text, std::string_view search_template) {
    const std::string t = trim_unicode_white_space(text);
    if (t.empty()) return newtab_url();
    const std::string l = to_lower_unicode(t);

    static constexpr std::array<std::string_view, 8> kept_schemes = {
        "http://", "https://",     "file://", "about:", "chrome-extension://",
        "edge://", "view-source:", "data:"};
    // Runs before the space test, so "data:text/plain,a b" stays a URL; the lower-cased copy is
    // only compared, and t keeps its case.
    for (auto scheme : kept_schemes) {
        if (starts_with(l, scheme)) return t;
    }

    auto search = [&]() {
        const std::string encoded = percent_encode_alnum(t);
        std::string out;
        std::string_view rest = search_template;
        for (;;) {
            const size_t at = rest.find("%s");
            if (at == std::string_view::npos) break;
            out.append(rest.substr(0, at));
            out.append(encoded);
            // Skips the placeholder in the template only, so inserted text is not scanned again.
            rest.remove_prefix(at + 2);
        }
        out.append(rest);
        return out;
    };

    if (t.find(' ') != std::string::npos) return search();
    if (starts_with(l, "localhost") || starts_with(l, "127.0.0.1")) return "http://" + t;

    const std::string_view host = std::string_view(t).substr(0, t.find('/'));
    // "/a.b" gives an empty host; the dot test fails first, which keeps back() off an empty view.
    if (host.find('.') != std::string_view::npos && host.back() != '.' && t.front() != '.') {
        return "https://" + t;
    }
    return search();
}

}  // namespace tirvo
