// The extension host's pages: serving the chrome-extension:// scheme's requests from an
// extension's folder, as its serving decision allows.

#include "platform/gtk/extension_host/extension_host_internal.h"

#include "extension_host/extension_pages.h"
#include "protocol/content_server.h"

namespace tirvo::platform::gtk {

void GtkExtensionHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkExtensionHost*>(self)->serve(request);
}

void GtkExtensionHost::serve(WebKitURISchemeRequest* request) {
    ProtocolRequest req = protocol_request_of(request);
    const exthost::ExtensionAddress address = exthost::parse_extension_address(req.uri);
    auto it = extensions_.find(address.id);
    ProtocolResponse response = not_found_response();
    if (it == extensions_.end() || !address.relative) {
        finish_scheme_request(request, response);
        return;
    }
    Extension& ext = *it->second;
    // Who asks: the Origin header where the engine sends one, else the view and the document
    // it shows.
    exthost::PageRequester who;
    who.origin_header = req.header("Origin");
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    who.background = view && view == ext.background;
    if (GtkWebView* gv = GtkWebView::from(view)) {
        who.view_url = gv->committed_url();
        who.host_requested_url = gv->host_requested_url();
    }
    const exthost::PageServing serving =
        exthost::serving_decision(ext.manifest, ext.id, *address.relative, req.uri, who);
    if (serving.kind == exthost::PageServing::Kind::BackgroundPage) {
        response = plain_response(200, "text/html; charset=utf-8", serving.body);
    } else if (serving.kind == exthost::PageServing::Kind::File) {
        response = serve_file(ext.folder / serving.relative, req, &ext.folder);
    }
    if (serving.allow_origin)
        response.headers.emplace_back("Access-Control-Allow-Origin", *serving.allow_origin);
    finish_scheme_request(request, response);
}

}  // namespace tirvo::platform::gtk
