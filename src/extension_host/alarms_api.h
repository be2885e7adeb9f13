#pragma once

// The engine-free half of chrome.alarms: one extension's alarms, Chrome's calls on them, which
// are due at a time, the events they give and how long the timer waits for the next, and their
// stored form, so that they outlive a restart as in Chrome.

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvo::exthost {

struct Alarm {
    std::string name;
    double scheduled = 0;               // milliseconds since 1970, as Date.now()
    std::optional<double> period_minutes;

    Json to_json() const;  // Chrome's Alarm object
};

class AlarmStore {
  public:
    // method: "create", "get", "getAll", "clear", "clearAll"; args: the call's arguments as
    // the shim hands them ({ name, info } for create, { name } for get and clear); now: the
    // time of the call. The answer is the call's value or an error text; changed tells whether
    // the alarms changed.
    Result<Json> call(std::string_view method, const Json& args, double now, bool* changed);

    // The alarms due at now, in the order of their times. Periodic ones are set to their next
    // time after now, the others are gone.
    std::vector<Alarm> take_due(double now);
    // The time of the next alarm; none without alarms.
    std::optional<double> next_time() const;

    Json stored() const;
    // Back from the stored form; entries that do not read are left out.
    void restore(const Json& stored);

  private:
    std::vector<Alarm> alarms_;
};

// How long the one timer of all alarms waits at now for the next of them, at next: at most a
// day, as the clock may change meanwhile (the timer is then set anew), and a millisecond past
// the time, so that the alarm is due when it fires. None without alarms.
std::optional<uint32_t> alarm_wait_ms(std::optional<double> next, double now);
// The alarms.onAlarm events of the due alarms, in their order.
std::vector<Json> alarm_events(const std::vector<Alarm>& due);

}  // namespace tirvo::exthost
