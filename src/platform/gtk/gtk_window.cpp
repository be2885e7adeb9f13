// GtkMainWindow: the top-level GTK window and the overlay that stacks the views, with moving,
// resizing, fullscreen and the window's own drawing before any view has drawn.

#include "platform/gtk/gtk_backend.h"

#include <algorithm>
#include <utility>

namespace tirvo::platform::gtk {

namespace {

GtkWindow* g_main_window = nullptr;

// Where a view's rectangle is kept on its widget, for the overlay's placement callback.
constexpr const char* kBoundsKey = "tirvo-bounds";

GdkWindowEdge to_gdk_edge(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::North:
            return GDK_WINDOW_EDGE_NORTH;
        case ResizeEdge::South:
            return GDK_WINDOW_EDGE_SOUTH;
        case ResizeEdge::East:
            return GDK_WINDOW_EDGE_EAST;
        case ResizeEdge::West:
            return GDK_WINDOW_EDGE_WEST;
        case ResizeEdge::NorthEast:
            return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeEdge::NorthWest:
            return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeEdge::SouthEast:
            return GDK_WINDOW_EDGE_SOUTH_EAST;
        case ResizeEdge::SouthWest:
            return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

int whole(double v) {
    return static_cast<int>(round_saturate(v));
}

}  // namespace

GtkWindow* main_gtk_window() {
    return g_main_window;
}

GtkMainWindow::GtkMainWindow(const WindowOptions& options) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // GTK keeps toplevels alive until they are destroyed; our reference makes the ownership
    // explicit, so the destructor can both destroy and release it.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, options.title.c_str());
    gtk_window_set_decorated(window_, options.decorated ? TRUE : FALSE);
    gtk_window_set_resizable(window_, options.resizable ? TRUE : FALSE);
    if (options.background) {
        // The window paints this colour from its first frame on, before any view has drawn;
        // GTK's own grey would otherwise flash up while the views' pages load.
        const Color& c = *options.background;
        char css[128];
        g_snprintf(css, sizeof css, "window#tirvo-main { background-color: rgba(%d, %d, %d, %g); }",
                   c.r, c.g, c.b, c.a / 255.0);
        gtk_widget_set_name(GTK_WIDGET(window_), "tirvo-main");
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    if (options.prefer_dark) {
        // For the whole program: every GTK widget it shows from now on is dark.
        if (GtkSettings* settings = gtk_settings_get_default()) {
            g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        }
    }
    gtk_window_set_default_size(window_, std::max(1, whole(options.initial_size.w)),
                                std::max(1, whole(options.initial_size.h)));
    if (options.minimum_size.w > 0 || options.minimum_size.h > 0) {
        GdkGeometry hints{};
        hints.min_width = std::max(1, whole(options.minimum_size.w));
        hints.min_height = std::max(1, whole(options.minimum_size.h));
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show(overlay_);

    gtk_widget_add_events(GTK_WIDGET(window_), GDK_STRUCTURE_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
    g_main_window = window_;
}

GtkMainWindow::~GtkMainWindow() {
    if (g_main_window == window_) g_main_window = nullptr;
    if (settle_source_) g_source_remove(settle_source_);
    if (redraw_source_) g_source_remove(redraw_source_);
    g_signal_handlers_disconnect_by_data(overlay_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
}

void GtkMainWindow::set_callbacks(WindowCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
}

void GtkMainWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_widget_queue_draw(overlay_);
}

Size GtkMainWindow::client_size() const {
    // Before the window is mapped this is the requested default size; afterwards the size of
    // the last configure, which for a window without client-side decorations is the client area.
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return Size{static_cast<double>(w), static_cast<double>(h)};
}

double GtkMainWindow::scale_factor() const {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

bool GtkMainWindow::is_active() const {
    return gtk_window_is_active(window_);
}
bool GtkMainWindow::is_maximized() const {
    return state_ & GDK_WINDOW_STATE_MAXIMIZED;
}
bool GtkMainWindow::is_minimized() const {
    return state_ & GDK_WINDOW_STATE_ICONIFIED;
}
bool GtkMainWindow::is_fullscreen() const {
    return state_ & GDK_WINDOW_STATE_FULLSCREEN;
}

void GtkMainWindow::remember_press(const GdkEventButton* event) {
    last_press_ = Press{static_cast<int>(event->button), whole(event->x_root), whole(event->y_root),
                        event->time};
}

void GtkMainWindow::begin_move_drag() {
    // The page asks for the drag some time after the press (its message crosses the event
    // queue), so the press is the one remembered, not GTK's current event.
    Press p = last_press_.value_or(Press{});
    if (!last_press_) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gdk_device_get_position(pointer, nullptr, &p.root_x, &p.root_y);
    }
    gtk_window_begin_move_drag(window_, p.button, p.root_x, p.root_y, p.time);
}

void GtkMainWindow::begin_resize_drag(ResizeEdge edge) {
    Press p = last_press_.value_or(Press{});
    if (!last_press_) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gdk_device_get_position(pointer, nullptr, &p.root_x, &p.root_y);
    }
    gtk_window_begin_resize_drag(window_, to_gdk_edge(edge), p.button, p.root_x, p.root_y, p.time);
}

void GtkMainWindow::minimize() {
    gtk_window_iconify(window_);
}
void GtkMainWindow::maximize() {
    gtk_window_maximize(window_);
}
void GtkMainWindow::unmaximize() {
    gtk_window_unmaximize(window_);
}

void GtkMainWindow::set_fullscreen(bool on) {
    // Compared with the state last asked for, not the reported one: an "off" right after an
    // "on" must still be sent although the window manager has not reported the "on" yet.
    if (on == want_fullscreen_ && on == is_fullscreen()) return;
    want_fullscreen_ = on;
    if (!on) {
        gtk_window_unfullscreen(window_);
        // Some managers move the window while they carry out a quick "on" and "off" without
        // ever reporting fullscreen: the placement is checked a few times all the same.
        settle_checks_ = 4;
        schedule_settle(300);
        return;
    }
    if (!is_fullscreen()) {
        // Remembered now, while the window is still windowed: some window managers put an
        // undecorated window back at the screen's corner when it leaves fullscreen.
        Placement p;
        gtk_window_get_position(window_, &p.x, &p.y);
        gtk_window_get_size(window_, &p.w, &p.h);
        windowed_ = p;
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    int index = 0;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        if (gdk_display_get_monitor(display, i) == monitor) index = i;
    }
    gtk_window_fullscreen_on_monitor(window_, gtk_window_get_screen(window_), index);
}

void GtkMainWindow::schedule_settle(guint delay_ms) {
    if (settle_source_) g_source_remove(settle_source_);
    settle_source_ = g_timeout_add(delay_ms, &GtkMainWindow::on_fullscreen_settled, this);
}

gboolean GtkMainWindow::on_fullscreen_settled(gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    self->settle_source_ = 0;
    const bool again = --self->settle_checks_ > 0;
    // The window manager has answered every request; when it ended in the other state than the
    // last one asked for (two requests crossed), ask once more.
    if (self->want_fullscreen_ != self->is_fullscreen()) {
        if (self->want_fullscreen_) {
            gtk_window_fullscreen(self->window_);
        } else {
            gtk_window_unfullscreen(self->window_);
        }
        if (again) self->schedule_settle(300);
        return G_SOURCE_REMOVE;
    }
    if (!self->want_fullscreen_ && self->windowed_) {
        const Placement p = *self->windowed_;
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(self->window_, &x, &y);
        gtk_window_get_size(self->window_, &w, &h);
        const bool maximized = self->state_ & GDK_WINDOW_STATE_MAXIMIZED;
        if (!maximized && (x != p.x || y != p.y || w != p.w || h != p.h)) {
            gtk_window_move(self->window_, p.x, p.y);
            gtk_window_resize(self->window_, std::max(1, p.w), std::max(1, p.h));
        }
        // The manager may still move it once more; after the last look the placement is done.
        if (again) {
            self->schedule_settle(300);
        } else {
            self->windowed_.reset();
        }
    }
    return G_SOURCE_REMOVE;
}

void GtkMainWindow::add_view(GtkWidget* widget, ViewLayer layer) {
    if (layer == ViewLayer::Base && !gtk_bin_get_child(GTK_BIN(overlay_))) {
        gtk_container_add(GTK_CONTAINER(overlay_), widget);
    } else {
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), widget);
    }
    children_.push_back({widget, layer});
    keep_top_views_above();
    gtk_widget_queue_draw(overlay_);
}

void GtkMainWindow::forget_view(GtkWidget* widget) {
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [&](const Child& c) { return c.widget == widget; }),
                    children_.end());
    gtk_widget_queue_draw(overlay_);
}

