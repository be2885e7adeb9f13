#pragma once

// The files of one value each that an extension keeps beside its storage areas (its alarms,
// registered scripts and network rules, under "{root}/{id}/{name}"): each new value goes to the
// storage writer, and until the writer has it on the disk the value handed over is newer than
// the file, so that a load in the same run starts from it. Everything but the writer's own work
// runs on the loop's thread.

#include "extension_host/storage_writer.h"
#include "util/json.h"
#include "util/result.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tirvo::exthost {

class ExtensionFiles {
  public:
    // Runs fn on the loop's thread later, or never when the owner is gone by then. Called on
    // the writer's thread.
    using Post = std::function<void(std::function<void()> fn)>;

    // writer must outlive this. The writer's reports may come after this is gone: they hold
    // what they need, and post decides whether they still run.
    ExtensionFiles(StorageWriter& writer, std::filesystem::path root, Post post);

    // The file's new value, handed to the writer. done, when given, is called on the loop once
    // the value is on the disk (ok) or its write failed (the reason; the writer tries again).
    void store(const std::string& id, const std::string& name, Json value,
               StorageWriter::Done done = nullptr);
    // The value as last handed over in this run and not yet written, else as the file holds it;
    // none when there is none or the file does not read (a link, a pipe, no JSON).
    std::optional<Json> stored(const std::string& id, const std::string& name) const;

  private:
    StorageWriter& writer_;
    std::filesystem::path root_;
    Post post_;
    // The values handed over and not yet written, by "{id}/{name}"; shared with the reports.
    using Pending = std::map<std::string, std::shared_ptr<const Json>>;
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace tirvo::exthost
