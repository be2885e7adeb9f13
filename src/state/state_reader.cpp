// The strict reader of state.json. It runs on nlohmann's SAX interface so that nothing is built
// beyond the records themselves and so that a value under an unknown key is passed over by
// counting brackets: the parser and this handler are both iterative, so a skipped value nested
// arbitrarily deep costs neither stack nor nesting budget.

#include "state/settings_json.h"
#include "state/state_file.h"
#include "util/file_io.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace tirvo {

namespace {

// What a value position expects.
enum class Slot : uint8_t {
    Skip,
    // Records: object or array form.
    AppState,
    WorkspaceSave,
    SavedTab,
    Bookmark,
    Dial,
    Settings,
    // Lists: arrays only.
    WorkspaceList,
    TabList,
    BookmarkList,
    DialList,
    OptDialList,  // null means absent
    StringList,
    // Scalars.
    String,
    OptString,  // null means absent
    U64,
    U16,
    F64,
    Bool,
};

bool is_record(Slot s) {
    return s >= Slot::AppState && s <= Slot::Settings;
}
bool is_list(Slot s) {
    return s >= Slot::WorkspaceList && s <= Slot::StringList;
}

struct FieldSpec {
    std::string_view key;
    Slot slot;
    bool required;
};

constexpr FieldSpec kAppStateFields[] = {
    {"workspaces", Slot::WorkspaceList, false}, {"active_workspace", Slot::U64, false},
    {"settings", Slot::Settings, false},        {"bookmarks", Slot::BookmarkList, false},
    {"speed_dial", Slot::OptDialList, false},   {"next_id", Slot::U64, false},
};
constexpr FieldSpec kWorkspaceFields[] = {
    {"id", Slot::U64, true},        {"name", Slot::String, true},     {"icon", Slot::String, false},
    {"tabs", Slot::TabList, false}, {"active_tab", Slot::U64, false},
};
constexpr FieldSpec kTabFields[] = {
    {"url", Slot::String, true},
    {"title", Slot::String, false},
};
constexpr FieldSpec kBookmarkFields[] = {
    {"id", Slot::U64, true},
    {"title", Slot::String, true},
    {"url", Slot::OptString, false},
    {"children", Slot::BookmarkList, false},
};
constexpr FieldSpec kDialFields[] = {
    {"title", Slot::String, true},
    {"url", Slot::String, true},
};
constexpr FieldSpec kSettingsFields[] = {
    {"session_mode", Slot::String, false},
    {"search_engine", Slot::String, false},
    {"active_mod", Slot::OptString, false},
    {"wallpaper_variant", Slot::String, false},
    {"sounds_enabled", Slot::Bool, false},
    {"ui_volume", Slot::F64, false},
    {"keyboard_sounds", Slot::Bool, false},
    {"keyboard_volume", Slot::F64, false},
    {"music_enabled", Slot::Bool, false},
    {"music_volume", Slot::F64, false},
    {"show_bookmarks_bar", Slot::Bool, false},
    {"wallpaper_dim", Slot::F64, false},
    {"pinned_extensions", Slot::StringList, false},
    {"mcp_enabled", Slot::Bool, false},
    {"mcp_port", Slot::U16, false},
    {"auto_update", Slot::Bool, false},
};

struct RecordSpec {
    const FieldSpec* fields;
    size_t count;
};

template <size_t N>
constexpr RecordSpec spec_of(const FieldSpec (&fields)[N]) {
    return RecordSpec{fields, N};
}

RecordSpec record_spec(Slot s) {
    switch (s) {
        case Slot::AppState:
            return spec_of(kAppStateFields);
        case Slot::WorkspaceSave:
            return spec_of(kWorkspaceFields);
        case Slot::SavedTab:
            return spec_of(kTabFields);
        case Slot::Bookmark:
            return spec_of(kBookmarkFields);
        case Slot::Dial:
            return spec_of(kDialFields);
        case Slot::Settings:
            return spec_of(kSettingsFields);
        default:
            return RecordSpec{nullptr, 0};
    }
}

Slot element_slot(Slot list) {
    switch (list) {
        case Slot::WorkspaceList:
            return Slot::WorkspaceSave;
        case Slot::TabList:
            return Slot::SavedTab;
        case Slot::BookmarkList:
            return Slot::Bookmark;
        case Slot::DialList:
        case Slot::OptDialList:
            return Slot::Dial;
        case Slot::StringList:
            return Slot::String;
        default:
            return Slot::Skip;
    }
}

// The address of field `i` of the record of kind `s` at `rec`.
void* field_ptr(Slot s, void* rec, size_t i) {
    switch (s) {
        case Slot::AppState: {
            auto* r = static_cast<AppState*>(rec);
            void* fields[] = {&r->workspaces, &r->active_workspace, &r->settings,
                              &r->bookmarks,  &r->speed_dial,       &r->next_id};
            return fields[i];
        }
        case Slot::WorkspaceSave: {
            auto* r = static_cast<WorkspaceSave*>(rec);
            void* fields[] = {&r->id, &r->name, &r->icon, &r->tabs, &r->active_tab};
            return fields[i];
        }
        case Slot::SavedTab: {
            auto* r = static_cast<SavedTab*>(rec);
            void* fields[] = {&r->url, &r->title};
            return fields[i];
        }
        case Slot::Bookmark: {
            auto* r = static_cast<Bookmark*>(rec);
            void* fields[] = {&r->id, &r->title, &r->url, &r->children};
            return fields[i];
        }
        case Slot::Dial: {
            auto* r = static_cast<Dial*>(rec);
            void* fields[] = {&r->title, &r->url};
            return fields[i];
        }
        case Slot::Settings: {
            auto* r = static_cast<Settings*>(rec);
            void* fields[] = {&r->session_mode,      &r->search_engine,      &r->active_mod,
                              &r->wallpaper_variant, &r->sounds_enabled,     &r->ui_volume,
                              &r->keyboard_sounds,   &r->keyboard_volume,    &r->music_enabled,
                              &r->music_volume,      &r->show_bookmarks_bar, &r->wallpaper_dim,
                              &r->pinned_extensions, &r->mcp_enabled,        &r->mcp_port,
                              &r->auto_update};
            return fields[i];
        }
        default:
            return nullptr;
    }
}

// Sets a freshly started record to the values its missing fields take.
void reset_record(Slot s, void* rec) {
    switch (s) {
        case Slot::AppState:
            *static_cast<AppState*>(rec) = default_app_state();
            break;
        case Slot::WorkspaceSave:
            *static_cast<WorkspaceSave*>(rec) =
                WorkspaceSave{0, "", default_workspace_icon(), {}, 0};
            break;
        case Slot::SavedTab:
            *static_cast<SavedTab*>(rec) = SavedTab{};
            break;
        case Slot::Bookmark:
            *static_cast<Bookmark*>(rec) = Bookmark{};
            break;
        case Slot::Dial:
            *static_cast<Dial*>(rec) = Dial{};
            break;
        case Slot::Settings:
            *static_cast<Settings*>(rec) = default_settings();
            break;
        default:
            break;
    }
}

// Appends a new element to the list of kind `list` at `vec` and returns its address.
void* append_element(Slot list, void* vec) {
    switch (list) {
        case Slot::WorkspaceList:
            return &static_cast<std::vector<WorkspaceSave>*>(vec)->emplace_back();
        case Slot::TabList:
            return &static_cast<std::vector<SavedTab>*>(vec)->emplace_back();
        case Slot::BookmarkList:
            return &static_cast<std::vector<Bookmark>*>(vec)->emplace_back();
        case Slot::DialList:
            return &static_cast<std::vector<Dial>*>(vec)->emplace_back();
        default:
            return nullptr;
    }
}

constexpr size_t kNestingBudget = 127;

class StateSax {
  public:
    using Number = Json::number_float_t;

