// Checks of the files in ui/ that are compiled into the executable: the wallpaper must be a
// baseline JPEG of the size the pages lay out for, the logo a usable SVG, and both pages must
// carry their bridge to the browser and load nothing from the network.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tirvo {
namespace {

const std::filesystem::path kUiDir = std::filesystem::path(TIRVO_SOURCE_DIR) / "ui";

std::string read_ui_file(std::string_view name) {
    const auto path = kUiDir / name;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    return test::read_whole_file(path);
}

// What the frame header of a JPEG says, found by walking its marker segments up to the
// start of the scan (bytes inside segments are never mistaken for markers).
struct JpegFrame {
    std::vector<std::uint8_t> sof_markers;  // every SOFn marker seen, in order
    int precision = 0;
    int width = 0;
    int height = 0;
    int components = 0;
};

std::optional<JpegFrame> read_jpeg_frame(std::string_view data) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
    JpegFrame frame;
    bool have_frame = false;
    std::size_t pos = 2;
    while (pos + 4 <= data.size()) {
        if (byte(pos) != 0xFF) return std::nullopt;
        const std::uint8_t marker = byte(pos + 1);
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        const std::size_t length = (std::size_t{byte(pos + 2)} << 8) | byte(pos + 3);
        if (length < 2 || pos + 2 + length > data.size()) return std::nullopt;
        const bool is_sof =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (is_sof) {
            if (length < 8) return std::nullopt;
            frame.sof_markers.push_back(marker);
            frame.precision = byte(pos + 4);
            frame.height = (byte(pos + 5) << 8) | byte(pos + 6);
            frame.width = (byte(pos + 7) << 8) | byte(pos + 8);
            frame.components = byte(pos + 9);
            have_frame = true;
        }
        if (marker == 0xDA) break;  // start of scan: the headers are over
        pos += 2 + length;
    }
    if (!have_frame) return std::nullopt;
    return frame;
}

TEST(Wallpaper, IsABaselineJpegOfFullHdSizeAndModestWeight) {
    const std::string jpeg = read_ui_file("default-wallpaper.jpg");
    EXPECT_GE(jpeg.size(), 80u * 1024);
    EXPECT_LE(jpeg.size(), 130u * 1024);

    const auto frame = read_jpeg_frame(jpeg);
    ASSERT_TRUE(frame.has_value()) << "no readable JPEG frame header";
    // Exactly one frame, and it is baseline (0xC0): a progressive frame (0xC2) would make the
    // wallpaper build up in passes behind the chrome.
    ASSERT_EQ(frame->sof_markers, std::vector<std::uint8_t>{0xC0});
    EXPECT_EQ(frame->precision, 8);
    EXPECT_EQ(frame->width, 1920);
    EXPECT_EQ(frame->height, 1080);
    EXPECT_EQ(frame->components, 3);
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9") << "file ends without EOI";
}

// The header walk above has to tell the frame types apart, or the test would pass anything.
TEST(Wallpaper, FrameReaderTellsBaselineFromProgressive) {
    auto header = [](std::uint8_t sof) {
        std::string s = "\xFF\xD8";
        s += std::string(
            "\xFF\xE0\x00\x06"
            "AB\xFF\xC2",
            8);  // APP0 whose payload looks like SOF2
        s += std::string("\xFF") + static_cast<char>(sof);
        s += std::string("\x00\x0B\x08\x04\x38\x07\x80\x03\x01\x22\x00", 11);
        s += std::string("\xFF\xDA\x00\x02", 4);
        return s;
    };
    const auto baseline = read_jpeg_frame(header(0xC0));
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(baseline->sof_markers, std::vector<std::uint8_t>{0xC0});
    EXPECT_EQ(baseline->width, 1920);
    EXPECT_EQ(baseline->height, 1080);

    const auto progressive = read_jpeg_frame(header(0xC2));
    ASSERT_TRUE(progressive.has_value());
    EXPECT_EQ(progressive->sof_markers, std::vector<std::uint8_t>{0xC2});

    EXPECT_FALSE(read_jpeg_frame("GIF89a").has_value());
    EXPECT_FALSE(read_jpeg_frame(header(0xC0).substr(0, 12)).has_value());
}

// Balanced tags: enough to know that the engine will parse the file as one SVG element.
bool tags_balance(std::string_view xml, std::string* problem) {
    std::vector<std::string> open;
    std::size_t pos = 0;
    while ((pos = xml.find('<', pos)) != std::string_view::npos) {
        const std::size_t end = xml.find('>', pos);
        if (end == std::string_view::npos) {
            *problem = "unterminated tag";
            return false;
        }
        std::string_view tag = xml.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        if (tag.starts_with('?') || tag.starts_with('!')) continue;
        if (tag.ends_with('/')) continue;
        const bool closing = tag.starts_with('/');
        if (closing) tag.remove_prefix(1);
        const std::string name(tag.substr(0, tag.find_first_of(" \t\r\n")));
        if (!closing) {
            open.push_back(name);
        } else if (open.empty() || open.back() != name) {
            *problem = "unexpected </" + name + ">";
            return false;
        } else {
            open.pop_back();
        }
    }
    if (!open.empty()) *problem = "unclosed <" + open.back() + ">";
    return open.empty();
}

