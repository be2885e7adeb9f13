#include "extension_host/runtime_api.h"

#include <utility>

namespace tirvo::exthost {

// A runtime.sendMessage on its way: the sender's pending call and the contexts that still may
// answer it.
struct Runtime::Exchange {
    PerKeyLimit* budget = nullptr;  // the count of waiting messages
    std::string ext_id;
    bool to_content = false;  // sent to content scripts by tabs.sendMessage
    Reply reply;
    std::set<uint64_t> waiting;  // serials of the listeners that have not answered

    ~Exchange() {
        // Nobody answered: the sender learns it, as in Chrome.
        reply.error(kPortClosed);
        if (budget) budget->give_back(ext_id);
    }
};

Runtime::PerExtension::~PerExtension() {
    for (auto& d : deferred) d.reply.error(kNoReceiver);
}

Runtime::Runtime(ViewOfTab view_of_tab) : view_of_tab_(std::move(view_of_tab)) {}

Runtime::~Runtime() {
    clear();
}

void Runtime::add_extension(const std::string& id, ViewKey background, bool installed_event) {
    PerExtension& ext = extensions_[id];
    ext.background = background;
    if (!background) return;
    // Events that come before the background listens (the first install, a click on the
    // button) wait here for it; it registers its listeners first.
    listeners_.push_back(std::make_unique<RuntimeListener>());
    RuntimeListener& l = *listeners_.back();
    l.serial = ++next_serial_;
    l.view = background;
    l.ext_id = id;
    l.content = false;
    l.context = "";  // taken over by the first context of the view that listens
    if (installed_event) l.queued.push({{"type", "installed"}});
}

void Runtime::remove_extension(const std::string& id) {
    if (auto it = extensions_.find(id); it != extensions_.end() && it->second.background)
        drop_view(it->second.background);
    for (size_t i = listeners_.size(); i-- > 0;) {
        if (listeners_[i]->ext_id == id) drop_listener(i);
    }
    for (auto e = exchanges_.begin(); e != exchanges_.end();) {
        e = e->second->ext_id == id ? exchanges_.erase(e) : std::next(e);
    }
    ports_.drop_extension(id);
    extensions_.erase(id);
}

void Runtime::clear() {
    listeners_.clear();
    exchanges_.clear();
    extensions_.clear();
}

bool Runtime::background_listening(const std::string& ext_id) const {
    auto it = extensions_.find(ext_id);
    return it != extensions_.end() && it->second.background_listening;
}

bool Runtime::waits_for_background(const std::string& ext_id) const {
    auto it = extensions_.find(ext_id);
    return it != extensions_.end() && it->second.background && !it->second.background_listening;
}

RuntimeListener* Runtime::find(const RuntimeCaller& from) {
    RuntimeListener* found = nullptr;
    for (auto& l : listeners_) {
        if (l->view == from.view && l->ext_id == from.ext_id && l->content == from.content &&
            l->context == from.context)
            found = l.get();
    }
    return found;
}

RuntimeListener* Runtime::by_serial(uint64_t serial) {
    for (auto& l : listeners_) {
        if (l->serial == serial) return l.get();
    }
    return nullptr;
}

void Runtime::drop_listener(size_t index) {
    const uint64_t serial = listeners_[index]->serial;
    listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(index));
    // The ports of a context that is gone close, and their other ends hear of it.
    for (const auto& [port, told] : ports_.drop(serial)) {
        if (RuntimeListener* l = by_serial(told))
            deliver(*l, {{"type", "port"}, {"kind", "disconnect"}, {"port", port}});
    }
    for (auto e = exchanges_.begin(); e != exchanges_.end();) {
        e->second->waiting.erase(serial);
        // The last context that could have answered is gone.
        e = e->second->waiting.empty() ? exchanges_.erase(e) : std::next(e);
    }
}

void Runtime::drop_view(ViewKey view) {
    for (size_t i = listeners_.size(); i-- > 0;) {
        // The pending first-install event of a background stays until its page listens.
        if (listeners_[i]->view == view && !listeners_[i]->context.empty()) drop_listener(i);
    }
}

bool Runtime::deliver(RuntimeListener& listener, Json item) {
    if (!listener.queued.push(std::move(item))) return false;
    if (listener.pending.pending()) listener.pending.value(listener.queued.take());
    return true;
}

void Runtime::broadcast(const std::string& ext_id, const Json& item, bool to_content) {
    // A named event goes only to the contexts that listen for it, so that a tab's every change
    // does not wake every extension.
    std::string name;
    const std::string type = json_string(item, "type").value_or("");
    if (type == "tabs") name = "tabs." + json_string(item, "event").value_or("");
    if (type == "event") name = json_string(item, "event").value_or("");
    auto ext = extensions_.find(ext_id);
    const ViewKey background = ext != extensions_.end() ? ext->second.background : nullptr;
    for (auto& l : listeners_) {
        if (l->ext_id != ext_id || (l->content && !to_content)) continue;
        if (!name.empty() && !l->context.empty() && !l->events.count(name)) continue;
        // The background's place before it listens keeps a bounded number of events for it.
        const bool waiting = l->context.empty() && background && l->view == background;
        if (!l->context.empty() || (waiting && l->queued.size() < kMaxWaitingEvents))
            deliver(*l, item);
    }
}

