// GtkDialogs and GtkSystem: file and folder choosers, error dialogs, the environment, the
// download folder and opening files with the desktop's programs.

#include "platform/gtk/gtk_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tirvo::platform::gtk {

namespace {

// Upper limit in milliseconds for the file manager's answer; the calling thread is blocked for
// that long at worst.
constexpr int kRevealTimeoutMs = 2000;

// Treats null and empty alike, so that a missing folder never becomes an empty path, which would
// join with a file name into a relative one.
std::optional<std::filesystem::path> folder(const char* path) {
    if (!path || !*path) return std::nullopt;
    return std::filesystem::path(path);
}

// Takes over the caller's reference to the chooser and drops it, so callers must not touch the
// chooser afterwards. The result is empty when the user cancels, and also when the choice has no
// local file name.
std::optional<std::filesystem::path> run_chooser(GtkFileChooserNative* chooser) {
    std::optional<std::filesystem::path> chosen;
    // gtk_native_dialog_run spins a nested main loop: web views keep being served, and the
    // shell's queue defers its handler until this returns.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        GCharHolder name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
        if (name.get()) chosen = std::filesystem::path(name.get());
    }
    g_object_unref(chooser);
    return chosen;
}

}  // namespace

std::filesystem::path choose_download_folder(const char* xdg_folder,
                                             const std::filesystem::path& home) {
    // xdg-user-dirs names the home folder for a folder the user removed; a page must never
    // save into the home folder itself, where a .bashrc or a .desktop file would take effect.
    auto normal = [](const std::filesystem::path& p) {
        std::filesystem::path n = p.lexically_normal();
        if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
        return n;
    };
    if (xdg_folder && *xdg_folder) {
        const std::filesystem::path xdg = normal(xdg_folder);
        std::error_code ec;
        const bool same =
            xdg == normal(home) || std::filesystem::equivalent(xdg, home, ec);
        if (!same) return xdg;
    }
    return normal(home) / "Downloads";
}

std::filesystem::path download_folder() {
    return choose_download_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD),
                                  g_get_home_dir());
}

// ---- dialogs

std::optional<std::filesystem::path> GtkDialogs::pick_file(const std::string& title,
                                                           const std::vector<Filter>& filters) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), main_gtk_window(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Öffnen", "_Abbrechen");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Patterns within one filter are alternatives, and each filter becomes its own entry in the
    // chooser. With no filters the chooser shows every file.
    for (const Filter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser sinks it
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& pattern : f.patterns) {
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    return run_chooser(chooser);
}

bool GtkDialogs::show_error(const std::string& title, const std::string& message) {
    // Without a display (started from a terminal over ssh, say) the standard error stream is
    // the only way, and the caller has written there already.
    if (!gtk_init_check(nullptr, nullptr) || !gdk_display_get_default()) return false;
    GtkWidget* dialog = gtk_message_dialog_new(main_gtk_window(), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the window system take the dialog away before the program ends.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return true;
}

std::optional<std::filesystem::path> GtkDialogs::pick_folder(const std::string& title) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), main_gtk_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Auswählen",
        "_Abbrechen");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    return run_chooser(chooser);
}

// ---- system

std::optional<std::string> GtkSystem::env(const std::string& name) const {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> GtkSystem::user_data_dir() const {
    return folder(g_get_user_data_dir());
}

std::optional<std::filesystem::path> GtkSystem::user_config_dir() const {
    return folder(g_get_user_config_dir());
}

std::optional<std::filesystem::path> GtkSystem::downloads_dir() const {
    return download_folder();
}

Result<void> GtkSystem::open_path(const std::filesystem::path& path) {
    GRef<GFile> file = GRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
    GCharHolder uri(g_file_get_uri(file.get()));
    GErrorHolder error;
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, error.out())) {
        return make_error("Öffnen fehlgeschlagen: " + error_text(error.get()));
    }
    return {};
}

namespace {

// What one reveal needs across its asynchronous steps.
struct Reveal {
    std::string file_uri;
    std::string folder_uri;
};

void open_folder_instead(std::unique_ptr<Reveal> reveal) {
    // Nothing waits for the file manager, and a failure to start one is ignored.
    g_app_info_launch_default_for_uri(reveal->folder_uri.c_str(), nullptr, nullptr);
}

void on_show_items_reply(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    // No file manager offers the call: open the folder that holds the file.
    open_folder_instead(std::move(reveal));
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GRef<GDBusConnection> bus = GRef<GDBusConnection>::adopt(g_bus_get_finish(result, nullptr));
    if (!bus) {
        open_folder_instead(std::move(reveal));
        return;
    }
    const gchar* uris[] = {reveal->file_uri.c_str(), nullptr};
    GVariant* args = g_variant_new("(^ass)", uris, "");
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr, &on_show_items_reply,
                           reveal.release());
}

