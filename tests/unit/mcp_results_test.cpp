// The reply channel, the filling of the page scripts and the shaping of script and capture
// results into tool replies.

#include "mcp/capture.h"
#include "mcp/mcp_call.h"
#include "mcp/page_scripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tirvo {
namespace {

using namespace std::chrono_literals;

// Walks one channel through its outcomes. A receive reports Received, TimedOut or Dropped, and
// send returns false once the receiver has closed or a value has already gone out. Each block has
// its own channel, so no state carries over.
TEST(OneShot, ValueTimeoutDropAndGoneReceiver) {
    {
        auto [tx, rx] = make_oneshot<int>();
        // The sender is moved into the thread, so the send races with the wait below; either order
        // must deliver 5. The lambda is mutable because a captured sender would otherwise be
        // const.
        std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(5)); });
        auto got = rx.receive_for(10s);
        sender.join();
        EXPECT_EQ(got.status, OneShotStatus::Received);
        EXPECT_EQ(got.value, 5);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_EQ(rx.receive_for(20ms).status, OneShotStatus::TimedOut);
        // Running out of time does not close the channel: the sender still counts as open until
        // the receiver closes explicitly.
        EXPECT_TRUE(tx.is_open());
        rx.close();
        EXPECT_FALSE(tx.is_open());
        EXPECT_FALSE(tx.send(1));
    }
    {
        // A dropped sender ends the wait at once, long before its time.
        auto [tx, rx] = make_oneshot<int>();
        // Moving the capture into a local destroys the sender as the lambda returns, without a
        // send. That destruction is what has to wake the receiver.
        std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rx.receive_for(60s).status, OneShotStatus::Dropped);
        // The bound is half of the 60 s wait. It leaves room for a slow machine yet still fails if
        // the receiver sat out its whole time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        dropper.join();
    }
    {
        // A value sent before the wait began, and a second send that fails.
        auto [tx, rx] = make_oneshot<std::string>();
        EXPECT_TRUE(tx.send("a"));
        EXPECT_FALSE(tx.send("b"));
        // A zero wait still picks up a value that is already there, and the refused "b" has not
        // replaced "a".
        EXPECT_EQ(rx.receive_for(0s).value, "a");
    }
    {
        // Moving a sender onto one that still waits drops the latter.
        auto [tx1, rx1] = make_oneshot<int>();
        auto [tx2, rx2] = make_oneshot<int>();
        // After the move tx1 feeds the second channel: rx1 has lost its sender and reports
        // Dropped, while the 2 sent through tx1 arrives at rx2.
        tx1 = std::move(tx2);
        EXPECT_EQ(rx1.receive_for(1s).status, OneShotStatus::Dropped);
        EXPECT_TRUE(tx1.send(2));
        EXPECT_EQ(rx2.receive_for(1s).value, 2);
    }
}

