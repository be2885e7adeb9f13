#pragma once

// The seam's top-level window: its options, its callbacks and the views it holds.

#include "platform/geometry.h"

#include <functional>
#include <optional>
#include <string>

namespace tirvo::platform {

struct WindowOptions {
    std::string title;
    Size initial_size;  // client size in logical pixels
    Size minimum_size;  // client size in logical pixels; 0 × 0 for none
    bool decorated = false;
    bool resizable = true;
    // What the window shows where no view has drawn yet, from its first frame on; none: the
    // toolkit's own.
    std::optional<Color> background;
    // The program's native parts (a page's select lists, the file chooser, the engine's context
    // menu and dialogs) take the toolkit's dark variant, to match a dark chrome.
    bool prefer_dark = false;
};

// The edges and corners a frameless window can be resized from.
enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// What the main window reports. Every callback runs on the loop's thread; the shell only queues
// an event in each, so none of them may be re-entered by what they do.
struct WindowCallbacks {
    std::function<void()> on_resized;             // the client size changed
    std::function<void()> on_moved;               // the window's position on the screen changed
    std::function<void()> on_close_requested;     // the user or the desktop asked to close it
    std::function<void()> on_state_changed;       // maximised, minimised or fullscreen changed
    std::function<void(bool)> on_active_changed;  // the window became or stopped being active
};

// The frameless top-level window that holds the UI view and, above it, the tab, popup and menu
// views at their rectangles.
class Window {
  public:
    virtual ~Window() = default;

    virtual void set_callbacks(WindowCallbacks callbacks) = 0;
    virtual void show() = 0;

    // Client size in logical pixels.
    virtual Size client_size() const = 0;
    // Whole-number scale factor between logical and device pixels (1 on ordinary screens).
    virtual double scale_factor() const = 0;

    virtual bool is_active() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_fullscreen() const = 0;

    // Drags start from the last mouse button press the window received.
    virtual void begin_move_drag() = 0;
    virtual void begin_resize_drag(ResizeEdge edge) = 0;

    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    // Borderless fullscreen on the monitor the window is on, or back to the windowed state.
    virtual void set_fullscreen(bool on) = 0;
};

}  // namespace tirvo::platform
