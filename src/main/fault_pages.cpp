#include "main/fault_pages.h"

#include "util/text.h"

#include <string_view>

namespace tirvo {

namespace {

// Text made safe to stand in HTML, in an element or in a quoted attribute.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A page in the chrome's colours. It runs no script of the page it stands in for; the address
// and the reason are text only.
std::string page(const std::string& title, const std::string& heading, const std::string& text,
                 const std::string& detail, const std::string& button_uri) {
    std::string html =
        "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>" +
        html_escape(title) +
        "</title><style>"
        "html{background:#100f18;color:#f3f3f7;font:15px system-ui,Cantarell,'Noto Sans',"
        "sans-serif}body{margin:0;min-height:100vh;display:flex;align-items:center;"
        "justify-content:center}main{max-width:560px;padding:32px;border-radius:12px;"
        "background:rgba(255,255,255,.04);border:1px solid rgba(255,255,255,.08)}"
        "h1{font-size:22px;margin:0 0 12px}p{color:#a9a9b8;line-height:1.5;"
        "overflow-wrap:anywhere}code{color:#f3f3f7}button{margin-top:12px;padding:8px 18px;"
        "border-radius:8px;border:0;background:hsl(352 90% 58%);color:#fff;font:inherit;"
        "cursor:pointer}</style></head><body><main><h1>" +
        html_escape(heading) + "</h1><p>" + html_escape(text) + "</p>";
    if (!detail.empty()) html += "<p><code>" + html_escape(detail) + "</code></p>";
    if (!button_uri.empty()) {
        // The address goes in as an attribute; the script reads it from there, so no text of
        // the address is ever script source.
        html += "<button id=\"reload\" data-uri=\"" + html_escape(button_uri) +
                "\">Neu laden</button><script>document.getElementById('reload').onclick ="
                " e => location.replace(e.currentTarget.dataset.uri);</script>";
    }
    return html + "</main></body></html>";
}

// Why a page that could not be loaded is missing, as the user reads it below the address.
std::string load_fault_reason(const platform::PageFault& fault) {
    using Kind = platform::PageFault::Kind;
    switch (fault.kind) {
        case Kind::RefusedRedirect:
            return "Der Server hat auf eine Adresse weitergeleitet, die eine Webseite nicht "
                   "öffnen darf (eine lokale Datei oder eine Seite des Browsers).";
        case Kind::BlockedPort:
            return "Der Browser-Kern hat diese Adresse gesperrt (unsicherer Port).";
        case Kind::LoadFailed:
        case Kind::Crashed:
            break;
    }
    return to_valid_utf8_lossy(fault.engine_reason);
}

}  // namespace

std::string fault_page_html(const platform::PageFault& fault) {
    const std::string url = to_valid_utf8_lossy(fault.url);
    if (fault.kind == platform::PageFault::Kind::Crashed) {
        return page("Seite abgestürzt", "Die Seite ist abgestürzt",
                    "Der Prozess, der diese Seite anzeigte, wurde beendet. Neu laden öffnet sie "
                    "erneut.",
                    url, url);
    }
    return page("Seite nicht erreichbar", "Die Seite konnte nicht geladen werden",
                "Die Adresse " + url + " ist nicht erreichbar.", load_fault_reason(fault), "");
}

std::string chrome_fault_page_html(const platform::PageFault& fault) {
    if (fault.kind == platform::PageFault::Kind::Crashed) return "";
    return fault_page_html(fault);
}

}  // namespace tirvo