std::string file_uri(const std::filesystem::path& path) {
    GRef<GFile> file = GRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
    GCharHolder uri(g_file_get_uri(file.get()));
    return uri.get() ? uri.get() : "";
}

}  // namespace

Result<void> GtkSystem::reveal_file(const std::filesystem::path& path) {
    // Asynchronous from the start: finding the session bus, or a file manager that D-Bus starts
    // to answer the call, can take seconds, and the loop must not wait for them.
    auto reveal = std::make_unique<Reveal>();
    reveal->file_uri = file_uri(path);
    reveal->folder_uri =
        file_uri(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_session_bus, reveal.release());
    return {};
}

// Returns once the program has been started and does not wait for it; its exit status is not
// reported. The program needs a usable path, as a bare name is not looked up.
Result<void> GtkSystem::spawn(const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
    std::vector<gchar*> argv;
    // The array borrows its strings from program and args, which outlive the call. By convention
    // the first entry is the program itself, and the null entry marks the end: "/bin/x" with "-a"
    // gives "/bin/x", "-a", null.
    argv.push_back(const_cast<gchar*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    GErrorHolder error;
    // No shell, no search of PATH, and the child inherits none of our descriptors (sockets,
    // the state file) beyond the standard three.
    const GSpawnFlags flags = G_SPAWN_DEFAULT;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr,
                       error.out())) {
        return make_error("Programm konnte nicht gestartet werden: " + error_text(error.get()));
    }
    return {};
}

Result<void> GtkSystem::spawn_fd(int program_fd, const std::vector<std::string>& args) {
    static constexpr int kTarget = 3;
    std::vector<gchar*> argv;
    std::string name = "/proc/self/fd/" + std::to_string(kTarget);
    argv.push_back(name.data());
    for (const std::string& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    // GLib moves the descriptor to 3 in the child and closes every other one; a source that is
    // 3 already is handed over as a copy, so the child's 3 surely stays open across exec.
    int source = program_fd;
    int copy = -1;
    if (source == kTarget) {
        copy = ::fcntl(program_fd, F_DUPFD_CLOEXEC, kTarget + 1);
        if (copy < 0)
            return make_error("Programm konnte nicht gestartet werden: " +
                              std::string(std::strerror(errno)));
        source = copy;
    }
    const gint source_fds[] = {source};
    const gint target_fds[] = {kTarget};
    GErrorHolder error;
    const gboolean started = g_spawn_async_with_pipes_and_fds(
        nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, -1, -1, -1, source_fds,
        target_fds, 1, nullptr, nullptr, nullptr, nullptr, error.out());
    if (copy >= 0) ::close(copy);
    if (!started) {
        return make_error("Programm konnte nicht gestartet werden: " + error_text(error.get()));
    }
    return {};
}

namespace {

// Content types that the desktop hands to a program runner rather than to a viewer. Subtypes
// count too: the shared MIME database derives the scripts and AppImages from the native
// program type, so they are found through it.
constexpr const char* kProgramTypes[] = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",  // position-independent programs are told as libraries
    "application/x-shellscript",
    "application/x-desktop",
    "application/vnd.appimage",
    "application/x-appimage",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-dosexec",
    "application/vnd.microsoft.portable-executable",
    "application/x-ms-ne-executable",
    "application/x-msi",
    "application/x-ms-installer",
    "application/x-ms-shortcut",
    "application/x-bat",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "text/vbscript",
    "application/x-vbscript",
};

bool is_program_type(const char* type) {
    if (!type) return false;
    for (const char* program : kProgramTypes) {
        if (g_content_type_is_a(type, program)) return true;
    }
    return false;
}

}  // namespace

bool GtkSystem::starts_as_program(const std::string& file_name, std::string_view head) const {
    const auto* data = reinterpret_cast<const guchar*>(head.data());
    // A name with a single known ending decides the type without a look at the bytes, so the
    // bytes are asked on their own as well: a program under a harmless name is still one.
    GCharHolder by_name(g_content_type_guess(file_name.c_str(), data, head.size(), nullptr));
    if (is_program_type(by_name.get())) return true;
    if (head.empty()) return false;
    GCharHolder by_content(g_content_type_guess(nullptr, data, head.size(), nullptr));
    return is_program_type(by_content.get());
}

void GtkSystem::set_audio_client_name(const std::string& name) {
    // WebKit hands the program's name to each web process it starts, and GStreamer's sound
    // sinks there connect to the sound server under it. That name also wins over a
    // PULSE_PROP_application.name in the environment, so none is set: it would only reach the
    // programs the browser opens for the user, and give them the browser's name.
    g_set_application_name(name.c_str());
}

}  // namespace tirvo::platform::gtk
