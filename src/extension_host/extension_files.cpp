#include "extension_host/extension_files.h"

namespace tirvo::exthost {

ExtensionFiles::ExtensionFiles(StorageWriter& writer, std::filesystem::path root, Post post)
    : writer_(writer), root_(std::move(root)), post_(std::move(post)) {}

void ExtensionFiles::store(const std::string& id, const std::string& name, Json value,
                           StorageWriter::Done done) {
    auto shared = std::make_shared<const Json>(std::move(value));
    const std::string key = id + "/" + name;
    (*pending_)[key] = shared;
    // Once the file holds the value, the file is what a later load reads again; a value handed
    // over meanwhile stays, as it is newer still.
    auto written = [post = post_, pending = pending_, key, kept = std::weak_ptr<const Json>(shared),
                    done = std::move(done)](Result<void> r) {
        post([pending, key, kept, done, r] {
            auto it = pending->find(key);
            if (r && it != pending->end() && it->second == kept.lock()) pending->erase(it);
            if (done) done(r);
        });
    };
    // The file's stem names it in the reports, beside the storage areas ("{id}/local").
    const std::string stem = name.substr(0, name.rfind('.'));
    writer_.replace(id + "/" + stem, root_ / id, name, std::move(shared), std::move(written));
}

std::optional<Json> ExtensionFiles::stored(const std::string& id, const std::string& name) const {
    if (auto it = pending_->find(id + "/" + name); it != pending_->end()) return *it->second;
    return StorageWriter::read_stored_value(root_ / id, name);
}

}  // namespace tirvo::exthost
