#pragma once

// Real key presses for tests that run the GTK backend: the key goes through GTK and WebKit as a
// user's would, so the page sees a trusted event. Only binaries that link GTK include this.

#include <gtk/gtk.h>

namespace tirvo::test {

// Presses the key with the modifiers in the widget, after giving it the focus, and releases it
// unless told not to: a key pressed again before its release is a repeat, as if held.
inline void press_key_in(GtkWidget* widget, guint keyval, GdkModifierType state,
                         bool release = true) {
    gtk_widget_grab_focus(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        if (type == GDK_KEY_RELEASE && !release) break;
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        event->key.send_event = FALSE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        event->key.hardware_keycode = n_keys > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        event->key.group = n_keys > 0 ? static_cast<guint8>(keys[0].group) : 0;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

}  // namespace tirvo::test
