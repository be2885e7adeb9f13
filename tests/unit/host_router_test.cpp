// The host's dispatch without the engine: replies answered exactly once (also when dropped),
// reading a call's message with the page key, and the op table's rules for content scripts.

#include "extension_host/host_router.h"
#include "extension_host/reply.h"
#include "support/recording_reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tirvo::exthost {
namespace {

using Recorded = test::RecordedReply;

TEST(HostReply, AnswersExactlyOnceAndDroppedWithItsText) {
    {
        Recorded r;
        {
            Reply reply = r.reply();
            EXPECT_TRUE(reply.pending());
            reply.value(7);
            reply.value(8);  // a second answer is not sent
            reply.error("später");
            EXPECT_FALSE(reply.pending());
        }
        EXPECT_EQ(r.only(), (Json{{"value", 7}}));
    }
    // Each of the texts the host makes replies with is what a dropped one answers.
    for (const char* dropped : {kNotAnswered, kPortClosed, kNoReceiver}) {
        Recorded r;
        { Reply reply = r.reply(dropped); }
        EXPECT_EQ(r.only(), error_answer(dropped));
    }
    // Moving hands the duty over: the moved-from reply answers nothing; assigning over a pending
    // reply drops it.
    Recorded a, b;
    {
        Reply first = a.reply("erste");
        Reply moved = std::move(first);
        EXPECT_FALSE(first.pending());
        moved = b.reply("zweite");
        EXPECT_EQ(a.only(), error_answer("erste"));
        EXPECT_TRUE(b.answers->empty());
    }
    EXPECT_EQ(b.only(), error_answer("zweite"));
    // A reply shared by two parties is answered once, whoever answers first.
    Recorded s;
    {
        auto shared = std::make_shared<Reply>(s.reply());
        auto other = shared;
        other->value("eins");
        shared->value("zwei");
    }
    EXPECT_EQ(s.only(), (Json{{"value", "eins"}}));
}

TEST(HostRouter, ReadsCallsAndChecksThePageKey) {
    struct Case {
        std::string text;
        bool content;
        std::string error;  // empty: let in
    };
    const std::vector<Case> cases = {
        {R"({"op":"storage.get","key":"k1","context":"c"})", false, ""},
        {R"({"op":"storage.get","key":"falsch"})", false, "Nicht erlaubt."},
        {R"({"op":"storage.get"})", false, "Nicht erlaubt."},
        {R"({"op":"storage.get","key":7})", false, "Nicht erlaubt."},
        // A content script's world is its own: it needs no key.
        {R"({"op":"storage.get"})", true, ""},
        {R"([1,2])", true, "Ungültige Nachricht."},
        {R"({"op":)", false, "Ungültige Nachricht."},
        {"", true, "Ungültige Nachricht."},
    };
    for (const auto& c : cases) {
        auto call = read_call(c.text, c.content, "k1");
        if (c.error.empty()) {
            ASSERT_TRUE(call) << c.text;
            EXPECT_EQ(call->op, "storage.get");
        } else {
            ASSERT_FALSE(call) << c.text;
            EXPECT_EQ(call.error(), c.error) << c.text;
        }
    }
    auto named = read_call(R"({"op":5,"context":["x"],"key":"k"})", false, "k");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->op, "");
    EXPECT_EQ(named->context, "");
}

TEST(HostRouter, ContentScriptsReachOnlyRuntimeStorageAndErrors) {
    struct Case {
        std::string op;
        bool pages;    // taken from the extension's own pages and background
        bool content;  // taken from a content script
    };
    const std::vector<Case> cases = {
        {"listen", true, true},
        {"subscribe", true, true},
        {"sendMessage", true, true},
        {"respond", true, true},
        {"port.open", true, true},
        {"port.post", true, true},
        {"storage.get", true, true},
        {"storage.set", true, true},
        {"error", true, true},
        {"platform", true, true},
        {"tabs.query", true, false},
        {"tabs.sendMessage", true, false},
        {"scripting.executeScript", true, false},
        {"action.setBadgeText", true, false},
        {"alarms.create", true, false},
        {"windows.getAll", true, false},
        {"declarativeNetRequest.updateDynamicRules", true, false},
        {"notifications.create", true, false},
        {"contextMenus.create", true, false},
        {"commands.getAll", true, false},
        // Names that only look like the table's.
        {"commands.get", false, false},
        {"listenX", false, false},
        {"storage", false, false},
        {"tabs", false, false},
        {"Tabs.query", false, false},
        {"", false, false},
        {std::string(100000, 't'), false, false},
        {"cookies.getAll", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_op_rule(kHostOps, c.op, false).has_value(), c.pages) << c.op;
        EXPECT_EQ(find_op_rule(kHostOps, c.op, true).has_value(), c.content) << c.op;
    }
    EXPECT_EQ(unsupported_text("tabs.discard"),
              "tabs.discard wird von diesem Browser nicht unterstützt.");
}

TEST(HostRouter, FindsTheBoundHandlerOfTheFirstRuleThatTakesTheOp) {
    struct Call {
        std::string handled_by;
    };
    const OpRule rules[] = {
        {"a.special", Callers::PagesAndContent},
        {"a.", Callers::Pages},
        {"b", Callers::PagesAndContent},
        {"unbound.", Callers::PagesAndContent},
    };
    HostRouter<Call> router(rules);
    auto by = [](const char* name) { return [name](Call& c) { c.handled_by = name; }; };
    router.on("a.special", by("special"))
        .on("a.", by("a"))
        .on("b", by("b"))
        .on("nirgends", by("x"));
    struct Case {
        std::string op;
        bool content;
        std::string handler;  // empty: none takes it
    };
    const std::vector<Case> cases = {
        {"a.special", false, "special"},
        {"a.special", true, "special"},
        {"a.other", false, "a"},
        {"a.other", true, ""},
        {"b", true, "b"},
        {"unbound.x", false, ""},  // a rule without a handler takes nothing
        {"nirgends", false, ""},   // a handler without a rule is never reached
    };
    for (const auto& c : cases) {
        Call call;
        if (const auto* handler = router.find(c.op, c.content)) (*handler)(call);
        EXPECT_EQ(call.handled_by, c.handler) << c.op << (c.content ? " (content)" : "");
    }
}

}  // namespace
}  // namespace tirvo::exthost
