/*
 * Getters copy a field under the shared lock and setters swap one in under the exclusive lock, so
 * readers on several threads can run side by side and none sees a half-written text.
 */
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
    return copy_of(newtab_json_);
}

void SharedContent::set_newtab_json(std::string json) {
    replace(newtab_json_, std::move(json));
}

std::string SharedContent::page_constants() const {
    return copy_of(page_constants_);
}

void SharedContent::set_page_constants(std::string script) {
    replace(page_constants_, std::move(script));
}

std::string SharedContent::copy_of(const std::string& field) const {
    std::shared_lock lock(mutex_);
    // The returned string is built before `lock` is destroyed, so a writer cannot swap the field
    // halfway through the copy.
    return field;
}

void SharedContent::replace(std::string& field, std::string text) {
    {
        std::unique_lock lock(mutex_);
        field.swap(text);
    }
    // `text` now holds the previous text and is freed here, outside the lock.
}

}  // namespace tirvo
