/*
 * Pins the text form of AppState: what render_state and save_state write, and what read_state_text
 * and load_state make of it. Fixed cases compare the bytes with a fixture and a table of numbers,
 * then a seeded generator sends arbitrary states through render, read and render again. The
 * bookmark tests work on both sides of kMaxFileBookmarkDepth, because a deeper tree comes back in
 * the shape limit_bookmark_depth gives it. The last test feeds malformed UTF-8, where the title
 * read back differs from the one put in.
 */
#include "state/state_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace tirvo {
namespace {

std::string fixture(std::string_view name) {
    return test::read_whole_file(std::filesystem::path(TIRVO_SOURCE_DIR) / "tests/fixtures/state" /
                                 name);
}

// The state whose text tests/fixtures/state/golden.json spells out by hand.
AppState golden_state() {
    // Fields not set below, such as search_engine and auto_update, keep their defaults, so
    // changing such a default also changes the text the fixture has to hold.
    AppState s = default_app_state();
    // The tab titles cover the short escapes, other control characters, DEL, the slash and two-
    // and four-byte UTF-8. The second workspace has no tabs but ends in 3, and the reader has to
    // hand that value back unclamped.
    s.workspaces = {
        WorkspaceSave{1,
                      "Allgemein",
                      "\xF0\x9F\x8F\xA0",
                      {SavedTab{"https://example.org/a/b?c=d&e=%20",
                                "Zitat \"x\" \\ Tab\there\x01 \xC3\xA4 / \xF0\x9F\x98\x80"},
                       SavedTab{"tirvo://app/newtab.html", "\b\f\n\r\x1b\x1f \x7f"}},
                      1},
        WorkspaceSave{7, "Leer", "\xF0\x9F\x92\xBC", {}, 3},
    };
    s.active_workspace = 1;
    Settings& t = s.settings;
    t.session_mode = "restore";
    t.wallpaper_variant = "light";
    t.sounds_enabled = false;
    // The four fractional settings straddle both changes of notation: 1e15 and 0.00001 are written
    // in plain decimals, 1e16 and 2.5e-7 with an exponent.
    t.ui_volume = 1e16;
    t.keyboard_volume = 2.5e-7;
    t.music_enabled = true;
    t.music_volume = 0.00001;
    t.show_bookmarks_bar = false;
    t.wallpaper_dim = 1e15;
    t.mcp_enabled = false;
    t.mcp_port = 65535;
    // A missing url and an empty title are different things here: the first entry has nullopt as
    // its url, the second has a url but an empty title.
    s.bookmarks = {
        Bookmark{10,
                 "Ordner \xE2\x80\x9Eneu\xE2\x80\x9C",
                 std::nullopt,
                 {Bookmark{11, "Link", "https://a.test/", {}}}},
        Bookmark{12, "", "about:blank", {}},
    };
    s.speed_dial = std::nullopt;
    // The largest uint64_t, 18446744073709551615, has no exact double. A reader that took ids
    // through a double would return another value and fail the comparison.
    s.next_id = std::numeric_limits<uint64_t>::max();
    return s;
}

// Writer and reader are checked separately against the same fixture, so an error that both share
// cannot cancel itself out as it could in a plain round trip.
TEST(StateWriter, GoldenFileByteForByte) {
    std::string expected = fixture("golden.json");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(render_state(golden_state()), expected);
    std::optional<AppState> back = read_state_text(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, golden_state());
}

TEST(StateWriter, SavedFileIsTheRenderedText) {
    test::TempDir dir;
    save_state(golden_state(), dir.path());
    std::string text = test::read_whole_file(dir / "state.json");
    EXPECT_EQ(text, fixture("golden.json"));
    // The text ends with the closing brace, with no line break after it.
    EXPECT_EQ(text.back(), '}');
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
}

TEST(StateWriter, DefaultStateLayout) {
    std::string text = render_state(default_app_state());
    // The 20 characters are the whole expected opening: brace and line break, two spaces, twelve
    // for the quoted key, then colon, space, bracket and line break.
    EXPECT_EQ(text.substr(0, 20), "{\n  \"workspaces\": [\n");
    // The leading line break pins the two-space indent as well as the order of the keys. An empty
    // list stays on one line, and an unset speed dial is written as null.
    EXPECT_NE(text.find("\n  \"bookmarks\": [],\n  \"speed_dial\": null,\n  \"next_id\": 100\n}"),
              std::string::npos);
    EXPECT_NE(text.find("\n    \"ui_volume\": 0.6,\n"), std::string::npos);
    EXPECT_NE(text.find("\n    \"wallpaper_dim\": 0.25,\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find(" \n"), std::string::npos);
}

// Finite values are written with just enough digits to read back as the same double. Whole numbers
// keep a ".0", exponents carry a sign, and NaN and the infinities become null.
TEST(StateWriter, NumberNotation) {
    const double kNan = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.6, "0.6"},
        {0.25, "0.25"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {-2.5e-7, "-2.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1e21, "1e+21"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {kNan, "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    for (const Case& c : cases) {
        std::string text = format_state_number(c.value);
        EXPECT_EQ(text, c.text) << c.value;
        // The value check skips null, which stands for no number. It also cannot tell -0.0 from
        // 0.0, since the two compare equal; the text comparison above does that.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
        }
    }
}

// Random states: unicode texts with every kind of escape, arbitrary finite numbers, trees up to
// the deepest level the file can carry.
class StateGenerator {
  public:
    // The same seed gives the same state, so a seed named in a failure is enough to rebuild it.
    // This holds within one standard library, as the mapping used by the distributions is left to
    // the implementation.
    explicit StateGenerator(uint64_t seed) : rng_(seed) {}

    // The members are drawn in a fixed order from one generator. Adding or moving a draw changes
    // what the following fields get for a given seed.
    AppState state() {
        AppState s;
        for (size_t i = 0, n = below(5); i < n; ++i) {
            // Braces evaluate their initializers from left to right, which keeps the order of the
            // draws defined. Function-call parentheses would not promise that.
            WorkspaceSave w{u64(), text(), text(), {}, u64()};
            for (size_t j = 0, m = below(6); j < m; ++j) w.tabs.push_back({text(), text()});
            s.workspaces.push_back(std::move(w));
        }
        // May point far past the workspaces made above. The text layer has to carry the value
        // unchanged.
        s.active_workspace = u64();
        Settings& t = s.settings;
        t.session_mode = text();
        t.search_engine = text();
        if (below(2)) t.active_mod = text();
        t.wallpaper_variant = text();
        t.sounds_enabled = below(2);
        t.ui_volume = number();
        t.keyboard_sounds = below(2);
        t.keyboard_volume = number();
        t.music_enabled = below(2);
        t.music_volume = number();
        t.show_bookmarks_bar = below(2);
        t.wallpaper_dim = number();
        for (size_t i = 0, n = below(4); i < n; ++i) t.pinned_extensions.push_back(text());
        t.mcp_enabled = below(2);
        t.mcp_port = static_cast<uint16_t>(below(65536));
        t.auto_update = below(2);
        // Upper bound for the nodes of the whole tree, passed by reference so that nested calls
        // draw from the same stock.
        size_t budget = 40;
        s.bookmarks = tree(1, budget);
        // Random trees seldom get deep, so about one state in four gains a chain of 1 to
        // kMaxFileBookmarkDepth levels. Its deepest node can sit exactly on the limit but not
        // beyond it.
        if (below(4) == 0) s.bookmarks.push_back(chain(below(kMaxFileBookmarkDepth) + 1));
        if (below(2)) {
            // Together with the loop this yields three forms that must stay distinct: unset, set
            // but empty when n is 0, and filled.
            s.speed_dial.emplace();
            for (size_t i = 0, n = below(5); i < n; ++i) s.speed_dial->push_back({text(), text()});
        }
        s.next_id = u64();
        return s;
    }

  private:
    // Returns a value from 0 to n - 1. n must be at least 1, since 0 would wrap round to the
    // largest size_t as the upper bound.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    // Mixes small numbers, the three largest values and raw 64-bit output, so both ends of the
    // range turn up often.
    uint64_t u64() {
        switch (below(3)) {
            case 0:
                return below(10);
            case 1:
                return std::numeric_limits<uint64_t>::max() - below(3);
            default:
                return rng_();
        }
    }

    double number() {
        switch (below(4)) {
            case 0:
                // Gives 0 to 1 in steps of 0.05. Some products need all their digits: 3 * 0.05 is
                // 0.15000000000000002.
                return static_cast<double>(below(21)) * 0.05;
            case 1:
                return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
            default: {
                // Raw bit patterns reach tiny, subnormal and huge values that a uniform range
                // would hardly hit. NaN and infinity are drawn again because they are written as
                // null and could not come back equal.
                for (;;) {
                    uint64_t bits = rng_();
                    double d;
                    std::memcpy(&d, &bits, sizeof d);
                    if (std::isfinite(d)) return d;
                }
            }
        }
    }

    std::string text() {
        // Holds the edges of the encoding: embedded NUL, both neighbours of the surrogate gap
        // (0xd7ff and 0xe000), the byte order mark, the replacement character and the last code
        // point.
        static const char32_t kSpecial[] = {'"',    '\\',   '/',    '\b',    '\f',    '\n',
                                            '\r',   '\t',   0x00,   0x01,    0x1b,    0x1f,
                                            0x7f,   0xe4,   0xfeff, 0x20ac,  0x1f600, 0x10ffff,
                                            0xd7ff, 0xe000, 0xfffd, 0x1f3e0, 'e',     '%'};
        std::string out;
        for (size_t i = 0, n = below(12); i < n; ++i) {
            char32_t cp;
            switch (below(3)) {
                case 0:
                    cp = kSpecial[below(std::size(kSpecial))];
                    break;
                case 1:
                    // Covers 0x20 to 0x7e, the printable ASCII characters.
                    cp = static_cast<char32_t>(0x20 + below(0x5f));
                    break;
                default:
                    // Surrogates have no valid UTF-8 form. They would be replaced on writing, and
                    // the state read back would no longer equal the original.
                    do {
                        cp = static_cast<char32_t>(below(0x110000));
                    } while (cp >= 0xd800 && cp <= 0xdfff);
            }
            append(out, cp);
        }
        return out;
    }

    // Encodes one code point as UTF-8. It expects no surrogate and nothing above 0x10ffff, which
    // text() ensures. For example 0x20ac takes the three-byte branch and becomes E2 82 AC.
    static void append(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Makes the sibling list for one level. The loop goes on with a chance of two in three until
    // the budget is gone, and children are added only below the depth limit.
    std::vector<Bookmark> tree(size_t level, size_t& budget) {
        std::vector<Bookmark> nodes;
        while (budget > 0 && below(3) != 0) {
            --budget;
            Bookmark b{u64(), text(), std::nullopt, {}};
            // The url and the children are chosen independently, so a node can have both and the
            // file has to carry both.
            if (below(2)) b.url = text();
            if (level < kMaxFileBookmarkDepth && below(2)) b.children = tree(level + 1, budget);
            nodes.push_back(std::move(b));
        }
        return nodes;
    }

    Bookmark chain(size_t levels) {
        Bookmark root{u64(), text(), std::nullopt, {}};
        Bookmark* at = &root;
        for (size_t i = 1; i < levels; ++i) {
            at->children.push_back(Bookmark{u64(), text(), text(), {}});
            // The pointer stays valid because the vector holding this node gets no second element;
            // the next one goes into the node's own children.
            at = &at->children.back();
        }
        return root;
    }

    std::mt19937_64 rng_;
};

TEST(StateWriter, GeneratedStatesRoundTrip) {
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        AppState s = StateGenerator(seed).state();
        std::string text = render_state(s);
        std::optional<AppState> back = read_state_text(text);
        ASSERT_TRUE(back) << "seed " << seed << "\n" << text;
        ASSERT_EQ(*back, s) << "seed " << seed;
        // Comparing the text again catches what equality of the states misses, such as a -0.0 that
        // came back as 0.0.
        ASSERT_EQ(render_state(*back), text) << "seed " << seed;
    }
}

// A chain of folders, each holding the next; the node of level i has the id i.
std::vector<Bookmark> chain_of(size_t levels) {
    // The root exists whatever the argument, so levels is at least 1. Even levels get a url and
    // odd ones none, which lets a test see whether a moved node kept its own.
    Bookmark root{1, "Ebene 1", std::nullopt, {}};
    Bookmark* at = &root;
    for (size_t i = 2; i <= levels; ++i) {
        std::optional<std::string> url;
        if (i % 2 == 0) url = "https://example.org/" + std::to_string(i);
        at->children.push_back(Bookmark{i, "Ebene " + std::to_string(i), url, {}});
        at = &at->children.back();
    }
    return {root};
}

// An empty list has depth 0 and a childless node counts as 1.
size_t tree_depth(const std::vector<Bookmark>& nodes) {
    size_t deepest = 0;
    for (const Bookmark& b : nodes) deepest = std::max(deepest, 1 + tree_depth(b.children));
    return deepest;
}

void collect_ids(const std::vector<Bookmark>& nodes, std::vector<uint64_t>& ids) {
    for (const Bookmark& b : nodes) {
        // The parent goes in before its children, which gives the pre-order the deep-tree test
        // expects.
        ids.push_back(b.id);
        collect_ids(b.children, ids);
    }
}

TEST(StateWriter, DeepBookmarkTreeSurvivesSaveAndLoad) {
    test::TempDir dir;
    AppState s = default_app_state();
    s.bookmarks = chain_of(100);
    // A sibling behind the chain shows that flattening neither swallows nor reorders what follows
    // it.
    s.bookmarks.push_back(Bookmark{500, "Danach", "https://after.test/", {}});
    save_state(s, dir.path());
    AppState loaded = load_state(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / "state.defekt.json"));

    EXPECT_EQ(loaded.bookmarks, limit_bookmark_depth(s.bookmarks));
    EXPECT_EQ(tree_depth(loaded.bookmarks), kMaxFileBookmarkDepth);
    std::vector<uint64_t> ids;
    collect_ids(loaded.bookmarks, ids);
    std::vector<uint64_t> expected;
    for (uint64_t i = 1; i <= 100; ++i) expected.push_back(i);
    expected.push_back(500);
    EXPECT_EQ(ids, expected);  // every node, in pre-order

    // Levels 62 to 100 all sit, childless and in order, in the folder of level 61.
    const Bookmark* folder = &loaded.bookmarks[0];
    // Starts at level 1 and takes 60 steps down, ending on the node with id 61. Levels 62 to 100
    // then make 100 - 62 + 1 = 39 children.
    for (int level = 1; level < 61; ++level) folder = &folder->children[0];
    ASSERT_EQ(folder->id, 61u);
    ASSERT_EQ(folder->children.size(), 39u);
    for (size_t i = 0; i < 39; ++i) {
        EXPECT_EQ(folder->children[i].id, 62 + i);
        EXPECT_TRUE(folder->children[i].children.empty());
        EXPECT_EQ(folder->children[i].url.has_value(), (62 + i) % 2 == 0);
    }
    // The caller's tree is not touched.
    EXPECT_EQ(tree_depth(s.bookmarks), 100u);
}

// Tries a single node, one level below the limit and the limit itself. An off-by-one in the limit
// would already reshape the tree at 62.
TEST(StateWriter, TreesWithinTheLimitAreWrittenAsTheyAre) {
    for (size_t levels : {1u, 61u, 62u}) {
        std::vector<Bookmark> tree = chain_of(levels);
        EXPECT_EQ(limit_bookmark_depth(tree), tree) << levels;
        AppState s = default_app_state();
        s.bookmarks = tree;
        std::optional<AppState> back = read_state_text(render_state(s));
        ASSERT_TRUE(back) << levels;
        EXPECT_EQ(back->bookmarks, tree) << levels;
    }
}

TEST(StateWriter, BrokenUtf8IsWrittenReadably) {
    AppState s = default_app_state();
    // C3 opens a two-byte sequence, but "(" cannot continue it, so just that byte is replaced and
    // the bracket survives. FF is not valid anywhere in UTF-8 and gets its own replacement.
    s.workspaces[0].tabs.push_back({"https://x.test/", "ab\xC3(\xFF"});
    std::optional<AppState> back = read_state_text(render_state(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->workspaces[0].tabs[0].title, "ab\xEF\xBF\xBD(\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tirvo
