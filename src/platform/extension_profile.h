#pragma once

#include "util/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tirvo::platform {

// An unpacked browser extension as the engine knows it: the id the engine gave it (which need
// not equal its folder's name) and the name it reports.
struct EngineExtension {
    std::string id;
    std::string name;
};

// The browser extensions loaded into the tab views' profile. The engine keeps them across runs,
// so the shell synchronises them with its folders at each start of the main page.
//
// Every call either is refused at once (an error carrying the engine's text, and its callback
// is never called) or is accepted and answers exactly once, later, on the loop's thread and
// never from inside the call itself, so the caller's handler has returned by then.
class ExtensionProfile {
  public:
    virtual ~ExtensionProfile() = default;

    // The extensions the profile holds. The answer is none when the engine completed the call
    // without a list.
    using ListDone = std::function<void(std::optional<std::vector<EngineExtension>>)>;
    virtual Result<void> list_extensions(ListDone done) = 0;

    // Takes one extension, by the engine's id, out of the profile.
    using RemoveDone = std::function<void(Result<void>)>;
    virtual Result<void> remove_extension(const std::string& engine_id, RemoveDone done) = 0;

    // Loads the unpacked extension in a folder (the one holding its manifest.json). The answer
    // is the loaded extension, none when the engine completed without one, or an error with the
    // engine's text (a manifest it cannot read, a version it does not run).
    using AddDone = std::function<void(Result<std::optional<EngineExtension>>)>;
    virtual Result<void> add_extension_folder(const std::filesystem::path& folder,
                                              AddDone done) = 0;
};

}  // namespace tirvo::platform
