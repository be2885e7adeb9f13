// The writer of state.json. It renders the one fixed layout by hand rather than through a JSON
// value, because the file keeps the records' declaration order and its own number notation.

#include "state/bookmarks.h"
#include "state/state_file.h"
#include "util/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tirvo {

namespace {

// Turns an AppState into indented JSON text in a string the caller owns. render_state_into empties
// that string and runs a StateWriter over it; app_state then walks the records from the top, and
// the nested writers append straight to the same string, so the order of the calls is the order of
// the text. Fractional settings go through format_state_number, which picks plain or exponent
// notation. limit_bookmark_depth builds in memory the same flattened tree that bookmark_list
// writes as text, so a change to one has to be matched in the other.
constexpr char kHex[] = "0123456789abcdef";

// An object is written as open_object, then member and exactly one value for each field, then
// close_object with the indent of the line the object began on. Nothing checks this order; a
// member without a value, or a value without a member, gives broken JSON.
class StateWriter {
  public:
    // Keeps a reference, so the string must outlive the writer. Text is appended to whatever the
    // string already holds.
    explicit StateWriter(std::string& out) : out_(out) {}

    // The tree comes from `bookmarks`; s.bookmarks is never read, which lets the writer thread
    // pass a snapshot whose own bookmarks are empty. Members of the outermost object stand two
    // spaces in, hence the indent 2 given to their values.
    void app_state(const AppState& s, const std::vector<Bookmark>& bookmarks) {
        open_object();
        member(0, "workspaces");
        list(s.workspaces, 2, [&](const WorkspaceSave& w, int ind) { workspace(w, ind); });
        member(0, "active_workspace");
        unsigned_number(s.active_workspace);
        member(0, "settings");
        settings(s.settings, 2);
        member(0, "bookmarks");
        bookmark_list(bookmarks, 1, 2);
        member(0, "speed_dial");
        // An unset speed_dial becomes null while an empty one becomes [], so the file keeps the
        // two apart.
        if (s.speed_dial) {
            list(*s.speed_dial, 2, [&](const Dial& d, int ind) { dial(d, ind); });
        } else {
            out_ += "null";
        }
        member(0, "next_id");
        unsigned_number(s.next_id);
        close_object(0);
    }

  private:
    // Opens an object whose members the next member() calls write.
    void open_object() {
        out_ += '{';
        first_ = true;
    }

    // The object just closed was itself a value or a list element. Clearing first_ makes the next
    // member of the enclosing object start with a comma, though open_object had set the flag for
    // the inner one.
    void close_object(int indent) {
        out_ += '\n';
        out_.append(static_cast<size_t>(indent), ' ');
        out_ += '}';
        first_ = false;
    }

    // Starts a member line of an object whose opening line is indented by `indent`.
    void member(int indent, std::string_view key) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        out_.append(static_cast<size_t>(indent) + 2, ' ');
        out_ += '"';
        out_ += key;  // field names need no escapes
        out_ += "\": ";
    }

    // A list whose member line is indented by `indent`; `write(element, element_indent)`.
    template <class T, class Fn>
    void list(const std::vector<T>& items, int indent, Fn write) {
        // An empty list stays on the member's line. Otherwise, with indent 2, the elements start
        // at column 4 and the closing bracket stands at column 2.
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        // A local flag rather than first_, because `write` may open objects, which change first_
        // between two elements.
        bool first = true;
        for (const T& item : items) {
            out_ += first ? "\n" : ",\n";
            first = false;
            out_.append(static_cast<size_t>(indent) + 2, ' ');
            write(item, indent + 2);
        }
        out_ += '\n';
        out_.append(static_cast<size_t>(indent), ' ');
        out_ += ']';
    }

    void workspace(const WorkspaceSave& w, int indent) {
        open_object();
        member(indent, "id");
        unsigned_number(w.id);
        member(indent, "name");
        string(w.name);
        member(indent, "icon");
        string(w.icon);
        member(indent, "tabs");
        list(w.tabs, indent + 2, [&](const SavedTab& t, int ind) { tab(t, ind); });
        member(indent, "active_tab");
        unsigned_number(w.active_tab);
        close_object(indent);
    }

    void tab(const SavedTab& t, int indent) {
        open_object();
        member(indent, "url");
        string(t.url);
        member(indent, "title");
        string(t.title);
        close_object(indent);
    }

    void dial(const Dial& d, int indent) {
        open_object();
        member(indent, "title");
        string(d.title);
        member(indent, "url");
        string(d.url);
        close_object(indent);
    }