TEST(Logo, IsAWellFormedSvgWithTheLogoGeometry) {
    const std::string svg = read_ui_file("icon.svg");
    const std::size_t start = svg.find_first_not_of(" \t\r\n");
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(svg.compare(start, 4, "<svg") == 0 || svg.compare(start, 5, "<?xml") == 0);
    EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("viewBox=\"0 0 64 64\""), std::string::npos);
    std::string problem;
    EXPECT_TRUE(tags_balance(svg, &problem)) << problem;

    // Ring, zig-zag and the gradient both are painted with.
    EXPECT_NE(svg.find("r=\"29\""), std::string::npos);
    EXPECT_NE(svg.find("stroke-width=\"5\""), std::string::npos);
    EXPECT_NE(svg.find("points=\"20,44 28,18 34,30 44,20 40,44 34,36\""), std::string::npos);
    EXPECT_NE(svg.find("#ff4d6d"), std::string::npos);
    EXPECT_NE(svg.find("#8b2cf5"), std::string::npos);
}

TEST(TagBalance, CatchesBrokenMarkup) {
    std::string problem;
    EXPECT_TRUE(
        tags_balance("<?xml version=\"1.0\"?><svg><g><path d=\"M0 0\"/></g></svg>", &problem));
    EXPECT_FALSE(tags_balance("<svg><g></svg>", &problem));
    EXPECT_FALSE(tags_balance("<svg><path", &problem));
    EXPECT_FALSE(tags_balance("<svg>", &problem));
}

struct PageCase {
    const char* file;
    const char* title;
    std::vector<const char*> bridge;  // texts the page's bridge must contain
    std::vector<const char*> parts;   // script and style files the page loads, checked with it
};

void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.file;
}

class Pages : public ::testing::TestWithParam<PageCase> {};

TEST_P(Pages, CarryTheBridgeAndLoadNothingFromOutside) {
    const PageCase& c = GetParam();
    const std::string page = read_ui_file(c.file);
    EXPECT_NE(page.find("<html lang=\"de\""), std::string::npos);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page.find(std::string("<title>") + c.title + "</title>"), std::string::npos);
    // The page together with the script and style sheet it loads.
    std::string html = page;
    for (const char* part : c.parts) {
        EXPECT_NE(page.find(std::string("\"") + part + "\""), std::string::npos)
            << c.file << " does not load " << part;
        html += "\n" + read_ui_file(part);
    }
    EXPECT_NE(html.find("window.ipc"), std::string::npos);
    EXPECT_NE(html.find(".postMessage(JSON.stringify("), std::string::npos);
    for (const char* text : c.bridge) EXPECT_NE(html.find(text), std::string::npos) << text;

    // Windows fonts first, the Linux ones after them.
    const std::size_t segoe = html.find("\"Segoe UI Variable Text\"");
    const std::size_t cantarell = html.find("Cantarell");
    ASSERT_NE(segoe, std::string::npos);
    ASSERT_NE(cantarell, std::string::npos);
    EXPECT_LT(segoe, cantarell);
    EXPECT_NE(html.find("\"Noto Color Emoji\""), std::string::npos);

    // Every resource is relative to the app host and is one of our own files.
    const std::regex reference(R"re((?:src|href)\s*=\s*"([^"]*)"|url\(\s*['"]?([^'")]*))re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
         it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
        // Markup built by the scripts fills its references from the state at run time.
        if (target.find("${") != std::string::npos) continue;
        EXPECT_EQ(target.find(':'), std::string::npos) << "absolute reference: " << target;
        EXPECT_FALSE(target.starts_with("//")) << target;
        // The constants script is made by the core and served beside the files of ui/.
        if (!target.empty() && target != "api/constants.js") {
            EXPECT_TRUE(std::filesystem::is_regular_file(kUiDir / target)) << "missing: " << target;
        }
    }
    EXPECT_EQ(html.find("@import"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ui, Pages,
    ::testing::Values(PageCase{"index.html",
                               "Tirvo Browser",
                               {"send('ready')", "send('rect', rect)", "ResizeObserver",
                                "window.tirvo = {", "setState(", "setTabs(", "toast(",
                                "focusAddress(", "setWindow(", "setDownloads(", "menuPick(",
                                "--glass-strong", "\"Segoe UI Emoji\""},
                               {"app.css", "urls.js", "wallpaper.js", "bridge.js", "theme.js",
                                "chrome.js", "panels.js", "menus.js", "app.js"}},
                      PageCase{"menu.html",
                               "Tirvo Menü",
                               {"t: 'size'", "t: 'pick'", "t: 'close'", "window.menu = {",
                                "show(html, vars, width, maxH)", "update(html)",
                                "window.__fallback", "Content-Security-Policy"},
                               {"app.css", "menu.js"}},
                      PageCase{"newtab.html",
                               "Neuer Tab",
                               {"t: 'dial'", "t: 'align'", "window.__tirvoAlign",
                                "fetch('api/newtab.json')", "showWallpaper(bg, wp)"},
                               {"urls.js", "wallpaper.js"}}),
    [](const ::testing::TestParamInfo<PageCase>& info) {
        return std::string(info.param.file).substr(0, std::string(info.param.file).find('.'));
    });

}  // namespace
}  // namespace tirvo