    std::optional<AppState> take() {
        if (!finished_) return std::nullopt;
        return std::move(result_);
    }

    // Scalars.
    bool null() {
        return scalar([](Target& t) {
            switch (t.slot) {
                case Slot::OptString:
                    static_cast<std::optional<std::string>*>(t.ptr)->reset();
                    return true;
                case Slot::OptDialList:
                    static_cast<std::optional<std::vector<Dial>>*>(t.ptr)->reset();
                    return true;
                default:
                    return false;
            }
        });
    }

    bool boolean(bool value) {
        return scalar([&](Target& t) {
            if (t.slot != Slot::Bool) return false;
            *static_cast<bool*>(t.ptr) = value;
            return true;
        });
    }

    // Only numbers written with a minus sign arrive here.
    bool number_integer(Json::number_integer_t value) {
        return scalar([&](Target& t) {
            if (t.slot != Slot::F64) return false;
            *static_cast<double*>(t.ptr) = static_cast<double>(value);
            return true;
        });
    }

    // Digits alone that fit 64 bits.
    bool number_unsigned(Json::number_unsigned_t value) {
        return scalar([&](Target& t) {
            switch (t.slot) {
                case Slot::U64:
                    *static_cast<uint64_t*>(t.ptr) = value;
                    return true;
                case Slot::U16:
                    if (value > 65535) return false;
                    *static_cast<uint16_t*>(t.ptr) = static_cast<uint16_t>(value);
                    return true;
                case Slot::F64:
                    *static_cast<double*>(t.ptr) = static_cast<double>(value);
                    return true;
                default:
                    return false;
            }
        });
    }