// The channel of a tool call tells its receiver once that its answer is there (or will never
// come), and its sender once that nobody waits any more: the server waits for many calls on
// one thread, and a tab's next call runs when the client of the one before stops waiting.
TEST(OneShot, EachEndHearsOnceOfTheOther) {
    struct Case {
        const char* name;
        std::function<void(ToolReplySender&, OneShotReceiver<ToolReply>&)> act;
        int ready, gone;  // how often each notice ran
    };
    const Case cases[] = {
        {"sent", [](auto& tx, auto&) { tx.send(ToolReply::text("x")); }, 1, 0},
        {"dropped", [](auto& tx, auto&) { tx = ToolReplySender(); }, 1, 0},
        {"receiver closed", [](auto&, auto& rx) { rx.close(); }, 0, 1},
        {"closed, then sent",
         [](auto& tx, auto& rx) {
             rx.close();
             EXPECT_FALSE(tx.send(ToolReply::text("x")));
         },
         0, 1},
        {"sent, then closed",
         [](auto& tx, auto& rx) {
             tx.send(ToolReply::text("x"));
             rx.close();
         },
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_oneshot<ToolReply>();
        int ready = 0, gone = 0;
        // Both notices are registered before the case acts, so the counts cover notices raised by
        // the act itself. The late registrations are tested after the loop.
        rx.on_ready([&] { ++ready; });
        tx.on_receiver_gone([&] { ++gone; });
        c.act(tx, rx);
        // Both ends are now released whatever the case did, to show that the clean-up raises no
        // further notice. After "sent", for example, dropping the sender leaves ready at 1 and
        // closing the receiver leaves gone at 0.
        tx = ToolReplySender();
        rx.close();
        EXPECT_EQ(ready, c.ready);
        EXPECT_EQ(gone, c.gone);
    }
    // A notice asked for after the fact runs at once.
    auto [tx, rx] = make_oneshot<ToolReply>();
    tx.send(ToolReply::text("x"));
    int ready = 0;
    rx.on_ready([&] { ++ready; });
    EXPECT_EQ(ready, 1);
    // The notice does not consume the answer; it can still be received afterwards.
    EXPECT_EQ(rx.receive_for(std::chrono::seconds(0)).status, OneShotStatus::Received);
    auto [tx2, rx2] = make_oneshot<ToolReply>();
    rx2.close();
    int gone = 0;
    tx2.on_receiver_gone([&] { ++gone; });
    EXPECT_EQ(gone, 1);
}

TEST(ToolReplyShape, ResultsAndPendingReply) {
    // An empty text still yields one content item, not an empty list. The expected strings have
    // their keys in alphabetical order, so the order is part of the comparison.
    EXPECT_EQ(to_compact_json(ToolReply::text("").to_result()),
              R"({"content":[{"text":"","type":"text"}],"isError":false})");
    EXPECT_EQ(to_compact_json(ToolReply::failure("Kein Tab").to_result()),
              R"({"content":[{"text":"Kein Tab","type":"text"}],"isError":true})");
    EXPECT_EQ(to_compact_json(image_content("QQ==")),
              R"({"data":"QQ==","mimeType":"image/png","type":"image"})");

    auto [tx, rx] = make_oneshot<ToolReply>();
    { PendingReply pending(std::move(tx), "Tab wurde geschlossen"); }
    // The pending reply went out of scope unsent, and its destructor sent the fallback text. The
    // receiver therefore sees Received with an error, not Dropped as with a bare sender.
    auto got = rx.receive_for(1s);
    ASSERT_EQ(got.status, OneShotStatus::Received);
    EXPECT_EQ(got.value->error(), "Tab wurde geschlossen");

    auto [tx2, rx2] = make_oneshot<ToolReply>();
    {
        PendingReply pending(std::move(tx2), "nie");
        pending.send(ToolReply::text("ok"));
    }
    // The reply sent explicitly stands; the destructor at the end of the block must not put "nie"
    // in its place.
    EXPECT_TRUE(rx2.receive_for(1s).value->ok());
}

TEST(PageScripts, PlaceholdersAreFilledInOnePass) {
    // Inserted values are not scanned again: %Y% becomes the literal text %X% and stays so, while
    // both %X% of the template become 1. Replacing name by name could turn it into 1 as well.
    EXPECT_EQ(fill_placeholders("a %X% b %Y% %X%", {{"%X%", "1"}, {"%Y%", "%X%"}}), "a 1 b %X% 1");
    // The first percent sign begins no known name, so it is copied and the scan moves on by one
    // character. It then finds %X%, and the last sign is left over: %v%.
    EXPECT_EQ(fill_placeholders("%%X%%", {{"%X%", "v"}}), "%v%");

    // A selector holding the name of a later placeholder stays as it was given.
    const std::string click = click_script(std::string("%TXT%"), std::nullopt);
    EXPECT_NE(click.find(R"(const sel = "%TXT%";)"), std::string::npos);
    // An absent argument becomes the JavaScript literal null, without quotes, so it differs from
    // an empty string.
    EXPECT_NE(click.find("const txt = null;"), std::string::npos);

    // The selector holds a quote, a backslash, a newline and U+2028 (the bytes E2 80 A8). All must
    // come out escaped, or they could end or break the string literal in the script. The text
    // argument is itself a placeholder name and must survive the filling of submit.
    const std::string typed = type_script("a\"b\\\n\xE2\x80\xA8", "%SUBMIT%", true);
    EXPECT_NE(typed.find(R"(const sel = "a\"b\\\n\u2028";)"), std::string::npos) << typed;
    EXPECT_NE(typed.find(R"(const text = "%SUBMIT%";)"), std::string::npos);
    EXPECT_NE(typed.find("const submit = true;"), std::string::npos);
    EXPECT_NE(type_script("", "", false).find("const submit = false;"), std::string::npos);

    EXPECT_NE(text_script(500).find("const max = 500;"), std::string::npos);
    for (const std::string& s :
         {text_script(1), links_script(), click_script("a", "b"), type_script("a", "b", false)}) {
        EXPECT_EQ(s.find("%MAX%"), std::string::npos);
        EXPECT_EQ(s.find("%SEL%"), std::string::npos);
        EXPECT_EQ(s.find("%TXT%"), std::string::npos);
        EXPECT_EQ(s.find("%SUBMIT%"), std::string::npos);
    }
}

TEST(PageScripts, TextLimit) {
    // No value gives 20000; a given one is held between 500 and 200000, both included. So 0 rises
    // to 500, 501 stays, and 10000000 falls to 200000.
    const std::vector<std::pair<std::optional<uint64_t>, uint64_t>> cases = {
        {std::nullopt, 20000}, {0, 500},          {500, 500}, {501, 501},
        {200000, 200000},      {10000000, 200000}};
    for (const auto& [given, used] : cases) EXPECT_EQ(text_limit(given), used);
}

// The text a built-in script hands back: the JSON of the string JSON.stringify made.
Result<std::string> stringified(const std::string& json) {
    // Quoting adds a second layer of JSON: {"ok":true} becomes "{\"ok\":true}". The shaping has to
    // parse twice to reach the object.
    return json_quote(json);
}

TEST(ScriptResults, ShapingTable) {
    const std::string no_result = "Kein Ergebnis – die Seite blockiert Skripte oder lädt noch.";
    // A value far deeper than any reader of ours accepts; read recursively it would overflow
    // the loop thread's stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The text member is the content text when ok is true and the error message otherwise.
    struct Case {
        const char* name;
        ScriptMode mode;
        Result<std::string> result;
        bool ok;
        std::string text;
    };
    // Raw passes the engine's text on unparsed, so key order and depth survive, and a thrown error
    // keeps its message. The other modes parse: unreadable results and thrown errors all end in
    // the same no_result text. A script counts as failed when ok is the boolean false; a 0 there
    // still passes.
    const std::vector<Case> cases = {
        {"raw number", ScriptMode::Raw, std::string("2"), true, "2"},
        {"raw object as the engine wrote it", ScriptMode::Raw, std::string(R"({"b":1,"a":2})"),
         true, R"({"b":1,"a":2})"},
        {"raw empty", ScriptMode::Raw, std::string(""), true, "null"},
        {"raw throws", ScriptMode::Raw,
         Result<std::string>(make_error("ReferenceError: Can't find variable: x")), false,
         "JavaScript-Fehler: ReferenceError: Can't find variable: x"},
        {"text", ScriptMode::Text,
         stringified(
             R"({"ok":true,"title":"T","url":"https://a/","text":"Hallo","truncated":false})"),
         true, "Titel: T\nURL: https://a/\n\n\nHallo"},
        {"text cut", ScriptMode::Text,
         stringified(R"({"ok":true,"title":"T","url":"u","text":"x","truncated":true})"), true,
         "Titel: T\nURL: u\n(gekürzt)\n\nx"},
        {"text with missing members", ScriptMode::Text, stringified(R"({"ok":true,"title":3})"),
         true, "Titel: \nURL: \n\n\n"},
        {"links pretty", ScriptMode::Links,
         stringified(R"({"ok":true,"links":[{"text":"A","href":"https://a/"}]})"), true,
         "[\n  {\n    \"href\": \"https://a/\",\n    \"text\": \"A\"\n  }\n]"},
        {"links empty", ScriptMode::Links, stringified(R"({"ok":true,"links":[]})"), true, "[]"},
        {"links missing", ScriptMode::Links, stringified(R"({"ok":true})"), true, "null"},
        {"json sorted", ScriptMode::Json, stringified(R"({"ok":true,"clicked":"button: OK"})"),
         true, R"({"clicked":"button: OK","ok":true})"},
        {"script failure", ScriptMode::Json,
         stringified(R"({"ok":false,"error":"Element nicht gefunden"})"), false,
         "Element nicht gefunden"},
        {"script failure with empty text", ScriptMode::Json,
         stringified(R"({"ok":false,"error":""})"), false, ""},
        {"script failure without text", ScriptMode::Json, stringified(R"({"ok":false})"), false,
         "Fehler"},
        {"ok that is not a boolean", ScriptMode::Json, stringified(R"({"ok":0})"), true,
         R"({"ok":0})"},
        {"object form accepted", ScriptMode::Json, std::string(R"({"ok":true})"), true,
         R"({"ok":true})"},
        {"null", ScriptMode::Json, std::string("null"), false, no_result},
        {"string that is not JSON", ScriptMode::Json, std::string(R"("abc")"), false, no_result},
        {"not JSON at all", ScriptMode::Text, std::string("{"), false, no_result},
        {"empty", ScriptMode::Links, std::string(""), false, no_result},
        {"script threw", ScriptMode::Json, Result<std::string>(make_error("SyntaxError")), false,
         no_result},
        {"deep value", ScriptMode::Json, deep, false, no_result},
        {"deep value as a string", ScriptMode::Links,
         stringified(R"({"ok":true,"links":)" + deep + "}"), false, no_result},
        {"raw deep value handed on as text", ScriptMode::Raw, deep, true, deep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolReply r = shape_script_result(c.mode, c.result);
        EXPECT_EQ(r.ok(), c.ok);
        if (c.ok) {
            // The assertion stops the test here if the list is empty, before the next line indexes
            // into it.
            ASSERT_EQ(r.items().size(), 1u);
            EXPECT_EQ(r.items()[0]["text"], c.text);
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
    }
}

// Builds one PNG chunk: four length bytes, four type bytes, the data and four CRC bytes, so 12
// bytes more than the data.
std::vector<uint8_t> chunk(const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    out.reserve(12 + data.size());
    // The length is big-endian and just its lowest byte is filled, so data must stay under 256
    // bytes.
    for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{0}, static_cast<uint8_t>(data.size())}) {
        out.push_back(b);
    }
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type[i]));
    for (uint8_t b : data) out.push_back(b);
    for (int i = 0; i < 4; ++i) out.push_back(0);  // the CRC is not checked
    return out;
}

// The 8 signature bytes, IHDR (12 + 13), IDAT (12 + 3) and IEND (12) make 60 bytes; without the
// end chunk it is 48. The structure is enough here, as the pixel data is not a real image.
std::vector<uint8_t> png(bool with_end = true) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const auto& c : {chunk("IHDR", std::vector<uint8_t>(13, 1)), chunk("IDAT", {1, 2, 3})}) {
        out.insert(out.end(), c.begin(), c.end());
    }
    if (with_end) {
        const auto end = chunk("IEND", {});
        out.insert(out.end(), end.begin(), end.end());
    }
    return out;
}

