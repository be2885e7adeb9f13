/*
 * Implements the platform seam for GTK: a GLib main loop, a probe for software rendering, and the
 * factory that hands out windows, contexts and views. Work reaches the loop as GLib sources, and
 * each source holds its own reference to a small shared state guarded by a mutex. That state says
 * whether the loop is still open, so a source that fires after run() has ended or the loop object
 * is gone does nothing. Windows and contexts come first, because creating them initialises GTK; a
 * view is then built from one of each.
 */
#include "platform/gtk/gtk_platform.h"

#include "platform/gtk/gtk_backend.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>

#include <exception>

namespace tirvo::platform::gtk {

// Appends the numeric code to the message: message "Not found" with code 1 gives "Not found (1)".
// A null error still yields readable text, so callers may pass whatever the failed call left
// behind.
std::string error_text(const GError* error) {
    if (!error) return "Unbekannter Fehler";
    return std::string(error->message ? error->message : "") + " (" + std::to_string(error->code) +
           ")";
}

// ---- event loop

GtkEventLoop::GtkEventLoop() : shared_(std::make_shared<Shared>()) {
    // The null context means the default main context, the same one that the idle and timeout
    // sources below attach to.
    loop_ = g_main_loop_new(nullptr, FALSE);
}

// Queued sources can outlive this object. They own a reference to the shared state, never a
// pointer to the loop, so closing that state is enough to turn them into no-ops.
GtkEventLoop::~GtkEventLoop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->open = false;
    }
    g_main_loop_unref(loop_);
}

int GtkEventLoop::run() {
    g_main_loop_run(loop_);
    // Once run() has returned the wake handler is never called again: a wake queued now would
    // run inside whatever iterates the default context next (a test's loop, GTK's clean-up).
    std::lock_guard lock(shared_->mutex);
    // Nothing here opens the state again, so after run() has returned, wakes and delayed calls
    // stay without effect for good.
    shared_->open = false;
    return exit_code_;
}

// The code is stored before the loop is told to stop, since run() reads it as soon as
// g_main_loop_run returns.
void GtkEventLoop::quit(int exit_code) {
    exit_code_ = exit_code;
    g_main_loop_quit(loop_);
}

// on_idle reads the handler when it fires, so a wake that is already queued calls the new handler
// and not the one set at the time of the wake.
void GtkEventLoop::set_wake_handler(std::function<void()> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(handler);
}

void GtkEventLoop::wake() {
    std::lock_guard lock(shared_->mutex);
    // Wakes merge: three calls before the loop gets round to on_idle queue one source and lead to
    // one handler call. The handler must therefore work off everything that is waiting, not one
    // item per wake.
    if (!shared_->open || shared_->pending) return;
    shared_->pending = true;
    // g_idle_add is safe from any thread and always runs on the context's owner; unlike
    // g_main_context_invoke it never runs the function on the calling thread.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkEventLoop::on_idle,
                    new std::shared_ptr<Shared>(shared_),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
}

// Runs fn once on the loop after the delay; an empty fn is skipped. A negative delay counts as 0,
// because the cast to guint would turn -5 into a wait of about 49 days.
void GtkEventLoop::call_later(std::chrono::milliseconds delay, std::function<void()> fn) {
    struct Later {
        std::shared_ptr<Shared> shared;
        std::function<void()> fn;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(delay.count(), 0)),
        [](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            bool open;
            {
                std::lock_guard lock(later->shared->mutex);
                // Only the flag is read under the lock. fn runs after its release, so it can call
                // wake() or quit the loop without blocking on the mutex.
                open = later->shared->open;
            }
            if (open && later->fn) later->fn();
            return G_SOURCE_REMOVE;
        },
        new Later{shared_, std::move(fn)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

// Like call_later, but at a priority below that of on_idle, so pending wakes are served first. The
// task is called unchecked and must not be empty.
void GtkEventLoop::run_when_idle(std::chrono::milliseconds delay, std::function<void()> task) {
    struct Idle {
        std::shared_ptr<Shared> shared;
        std::function<void()> task;
    };
    // A timeout of low priority fires after the delay, once no source of a higher priority
    // (input, redraw, the engine's messages, default idles) is ready.
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
    g_timeout_add_full(
        G_PRIORITY_LOW, ms,
        [](gpointer data) -> gboolean {
            auto* idle = static_cast<Idle*>(data);
            {
                std::lock_guard lock(idle->shared->mutex);
                if (!idle->shared->open) return G_SOURCE_REMOVE;
            }
            idle->task();
            return G_SOURCE_REMOVE;
        },
        new Idle{shared_, std::move(task)}, [](gpointer data) { delete static_cast<Idle*>(data); });
}

gboolean GtkEventLoop::on_idle(gpointer data) {
    const std::shared_ptr<Shared>& shared = *static_cast<std::shared_ptr<Shared>*>(data);
    std::function<void()> handler;
    {
        std::lock_guard lock(shared->mutex);
        // Cleared before the handler runs, not after. A wake that arrives while the handler is
        // working then queues another pass; otherwise it would be swallowed and its work left
        // waiting.
        shared->pending = false;  // a wake from now on needs another call
        if (!shared->open) return G_SOURCE_REMOVE;
        // The handler is copied so that it can run without the lock. It may then call wake() or
        // replace itself through set_wake_handler() while the copy stays alive.
        handler = shared->handler;
    }
    if (handler) handler();
    return G_SOURCE_REMOVE;
}

// ---- GL renderer

static std::optional<std::string> gl_renderer() {
    // A display of its own (surfaceless where Mesa offers it), so that the engine's displays
    // are never touched, set up and torn down before any view exists.
    EGLDisplay display = EGL_NO_DISPLAY;
    if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
        display =
            eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        return std::nullopt;
    }
    std::optional<std::string> renderer;
    const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // eglChooseConfig can succeed with zero matches, hence the separate check of the count before
    // config is used.
    if (eglBindAPI(EGL_OPENGL_ES_API) &&
        eglChooseConfig(display, config_attributes, &config, 1, &configs) && configs > 0) {
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
        if (context != EGL_NO_CONTEXT) {
            // Made current without any surface, as only the renderer string is wanted. Where the
            // driver refuses this, renderer stays empty.
            if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                if (const auto* text = glGetString(GL_RENDERER)) {
                    // Copied into the string at once, because the text belongs to GL and the
                    // context is destroyed below.
                    renderer = reinterpret_cast<const char*>(text);
                }
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            }
            eglDestroyContext(display, context);
        }
    }
    eglTerminate(display);
    return renderer;
}

