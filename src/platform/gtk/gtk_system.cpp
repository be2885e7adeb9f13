#include "platform/gtk/gtk_backend.h"

#include <cstdlib>

namespace tirvo::platform::gtk {

namespace {

constexpr int kRevealTimeoutMs = 2000;

std::optional<std::filesystem::path> folder(const char* path) {
    if (!path || !*path) return std::nullopt;
    return std::filesystem::path(path);
}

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

std::filesystem::path download_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
        return dir;
    }
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// ---- dialogs

std::optional<std::filesystem::path> GtkDialogs::pick_file(const std::string& title,
                                                           const std::vector<Filter>& filters) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), main_gtk_window(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Öffnen", "_Abbrechen");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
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

Result<void> GtkSystem::reveal_file(const std::filesystem::path& path) {
    GRef<GFile> file = GRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
    GCharHolder uri(g_file_get_uri(file.get()));
    GErrorHolder error;
    GRef<GDBusConnection> bus =
        GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus) {
        const gchar* uris[] = {uri.get(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr, nullptr);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
    }
    // No file manager offers the call: open the folder that holds the file.
    return open_path(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

Result<void> GtkSystem::spawn(const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
    std::vector<gchar*> argv;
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

void GtkSystem::set_audio_client_name(const std::string& name) {
    // WebKit hands the program's name to each web process it starts, and GStreamer's sound
    // sinks there connect to the sound server under it. That name also wins over a
    // PULSE_PROP_application.name in the environment, so none is set: it would only reach the
    // programs the browser opens for the user, and give them the browser's name.
    g_set_application_name(name.c_str());
}

}  // namespace tirvo::platform::gtk
