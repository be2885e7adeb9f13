/*
 * Pins down which texts the state reader accepts and what it makes of them. The reader is all or
 * nothing: it returns a complete AppState, with defaults for the fields the text leaves out, or an
 * empty optional, and no partly read state in between. RulesTable asks only the yes or no
 * question, one small text per rule; Values then compares the fields that were read, and Files
 * goes through read_state_file with real paths. Texts that depend on nesting depth are built by
 * code, since they are too long to write out.
 */
#include "state/state_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tirvo {
namespace {

using namespace std::string_literals;

// The UTF-8 byte order mark. The table accepts three in a row at the very start, but none after
// white space or after the value; inside a string it is ordinary text.
const std::string kBom = "\xEF\xBB\xBF";

// Bookmark chain text of `levels` levels, each node with its children array, as the writer
// lays it out (root object and bookmarks array around it).
std::string chain_text(size_t levels, std::string_view innermost_extra = "") {
    // Openers and closers grow side by side, one pair per level. Two levels give
    // {"bookmarks":[{"id":1,"title":"t","children":[{"id":2,"title":"t","children":[]}]}]}.
    std::string open, close;
    for (size_t i = 1; i <= levels; ++i) {
        open += "{\"id\":" + std::to_string(i) + ",\"title\":\"t\",\"children\":[";
        close += "]}";
    }
    std::string text = "{\"bookmarks\":[" + open;
    if (!innermost_extra.empty()) {
        // Put an extra member into the innermost node: replace its last "\"children\":[".
        size_t at = text.rfind("\"children\":[");
        // The last opener belongs to the deepest node, so the extra member lands there, ahead of
        // its children. The caller passes the member without a comma, as one is added here.
        text.insert(at, std::string(innermost_extra) + ",");
    }
    // Each bookmark costs two levels of nesting, its object and its children array, on top of two
    // for the root object and the bookmarks array. A chain of 62 is thus 2 + 2 * 62 = 126 levels
    // deep and must be read, while 63 makes 128 and must be refused.
    return text + close + "]}";
}

struct ReadCase {
    const char* name;
    // A std::string and not a C string, because some rows contain NUL bytes, written with the s
    // suffix, and a C string would end at the first one.
    std::string text;
    bool readable;
};

// Every rule of the reader, each as a small text that is or is not a state file.
TEST(StateReader, RulesTable) {
    // 100000 opening and as many closing brackets, far beyond the budget for fields that are read.
    // Used under unknown keys, it shows that skipped values do not count towards that budget; a
    // reader that called itself once per level could run out of stack here.
    std::string deep_skip(100000, '[');
    deep_skip += std::string(100000, ']');
    std::string deep_object_skip;
    // The same depth with objects, which need a key at each level and a real value, the 1, in the
    // middle.
    for (int i = 0; i < 100000; ++i) deep_object_skip += "{\"a\":";
    deep_object_skip += "1" + std::string(100000, '}');

    const ReadCase cases[] = {
        // Bytes and marks.
        {"empty object", "{}", true},
        {"three marks", kBom + kBom + kBom + "{}", true},
        {"mark after white space", " " + kBom + "{}", false},
        {"mark after the value", "{}" + kBom, false},
        {"mark as a member", "{" + kBom + "}", false},
        {"mark inside a skipped string", "{\"x\":\"" + kBom + "\"}", true},
        {"utf-16 with mark", "\xFF\xFE{\0}\0"s, false},
        {"invalid utf-8 in a skipped string", "{\"x\":\"\xC3\"}", false},
        {"overlong utf-8", "{\"x\":\"\xC0\xAF\"}", false},
        {"empty text", "", false},
        {"white space only", " \n", false},
        {"mark only", kBom, false},
        // One JSON text and nothing after it.
        {"white space around", " \t\r\n{} \t\r\n", true},
        {"text after the value", "{} x", false},
        {"second value", "{}{}", false},
        {"comma after the value", "{},", false},
        {"NUL after the value", "{}\0"s, false},
        {"NUL then garbage", "{}\0garbage"s, false},
        {"form feed is no white space", "{}\f", false},
        {"comment", "{/* c */}", false},
        {"trailing comma", "{\"next_id\":1,}", false},
        {"single quotes", "{'next_id':1}", false},
        {"NaN", "{\"settings\":{\"ui_volume\":NaN}}", false},
        {"unquoted key", "{next_id:1}", false},
        {"unterminated", "{\"next_id\":1", false},
        // Root shape.
        {"root null", "null", false},
        {"root number", "1", false},
        {"root string", "\"x\"", false},
        {"root empty array", "[]", true},
        {"root array, two elements", "[[],0]", true},
        {"root array, all six", "[[],0,{},[],null,5]", true},
        {"root array, seven", "[[],0,{},[],null,5,0]", false},
        // Keys.
        {"duplicate field", "{\"next_id\":1,\"next_id\":2}", false},
        {"duplicate field, escaped spelling", "{\"next_id\":1,\"next\\u005fid\":2}", false},
        {"duplicate in settings", "{\"settings\":{\"mcp_port\":1,\"mcp_port\":1}}", false},
        {"duplicate unknown key", "{\"x\":1,\"x\":2}", true},
        {"keys are case-sensitive", "{\"Next_id\":\"x\"}", true},
        {"unknown key, nested value", "{\"x\":{\"a\":[1,{\"b\":null}],\"c\":\"\\ud83d\\ude00\"}}",
         true},
        {"skipped value 100000 arrays deep", "{\"x\":" + deep_skip + "}", true},
        {"skipped value 100000 objects deep", "{\"x\":" + deep_object_skip + "}", true},
        {"skipped value 100000 deep in a workspace",
         "{\"workspaces\":[{\"id\":1,\"name\":\"a\",\"x\":" + deep_skip + "}]}", true},
        {"broken skipped value", "{\"x\":[1,}", false},
        // Strings and escapes.
        {"surrogate pair", "{\"workspaces\":[{\"id\":1,\"name\":\"\\ud83d\\ude00\"}]}", true},
        {"lone surrogate in a read string", "{\"workspaces\":[{\"id\":1,\"name\":\"\\ud800\"}]}",
         false},
        {"lone surrogate in a key", "{\"\\udc00\":1}", false},
        // The parser refuses a lone surrogate everywhere, under skipped keys too.
        {"lone surrogate in a skipped string", "{\"x\":\"\\ud800\"}", false},
        {"raw control character", "{\"x\":\"a\tb\"}", false},
        // Unsigned integers.
        {"next_id 0", "{\"next_id\":0}", true},
        {"next_id max", "{\"next_id\":18446744073709551615}", true},
        {"next_id max + 1", "{\"next_id\":18446744073709551616}", false},
        {"next_id 1.0", "{\"next_id\":1.0}", false},
        {"next_id 1e2", "{\"next_id\":1e2}", false},
        {"next_id -1", "{\"next_id\":-1}", false},
        {"next_id -0", "{\"next_id\":-0}", false},
        {"next_id text", "{\"next_id\":\"1\"}", false},
        {"next_id null", "{\"next_id\":null}", false},
        {"next_id leading zero", "{\"next_id\":01}", false},
        {"active_workspace -1", "{\"active_workspace\":-1}", false},
        {"mcp_port 65535", "{\"settings\":{\"mcp_port\":65535}}", true},
        {"mcp_port 65536", "{\"settings\":{\"mcp_port\":65536}}", false},
        {"mcp_port 47800.0", "{\"settings\":{\"mcp_port\":47800.0}}", false},
        // Numbers of the f64 settings.
        {"ui_volume 1", "{\"settings\":{\"ui_volume\":1}}", true},
        {"ui_volume -1", "{\"settings\":{\"ui_volume\":-1}}", true},
        {"ui_volume 1e2", "{\"settings\":{\"ui_volume\":1e2}}", true},
        {"ui_volume huge integer", "{\"settings\":{\"ui_volume\":99999999999999999999999}}", true},
        {"ui_volume text", "{\"settings\":{\"ui_volume\":\"0.5\"}}", false},
        {"ui_volume null", "{\"settings\":{\"ui_volume\":null}}", false},
        // The parser refuses a number beyond the double range.
        {"ui_volume 1e400", "{\"settings\":{\"ui_volume\":1e400}}", false},
        // Bools and optionals.
        {"bool as number", "{\"settings\":{\"sounds_enabled\":1}}", false},
        {"bool null", "{\"settings\":{\"sounds_enabled\":null}}", false},
        {"active_mod null", "{\"settings\":{\"active_mod\":null}}", true},
        {"active_mod number", "{\"settings\":{\"active_mod\":1}}", false},
        {"settings null", "{\"settings\":null}", false},
        {"settings array form", "{\"settings\":[\"restore\"]}", true},
        {"settings array of 16",
         "{\"settings\":[\"a\",\"b\",null,\"d\",true,1,true,1,true,1,true,1,"
         "[],true,1,true]}",
         true},
        {"settings array of 17",
         "{\"settings\":[\"a\",\"b\",null,\"d\",true,1,true,1,true,1,true,1,"
         "[],true,1,true,0]}",
         false},
        {"pinned strings", "{\"settings\":{\"pinned_extensions\":[\"a\",\"b\"]}}", true},
        {"pinned number", "{\"settings\":{\"pinned_extensions\":[1]}}", false},
        {"pinned null", "{\"settings\":{\"pinned_extensions\":null}}", false},
        {"pinned object", "{\"settings\":{\"pinned_extensions\":{}}}", false},
        // Lists and required fields.
        {"workspaces null", "{\"workspaces\":null}", false},
        {"workspaces object", "{\"workspaces\":{}}", false},
        {"workspace as number", "{\"workspaces\":[1]}", false},
        {"workspace without icon", "{\"workspaces\":[{\"id\":1,\"name\":\"a\"}]}", true},
        {"workspace without name", "{\"workspaces\":[{\"id\":1}]}", false},
        {"workspace without id", "{\"workspaces\":[{\"name\":\"a\"}]}", false},
        {"workspace array form", "{\"workspaces\":[[1,\"a\"]]}", true},
        {"workspace array form, name missing", "{\"workspaces\":[[1]]}", false},
        {"workspace array form, six", "{\"workspaces\":[[1,\"a\",\"i\",[],0,5]]}", false},
        {"tab without url",
         "{\"workspaces\":[{\"id\":1,\"name\":\"a\",\"tabs\":[{\"title\":\"t\"}]}]}", false},
        {"tab array form", "{\"workspaces\":[{\"id\":1,\"name\":\"a\",\"tabs\":[[\"u\"]]}]}", true},
        {"tabs null", "{\"workspaces\":[{\"id\":1,\"name\":\"a\",\"tabs\":null}]}", false},
        {"bookmark folder", "{\"bookmarks\":[{\"id\":1,\"title\":\"f\",\"url\":null}]}", true},
        {"bookmark without title", "{\"bookmarks\":[{\"id\":1}]}", false},
        {"bookmark children null", "{\"bookmarks\":[{\"id\":1,\"title\":\"f\",\"children\":null}]}",
         false},
        {"bookmark url number", "{\"bookmarks\":[{\"id\":1,\"title\":\"f\",\"url\":3}]}", false},
        {"bookmarks object", "{\"bookmarks\":{}}", false},
        {"speed_dial null", "{\"speed_dial\":null}", true},
        {"speed_dial empty", "{\"speed_dial\":[]}", true},
        {"dial without url", "{\"speed_dial\":[{\"title\":\"a\"}]}", false},
        {"dial without title", "{\"speed_dial\":[{\"url\":\"a\"}]}", false},
        {"dial array form", "{\"speed_dial\":[[\"a\",\"b\"]]}", true},
        {"name as array", "{\"workspaces\":[{\"id\":1,\"name\":[]}]}", false},
        // The nesting budget along the fields that are read.
        {"bookmark chain of 62", chain_text(62), true},
        {"bookmark chain of 63", chain_text(63), false},
        {"chain of 62 with a deep skipped member", chain_text(62, "\"x\":" + deep_skip), true},
    };
    // Unsigned fields go by spelling as well as value: 1.0, 1e2 and -0 are refused although they
    // are whole numbers, and so is anything past the field's range, such as 65536 for the port.
    // The floating point field ui_volume takes integers too, even -1, so the reader checks the
    // type there and not a sensible volume.
    for (const ReadCase& c : cases) {
        // EXPECT and not ASSERT, so that one wrong row does not hide the rows after it; the name
        // tells which one failed.
        EXPECT_EQ(read_state_text(c.text).has_value(), c.readable) << c.name;
    }
}

TEST(StateReader, Values) {
    std::optional<AppState> s = read_state_text(kBom + kBom + kBom + "{}");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, default_app_state());