    // Numbers with a fraction or an exponent, and whole numbers too large for 64 bits.
    bool number_float(Number value, const std::string& /*raw*/) {
        return scalar([&](Target& t) {
            if (t.slot != Slot::F64) return false;
            *static_cast<double*>(t.ptr) = value;
            return true;
        });
    }

    bool string(std::string& value) {
        return scalar([&](Target& t) {
            switch (t.slot) {
                case Slot::String:
                    *static_cast<std::string*>(t.ptr) = std::move(value);
                    return true;
                case Slot::OptString:
                    *static_cast<std::optional<std::string>*>(t.ptr) = std::move(value);
                    return true;
                default:
                    return false;
            }
        });
    }

    bool binary(Json::binary_t&) { return false; }

    // Containers.
    bool start_object(std::size_t) { return start_container(/*is_array=*/false); }
    bool start_array(std::size_t) { return start_container(/*is_array=*/true); }

    bool key(std::string& name) {
        if (skip_depth_ > 0) return true;
        if (stack_.empty()) return false;
        Frame& f = stack_.back();
        if (!is_record(f.slot) || f.is_array) return false;
        RecordSpec spec = record_spec(f.slot);
        f.pending = kSkipPending;
        for (size_t i = 0; i < spec.count; ++i) {
            if (spec.fields[i].key == name) {
                uint32_t bit = uint32_t{1} << i;
                if (f.seen & bit) return false;  // the same field twice
                f.seen |= bit;
                f.pending = static_cast<int8_t>(i);
                break;
            }
        }
        return true;
    }

