// runtime's messages and ports between an extension's contexts without the engine, on fake
// view keys: every message answered exactly once (by a listener, by the port-closed text when
// all decline or their view goes), who may answer, what waits for a background that does not
// listen yet and its bounds, and the ports.

#include "extension_host/runtime_api.h"
#include "support/recording_reply.h"

#include <gtest/gtest.h>

#include <map>

namespace tirvo::exthost {
namespace {

using test::RecordedReply;

// Views of the engine, as the host sees them: keys only.
int views[8];
const ViewKey kBackground = &views[0];
const ViewKey kPopup = &views[1];
const ViewKey kTab = &views[2];
const ViewKey kOther = &views[3];

const std::string kExt = "ext";

struct Context {
    RuntimeCaller from;
    RecordedReply calls;  // the answers to its "listen" calls
};

Context page(ViewKey view, std::string context, bool content = false, std::string ext = kExt) {
    return {{view, std::move(ext), content, std::move(context)}, {}};
}

struct RuntimeTest : ::testing::Test {
    std::map<uint64_t, ViewKey> tabs = {{7, kTab}};
    Runtime rt{[this](uint64_t id) { return tabs.count(id) ? tabs[id] : nullptr; }};

    void listen(Context& c, Json args = Json::object()) {
        rt.listen(c.from, args, c.calls.reply());
    }
    // The items the context's last answered listen call carried.
    static Json items(const Context& c) { return c.calls.last()["value"]; }
    Json message(const Json& payload) {
        return {{"type", "message"}, {"mid", ++rt.serial()}, {"message", payload}};
    }
    RecordedReply send(const Context& from, const Json& payload) {
        RecordedReply r;
        rt.send_message(from.from, message(payload), r.reply());
        return r;
    }
    void respond(const Context& from, const Json& item, std::optional<Json> value) {
        RecordedReply r;
        Json args = {{"mid", item["mid"]}, {"has", value.has_value()}};
        if (value) args["value"] = *value;
        rt.respond(from.from, args, r.reply());
        EXPECT_EQ(r.only(), (Json{{"value", nullptr}}));
    }
};

TEST_F(RuntimeTest, AMessageIsAnsweredExactlyOnce) {
    rt.add_extension(kExt, nullptr, false);
    Context a = page(kPopup, "a"), b = page(kOther, "b"), sender = page(kTab, "s");
    listen(a);
    listen(b);
    listen(sender);
    // Answered by the first that answers; the other's answer and a second one are dropped.
    auto answered = send(sender, "hallo");
    ASSERT_EQ(items(a).size(), 1u);
    const Json item = items(a)[0];
    EXPECT_EQ(item["message"], "hallo");
    EXPECT_EQ(items(b)[0], item);
    EXPECT_EQ(sender.calls.count(), 0u);  // never to the context that sent it
    listen(a);
    listen(b);
    respond(b, item, Json("von b"));
    respond(a, item, Json("von a"));
    respond(b, item, Json("noch einmal"));
    EXPECT_EQ(answered.only(), (Json{{"value", "von b"}}));
    EXPECT_EQ(rt.exchanges(), 0u);

    // All decline: the port-closed text, once, when the last one declines.
    auto declined = send(sender, 1);
    const Json second = items(a)[0];
    listen(a);
    listen(b);
    respond(a, second, std::nullopt);
    EXPECT_EQ(declined.count(), 0u);
    respond(b, second, std::nullopt);
    EXPECT_EQ(declined.only(), error_answer(kPortClosed));

    // The receivers' views go: the same answer.
    auto gone = send(sender, 2);
    rt.drop_view(kPopup);
    EXPECT_EQ(gone.count(), 0u);
    rt.drop_view(kOther);
    EXPECT_EQ(gone.only(), error_answer(kPortClosed));

    // Nobody listens: at once.
    rt.drop_view(kTab);
    Context alone = page(kTab, "s");
    listen(alone);
    EXPECT_EQ(send(alone, 3).only(), error_answer(kNoReceiver));
}

TEST_F(RuntimeTest, OnlyAContextTheMessageWentToMayAnswer) {
    rt.add_extension(kExt, nullptr, false);
    rt.add_extension("fremd", nullptr, false);
    Context target = page(kPopup, "t"), sender = page(kOther, "s");
    Context script = page(kTab, "cs", true), foreign = page(kTab, "t", false, "fremd");
    Context unknown = page(kTab, "niemand");
    for (Context* c : {&target, &sender, &script, &foreign}) listen(*c);
    auto r = send(sender, "x");
    const Json item = items(target)[0];
    EXPECT_EQ(script.calls.count(), 0u);  // content scripts get no runtime messages
    // The sender itself, a content script, another extension's context with the same names and
    // a context that does not listen: none of them answers for the target.
    for (Context* c : {&sender, &script, &foreign, &unknown}) respond(*c, item, Json("falsch"));
    // Nor does a forged message id.
    respond(target, {{"mid", item["mid"].get<uint64_t>() + 1000}}, Json("falsch"));
    EXPECT_EQ(r.count(), 0u);
    listen(target);
    respond(target, item, Json("richtig"));
    EXPECT_EQ(r.only(), (Json{{"value", "richtig"}}));

    // tabs.sendMessage goes to content scripts, and only they may answer it.
    listen(script);
    RecordedReply to_tab;
    const Json tab_item = message("an den Tab");
    rt.start_exchange(kExt, tab_item, to_tab.reply(), {rt.listeners()[2].get()}, true);
    respond(target, tab_item, Json("falsch"));
    EXPECT_EQ(to_tab.count(), 0u);
    respond(script, tab_item, Json("vom Tab"));
    EXPECT_EQ(to_tab.only(), (Json{{"value", "vom Tab"}}));
}

TEST_F(RuntimeTest, MessagesWaitForTheBackgroundWithinBounds) {
    rt.add_extension(kExt, kBackground, true);
    Context popup = page(kPopup, "p");
    listen(popup);
    // A flood before the background listens: kept up to the bound, then refused.
    std::vector<RecordedReply> kept;
    for (size_t i = 0; i < kMaxPendingMessages; ++i) kept.push_back(send(popup, i));
    EXPECT_EQ(send(popup, "zu viel").only(), error_answer(kQueueFull));
    for (const auto& k : kept) ASSERT_EQ(k.count(), 0u);
    // Its first listen gets the install event, and the kept messages reach it in their order.
    Context bg = page(kBackground, "bg");
    listen(bg);
    EXPECT_EQ(items(bg), (Json::array({{{"type", "installed"}}})));
    listen(bg);
    const Json got = items(bg);
    ASSERT_EQ(got.size(), kMaxPendingMessages);
    EXPECT_EQ(got[0]["message"], 0);
    EXPECT_EQ(got[kMaxPendingMessages - 1]["message"], kMaxPendingMessages - 1);
    respond(bg, got[3], Json("drei"));
    EXPECT_EQ(kept[3].only(), (Json{{"value", "drei"}}));
    // Once it listens, a message goes straight to it.
    listen(bg);
    send(popup, "jetzt");
    EXPECT_EQ(items(bg)[0]["message"], "jetzt");

    // A kept message past the byte bound is refused as well, and an extension that goes
    // answers what was kept for it.
    rt.add_extension("b", &views[5], false);
    Context other = page(kPopup, "p", false, "b");
    listen(other);
    const std::string big(kMaxDeferredBytes / 2, 'x');
    auto first = send(other, big);
    EXPECT_EQ(send(other, big).only(), error_answer(kQueueFull));
    rt.remove_extension("b");
    EXPECT_EQ(first.only(), error_answer(kNoReceiver));
    EXPECT_EQ(other.calls.last(), (Json{{"value", Json::array()}}));
}

TEST_F(RuntimeTest, ListenersAndEventsAreBounded) {
    rt.add_extension(kExt, kBackground, false);
    std::vector<Context> frames;
    frames.reserve(kMaxListenersPerView + 1);
    for (size_t i = 0; i < kMaxListenersPerView; ++i) {
        frames.push_back(page(kTab, "f" + std::to_string(i)));
        listen(frames.back());
    }
    frames.push_back(page(kTab, "mehr"));
    listen(frames.back());
    EXPECT_EQ(frames.back().calls.only(), error_answer("Zu viele Empfänger."));

    // A named event reaches only the contexts that listen for it; the background's place
    // before it listens keeps a bounded number.
    Context named = page(kPopup, "n");
    listen(named, {{"events", {"alarms.onAlarm"}}});
    listen(named);
    const Json alarm = {{"type", "event"}, {"event", "alarms.onAlarm"}};
    for (size_t i = 0; i < kMaxWaitingEvents + 10; ++i) rt.broadcast(kExt, alarm, false);
    rt.broadcast(kExt, {{"type", "event"}, {"event", "tabs.onCreated"}}, false);
    EXPECT_EQ(frames[0].calls.count(), 0u);  // the frames listen for no event by name
    Context bg = page(kBackground, "");
    listen(bg);
    EXPECT_EQ(items(bg).size(), kMaxWaitingEvents);
    // A hostile list of names is cut to its bound.
    Json names = Json::array();
    for (int i = 0; i < 10000; ++i) names.push_back("e" + std::to_string(i));
    Context greedy = page(kOther, "g");
    listen(greedy, {{"events", names}});
    EXPECT_EQ(rt.listeners().back()->events.size(), kMaxListenedEvents);
}

TEST_F(RuntimeTest, PortsOpenStepAndCloseOnIds) {
    rt.add_extension(kExt, kBackground, false);
    Context popup = page(kPopup, "p"), script = page(kTab, "cs", true);
    listen(popup);
    listen(script);
    RecordedReply r;
    // Opened to a background that does not listen yet: the port and what is sent on it wait.
    rt.port_call(popup.from, "port.open", {{"port", "1"}, {"name", "kanal"}}, {{"id", kExt}},
                 r.reply());
    rt.port_call(popup.from, "port.post", {{"port", "1"}, {"message", "erste"}}, {}, r.reply());
    // Its first listen opens the port, and what waited follows in order.
    Context bg = page(kBackground, "bg");
    listen(bg);
    ASSERT_EQ(items(bg).size(), 1u);
    EXPECT_EQ(items(bg)[0]["kind"], "connect");
    EXPECT_EQ(items(bg)[0]["name"], "kanal");
    listen(bg);
    EXPECT_EQ(items(bg),
              (Json::array(
                  {{{"type", "port"}, {"kind", "message"}, {"port", "1"}, {"message", "erste"}}})));
    // The answer goes back to the opener only.
    rt.port_call(bg.from, "port.post", {{"port", "1"}, {"message", "zurück"}}, {}, r.reply());
    EXPECT_EQ(items(popup)[0]["message"], "zurück");
    listen(popup);
    // The background's document goes: the opener hears its port close.
    rt.drop_view(kBackground);
    EXPECT_EQ(items(popup)[0], (Json{{"type", "port"}, {"kind", "disconnect"}, {"port", "1"}}));
    listen(popup);

    // tabs.connect reaches the tab's content scripts; a content script may not name a tab;
    // a tab nobody listens in closes the port at once with Chrome's error.
    rt.port_call(popup.from, "port.open", {{"port", "2"}, {"tabId", 7}}, {}, r.reply());
    EXPECT_EQ(items(script)[0]["kind"], "connect");
    RecordedReply refused;
    rt.port_call(script.from, "port.open", {{"port", "3"}, {"tabId", 7}}, {}, refused.reply());
    EXPECT_EQ(refused.only(), error_answer("Ungültige Tab-Id."));
    rt.port_call(popup.from, "port.open", {{"port", "4"}, {"tabId", 99}}, {}, r.reply());
    EXPECT_EQ(items(popup)[0]["error"], kNoReceiver);
    // A context that does not listen has no ports; an unknown step is refused.
    RecordedReply stranger, odd;
    rt.port_call(page(kOther, "x").from, "port.post", {{"port", "2"}}, {}, stranger.reply());
    EXPECT_EQ(stranger.only(), error_answer(kNoReceiver));
    rt.port_call(popup.from, "port.kaputt", {{"port", "2"}}, {}, odd.reply());
    EXPECT_EQ(odd.only(), error_answer("port.kaputt wird von diesem Browser nicht unterstützt."));
    // Every call was answered exactly once.
    EXPECT_EQ(r.count(), 5u);
}

}  // namespace
}  // namespace tirvo::exthost
