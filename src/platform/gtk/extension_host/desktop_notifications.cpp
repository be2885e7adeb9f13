/*
 * Sends desktop notifications over a private session bus connection that is opened on first use.
 * Requests go through one gate: with a bus they run at once, without one they queue until the
 * connection attempt ends and then run with the bus or with null. Signals from the service go
 * straight to the two callbacks given at construction. Asynchronous answers hold a weak reference
 * to a shared flag, which tells them whether the object still exists.
 */
#include "platform/gtk/extension_host/desktop_notifications.h"

#include "platform/gtk/gtk_backend.h"

namespace tirvo::platform::gtk {

namespace {

// Used both as the bus name and as the interface name in the calls and subscriptions below.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The bound of one call: a service that does not answer in time counts as absent.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kNoService =
    "Der Benachrichtigungsdienst des Desktops ist nicht erreichbar.";

}  // namespace

DesktopNotifications::DesktopNotifications(Action on_action, Closed on_closed)
    : on_action_(std::move(on_action)),
      on_closed_(std::move(on_closed)),
      cancellable_(g_cancellable_new()) {}

// The flag falls first, because cancelled operations still deliver their callbacks later from the
// main loop and must not touch this object then. The subscriptions carry a raw pointer to it, so
// they end before the reference to the connection is given up.
DesktopNotifications::~DesktopNotifications() {
    *alive_ = false;
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (bus_) {
        for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
        g_object_unref(bus_);
    }
    // Calls still waiting for the bus are dropped; their callers learn it from their own
    // answers, which fail when dropped.
    waiting_.clear();
}

void DesktopNotifications::connect() {
    // One attempt at a time: requests arriving meanwhile only join the queue. After a failed
    // attempt both are unset, so the next request tries again.
    if (connecting_ || bus_) return;
    connecting_ = true;
    // A connection of its own to the session bus that the environment names now, so that it
    // is never one that another part of the process opened for an older address.
    GErrorHolder error;
    g_autofree char* address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    // This failure is handled synchronously: the queue is answered before connect() returns.
    if (!address) return connected(nullptr, error_text(error.get()));
    struct Ctx {
        std::weak_ptr<bool> alive;
        DesktopNotifications* self;
    };
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
            GErrorHolder error;
            GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, error.out());
            auto alive = ctx->alive.lock();
            // Checked before self is used. A connection that arrives too late has no owner, so its
            // reference is released here.
            if (!alive || !*alive) {
                if (bus) g_object_unref(bus);
                return;
            }
            ctx->self->connected(bus, bus ? "" : error_text(error.get()));
        },
        new Ctx{alive_, this});
}

void DesktopNotifications::connected(GDBusConnection* bus, const std::string& error) {
    connecting_ = false;
    // Takes over the reference from the finish call; the destructor releases it.
    bus_ = bus;
    failure_ = error;
    if (bus_) {
        auto on_signal = [](GDBusConnection*, const char*, const char*, const char*,
                            const char* signal, GVariant* params, gpointer data) {
            auto* self = static_cast<DesktopNotifications*>(data);
            // The type is checked before unpacking, since g_variant_get needs a format that
            // matches the value. Signals of another shape are ignored, and ids are passed on
            // unfiltered.
            if (g_strcmp0(signal, "ActionInvoked") == 0 &&
                g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
                guint32 id = 0;
                const char* key = nullptr;
                // "&s" borrows the string from params, so key is valid only during this signal.
                g_variant_get(params, "(u&s)", &id, &key);
                self->on_action_(id, key ? key : "");
            } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                       g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
                guint32 id = 0, reason = 0;
                g_variant_get(params, "(uu)", &id, &reason);
                self->on_closed_(id, reason);
            }
        };
        for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
            subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                bus_, kService, kService, signal, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                on_signal, this, nullptr));
        }
    }
    // The queue is emptied before its calls run, so a call that sends again adds to a fresh queue
    // and not to the one being iterated.
    for (auto& call : std::exchange(waiting_, {})) call(bus_);
}

void DesktopNotifications::send(std::function<void(GDBusConnection*)> call) {
    if (bus_) return call(bus_);
    // Queued before connecting, because connect() may fail at once and answer the queue itself.
    waiting_.push_back(std::move(call));
    connect();
}

void DesktopNotifications::notify(const std::string& app_name,
                                  const exthost::DesktopNotification& n,
                                  const std::filesystem::path& icon, uint32_t replaces,
                                  Done done) {
    // Everything is captured by value, as the call may run long after notify() has returned;
    // mutable lets done be moved onward.
    send([this, app_name, n, icon = icon.string(), replaces,
          done = std::move(done)](GDBusConnection* bus) mutable {
        if (!bus) {
            return done(make_error(std::string(kNoService) +
                                   (failure_.empty() ? "" : " (" + failure_ + ")")));
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        for (const auto& a : n.actions) g_variant_builder_add(&actions, "s", a.c_str());
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(n.urgency));
        if (!icon.empty())
            g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon.c_str()));
        // Consumes both builders. The result is floating, and the D-Bus call takes it over.
        GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, icon.c_str(),
                                         n.summary.c_str(), n.body.c_str(), &actions, &hints,
                                         n.expire_timeout);
        struct Ctx {
            std::weak_ptr<bool> alive;
            Done done;
        };
        // With "(u)" as the expected type, a reply of another shape ends as an error, so the
        // unpacking in the callback can rely on it.
        g_dbus_connection_call(
            bus, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
                GErrorHolder error;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result,
                                                                error.out());
                auto alive = ctx->alive.lock();
                if (!reply) {
                    if (alive && *alive)
                        ctx->done(make_error(std::string(kNoService) + " (" +
                                             error_text(error.get()) + ")"));
                    return;
                }
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                // Released even when the object is gone; only the report to done depends on the
                // flag.
                g_variant_unref(reply);
                if (alive && *alive) ctx->done(id);
            },
            new Ctx{alive_, std::move(done)});
    });
}

void DesktopNotifications::close(uint32_t id) {
    // The service never gives out id 0, so it stands for no notification.
    if (!id) return;
    send([this, id](GDBusConnection* bus) {
        if (!bus) return;
        // Without a callback no reply is awaited, and a failed close goes unreported.
        g_dbus_connection_call(bus, kService, kPath, kService, "CloseNotification",
                               g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               kCallTimeoutMs, cancellable_, nullptr, nullptr);
    });
}

}  // namespace tirvo::platform::gtk