    // An empty list in the text is kept as it is. Putting the default workspaces back is the work
    // of load_state, not of the reader.
    s = read_state_text("{\"workspaces\":[]}");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->workspaces.empty());
    EXPECT_EQ(s->next_id, 100u);

    // One text mixes the forms: the tab and the inner bookmark are arrays, the workspace and the
    // folder are objects. The escaped key decodes to next_id and sets 7, while Next_id with a
    // capital is an unknown key, so its 1 must not show up in the result.
    s = read_state_text(
        "{\"workspaces\":[{\"id\":4,\"name\":\"W\\u00e4\",\"tabs\":[[\"u\"]]}],"
        "\"settings\":{\"ui_volume\":1,\"mcp_port\":8080,\"active_mod\":\"m\"},"
        "\"speed_dial\":[],\"bookmarks\":[{\"id\":9,\"title\":\"F\",\"url\":null,"
        "\"children\":[[10,\"L\",\"https://l.test/\"]]}],\"next\\u005fid\":7,\"Next_id\":1}");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->workspaces.size(), 1u);
    EXPECT_EQ(s->workspaces[0],
              (WorkspaceSave{4, "W\xC3\xA4", default_workspace_icon(), {SavedTab{"u", ""}}, 0}));
    EXPECT_EQ(s->settings.ui_volume, 1.0);
    EXPECT_EQ(s->settings.mcp_port, 8080);
    EXPECT_EQ(s->settings.active_mod, "m");
    EXPECT_EQ(s->settings.session_mode, "ask");  // the other settings keep their defaults
    // An empty list is a value of its own: the optional is filled with no dials in it, unlike the
    // null further down, which leaves it empty.
    EXPECT_EQ(s->speed_dial, std::vector<Dial>{});
    ASSERT_EQ(s->bookmarks.size(), 1u);
    EXPECT_FALSE(s->bookmarks[0].url);
    EXPECT_EQ(s->bookmarks[0].children,
              std::vector<Bookmark>{(Bookmark{10, "L", "https://l.test/", {}})});
    EXPECT_EQ(s->next_id, 7u);

    // Root array: no workspaces, active workspace 0, defaults for the rest.
    s = read_state_text("[[],0]");
    ASSERT_TRUE(s);
    AppState expected = default_app_state();
    // Active workspace 0 is also the default, so the emptied list is the one difference from a
    // default state.
    expected.workspaces.clear();
    EXPECT_EQ(*s, expected);

    // A later list replaces the default, it is not appended to it.
    s = read_state_text("{\"settings\":{\"pinned_extensions\":[\"a\"]},\"speed_dial\":null}");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->settings.pinned_extensions, std::vector<std::string>{"a"});
    EXPECT_FALSE(s->speed_dial);
}

TEST(StateReader, Files) {
    test::TempDir dir;
    // A path that cannot be read gives an empty optional, the same answer as bad content; an
    // exception would fail the test.
    EXPECT_FALSE(read_state_file(dir / "missing.json"));
    EXPECT_FALSE(read_state_file(dir.path()));  // a folder
    test::write_whole_file(dir / "ok.json", "{\"next_id\":5}");
    std::optional<AppState> s = read_state_file(dir / "ok.json");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->next_id, 5u);
    // Reading leaves the file's bytes alone. Setting a bad file aside is done by load_state.
    EXPECT_EQ(test::read_whole_file(dir / "ok.json"), "{\"next_id\":5}");
}

}  // namespace
}  // namespace tirvo