    void settings(const Settings& s, int indent) {
        open_object();
        member(indent, "session_mode");
        string(s.session_mode);
        member(indent, "search_engine");
        string(s.search_engine);
        member(indent, "active_mod");
        optional_string(s.active_mod);
        member(indent, "wallpaper_variant");
        string(s.wallpaper_variant);
        member(indent, "sounds_enabled");
        boolean(s.sounds_enabled);
        member(indent, "ui_volume");
        float_number(s.ui_volume);
        member(indent, "keyboard_sounds");
        boolean(s.keyboard_sounds);
        member(indent, "keyboard_volume");
        float_number(s.keyboard_volume);
        member(indent, "music_enabled");
        boolean(s.music_enabled);
        member(indent, "music_volume");
        float_number(s.music_volume);
        member(indent, "show_bookmarks_bar");
        boolean(s.show_bookmarks_bar);
        member(indent, "wallpaper_dim");
        float_number(s.wallpaper_dim);
        member(indent, "pinned_extensions");
        // The ids are single-line strings, so the element indent is not needed.
        list(s.pinned_extensions, indent + 2, [&](const std::string& id, int) { string(id); });
        member(indent, "mcp_enabled");
        boolean(s.mcp_enabled);
        member(indent, "mcp_port");
        unsigned_number(s.mcp_port);
        member(indent, "auto_update");
        boolean(s.auto_update);
        close_object(indent);
    }

    // The bookmarks of tree level `level`, as the member value on a line indented by `indent`.
    // The level-kMaxFileBookmarkDepth entries of a folder carry no children: everything below
    // them follows them in the same list, in pre-order, so the file stays within the reader's
    // nesting budget and no bookmark is lost.
    void bookmark_list(const std::vector<Bookmark>& items, size_t level, int indent) {
        // Above the limit each folder nests its children one level deeper through the callback;
        // from the limit on, the branch below writes one flat list.
        if (level < kMaxFileBookmarkDepth) {
            list(items, indent, [&](const Bookmark& b, int ind) {
                bookmark(b, ind, [&](int member_indent) {
                    bookmark_list(b.children, level + 1, member_indent);
                });
            });
            return;
        }
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        walk_pre_order(
            items,
            [&](const Bookmark& b) {
                out_ += first ? "\n" : ",\n";
                first = false;
                out_.append(static_cast<size_t>(indent) + 2, ' ');
                // The children are written as [] even when the bookmark has some. If A holds B and
                // B holds C, a flat list has the entries A, B, C in that order, each with empty
                // children.
                bookmark(b, indent + 2, [&](int) { out_ += "[]"; });
                return true;
            },
            [](const Bookmark&) { return true; });
        out_ += '\n';
        out_.append(static_cast<size_t>(indent), ' ');
        out_ += ']';
    }

    // Both forms of bookmark_list share this member order and differ only in `children`, which
    // must write exactly one value. It receives the indent of the member line, as list expects.
    template <class Children>
    void bookmark(const Bookmark& b, int indent, Children children) {
        open_object();
        member(indent, "id");
        unsigned_number(b.id);
        member(indent, "title");
        string(b.title);
        member(indent, "url");
        optional_string(b.url);
        member(indent, "children");
        children(indent + 2);
        close_object(indent);
    }

    void boolean(bool v) { out_ += v ? "true" : "false"; }

    // The largest 64-bit value has 20 digits, so the buffer always suffices and the error code
    // needs no look. to_chars writes no terminator; r.ptr marks the end.
    void unsigned_number(uint64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    void float_number(double v) { out_ += format_state_number(v); }

    void optional_string(const std::optional<std::string>& v) {
        if (v) {
            string(*v);
        } else {
            out_ += "null";
        }
    }

    // Valid text is written without a copy. Only when escaped refuses it is a repaired copy made;
    // the second result is ignored, so this relies on that copy being valid UTF-8, or the key
    // would be left without a value.
    void string(std::string_view text) {
        if (!escaped(text)) escaped(to_valid_utf8_lossy(text));
    }

    // Writes the string literal. Only the quotation mark, the backslash and the C0 controls are
    // escaped; everything else (the slash, U+007F, all non-ASCII text) is written as its own
    // UTF-8 bytes. Returns false, having written nothing, when the text is not valid UTF-8.
    bool escaped(std::string_view text) {
        // Remembered so that a refusal can also take back the opening quote and any runs already
        // appended.
        const size_t start = out_.size();
        out_ += '"';
        // Start of the bytes not yet copied. Plain stretches are appended in one go: for a"b the
        // quote at index 1 flushes a, run becomes 2, and b is appended after the loop.
        size_t run = 0;
        size_t i = 0;
        while (i < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) {
                // Checked here, sequence by sequence, so that valid text costs one pass.
                size_t pos = i;
                if (!decode_utf8(text, pos)) {
                    out_.resize(start);
                    return false;
                }
                i = pos;
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            out_.append(text.data() + run, i - run);
            // Steps past the character being escaped, so the next flush does not write it a second
            // time in raw form.
            run = ++i;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                default:
                    out_ += "\\u00";
                    out_ += kHex[c >> 4];
                    out_ += kHex[c & 0xF];
            }
        }
        out_.append(text.data() + run, text.size() - run);
        out_ += '"';
        return true;
    }

