/*
 * Finds an embedded file's bytes by linear scan; an unknown name gives no value.
 */
#include "assets/embedded_assets.h"

namespace tirvo {

std::optional<std::string_view> find_embedded_asset(std::string_view name) {
    for (const EmbeddedAsset& asset : embedded_assets()) {
        if (asset.name == name) return asset.bytes;
    }
    return std::nullopt;
}

}  // namespace tirvo
