#pragma once

// The engine-free half of chrome.webNavigation: the details of its events for a tab's top
// document, from the engine's load events, and which of those steps extensions hear of.

#include "extension_host/host_manifest.h"
#include "util/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tirvo::exthost {

enum class LoadStep { Started, Committed, Finished, Failed };

// The events one step of a load gives, in Chrome's order: { "event", "args" } with Chrome's
// details (tabId, url, frameId 0, parentFrameId -1, timeStamp, and for onCommitted the
// transition, for onErrorOccurred the error). A finished load gives onDOMContentLoaded and
// onCompleted: the engine tells the host of no earlier point.
std::vector<Json> navigation_events(LoadStep step, uint64_t tab_id, const std::string& url,
                                    double time_ms, const std::string& error = "");

// Whether the extension hears these events: Chrome gives them with the "webNavigation"
// permission only.
bool hears_navigation(const HostManifest& manifest);

// Which steps of the loads in each view extensions hear of, by an opaque key of the view. A
// failed load still finishes in the engine, and the error page the browser shows in its place
// loads at the same address; Chrome tells of the error only. The engine then finishes at the
// previous address: all of it until another load starts belongs to the failure.
class LoadSteps {
  public:
    // Whether the step of a load at url in the view is told.
    bool told(const void* view, LoadStep step, const std::string& url);
    // The view is gone.
    void forget(const void* view) { failed_.erase(view); }

  private:
    std::map<const void*, std::string> failed_;  // the address of the load that failed
};

}  // namespace tirvo::exthost
