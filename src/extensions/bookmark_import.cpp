#include "extensions/bookmark_import.h"

#include "extensions/import_sources.h"
#include "state/bookmarks.h"
#include "util/file_io.h"

#include <unistd.h>

namespace tirvo::extensions {

namespace {

// No browser nests bookmark folders this deep; what lies deeper is dropped while parsing, so
// converting the tree can never exhaust the stack.
constexpr int kMaxBookmarkDepth = 100;

// The parse error's own text, without the library's "[json.exception…] " tag.
std::string reader_text(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text.front() == '[') {
        if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

}  // namespace

std::optional<Bookmark> convert_bookmark_node(const Json& node, AppState& state,
                                              std::set<std::string>& known) {
    if (!node.is_object()) return std::nullopt;
    Bookmark b;
    b.title = json_string(node, "name").value_or("");
    const std::optional<std::string> type = json_string(node, "type");
    if (type == "folder") {
        const Json* children = json_member(node, "children");
        if (!children || !children->is_array()) return std::nullopt;
        for (const Json& child : *children) {
            if (auto converted = convert_bookmark_node(child, state, known))
                b.children.push_back(std::move(*converted));
        }
        if (b.children.empty()) return std::nullopt;
        b.id = ++state.next_id;
        return b;
    }
    if (type == "url") {
        std::optional<std::string> url = json_string(node, "url");
        if (!url || !known.insert(*url).second) return std::nullopt;
        b.url = std::move(*url);
        b.id = ++state.next_id;
        return b;
    }
    return std::nullopt;
}

size_t count_bookmark_links(const std::vector<Bookmark>& list) {
    size_t n = 0;
    for (const Bookmark& b : list) n += b.url ? 1 : count_bookmark_links(b.children);
    return n;
}

Result<size_t> import_bookmarks(const ImportSource& source, AppState& state) {
    // A pipe or device in place of the file must not stall the loop.
    const int fd = file_io::open_regular_for_read(source.path / "Bookmarks", true);
    if (fd < 0) return make_error("Keine Lesezeichen-Datei gefunden");
    std::optional<std::string> bytes = file_io::read_whole_fd(fd);
    ::close(fd);
    if (!bytes) return make_error("Keine Lesezeichen-Datei gefunden");

    Json file;
    try {
        file = parse_json_pruned(*bytes, kMaxBookmarkDepth);
    } catch (const Json::exception& e) {
        return make_error(reader_text(e));
    }

    std::set<std::string> known;
    collect_bookmark_urls(state.bookmarks, known);
    const Json* roots = json_member(file, "roots");
    auto root = [&](const char* name) -> std::optional<Bookmark> {
        const Json* node = roots ? json_member(*roots, name) : nullptr;
        return node ? convert_bookmark_node(*node, state, known) : std::nullopt;
    };

    std::vector<Bookmark> bar;
    if (auto converted = root("bookmark_bar")) bar = std::move(converted->children);
    std::vector<Bookmark> gathered;
    for (const char* name : {"other", "synced"}) {
        if (auto converted = root(name)) {
            for (Bookmark& child : converted->children) gathered.push_back(std::move(child));
        }
    }
    size_t added = count_bookmark_links(bar);
    for (Bookmark& b : bar) state.bookmarks.push_back(std::move(b));
    if (!gathered.empty()) {
        added += count_bookmark_links(gathered);
        Bookmark folder;
        folder.id = ++state.next_id;
        folder.title = "Weitere (" + source.label + ")";
        folder.children = std::move(gathered);
        state.bookmarks.push_back(std::move(folder));
    }
    return added;
}

bool has_importable_bookmarks(const std::filesystem::path& profile) {
    // The import's own rules decide, on a list of our own that is thrown away.
    ImportSource probe;
    probe.path = profile;
    AppState scratch;
    const Result<size_t> links = import_bookmarks(probe, scratch);
    if (links) return *links > 0;
    // A file that is there but cannot be read is offered, so that the import tells why.
    std::error_code ec;
    return std::filesystem::is_regular_file(profile / "Bookmarks", ec);
}

}  // namespace tirvo::extensions
