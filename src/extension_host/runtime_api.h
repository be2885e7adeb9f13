#pragma once

// chrome.runtime's messages and ports as the host carries them between an extension's
// contexts: the contexts that listen (a pending "listen" call per context, the events queued
// for it, the named events it listens for), the messages on their way and who may answer them,
// the messages and ports kept for a background that does not listen yet, and the ports between
// contexts. Views are opaque keys here; the engine's side builds the messages' sender and tells
// when a view or its document goes.

#include "extension_host/message_bounds.h"
#include "extension_host/ports.h"
#include "extension_host/reply.h"
#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tirvo::exthost {

// A view of the engine, as a key only.
using ViewKey = const void*;

// Listening contexts kept per view and extension; a page that keeps creating frames with
// listeners cannot make the host hold more than this.
inline constexpr size_t kMaxListenersPerView = 64;
// Events kept for a background that does not listen yet.
inline constexpr size_t kMaxWaitingEvents = 256;
// Named events one context may listen for.
inline constexpr size_t kMaxListenedEvents = 256;

// A context waiting for events: a pending "listen" call, or the events that came while it had
// none pending. A background's place before it listens has no context name.
struct RuntimeListener {
    uint64_t serial = 0;
    ViewKey view = nullptr;
    std::string ext_id;
    bool content = false;
    std::string context;
    Reply pending;
    BoundedEvents queued;
    // The named events the context has listeners for ("tabs.onUpdated", "alarms.onAlarm").
    std::set<std::string> events;

    // A pending call that is dropped gets no events.
    ~RuntimeListener() { pending.value(Json::array()); }
};

// Where a call comes from.
struct RuntimeCaller {
    ViewKey view = nullptr;
    std::string ext_id;
    bool content = false;  // a content script's world
    std::string context;   // the context's name within its view
};

class Runtime {
  public:
    using ViewOfTab = std::function<ViewKey(uint64_t tab_id)>;
    // view_of_tab gives the view that shows a tab, null for none.
    explicit Runtime(ViewOfTab view_of_tab);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // An extension is loaded; its background view (null for none) gets a place that keeps
    // events for it until it listens, with the install event first when asked.
    void add_extension(const std::string& id, ViewKey background, bool installed_event);
    // Everything of the extension goes: its contexts, its messages on their way and kept, its
    // ports. Every pending call is answered.
    void remove_extension(const std::string& id);
    // Everything of every extension goes.
    void clear();
    // The view's contexts are gone (its document was replaced, or the view closed); a
    // background's place keeps what waits for its page.
    void drop_view(ViewKey view);

    // The calls of a context. Each answers its reply exactly once, maybe later.
    void listen(const RuntimeCaller& from, const Json& args, Reply reply);
    void subscribe(const RuntimeCaller& from, const Json& args, Reply reply);
    // runtime.sendMessage; item is the message as the listeners get it, with its "mid".
    void send_message(const RuntimeCaller& from, Json item, Reply reply);
    void respond(const RuntimeCaller& from, const Json& args, Reply reply);
    // port.open, port.post and port.close; sender is what the other side hears of the opener.
    void port_call(const RuntimeCaller& from, const std::string& op, const Json& args,
                   const Json& sender, Reply reply);

    // Queues the event for the listener and answers its pending call; false, and nothing
    // queued, when its queue is full.
    bool deliver(RuntimeListener& listener, Json item);
    // Hands the item to the extension's listening contexts (content scripts too when
    // to_content); a named event only to those that listen for it.
    void broadcast(const std::string& ext_id, const Json& item, bool to_content);
    // Hands a message to the listeners and keeps the sender's call until one answers or none
    // can; to_content tells that they are content scripts, which then may answer it.
    void start_exchange(const std::string& ext_id, const Json& item, Reply reply,
                        const std::vector<RuntimeListener*>& targets, bool to_content);

    std::vector<std::unique_ptr<RuntimeListener>>& listeners() { return listeners_; }
    // The one counter of listener serials and message ids.
    uint64_t& serial() { return next_serial_; }
    size_t exchanges() const { return exchanges_.size(); }
    bool background_listening(const std::string& ext_id) const;

  private:
    struct Exchange;
    struct Deferred {
        Json item;
        Reply reply;
        RuntimeCaller from;
    };
    struct PerExtension {
        ViewKey background = nullptr;
        bool background_listening = false;
        // Messages sent before the background listened for the first time, kept for it.
        std::vector<Deferred> deferred;
        size_t deferred_bytes = 0;
        // Ports opened to the background before it listened, opened once it does, and what
        // was done on them meanwhile, in order.
        std::vector<std::function<void()>> deferred_ports;
        std::set<std::string> pending_ports;
        ~PerExtension();
    };
    // The background exists and has not listened yet.
    bool waits_for_background(const std::string& ext_id) const;
    RuntimeListener* find(const RuntimeCaller& from);
    RuntimeListener* by_serial(uint64_t serial);
    void drop_listener(size_t index);
    void send_to_pages(const std::string& ext_id, const Json& item, Reply reply,
                       const RuntimeCaller& from);
    void open_port(const std::string& ext_id, const std::string& port, const std::string& name,
                   std::optional<uint64_t> tab_id, uint64_t opener, const Json& sender);
    void port_step(const RuntimeCaller& from, const std::string& op, const Json& args);

    ViewOfTab view_of_tab_;
    PerKeyLimit pending_messages_{kMaxPendingMessages};  // outlives the exchanges it counts
    std::vector<std::unique_ptr<RuntimeListener>> listeners_;
    std::map<uint64_t, std::unique_ptr<Exchange>> exchanges_;
    std::map<std::string, PerExtension> extensions_;
    PortTable ports_;
    uint64_t next_serial_ = 0;
};

}  // namespace tirvo::exthost
