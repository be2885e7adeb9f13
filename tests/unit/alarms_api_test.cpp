// chrome.alarms without the engine: Chrome's calls, when alarms are due, periods that were
// missed, and the stored form that outlives a restart.

#include "extension_host/alarms_api.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

constexpr double kNow = 1'700'000'000'000.0;
constexpr double kMinute = 60'000.0;

Json call(AlarmStore& s, const char* method, const Json& args, double now = kNow) {
    bool changed = false;
    auto r = s.call(method, args, now, &changed);
    return r ? *r : Json("FEHLER " + r.error());
}

TEST(AlarmsApi, CallsTable) {
    AlarmStore s;
    struct Step {
        const char* method;
        Json args;
        Json answer;
    };
    const Json none = nullptr;
    const Step steps[] = {
        {"create", {{"name", "a"}, {"info", {{"delayInMinutes", 2}}}}, none},
        {"create", {{"name", "b"}, {"info", {{"when", kNow + 5000}, {"periodInMinutes", 1}}}},
         none},
        // Without a time the first comes one period away; without a name it is "".
        {"create", {{"name", ""}, {"info", {{"periodInMinutes", 3}}}}, none},
        {"get", {{"name", "a"}}, {{"name", "a"}, {"scheduledTime", kNow + 2 * kMinute}}},
        {"get", {{"name", ""}},
         {{"name", ""}, {"scheduledTime", kNow + 3 * kMinute}, {"periodInMinutes", 3}}},
        {"get", {{"name", "fehlt"}}, none},
        // The same name replaces the alarm.
        {"create", {{"name", "a"}, {"info", {{"delayInMinutes", 1}}}}, none},
        {"get", {{"name", "a"}}, {{"name", "a"}, {"scheduledTime", kNow + kMinute}}},
        {"create", {{"name", "x"}, {"info", {{"when", kNow}, {"delayInMinutes", 1}}}},
         "FEHLER Cannot set both when and delayInMinutes."},
        {"create", {{"name", "x"}, {"info", {{"delayInMinutes", -1}}}},
         "FEHLER Ungültige Zeitangabe für den Wecker."},
        {"create", {{"name", "x"}, {"info", {{"when", "bald"}}}},
         "FEHLER Ungültige Zeitangabe für den Wecker."},
        {"create", {{"name", "x"}, {"info", "bald"}}, "FEHLER Ungültige Angaben für den Wecker."},
        {"clear", {{"name", "fehlt"}}, false},
        {"clear", {{"name", ""}}, true},
        {"update", Json::object(), "FEHLER alarms.update wird von diesem Browser nicht unterstützt."},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(call(s, step.method, step.args), step.answer)
            << step.method << " " << step.args.dump();
    }
    EXPECT_EQ(call(s, "getAll", Json::object()).size(), 2u);
    EXPECT_EQ(call(s, "clearAll", Json::object()), true);
    EXPECT_EQ(call(s, "getAll", Json::object()), Json::array());
}

TEST(AlarmsApi, DueAlarmsFireOnceAndPeriodsGoOn) {
    AlarmStore s;
    call(s, "create", {{"name", "einmal"}, {"info", {{"when", kNow + 1000}}}});
    call(s, "create", {{"name", "immer"}, {"info", {{"when", kNow + 500}, {"periodInMinutes", 1}}}});
    EXPECT_EQ(s.next_time(), kNow + 500);
    EXPECT_TRUE(s.take_due(kNow).empty());
    auto due = s.take_due(kNow + 1000);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].name, "immer");
    EXPECT_EQ(due[1].name, "einmal");
    EXPECT_EQ(s.next_time(), kNow + 500 + kMinute);
    // Ten missed periods (a closed browser) fire once; the next time lies after now.
    due = s.take_due(kNow + 10.5 * kMinute);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(s.next_time(), kNow + 500 + 11 * kMinute);
    // A period far below a second is held to one second.
    call(s, "create", {{"name", "flut"}, {"info", {{"periodInMinutes", 1e-9}}}});
    EXPECT_NEAR(*call(s, "get", {{"name", "flut"}}).find("periodInMinutes"), 1.0 / 60, 1e-12);
}

TEST(AlarmsApi, StoredFormComesBackAndBadEntriesAreLeftOut) {
    AlarmStore s;
    call(s, "create", {{"name", "a"}, {"info", {{"when", kNow + 1}, {"periodInMinutes", 2}}}});
    call(s, "create", {{"name", "b"}, {"info", {{"when", kNow + 2}}}});
    Json stored = s.stored();
    stored.push_back({{"name", 5}});
    stored.push_back("kaputt");
    stored.push_back({{"name", "c"}, {"scheduledTime", "morgen"}});
    AlarmStore back;
    back.restore(stored);
    EXPECT_EQ(back.stored(), s.stored());
    back.restore(Json::object());
    EXPECT_FALSE(back.next_time());
    // At most 500 alarms.
    AlarmStore many;
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(call(many, "create", {{"name", std::to_string(i)}, {"info", {{"when", kNow}}}}),
                  nullptr);
    EXPECT_EQ(call(many, "create", {{"name", "zu viel"}, {"info", {{"when", kNow}}}}),
              "FEHLER Zu viele Wecker (höchstens 500).");
}

// The one timer waits for the next alarm, at most a day and never less than a millisecond; the
// due alarms become one event each.
TEST(AlarmsApi, TimerWaitAndEvents) {
    const double now = 1'700'000'000'000.0;
    const double day = 24.0 * 3600 * 1000;
    const std::pair<std::optional<double>, std::optional<uint32_t>> cases[] = {
        {std::nullopt, std::nullopt},
        {now + 1500, 1501},
        {now, 1},
        {now - 60'000, 1},  // passed while the browser was closed
        {now + 3 * day, static_cast<uint32_t>(day) + 1},
        {1e300, static_cast<uint32_t>(day) + 1},
        {-1e300, 1},
    };
    for (const auto& [next, wait] : cases) EXPECT_EQ(alarm_wait_ms(next, now), wait);

    const std::vector<Alarm> due = {{"a", now, std::nullopt}, {"b", now + 1, 2.0}};
    const auto events = alarm_events(due);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "alarms.onAlarm");
    EXPECT_EQ(events[0]["type"], "event");
    EXPECT_EQ(events[1]["args"], Json::array({due[1].to_json()}));
    EXPECT_TRUE(alarm_events({}).empty());
}

}  // namespace
}  // namespace tirvo::exthost
