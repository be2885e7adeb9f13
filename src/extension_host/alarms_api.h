#pragma once

// The engine-free half of chrome.alarms: one extension's alarms, Chrome's calls on them, which
// are due at a time, and their stored form, so that they outlive a restart as in Chrome.

#include "util/json.h"
#include "util/result.h"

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

}  // namespace tirvo::exthost