// The environment decides first: "1" or "true" means software, while an unset, empty or "0" value
// leaves the decision to the renderer name. A probe without a result counts as software too, so
// the doubtful case falls on the side that expects less of the GPU.
static bool renderer_is_software(const std::optional<std::string>& renderer) {
    const char* forced = g_getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced && *forced && g_strcmp0(forced, "0") != 0) return true;
    if (!renderer) return true;
    // Lower case makes the search independent of spelling: "LLVMpipe (LLVM, 256 bits)" matches
    // "llvmpipe".
    GCharHolder lower(g_ascii_strdown(renderer->c_str(), -1));
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "software"}) {
        if (strstr(lower.get(), name)) return true;
    }
    return false;
}

// ---- platform

namespace {

class GtkPlatform : public Platform {
  public:
    EventLoop& loop() override { return loop_; }
    Dialogs& dialogs() override { return dialogs_; }
    System& system() override { return system_; }

    Result<std::unique_ptr<Window>> create_main_window(const WindowOptions& options) override {
        if (!ensure_gtk()) return make_error("Keine grafische Anzeige verfügbar (DISPLAY)");
        return std::unique_ptr<Window>(std::make_unique<GtkMainWindow>(options));
    }

    Result<std::unique_ptr<WebContext>> create_context(const ContextOptions& options) override {
        if (!ensure_gtk()) return make_error("Keine grafische Anzeige verfügbar (DISPLAY)");
        return std::unique_ptr<WebContext>(std::make_unique<GtkWebContext>(options));
    }

    // Does not initialise GTK itself, since the context and window passed in could only be created
    // once ensure_gtk() had succeeded.
    Result<std::unique_ptr<WebView>> create_web_view(WebContext& context, Window& window,
                                                     const WebViewOptions& options,
                                                     WebViewCallbacks callbacks) override {
        // These casts are unchecked: the context, the window and any related view must come from
        // this backend.
        auto& gtk_context = static_cast<GtkWebContext&>(context);
        auto& gtk_window = static_cast<GtkMainWindow&>(window);
        if (options.related_to) {
            // A related view shares the other view's web process and so its context.
            auto* related = static_cast<GtkWebView*>(options.related_to);
            // Compares the engine's context objects by identity; two contexts with equal options
            // are still different ones.
            if (webkit_web_view_get_context(related->view()) != gtk_context.context()) {
                return make_error("Verwandte Ansicht gehört zu einem anderen Profil");
            }
        }
        return std::unique_ptr<WebView>(
            std::make_unique<GtkWebView>(gtk_context, gtk_window, options, std::move(callbacks)));
    }

    std::optional<std::string> runtime_version() const override { return std::nullopt; }

    bool software_gl() const override {
        // Probed on the first call and kept for the life of the process, so a later change of the
        // environment variable has no effect.
        static const bool software = renderer_is_software(gl_renderer());
        return software;
    }

  private:
    static bool ensure_gtk() {
        // gtk_init_check may be called again after a failure; once it succeeded it stays so.
        static bool ready = false;
        if (!ready) ready = gtk_init_check(nullptr, nullptr);
        return ready;
    }

    GtkEventLoop loop_;
    GtkDialogs dialogs_;
    GtkSystem system_;
};

}  // namespace

}  // namespace tirvo::platform::gtk

namespace tirvo::platform {

std::unique_ptr<Platform> make_gtk_platform() {
    return std::make_unique<gtk::GtkPlatform>();
}

}  // namespace tirvo::platform