void Runtime::listen(const RuntimeCaller& from, const Json& args, Reply reply) {
    RuntimeListener* listener = nullptr;
    size_t in_view = 0;
    for (auto& l : listeners_) {
        if (l->view != from.view || l->ext_id != from.ext_id) continue;
        ++in_view;
        if (l->content == from.content &&
            (l->context == from.context || (l->context.empty() && !from.content))) {
            listener = l.get();
        }
    }
    if (!listener) {
        if (in_view >= kMaxListenersPerView) return reply.error("Zu viele Empfänger.");
        listeners_.push_back(std::make_unique<RuntimeListener>());
        listener = listeners_.back().get();
        listener->serial = ++next_serial_;
        listener->view = from.view;
        listener->ext_id = from.ext_id;
        listener->content = from.content;
    }
    listener->context = from.context;
    if (const Json* events = json_member(args, "events"); events && events->is_array()) {
        listener->events.clear();
        for (const auto& e : *events) {
            if (e.is_string() && listener->events.size() < kMaxListenedEvents)
                listener->events.insert(e.get<std::string>());
        }
    }
    // A context listens with one call at a time: a new one ends the one before.
    listener->pending.value(Json::array());
    // What came for the background before it listened goes out on its first call, whether
    // or not events wait for it as well.
    auto ext = extensions_.find(from.ext_id);
    const bool first_background_listen = ext != extensions_.end() && ext->second.background &&
                                         from.view == ext->second.background &&
                                         !ext->second.background_listening;
    if (!listener->queued.empty()) {
        reply.value(listener->queued.take());
    } else {
        listener->pending = std::move(reply);
    }
    if (first_background_listen) {
        PerExtension& e = ext->second;
        e.background_listening = true;
        e.deferred_bytes = 0;
        for (auto& d : std::exchange(e.deferred, {}))
            send_to_pages(from.ext_id, d.item, std::move(d.reply), d.from);
        for (auto& open : std::exchange(e.deferred_ports, {})) open();
    }
}

void Runtime::subscribe(const RuntimeCaller& from, const Json& args, Reply reply) {
    reply.value(nullptr);
    const auto name = json_string(args, "event");
    if (!name) return;
    for (auto& l : listeners_) {
        if (l->view == from.view && l->ext_id == from.ext_id && l->content == from.content &&
            l->context == from.context && l->events.size() < kMaxListenedEvents)
            l->events.insert(*name);
    }
}

void Runtime::send_message(const RuntimeCaller& from, Json item, Reply reply) {
    if (waits_for_background(from.ext_id)) {
        // Kept for the background within bounds; a flood before it listens is refused.
        PerExtension& ext = extensions_[from.ext_id];
        const size_t size = json_text_size(item);
        if (ext.deferred.size() >= kMaxPendingMessages ||
            size > kMaxDeferredBytes - ext.deferred_bytes) {
            return reply.error(kQueueFull);
        }
        ext.deferred_bytes += size;
        ext.deferred.push_back({std::move(item), std::move(reply), from});
        return;
    }
    send_to_pages(from.ext_id, item, std::move(reply), from);
}

void Runtime::send_to_pages(const std::string& ext_id, const Json& item, Reply reply,
                            const RuntimeCaller& from) {
    // runtime.sendMessage reaches the extension's own pages, never its content scripts, and
    // never the context that sent it.
    std::vector<RuntimeListener*> targets;
    for (auto& l : listeners_) {
        if (l->ext_id == ext_id && !l->content && !l->context.empty() &&
            !(l->view == from.view && l->context == from.context && !from.content)) {
            targets.push_back(l.get());
        }
    }
    start_exchange(ext_id, item, std::move(reply), targets, false);
}

void Runtime::start_exchange(const std::string& ext_id, const Json& item, Reply reply,
                             const std::vector<RuntimeListener*>& targets, bool to_content) {
    if (targets.empty()) return reply.error(kNoReceiver);
    // An extension that sends without waiting for the answers gets an error for the calls past
    // the bound, instead of making the browser keep them all.
    if (!pending_messages_.take(ext_id)) return reply.error(kTooManyPending);
    auto exchange = std::make_unique<Exchange>();
    exchange->budget = &pending_messages_;
    exchange->ext_id = ext_id;
    exchange->to_content = to_content;
    exchange->reply = std::move(reply);
    for (auto* t : targets) exchange->waiting.insert(t->serial);
    const uint64_t mid = json_unsigned(item, "mid").value_or(0);
    Exchange& started = *exchange;
    exchanges_[mid] = std::move(exchange);
    for (auto* t : targets) {
        // A context whose queue is full cannot answer this one.
        if (!deliver(*t, item)) started.waiting.erase(t->serial);
    }
    if (started.waiting.empty()) {
        started.reply.error(kQueueFull);
        exchanges_.erase(mid);
    }
}

