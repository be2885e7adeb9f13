/*
 * Maps the engine's load steps to chrome.webNavigation events and decides which steps are passed
 * on. navigation_events and hears_navigation depend on their arguments alone, whereas LoadSteps
 * remembers the failed address of each view. Steps must therefore reach told in the order they
 * happen, and forget must be called when a view goes, as a later view could get the same pointer
 * as its key.
 */
#include "extension_host/webnavigation_api.h"

#include <algorithm>

namespace tirvo::exthost {

std::vector<Json> navigation_events(LoadStep step, uint64_t tab_id, const std::string& url,
                                    double time_ms, const std::string& error) {
    const Json base = {{"tabId", tab_id},       {"url", url},       {"frameId", 0},
                       {"parentFrameId", -1},   {"timeStamp", time_ms},
                       {"processId", -1},       {"frameType", "outermost_frame"}};
    auto item = [&](const char* name, Json details) {
        return Json{{"event", std::string("webNavigation.") + name}, {"args", {details}}};
    };
    switch (step) {
        case LoadStep::Started:
            return {item("onBeforeNavigate", base)};
        case LoadStep::Committed: {
            Json d = base;
            d["transitionType"] = "link";
            d["transitionQualifiers"] = Json::array();
            return {item("onCommitted", d)};
        }
        case LoadStep::Finished:
            return {item("onDOMContentLoaded", base), item("onCompleted", base)};
        case LoadStep::Failed: {
            Json d = base;
            d["error"] = error.empty() ? "net::ERR_FAILED" : error;
            return {item("onErrorOccurred", d)};
        }
    }
    return {};
}

bool hears_navigation(const HostManifest& manifest) {
    const Json* permissions = json_member(manifest.raw, "permissions");
    return permissions && permissions->is_array() &&
           std::find(permissions->begin(), permissions->end(), Json("webNavigation")) !=
               permissions->end();
}

bool LoadSteps::told(const void* view, LoadStep step, const std::string& url) {
    // After Failed at A, a Started at A and a Finished at any address are held back. Started at B
    // drops the entry and is told. A second Failed is told too, and its own address replaces the
    // old one.
    auto failed = failed_.find(view);
    if (failed != failed_.end()) {
        const bool other_load = step == LoadStep::Started && failed->second != url;
        if (!other_load && step != LoadStep::Failed) return false;
        failed_.erase(failed);
    }
    if (step == LoadStep::Failed) failed_[view] = url;
    return true;
}

}  // namespace tirvo::exthost