    std::string& out_;
    // True from open_object until the first member is written. One flag serves every depth, since
    // a nested value is finished before its parent's next member starts.
    bool first_ = false;
};

}  // namespace

// Plain notation has at least one digit after the point, so 3 becomes 3.0; very large and very
// small values take an exponent. Non-finite values become null, as JSON has no notation for them.
std::string format_state_number(double value) {
    if (!std::isfinite(value)) return "null";
    std::string out;
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it comes
    // out as -0.0.
    if (std::signbit(value)) out += '-';
    double magnitude = std::fabs(value);
    if (magnitude == 0.0) return out + "0.0";

    // The shortest digits that read back as the same double, in the form d[.ddd]e±x.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = sci.find('e');
    std::string digits;
    // With the point dropped, 0.00125, rendered as 1.25e-03, leaves the digits 125 and the
    // exponent -3.
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // The copy supplies the terminator atoi needs, as buf has none. atoi takes the sign and the
    // padding zero, so +02 gives 2.
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

    // Exponents -5 to 15 are written plainly: 0.00001 still is, while 1e16 is not.
    if (exponent >= -5 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // The first digit belongs at place -exponent after the point, so exponent -3 needs two
            // zeros: 125 becomes 0.00125.
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // Count of digits before the point. For 150 the digits 15 are padded to three places,
            // giving 150.0; for 123.45 the digits 12345 are split after the third.
            size_t whole = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, whole);
                out += '.';
                out.append(digits, whole, std::string::npos);
            }
        }
        return out;
    }
    // A lone digit gets no point, and the exponent loses its padding zero: 1e+16 stays as it is,
    // 1.5e-07 becomes 1.5e-7.
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return out;
}

void render_state_into(const AppState& state, std::string& out) {
    render_state_into(state, state.bookmarks, out);
}

void render_state_into(const AppState& state, const std::vector<Bookmark>& bookmarks,
                       std::string& out) {
    // Emptied first, so a buffer kept from an earlier save can be passed again. `out` must
    // therefore not be a string that belongs to the state.
    out.clear();
    StateWriter(out).app_state(state, bookmarks);
}

std::string render_state(const AppState& state) {
    std::string out;
    out.reserve(4096);
    render_state_into(state, out);
    return out;
}

// The input is left unchanged. With a limit of 3, levels 1 and 2 keep their shape and everything
// deeper becomes childless entries at level 3.
std::vector<Bookmark> limit_bookmark_depth(const std::vector<Bookmark>& bookmarks) {
    // Copies levels 1 to kMaxFileBookmarkDepth - 1 as they are; the entries of each folder at
    // that last level are its subtree in pre-order, every node without children.
    struct Walk {
        static void copy(const std::vector<Bookmark>& from, std::vector<Bookmark>& to,
                         size_t level) {
            to.reserve(from.size());
            for (const Bookmark& b : from) {
                // The reference holds while the children are filled in, because `to` itself grows
                // only in the next round. The variable hides the function of the same name, hence
                // the Walk:: in the recursive call.
                Bookmark& copy = to.emplace_back(Bookmark{b.id, b.title, b.url, {}});
                if (level + 1 < kMaxFileBookmarkDepth) {
                    Walk::copy(b.children, copy.children, level + 1);
                } else {
                    flatten(b.children, copy.children);
                }
            }
        }
        static void flatten(const std::vector<Bookmark>& from, std::vector<Bookmark>& to) {
            walk_pre_order(
                from,
                [&](const Bookmark& b) {
                    to.push_back(Bookmark{b.id, b.title, b.url, {}});
                    return true;
                },
                [](const Bookmark&) { return true; });
        }
    };
    std::vector<Bookmark> out;
    // A limit of 1 leaves no level that may have children, so the whole tree becomes one flat
    // list; copy would already create a second level.
    if (kMaxFileBookmarkDepth <= 1) {
        Walk::flatten(bookmarks, out);
    } else {
        Walk::copy(bookmarks, out, 1);
    }
    return out;
}

}  // namespace tirvo