TEST(Capture, WholePngOnlyAndTheFailureTexts) {
    const std::vector<uint8_t> whole = png();
    const ToolReply ok = shape_capture(whole);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.items()[0]["mimeType"], "image/png");
    EXPECT_EQ(ok.items()[0]["data"], base64_encode(whole));
    EXPECT_EQ(base64_encode(std::vector<uint8_t>{'a'}), "YQ==");
    // Three bytes fill one group of four characters, YWJj. The lone 0xff left over gives two
    // characters and two padding signs.
    EXPECT_EQ(base64_encode(std::vector<uint8_t>{'a', 'b', 'c', 0xff}), "YWJj/w==");

    const std::string incomplete = "Aufnahme fehlgeschlagen: das PNG-Bild ist unvollständig";
    std::vector<uint8_t> cut = whole;
    // Takes the four CRC bytes and the last type byte off IEND, leaving 55 of 60 bytes.
    cut.resize(cut.size() - 5);
    std::vector<uint8_t> trailing = whole;
    // One byte after a complete IEND is enough for the picture to be refused.
    trailing.push_back(0);
    std::vector<uint8_t> lying = whole;
    // Index 11 is the low byte of the IHDR length, after the 8 signature bytes. It changes from 13
    // to 200 while the whole picture has 60 bytes, so a reader trusting it would run past the end.
    lying[8 + 3] = 200;  // IHDR claims more bytes than there are
    // Besides the three altered copies, the list has an empty buffer, a picture without IEND and
    // one missing its first signature byte. All of them must give the same message.
    for (const auto& bad : {std::vector<uint8_t>{}, png(false), cut, trailing, lying,
                            std::vector<uint8_t>(whole.begin() + 1, whole.end())}) {
        const ToolReply r = shape_capture(bad);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error(), incomplete);
    }
    const ToolReply failed =
        shape_capture(Result<std::vector<uint8_t>>(make_error("Snapshot fehlgeschlagen (1)")));
    // A capture that failed in the engine keeps its own reason behind the shared prefix, instead
    // of the text about an incomplete picture.
    EXPECT_EQ(failed.error(), "Aufnahme fehlgeschlagen: Snapshot fehlgeschlagen (1)");
}

}  // namespace
}  // namespace tirvo
