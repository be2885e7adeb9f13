#pragma once

// What crosses between the agent server's thread and the event loop for one tool call.

#include "util/json.h"
#include "util/oneshot.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tirvo {

// The answer of one tool call: content items (text or image), or an error message that the
// server turns into one text item marked as an error.
class ToolReply {
  public:
    static ToolReply content(std::vector<Json> items) {
        ToolReply r;
        r.items_ = std::move(items);
        return r;
    }
    // A success holding one text item.
    static ToolReply text(std::string text);
    static ToolReply failure(std::string message) {
        ToolReply r;
        r.ok_ = false;
        r.error_ = std::move(message);
        return r;
    }

    bool ok() const { return ok_; }
    const std::vector<Json>& items() const { return items_; }
    const std::string& error() const { return error_; }

    // The tools/call result: {"content": [...], "isError": bool}.
    Json to_result() const;

  private:
    std::vector<Json> items_;
    std::string error_;
    bool ok_ = true;
};

// {"text": text, "type": "text"}
Json text_content(std::string text);
// {"data": base64, "mimeType": "image/png", "type": "image"}
Json image_content(std::string base64_png);

using ToolReplySender = OneShotSender<ToolReply>;

// One agent tool call on its way to the event loop. The executor sends exactly one ToolReply
// through reply, or drops it.
struct McpCall {
    std::string tool;
    Json arguments;  // as the client sent it; null when absent
    ToolReplySender reply;
};

// An agent call that waits for a finished page load of one tab.
struct LoadWaiter {
    uint64_t tab_id = 0;
    ToolReplySender reply;
    // Only the finish of a load numbered above this answers: a load that the tool's own load
    // replaced still finishes, and must not count.
    uint64_t after_load = 0;
    // A change of the URL within the document answers too: a navigation to a fragment or a
    // history entry of the same document begins no load.
    bool same_document = false;
    // The answer; empty: "Geladen (Tab …)" with the tab's title and URL.
    std::string text;
    // Put before the answer: what the tool did first (it closed the page's dialog).
    std::string note;
    // The call leaves the page (a navigation): a dialog that opens meanwhile, such as the
    // question whether to leave, is closed so that the navigation goes on.
    bool leaves_page = false;
    // Its load has finished, but the engine had no title yet: the page's title event, or a
    // short wait for a page without one, answers it.
    bool awaiting_title = false;
    // Tells this waiter apart from the others, for a time limit that ends its wait.
    uint64_t serial = 0;
    // When set, the load's finish hands the reply to this instead of answering with the text.
    std::function<void(ToolReplySender)> then;
};

// The agent calls on one tab: one runs at a time, the others wait in the order they came, so
// that calls on one tab keep their order while calls on other tabs go on.
struct AgentTabLine {
    bool busy = false;
    uint64_t running = 0;  // the number of the call that runs
    uint64_t last = 0;     // the last number handed out
    std::deque<McpCall> waiting;
};

// A reply sender that answers with a failure text when it is destroyed unanswered, so that an
// operation that ends without calling its completion (a view closed while a script ran) tells
// the agent what happened at once instead of leaving it to the server's time-out.
class PendingReply {
  public:
    PendingReply(ToolReplySender sender, std::string text_if_dropped)
        : sender_(std::move(sender)), text_if_dropped_(std::move(text_if_dropped)) {}
    PendingReply(PendingReply&&) noexcept = default;
    PendingReply& operator=(PendingReply&& other) noexcept {
        if (this != &other) {
            answer_if_unanswered();
            sender_ = std::move(other.sender_);
            text_if_dropped_ = std::move(other.text_if_dropped_);
        }
        return *this;
    }
    ~PendingReply() { answer_if_unanswered(); }

    // A failed send (the server stopped waiting) is ignored, and so is every send after the
    // first.
    void send(ToolReply reply) { sender_.send(std::move(reply)); }
    // Whether no answer has gone out yet.
    bool open() const { return static_cast<bool>(sender_); }
    // Hands the sender on to whoever answers next; afterwards this one answers nothing.
    ToolReplySender take() { return std::move(sender_); }

  private:
    void answer_if_unanswered() {
        if (sender_) sender_.send(ToolReply::failure(std::move(text_if_dropped_)));
    }

    ToolReplySender sender_;
    std::string text_if_dropped_;
};

}  // namespace tirvo