void GtkMainWindow::remove_view(GtkWidget* widget) {
    forget_view(widget);
    if (gtk_widget_get_parent(widget) == overlay_) {
        gtk_container_remove(GTK_CONTAINER(overlay_), widget);
    }
    gtk_widget_queue_draw(overlay_);
}

void GtkMainWindow::relayout(GtkWidget* widget) {
    gtk_widget_queue_resize(widget);
    // Without a compositor a moved view can leave a stale strip behind: repaint the whole area.
    gtk_widget_queue_draw(overlay_);
    gtk_widget_queue_draw(widget);
    // The new place is only known once GTK has laid the overlay out; some frames of a view that
    // was hidden arrive later still. Repaint once more a moment after the last change.
    if (redraw_source_) g_source_remove(redraw_source_);
    redraw_source_ = g_timeout_add(
        150,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkMainWindow*>(data);
            self->redraw_source_ = 0;
            self->redraw_all();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkMainWindow::redraw_all() {
    gtk_widget_queue_draw(overlay_);
    for (const Child& c : children_) {
        if (gtk_widget_get_mapped(c.widget)) gtk_widget_queue_draw(c.widget);
    }
}

void GtkMainWindow::keep_top_views_above() {
    // Overlay children are stacked in list order; a tab view added after the menu would
    // otherwise cover it.
    for (const Child& c : children_) {
        if (c.layer == ViewLayer::Top && gtk_widget_get_parent(c.widget) == overlay_ &&
            gtk_bin_get_child(GTK_BIN(overlay_)) != c.widget) {
            gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), c.widget, -1);
        }
    }
}

