#pragma once

// What the host answers to a request for a chrome-extension:// address: which extension and
// file it names, who may load it (the extension's own documents, its background and the loads
// the browser itself started get every file; everyone else only the web-accessible ones), and
// the generated page that runs the background scripts. The engine's side reads the request and
// builds the response from the decision.

#include "extension_host/host_manifest.h"

#include <optional>
#include <string>
#include <string_view>

namespace tirvo::exthost {

// The scheme of extension pages.
inline constexpr const char* kExtensionScheme = "chrome-extension";
// The generated page that runs background scripts and service workers.
inline constexpr const char* kBackgroundPage = "_generated_background_page.html";

// chrome-extension://{id}: the origin of an extension's documents.
std::string extension_origin(const std::string& id);

// The extension and the file inside its folder that an address names; the file is none when
// the path leaves the folder or is not a file's path.
struct ExtensionAddress {
    std::string id;
    std::optional<std::string> relative;
};
ExtensionAddress parse_extension_address(std::string_view uri);

// Who asks for an extension's file.
struct PageRequester {
    // The request's Origin header, where the engine sends one.
    std::optional<std::string> origin_header;
    // The request comes from the extension's own background view.
    bool background = false;
    // The address of the document shown in the asking view, when it is one of the browser's
    // views; and what the browser itself last asked that view to load.
    std::optional<std::string> view_url;
    std::string host_requested_url;
};

struct PageServing {
    enum class Kind { NotFound, File, BackgroundPage } kind = Kind::NotFound;
    std::string relative;  // the file, for Kind::File
    std::string body;      // the page, for Kind::BackgroundPage
    // The Access-Control-Allow-Origin the response carries, when the request had an Origin.
    std::optional<std::string> allow_origin;
};

// The decision for a request of uri, which names a file of this extension (id, relative).
PageServing serving_decision(const HostManifest& manifest, const std::string& id,
                             const std::string& relative, const std::string& uri,
                             const PageRequester& who);

// The generated background page: the background scripts (or the service worker) in order.
std::string background_page_html(const HostManifest& manifest);

}  // namespace tirvo::exthost
