#pragma once

// The dispatch of the calls that an extension's contexts send to the host: reading a call's
// message (the op, the context, the page key of the extension's own documents) and the table
// from op to handler, with the rule whether content scripts may make the call. The handlers
// themselves belong to whoever registers them; an op that no entry takes, or one that a content
// script may not make, gets the same answer as one this browser does not know.

#include "util/json.h"
#include "util/result.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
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

// An op or, for a name that ends in ".", every op with that prefix ("storage.").
struct OpRule {
    std::string_view name;
    Callers callers;
};

// The ops of the host, in the order they are tried, and who may make them: runtime, ports,
// storage, errors and the platform from every context; the other interfaces from the
// extension's own pages and background only, as in Chrome.
inline constexpr OpRule kHostOps[] = {
    {"listen", Callers::PagesAndContent},
    {"subscribe", Callers::PagesAndContent},
    {"sendMessage", Callers::PagesAndContent},
    {"port.", Callers::PagesAndContent},
    {"respond", Callers::PagesAndContent},
    {"storage.", Callers::PagesAndContent},
    {"tabs.", Callers::Pages},
    {"scripting.", Callers::Pages},
    {"action.", Callers::Pages},
    {"alarms.", Callers::Pages},
    {"windows.", Callers::Pages},
    {"declarativeNetRequest.", Callers::Pages},
    {"notifications.", Callers::Pages},
    {"contextMenus.", Callers::Pages},
    {"commands.getAll", Callers::Pages},
    {"error", Callers::PagesAndContent},
    {"platform", Callers::PagesAndContent},
};

// The index of the first rule that takes the op from that world; none when no rule does.
std::optional<size_t> find_op_rule(std::span<const OpRule> rules, std::string_view op,
                                   bool content);

template <class Call>
class HostRouter {
  public:
    using Handler = std::function<void(Call&)>;

    explicit HostRouter(std::span<const OpRule> rules = kHostOps)
        : rules_(rules), handlers_(rules.size()) {}

    // Gives the rule of that name its handler; a name that no rule has is a mistake of the
    // caller and binds nothing.
    HostRouter& on(std::string_view name, Handler handler) {
        for (size_t i = 0; i < rules_.size(); ++i) {
            if (rules_[i].name == name) handlers_[i] = std::move(handler);
        }
        return *this;
    }

    // The handler of the op for a call from that world; null when none takes it.
    const Handler* find(std::string_view op, bool content) const {
        const auto rule = find_op_rule(rules_, op, content);
        return rule && handlers_[*rule] ? &handlers_[*rule] : nullptr;
    }

  private:
    std::span<const OpRule> rules_;
    std::vector<Handler> handlers_;
};

}  // namespace tirvo::exthost
