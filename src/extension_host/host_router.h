#pragma once

// The dispatch of the calls that an extension's contexts send to the host: reading a call's
// message (the op, the context, the page key of the extension's own documents) and the table
// from op to handler, with the rule whether content scripts may make the call. The handlers
// themselves belong to whoever registers them; an op that no entry takes, or one that a content
// script may not make, gets the same answer as one this browser does not know.

#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirvo::exthost {

// The answer to an op that no handler takes.
std::string unsupported_text(const std::string& op);

// A call's message, read and let in.
struct CallMessage {
    Json message;  // the whole object: the handlers read their arguments from it
    std::string op;
    std::string context;  // the sending context's name within its view, empty for none
};

// Reads a call's text. The main world of a view is seen by every document in it, so a call
// from there (content false) must carry the extension's page key; content scripts run in a
// world of their own and need none. The error is the answer's text.
Result<CallMessage> read_call(const std::string& text, bool content, const std::string& key);

// Whether content scripts may make a call.
enum class Callers { Pages, PagesAndContent };

template <class Call>
class HostRouter {
  public:
    using Handler = std::function<void(Call&)>;

    // An entry for exactly this op.
    HostRouter& op(std::string name, Callers callers, Handler handler) {
        entries_.push_back({std::move(name), false, callers, std::move(handler)});
        return *this;
    }
    // An entry for every op that starts with the prefix ("storage.").
    HostRouter& prefix(std::string name, Callers callers, Handler handler) {
        entries_.push_back({std::move(name), true, callers, std::move(handler)});
        return *this;
    }

    // The handler of the op for a call from that world; null when none takes it.
    const Handler* find(std::string_view op, bool content) const {
        for (const auto& e : entries_) {
            const bool match = e.is_prefix ? op.substr(0, e.name.size()) == e.name : op == e.name;
            if (match && (!content || e.callers == Callers::PagesAndContent)) return &e.handler;
        }
        return nullptr;
    }

  private:
    struct Entry {
        std::string name;
        bool is_prefix;
        Callers callers;
        Handler handler;
    };
    std::vector<Entry> entries_;
};

}  // namespace tirvo::exthost
