/*
 * Splits an extension address into id and path, decides what a request for that path gets, and
 * builds the page that loads the background code. The results of parse_extension_address have the
 * form serving_decision takes; that one first settles who asks, then falls back on the manifest's
 * web-accessible check, and has background_page_html write the body of the background page.
 */
#include "extension_host/extension_pages.h"

#include "util/json.h"

#include <cctype>
#include <vector>

namespace tirvo::exthost {

namespace {

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it stays as it is: "a%20b" becomes "a b", "50%" stays
        // "50%".
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string extension_origin(const std::string& id) {
    return std::string(kExtensionScheme) + "://" + id;
}

ExtensionAddress parse_extension_address(std::string_view uri) {
    const std::string prefix = std::string(kExtensionScheme) + "://";
    std::string_view rest = uri;
    if (rest.substr(0, prefix.size()) != prefix)
        rest = "";
    else
        rest.remove_prefix(prefix.size());
    const size_t slash = rest.find('/');
    ExtensionAddress out;
    // Without a slash the whole rest is the id; an address of another scheme gives an empty one.
    out.id = std::string(rest.substr(0, slash));
    std::string_view path_part = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    // The query is cut before decoding, so that "%3F" stays part of the path; cleaning comes last,
    // so that it sees "%2e%2e" as "..".
    path_part = path_part.substr(0, path_part.find_first_of("?#"));
    out.relative = clean_relative_path(percent_decoded(path_part));
    return out;
}

PageServing serving_decision(const HostManifest& manifest, const std::string& id,
                             const std::string& relative, const std::string& uri,
                             const PageRequester& who) {
    const std::string origin = extension_origin(id);
    // Who asks: the Origin header where the engine sends one, else the document the view
    // shows.
    bool trusted = false;
    std::string page_url;
    // The first source present decides alone: a foreign Origin header is not outweighed by
    // background or view_url. With no source, page_url stays empty and trusted false.
    if (who.origin_header) {
        trusted = *who.origin_header == origin;
        page_url = *who.origin_header;
    } else if (who.background) {
        trusted = true;
    } else if (who.view_url) {
        page_url = *who.view_url;
        // The slash keeps a longer host that merely begins with this id from matching.
        trusted = page_url.compare(0, origin.size() + 1, origin + "/") == 0 ||
                  who.host_requested_url == uri;
    }
    PageServing out;
    if (!trusted && !is_web_accessible(manifest, relative, page_url)) return out;
    if (relative == kBackgroundPage && trusted) {
        out.kind = PageServing::Kind::BackgroundPage;
        out.body = background_page_html(manifest);
    } else {
        out.kind = PageServing::Kind::File;
        out.relative = relative;
    }
    out.allow_origin = who.origin_header;
    return out;
}

std::string background_page_html(const HostManifest& manifest) {
    std::string html =
        "<!DOCTYPE html><meta charset=\"utf-8\"><title>" + manifest.name + "</title>\n";
    const Json* bg = json_member(manifest.raw, "background");
    const bool module = bg && json_string(*bg, "type").value_or("") == "module";
    std::vector<std::string> files = manifest.background_scripts;
    // A service worker replaces the whole list of background scripts.
    if (!manifest.service_worker.empty()) files = {manifest.service_worker};
    for (const auto& file : files) {
        html += std::string("<script") + (module ? " type=\"module\"" : "") + " src=\"/" +
                clean_relative_path(file).value_or("") + "\"></script>\n";
    }
    return html;
}

}  // namespace tirvo::exthost
