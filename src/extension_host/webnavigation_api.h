#pragma once

// The engine-free half of chrome.webNavigation: the details of its events for a tab's top
// document, from the engine's load events.

#include "extension_host/host_manifest.h"
#include "util/json.h"

#include <cstdint>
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

}  // namespace tirvo::exthost