    bool end_object() { return end_container(); }
    bool end_array() { return end_container(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // A scalar value: passed over inside a skipped value or under an unknown key; otherwise
    // `store` puts it into its field and tells whether the field takes a value of this kind.
    template <class Store>
    bool scalar(Store store) {
        if (skip_depth_ > 0) return true;
        Target t;
        if (!next_target(t)) return false;
        if (t.slot == Slot::Skip) return true;
        return store(t);
    }
    static constexpr int8_t kNoPending = -1;
    static constexpr int8_t kSkipPending = -2;

    struct Frame {
        Slot slot;                    // the record or list kind of this container
        bool is_array;                // array syntax (for a record: the array form)
        int8_t pending = kNoPending;  // object form: the field whose value comes next
        uint8_t next = 0;             // array form: the number of the next field
        uint32_t seen = 0;            // fields given so far
        void* target;
    };

    struct Target {
        Slot slot = Slot::Skip;
        void* ptr = nullptr;
        // Set for an element of a record list: ptr is the list, and the record is appended
        // once its container starts.
        Slot list = Slot::Skip;
    };

    // Where the next value goes, from the innermost open container.
    bool next_target(Target& t) {
        if (stack_.empty()) {
            if (finished_) return false;
            t = Target{Slot::AppState, &result_};
            return true;
        }
        Frame& f = stack_.back();
        if (is_record(f.slot)) {
            RecordSpec spec = record_spec(f.slot);
            size_t field;
            if (f.is_array) {
                if (f.next >= spec.count) return false;  // more elements than fields
                field = f.next++;
                f.seen |= uint32_t{1} << field;
            } else {
                if (f.pending == kNoPending) return false;
                int8_t pending = f.pending;
                f.pending = kNoPending;
                if (pending == kSkipPending) {
                    t = Target{Slot::Skip, nullptr};
                    return true;
                }
                field = static_cast<size_t>(pending);
            }
            t = Target{spec.fields[field].slot, field_ptr(f.slot, f.target, field)};
            return true;
        }
        // A list: records get a new element when their container starts; strings are
        // appended here.
        Slot element = element_slot(f.slot);
        if (element == Slot::String) {
            auto* vec = static_cast<std::vector<std::string>*>(f.target);
            t = Target{Slot::String, &vec->emplace_back()};
        } else {
            t = Target{element, f.target, f.slot};
        }
        return true;
    }

    bool start_container(bool is_array) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        Target t;
        if (!next_target(t)) return false;
        if (t.slot == Slot::Skip) {
            skip_depth_ = 1;
            return true;
        }
        if (stack_.size() >= kNestingBudget) return false;
        if (is_record(t.slot)) {
            void* rec = t.ptr;
            if (t.list != Slot::Skip) rec = append_element(t.list, t.ptr);
            if (rec == nullptr) return false;
            reset_record(t.slot, rec);
            stack_.push_back(Frame{t.slot, is_array, kNoPending, 0, 0, rec});
            return true;
        }
        if (is_list(t.slot) && is_array) {
            void* vec = t.ptr;
            switch (t.slot) {
                case Slot::WorkspaceList:
                    static_cast<std::vector<WorkspaceSave>*>(vec)->clear();
                    break;
                case Slot::TabList:
                    static_cast<std::vector<SavedTab>*>(vec)->clear();
                    break;
                case Slot::BookmarkList:
                    static_cast<std::vector<Bookmark>*>(vec)->clear();
                    break;
                case Slot::StringList:
                    static_cast<std::vector<std::string>*>(vec)->clear();
                    break;
                case Slot::OptDialList: {
                    auto* opt = static_cast<std::optional<std::vector<Dial>>*>(vec);
                    opt->emplace();
                    vec = &**opt;
                    break;
                }
                default:
                    return false;
            }
            Slot kind = t.slot == Slot::OptDialList ? Slot::DialList : t.slot;
            stack_.push_back(Frame{kind, true, kNoPending, 0, 0, vec});
            return true;
        }
        return false;  // a container where a scalar or a list belongs
    }

    bool end_container() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (stack_.empty()) return false;
        const Frame& f = stack_.back();
        if (is_record(f.slot)) {
            RecordSpec spec = record_spec(f.slot);
            for (size_t i = 0; i < spec.count; ++i) {
                if (spec.fields[i].required && !(f.seen & (uint32_t{1} << i))) return false;
            }
        }
        stack_.pop_back();
        if (stack_.empty()) finished_ = true;
        return true;
    }

    std::vector<Frame> stack_;
    size_t skip_depth_ = 0;
    bool finished_ = false;
    AppState result_;
};

}  // namespace

std::optional<AppState> read_state_text(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    static constexpr std::string_view kMark = "\xEF\xBB\xBF";
    while (text.substr(0, kMark.size()) == kMark) text.remove_prefix(kMark.size());
    // The parser takes a NUL byte for the end of the input, which would let trailing bytes
    // through. No JSON text holds a raw NUL anywhere, so refuse it outright.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        StateSax sax;
        const char* begin = text.data();
        const char* end = begin + text.size();
        if (!Json::sax_parse(begin, end, &sax, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false)) {
            return std::nullopt;
        }
        return sax.take();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<AppState> read_state_file(const std::filesystem::path& path) {
    // A named pipe or another entry that is not a regular file is unreadable; it must never
    // block the caller.
    int fd = file_io::open_regular_for_read(path, /*follow_links=*/true);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> bytes = file_io::read_whole_fd(fd);
    ::close(fd);
    if (!bytes) return std::nullopt;
    return read_state_text(*bytes);
}

}  // namespace tirvo
