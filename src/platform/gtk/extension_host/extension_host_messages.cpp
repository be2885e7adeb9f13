// The extension host's calls and messages: receiving a call from a page (queued, handled in
// slices, dropped with its view), the listeners and their events, sendMessage and its answers,
// broadcasts to an extension's contexts, storage calls and ports.

#include "platform/gtk/extension_host/extension_host_internal.h"

#include "extension_host/host_router.h"
#include "extension_host/message_bounds.h"
#include "extension_host/storage_api.h"
#include "extension_host/tabs_api.h"

namespace tirvo::platform::gtk {

void GtkExtensionHost::broadcast(const Extension& ext, const Json& item, bool to_content) {
    runtime_->broadcast(ext.id, item, to_content);
}

void GtkExtensionHost::start_exchange(Extension& ext, const Json& item,
                                      WebKitScriptMessageReply* reply, JSCContext* js,
                                      const std::vector<Listener*>& targets, bool to_content) {
    runtime_->start_exchange(ext.id, item,
                             exthost::Reply(jsc_sink(reply, js), exthost::kNotAnswered), targets,
                             to_content);
}

gboolean GtkExtensionHost::on_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
    const auto* from = static_cast<const Handler*>(data);
    from->host->receive(*from, value, reply);
    return TRUE;
}

void GtkExtensionHost::receive(const Handler& from, JSCValue* value,
                               WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    // The extension's own documents may send calls as large as Chrome's largest (30,000 network
    // rules at once); what comes from a web page's document, where this handler is visible too,
    // or from a content script stays within a page message's bound before anything parses it.
    const char* uri = webkit_web_view_get_uri(from.view);
    const bool own_document =
        !from.content && uri && std::string_view(uri).rfind(origin_of(from.ext_id) + "/", 0) == 0;
    auto text =
        bounded_js_string(value, own_document ? exthost::kMaxCallBytes : kMaxPageMessageBytes);
    if (!text) {
        const bool too_large = own_document && jsc_value_is_string(value);
        return reply_with(reply, js,
                          error_answer(too_large ? exthost::kCallTooLarge : "Ungültige Nachricht."));
    }
    if (text->size() > exthost::kMaxQueuedCallBytes - queued_call_bytes_ ||
        !queued_calls_.take(from.ext_id)) {
        return reply_with(reply, js, error_answer(exthost::kTooManyCalls));
    }
    queued_call_bytes_ += text->size();
    auto call = std::make_unique<QueuedCall>(from, webkit_script_message_reply_ref(reply));
    call->text = std::move(*text);
    call->js = GRef<JSCContext>::ref(js);
    calls_.push_back(std::move(call));
    if (calls_source_) return;
    // Handled from the loop in slices, in the order they came, after whatever else waits.
    calls_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            auto* host = static_cast<GtkExtensionHost*>(self);
            if (host->handle_queued()) return G_SOURCE_CONTINUE;
            host->calls_source_ = 0;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

bool GtkExtensionHost::handle_queued() {
    const auto end = std::chrono::steady_clock::now() + exthost::kCallSlice;
    while (!calls_.empty()) {
        std::unique_ptr<QueuedCall> call = std::move(calls_.front());
        calls_.pop_front();
        queued_calls_.give_back(call->from.ext_id);
        queued_call_bytes_ -= call->text.size();
        handle(call->from, call->text, call->js.get(), call->reply);
        if (std::chrono::steady_clock::now() >= end) break;
    }
    return !calls_.empty();
}

void GtkExtensionHost::drop_queued(WebKitWebView* view, const std::string& ext_id) {
    for (auto it = calls_.begin(); it != calls_.end();) {
        const QueuedCall& call = **it;
        if (view ? call.from.view != view : call.from.ext_id != ext_id) {
            ++it;
            continue;
        }
        queued_calls_.give_back(call.from.ext_id);
        queued_call_bytes_ -= call.text.size();
        reply_with(call.reply, call.js.get(), error_answer("Die Seite ist nicht mehr da."));
        it = calls_.erase(it);
    }
}

void GtkExtensionHost::handle(const Handler& from, const std::string& text, JSCContext* js,
                              WebKitScriptMessageReply* reply) {
    auto it = extensions_.find(from.ext_id);
    if (it == extensions_.end())
        return reply_with(reply, js, error_answer("Die Erweiterung ist nicht geladen."));
    Extension& ext = *it->second;
    // In the main world of a view every document sees the handler; only the extension's own
    // documents know the key.
    auto read = exthost::read_call(text, from.content, ext.key);
    if (!read) return reply_with(reply, js, error_answer(read.error()));
    Call call{from, ext, read->op, read->context, read->message, reply, js};
    if (const auto* handler = router_.find(call.op, from.content)) return (*handler)(call);
    call.answer(error_answer(exthost::unsupported_text(call.op)));
}

void GtkExtensionHost::handle_storage(Call& c) {
    exthost::StorageOutcome out =
        exthost::storage_call(c.op, c.args, c.from.content, c.ext.storage);
    // The writer gathers the changes and writes the area off the loop.
    if (out.written) writer_->change(c.ext.id + "/" + *out.written, std::move(out.entries));
    c.answer(out.answer);
    if (out.event) broadcast(c.ext, *out.event, out.to_content);
}

exthost::RuntimeCaller GtkExtensionHost::caller_of(const Call& c) {
    return {c.from.view, c.ext.id, c.from.content, c.context};
}

void GtkExtensionHost::listen(Call& c) {
    runtime_->listen(caller_of(c), c.args, c.pending());
}

void GtkExtensionHost::subscribe(Call& c) {
    runtime_->subscribe(caller_of(c), c.args, c.pending());
}

void GtkExtensionHost::send_message(Call& c) {
    const char* url = webkit_web_view_get_uri(c.from.view);
    const Json* payload = json_member(c.args, "message");
    Json item = {{"type", "message"},
                 {"mid", ++runtime_->serial()},
                 {"message", payload ? *payload : Json()},
                 {"sender", {{"id", c.ext.id}, {"url", url ? url : ""}}}};
    // A content script's message names the tab it runs in, as in Chrome.
    if (const ExtensionTab* tab = c.from.content ? tab_of_view(c.from.view) : nullptr)
        item["sender"]["tab"] = exthost::tab_json(*tab);
    runtime_->send_message(caller_of(c), std::move(item), c.pending());
}

void GtkExtensionHost::respond(Call& c) {
    runtime_->respond(caller_of(c), c.args, c.pending());
}

void GtkExtensionHost::handle_port(Extension& ext, const Handler& from, const std::string& op,
                                   const Json& args, const std::string& context,
                                   WebKitScriptMessageReply* reply, JSCContext* js) {
    // What the other side of a new port hears of its opener.
    Json sender;
    if (op == "port.open") {
        const char* url = webkit_web_view_get_uri(from.view);
        sender = {{"id", ext.id}, {"url", url ? url : ""}};
        if (const ExtensionTab* tab = from.content ? tab_of_view(from.view) : nullptr)
            sender["tab"] = exthost::tab_json(*tab);
        if (!from.content) sender["origin"] = origin_of(ext.id);
    }
    runtime_->port_call({from.view, ext.id, from.content, context}, op, args, sender,
                        exthost::Reply(jsc_sink(reply, js), exthost::kNotAnswered));
}

}  // namespace tirvo::platform::gtk
