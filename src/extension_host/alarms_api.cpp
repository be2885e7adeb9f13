/*
 * Holds an extension's alarms and works out when they fire. Times are milliseconds on the clock
 * the caller passes in as now, while delays and periods are minutes. Calls change the list and
 * report through changed whether they did; the list can be written out and restored in the same
 * form. The earliest time gives the wait, and once it is over the due alarms are taken out or
 * moved on and turned into events.
 */
#include "extension_host/alarms_api.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace tirvo::exthost {

namespace {

constexpr double kMinute = 60 * 1000;
// Chrome keeps at most this many alarms per extension.
constexpr size_t kMaxAlarms = 500;
// The shortest period the host keeps an alarm to, so that an extension cannot make it fire
// without pause; Chrome allows unpacked extensions any period.
constexpr double kMinPeriodMinutes = 1.0 / 60;

// Zero passes too. A missing and a bad value both give nullopt; bad tells them apart and is never
// reset here, so one flag can serve several reads in a row.
std::optional<double> positive_number(const Json& object, const char* key, bool* bad) {
    const Json* v = json_member(object, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0) {
        *bad = true;
        return std::nullopt;
    }
    return v->get<double>();
}

// A missing name is the empty string, an ordinary name: a second alarm without a name replaces the
// first.
std::string name_of(const Json& args) {
    const Json* name = json_member(args, "name");
    return name && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

// The answer of get and getAll and also the stored form, so the keys must match those that restore
// reads.
Json Alarm::to_json() const {
    Json out = {{"name", name}, {"scheduledTime", scheduled}};
    if (period_minutes) out["periodInMinutes"] = *period_minutes;
    return out;
}

Result<Json> AlarmStore::call(std::string_view method, const Json& args, double now,
                              bool* changed) {
    *changed = false;
    auto find = [&](const std::string& name) {
        return std::find_if(alarms_.begin(), alarms_.end(),
                            [&](const Alarm& a) { return a.name == name; });
    };
    using Handler = std::function<Result<Json>()>;
    // Built anew for each call, because the handlers hold references to this call's arguments;
    // making it static would leave them dangling.
    const std::map<std::string_view, Handler> table = {
        {"create",
         [&]() -> Result<Json> {
             const Json* info = json_member(args, "info");
             if (info && !info->is_null() && !info->is_object())
                 return make_error("Ungültige Angaben für den Wecker.");
             // Declared in the handler's own scope because info may point to it until the end.
             const Json none = Json::object();
             if (!info || info->is_null()) info = &none;
             bool bad = false;
             const auto when = positive_number(*info, "when", &bad);
             const auto delay = positive_number(*info, "delayInMinutes", &bad);
             auto period = positive_number(*info, "periodInMinutes", &bad);
             if (bad) return make_error("Ungültige Zeitangabe für den Wecker.");
             if (when && delay)
                 return make_error("Cannot set both when and delayInMinutes.");
             // A period of 0 becomes 1/60 minute, one second. This also keeps the step in take_due
             // above zero, by which it divides.
             if (period) period = std::max(*period, kMinPeriodMinutes);
             Alarm alarm;
             alarm.name = name_of(args);
             // When a delay and a period are both given, the delay sets the first time and the
             // period the later ones.
             alarm.period_minutes = period;
             // Without a time, the first time is one period away (or now), as in Chrome.
             alarm.scheduled = when ? *when
                               : delay ? now + *delay * kMinute
                               : period ? now + *period * kMinute
                                        : now;
             auto it = find(alarm.name);
             if (it != alarms_.end()) {
                 *it = std::move(alarm);
             } else {
                 // Checked for new names only, so with 500 alarms an existing one can still be
                 // replaced.
                 if (alarms_.size() >= kMaxAlarms)
                     return make_error("Zu viele Wecker (höchstens 500).");
                 alarms_.push_back(std::move(alarm));
             }
             *changed = true;
             return Json(nullptr);
         }},
        {"get",
         [&]() -> Result<Json> {
             auto it = find(name_of(args));
             return it == alarms_.end() ? Json(nullptr) : it->to_json();
         }},
        {"getAll",
         [&]() -> Result<Json> {
             Json out = Json::array();
             for (const auto& a : alarms_) out.push_back(a.to_json());
             return out;
         }},
        {"clear",
         [&]() -> Result<Json> {
             auto it = find(name_of(args));
             if (it == alarms_.end()) return Json(false);
             alarms_.erase(it);
             *changed = true;
             return Json(true);
         }},
        {"clearAll",
         [&]() -> Result<Json> {
             *changed = !alarms_.empty();
             // Must follow the line above, which reads whether there was anything to clear.
             alarms_.clear();
             return Json(true);
         }},
    };
    auto handler = table.find(method);
    if (handler == table.end())
        return make_error("alarms." + std::string(method) +
                          " wird von diesem Browser nicht unterstützt.");
    return handler->second();
}

// Takes each due alarm once: a single one leaves the list, a repeating one stays with a later
// time. The list has then changed, although no flag reports it as in call.
std::vector<Alarm> AlarmStore::take_due(double now) {
    std::vector<Alarm> due;
    for (auto it = alarms_.begin(); it != alarms_.end();) {
        if (it->scheduled > now) {
            ++it;
            continue;
        }
        // Copied before the time moves on, so the event carries the time that was due, not the
        // next one.
        due.push_back(*it);
        if (it->period_minutes) {
            // Missed periods (a sleeping machine, a browser that was closed) fire once, as in
            // Chrome, and the next time is the first one after now.
            const double step = *it->period_minutes * kMinute;
            // Scheduled at 1,000 with a step of 60,000 and now at 130,000, floor(2.15) + 1 is 3,
            // so the next time is 181,000. The 1 also moves an alarm due exactly now, which would
            // otherwise stay due.
            const double missed = std::floor((now - it->scheduled) / step) + 1;
            it->scheduled += missed * step;
            ++it;
        } else {
            it = alarms_.erase(it);
        }
    }
    std::sort(due.begin(), due.end(),
              [](const Alarm& a, const Alarm& b) { return a.scheduled < b.scheduled; });
    return due;
}

// The time may lie in the past when alarms are overdue; alarm_wait_ms turns that into the shortest
// wait.
std::optional<double> AlarmStore::next_time() const {
    std::optional<double> next;
    for (const auto& a : alarms_) {
        if (!next || a.scheduled < *next) next = a.scheduled;
    }
    return next;
}

Json AlarmStore::stored() const {
    Json out = Json::array();
    for (const auto& a : alarms_) out.push_back(a.to_json());
    return out;
}

// Replaces the whole list. Times already past are kept, so alarms missed in the meantime come out
// of the next take_due.
void AlarmStore::restore(const Json& stored) {
    alarms_.clear();
    if (!stored.is_array()) return;
    for (const auto& entry : stored) {
        if (alarms_.size() >= kMaxAlarms) break;
        const auto name = json_string(entry, "name");
        const Json* time = json_member(entry, "scheduledTime");
        // A bad entry is skipped by itself and the rest still load.
        if (!name || !time || !time->is_number() || !std::isfinite(time->get<double>())) continue;
        Alarm a;
        a.name = *name;
        a.scheduled = time->get<double>();
        const Json* period = json_member(entry, "periodInMinutes");
        // A bad period does not cost the alarm: it is kept and fires once.
        if (period && period->is_number() && period->get<double>() > 0)
            a.period_minutes = std::max(period->get<double>(), kMinPeriodMinutes);
        alarms_.push_back(std::move(a));
    }
}

// Without an alarm there is no wait. The cap of one day keeps the number within 32 bits, so for a
// later alarm the wait ends early and has to be worked out again.
std::optional<uint32_t> alarm_wait_ms(std::optional<double> next, double now) {
    if (!next) return std::nullopt;
    const double wait = std::clamp(*next - now, 0.0, 24.0 * 3600 * 1000);
    // The cast cuts fractions off and the 1 makes up for it: 1,000.5 ms becomes 1,001, so the wait
    // does not end before the alarm is due. An overdue alarm waits 1 ms.
    return static_cast<uint32_t>(wait) + 1;
}

// One event for each alarm, in the order given, which from take_due is the earliest first.
std::vector<Json> alarm_events(const std::vector<Alarm>& due) {
    std::vector<Json> out;
    for (const auto& alarm : due)
        out.push_back({{"type", "event"}, {"event", "alarms.onAlarm"}, {"args", {alarm.to_json()}}});
    return out;
}

}  // namespace tirvo::exthost