void Runtime::respond(const RuntimeCaller& from, const Json& args, Reply reply) {
    reply.value(nullptr);
    const auto mid = json_unsigned(args, "mid");
    auto e = mid ? exchanges_.find(*mid) : exchanges_.end();
    if (e == exchanges_.end() || e->second->ext_id != from.ext_id ||
        from.content != e->second->to_content)
        return;
    // Only a context the message went to may answer it.
    uint64_t serial = 0;
    for (auto& l : listeners_) {
        if (l->view == from.view && l->context == from.context && l->content == from.content)
            serial = l->serial;
    }
    if (!e->second->waiting.count(serial)) return;
    if (json_bool(args, "has").value_or(false)) {
        const Json* v = json_member(args, "value");
        e->second->reply.value(v ? *v : Json());
        exchanges_.erase(e);
        return;
    }
    e->second->waiting.erase(serial);
    if (e->second->waiting.empty()) exchanges_.erase(e);
}

void Runtime::port_call(const RuntimeCaller& from, const std::string& op, const Json& args,
                        const Json& sender, Reply reply) {
    const std::string port = json_string(args, "port").value_or("");
    // The calling context's channel: the shim listens before it opens a port.
    RuntimeListener* self = find(from);
    if (!self) return reply.error(kNoReceiver);
    if (op == "port.open") {
        const auto tab_id = json_unsigned(args, "tabId");
        if (tab_id && from.content) return reply.error("Ungültige Tab-Id.");
        reply.value(nullptr);
        auto open = [this, ext_id = from.ext_id, port, tab_id, opener = self->serial,
                     name = json_string(args, "name").value_or(""),
                     sender] { open_port(ext_id, port, name, tab_id, opener, sender); };
        // A background that does not listen yet gets the port once it does, as a message.
        if (!tab_id && waits_for_background(from.ext_id)) {
            PerExtension& ext = extensions_[from.ext_id];
            ext.pending_ports.insert(port);
            ext.deferred_ports.push_back(std::move(open));
        } else {
            open();
        }
        return;
    }
    if (op != "port.post" && op != "port.close")
        return reply.error(op + " wird von diesem Browser nicht unterstützt.");
    // What is sent on or done to a port that waits for the background waits with it, in order.
    if (auto ext = extensions_.find(from.ext_id);
        ext != extensions_.end() && ext->second.pending_ports.count(port)) {
        ext->second.deferred_ports.push_back([this, from, op, args] { port_step(from, op, args); });
        return reply.value(nullptr);
    }
    port_step(from, op, args);
    reply.value(nullptr);
}

void Runtime::open_port(const std::string& ext_id, const std::string& port, const std::string& name,
                        std::optional<uint64_t> tab_id, uint64_t opener, const Json& sender) {
    // runtime.connect reaches the extension's pages; tabs.connect the content scripts of the
    // tab. Never the context that opens it.
    if (auto e = extensions_.find(ext_id); e != extensions_.end())
        e->second.pending_ports.erase(port);
    const ViewKey tab_view = tab_id && view_of_tab_ ? view_of_tab_(*tab_id) : nullptr;
    std::set<uint64_t> targets;
    for (auto& l : listeners_) {
        if (l->ext_id != ext_id || l->context.empty() || l->serial == opener) continue;
        if (tab_id ? (l->content && l->view == tab_view) : !l->content) targets.insert(l->serial);
    }
    if (!ports_.open(port, ext_id, opener, targets)) {
        // Nobody to connect to: the opener's port closes with Chrome's error.
        if (RuntimeListener* l = by_serial(opener)) {
            deliver(
                *l,
                {{"type", "port"}, {"kind", "disconnect"}, {"port", port}, {"error", kNoReceiver}});
        }
        return;
    }
    const Json item = {
        {"type", "port"}, {"kind", "connect"}, {"port", port}, {"name", name}, {"sender", sender}};
    for (uint64_t t : targets) {
        if (RuntimeListener* l = by_serial(t)) deliver(*l, item);
    }
}

void Runtime::port_step(const RuntimeCaller& from, const std::string& op, const Json& args) {
    const std::string port = json_string(args, "port").value_or("");
    RuntimeListener* self = find(from);
    if (!self) return;
    if (op == "port.post") {
        const Json* message = json_member(args, "message");
        const Json item = {{"type", "port"},
                           {"kind", "message"},
                           {"port", port},
                           {"message", message ? *message : Json()}};
        // On a port the other side closed meanwhile nothing more goes; the sender hears of the
        // close by its own onDisconnect.
        for (uint64_t t : ports_.recipients(port, from.ext_id, self->serial)) {
            if (RuntimeListener* l = by_serial(t)) deliver(*l, item);
        }
    } else if (op == "port.close") {
        for (uint64_t t : ports_.close(port, from.ext_id, self->serial)) {
            if (RuntimeListener* l = by_serial(t))
                deliver(*l, {{"type", "port"}, {"kind", "disconnect"}, {"port", port}});
        }
    }
}

}  // namespace tirvo::exthost
