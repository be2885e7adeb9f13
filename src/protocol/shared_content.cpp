#include "protocol/shared_content.h"

#include <mutex>
#include <utility>

namespace tirvo {

SharedContent::SharedContent(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

std::filesystem::path SharedContent::data_dir() const {
    std::shared_lock lock(mutex_);
    return data_dir_;
}

std::string SharedContent::newtab_json() const {
    std::shared_lock lock(mutex_);
    return newtab_json_;
}

void SharedContent::set_newtab_json(std::string json) {
    {
        std::unique_lock lock(mutex_);
        newtab_json_.swap(json);
    }
    // `json` now holds the previous text and is freed here, outside the lock.
}

}  // namespace tirvo