gboolean GtkMainWindow::on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out,
                                          gpointer) {
    auto* bounds = static_cast<IntRect*>(g_object_get_data(G_OBJECT(child), kBoundsKey));
    if (!bounds) return FALSE;
    // The rectangle is exactly the one the shell asked for, whatever size the page would like.
    out->x = bounds->x;
    out->y = bounds->y;
    out->width = std::max(1, bounds->w);
    out->height = std::max(1, bounds->h);
    return TRUE;
}

gboolean GtkMainWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    const bool first = !self->configured_;
    const bool resized = first || event->width != self->last_w_ || event->height != self->last_h_;
    const bool moved = !first && (event->x != self->last_x_ || event->y != self->last_y_);
    self->configured_ = true;
    self->last_x_ = event->x;
    self->last_y_ = event->y;
    self->last_w_ = event->width;
    self->last_h_ = event->height;
    if (resized) {
        gtk_widget_queue_draw(self->overlay_);
        if (self->callbacks_.on_resized) self->callbacks_.on_resized();
    }
    if (moved && self->callbacks_.on_moved) self->callbacks_.on_moved();
    return FALSE;  // GTK still has to handle the configure itself
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (self->callbacks_.on_close_requested) self->callbacks_.on_close_requested();
    return TRUE;  // the shell decides whether and when the window goes
}

gboolean GtkMainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    constexpr int kWatched =
        GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN;
    const bool changed = (event->new_window_state & kWatched) != (self->state_ & kWatched);
    const bool fullscreen_changed =
        (event->new_window_state ^ self->state_) & GDK_WINDOW_STATE_FULLSCREEN;
    self->state_ = event->new_window_state;
    if (fullscreen_changed) {
        // Settles a moment after the last change: the window manager may still be answering
        // an earlier request, and its own placement follows the state change.
        self->settle_checks_ = std::max(self->settle_checks_, 2);
        self->schedule_settle(100);
    }
    if (changed && self->callbacks_.on_state_changed) self->callbacks_.on_state_changed();
    return FALSE;
}

void GtkMainWindow::on_active(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (self->callbacks_.on_active_changed) {
        self->callbacks_.on_active_changed(gtk_window_is_active(self->window_));
    }
}

gboolean GtkMainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type == GDK_BUTTON_PRESS) static_cast<GtkMainWindow*>(data)->remember_press(event);
    return FALSE;
}

}  // namespace tirvo::platform::gtk
