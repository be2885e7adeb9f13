#include "extensions/installed.h"

#include "extensions/folder_helpers.h"
#include "util/file_io.h"
#include "util/folder_swap.h"
#include "util/text.h"
#include "util/url.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace tirvo::extensions {

namespace fs = std::filesystem;

fs::path extensions_dir(const fs::path& data_dir) {
    return data_dir / "extensions";
}

fs::path disabled_extensions_dir(const fs::path& data_dir) {
    return data_dir / "extensions_disabled";
}

bool is_plain_folder_name(std::string_view id) {
    return folders::is_plain_name(id);
}

bool name_less_ci(std::string_view a, std::string_view b) {
    return compare_case_insensitive(a, b) < 0;
}

namespace {

// The system's text for a file-system error, as the program shows such errors.
std::string system_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A member name that reads as an unsigned 32-bit decimal number: digits only, after at most one
// leading "+", leading zeros allowed.
std::optional<uint32_t> icon_size(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

const Json kNull;

const Json& member_or_null(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v ? *v : kNull;
}

std::string icon_url(std::string_view segment, const std::string& id, const std::string& path) {
    return internal_base(InternalHost::Ext) + "/" + std::string(segment) + "/" + id + "/" +
           encode_url_path(path);
}

std::optional<ExtensionInfo> read_extension(const fs::path& folder, std::string id,
                                            std::string_view segment, bool enabled) {
    std::optional<Json> manifest = read_manifest(folder);
    if (!manifest) return std::nullopt;
    const Json& m = *manifest;
    ExtensionInfo info;
    info.id = std::move(id);
    info.name = localize_message(folder, m, json_string(m, "name").value_or(info.id));
    info.version = json_string(m, "version").value_or("");

    // A present "action", whatever it holds, hides "browser_action".
    const Json* action = json_member(m, "action");
    if (!action) action = json_member(m, "browser_action");
    const Json& act = action ? *action : kNull;

    std::optional<std::string> icon_path = json_string(act, "default_icon");
    if (!icon_path) icon_path = pick_extension_icon(member_or_null(act, "default_icon"));
    if (!icon_path) icon_path = pick_extension_icon(member_or_null(m, "icons"));
    if (icon_path) info.icon = icon_url(segment, info.id, *icon_path);

    if (auto popup = json_string(act, "default_popup"); popup && !popup->empty()) {
        const size_t first = popup->find_first_not_of('/');
        info.popup = first == std::string::npos ? std::string() : popup->substr(first);
    }
    info.enabled = enabled;
    return info;
}

void list_folder(const fs::path& root, std::string_view segment, bool enabled,
                 std::vector<ExtensionInfo>& out) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (auto info = read_extension(path, to_valid_utf8_lossy(path.filename().string()),
                                       segment, enabled)) {
            out.push_back(std::move(*info));
        }
    }
}

}  // namespace

std::optional<std::string> pick_extension_icon(const Json& icons) {
    if (!icons.is_object()) return std::nullopt;
    const Json* winner = nullptr;
    uint32_t best = 0;
    // The members come in byte order of their names, so among equal sizes (32 and 032) the
    // last one met, the greater name, wins.
    for (auto it = icons.begin(); it != icons.end(); ++it) {
        auto size = icon_size(it.key());
        if (!size || *size > 128) continue;
        if (!winner || *size >= best) {
            winner = &it.value();
            best = *size;
        }
    }
    if (!winner || !winner->is_string()) return std::nullopt;
    return winner->get<std::string>();
}

std::vector<ExtensionInfo> list_extensions(const fs::path& data_dir) {
    std::vector<ExtensionInfo> list;
    list_folder(extensions_dir(data_dir), "on", true, list);
    list_folder(disabled_extensions_dir(data_dir), "off", false, list);
    std::stable_sort(list.begin(), list.end(), [](const ExtensionInfo& a, const ExtensionInfo& b) {
        return name_less_ci(a.name, b.name);
    });
    return list;
}

Result<void> set_extension_enabled(const fs::path& data_dir, std::string_view id, bool enable) {
    if (!is_plain_folder_name(id)) return {};
    const fs::path from = enable ? disabled_extensions_dir(data_dir) : extensions_dir(data_dir);
    const fs::path to = enable ? extensions_dir(data_dir) : disabled_extensions_dir(data_dir);
    std::error_code ec;
    if (!file_io::make_private_dir(to))
        return make_error(system_error_text(std::error_code(errno, std::generic_category())));
    fs::rename(from / id, to / id, ec);
    if (ec) return make_error(system_error_text(ec));
    return {};
}

void uninstall_extension(const fs::path& data_dir, std::string_view id) {
    if (!is_plain_folder_name(id)) return;
    const fs::path trash = folders::removal_trash(data_dir);
    folders::remove_through_trash(extensions_dir(data_dir), id, trash);
    folders::remove_through_trash(disabled_extensions_dir(data_dir), id, trash);
}

std::optional<std::string> extension_options_page(const Json& manifest) {
    if (auto page = json_string(manifest, "options_page")) return page;
    if (const Json* ui = json_member(manifest, "options_ui")) return json_string(*ui, "page");
    return std::nullopt;
}

Json extension_info_to_json(const ExtensionInfo& info) {
    Json j = Json{{"id", info.id}, {"name", info.name}, {"version", info.version},
                  {"enabled", info.enabled}};
    j["icon"] = info.icon ? Json(*info.icon) : Json(nullptr);
    j["popup"] = info.popup ? Json(*info.popup) : Json(nullptr);
    return j;
}

}  // namespace tirvo::extensions
