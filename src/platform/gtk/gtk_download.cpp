// GtkDownload: one WebKitDownload carried out for the seam; the name it gets is the core's
// (the view's chooser), the engine's partial-file suffixes and its progress are the engine's.

#include "platform/gtk/gtk_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tirvo::platform::gtk {

namespace {

// The engine writes a download into "{file}.wkdownload" next to its file, and renames an
// existing file of that name to "{file}.wkdownload~" first (replacing whatever had that name);
// a failed download deletes its "{file}.wkdownload". The chooser keeps these free as well.
const std::vector<std::string>& engine_partial_suffixes() {
    static const std::vector<std::string> suffixes = {".wkdownload", ".wkdownload~"};
    return suffixes;
}

}  // namespace

void GtkDownload::start(WebKitDownload* download, Handler on_ready, DownloadPathChooser choose,
                        DownloadOrigin origin) {
    auto d =
        std::make_shared<GtkDownload>(download, std::move(on_ready), std::move(choose), origin);
    d->self_ = d;
}

void GtkDownload::refuse(WebKitDownload* download) {
    // The engine's own choice of file would replace or delete a file of the same name, and in
    // a home folder without a download folder land right there.
    webkit_download_cancel(download);
}

GtkDownload::GtkDownload(WebKitDownload* download, Handler on_ready, DownloadPathChooser choose,
                         DownloadOrigin origin)
    : download_(download),
      origin_(origin),
      on_ready_(std::move(on_ready)),
      choose_(std::move(choose)) {
    g_object_add_toggle_ref(G_OBJECT(download_), &GtkDownload::on_toggle, this);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), this);
    g_signal_connect(download, "received-data", G_CALLBACK(on_progress), this);
    g_signal_connect(download, "created-destination", G_CALLBACK(on_created), this);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), this);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), this);
}

GtkDownload::~GtkDownload() {
    g_signal_handlers_disconnect_by_data(download_, this);
    g_object_remove_toggle_ref(G_OBJECT(download_), &GtkDownload::on_toggle, this);
}

DownloadSnapshot GtkDownload::snapshot() const {
    DownloadSnapshot s;
    WebKitDownload* d = download_;
    if (WebKitURIRequest* request = webkit_download_get_request(d)) {
        if (const char* uri = webkit_uri_request_get_uri(request)) s.url = uri;
    }
    if (const char* destination = webkit_download_get_destination(d)) {
        GCharHolder path(g_filename_from_uri(destination, nullptr, nullptr));
        if (path.get()) s.path = path.get();
    }
    s.received = static_cast<int64_t>(webkit_download_get_received_data_length(d));
    s.total = -1;
    if (WebKitURIResponse* response = webkit_download_get_response(d)) {
        // The engine says 0 when the server sent no length.
        const guint64 length = webkit_uri_response_get_content_length(response);
        if (length > 0) s.total = static_cast<int64_t>(length);
    }
    s.state = state_;
    s.failure = failure_;
    return s;
}

void GtkDownload::cancel() {
    if (state_ != DownloadSnapshot::State::Progress) return;
    // The engine answers with "failed" (cancelled by the user) and then "finished".
    GRef<WebKitDownload> keep = GRef<WebKitDownload>::ref(download_);
    webkit_download_cancel(keep.get());
}

void GtkDownload::set_on_changed(std::function<void()> on_changed) {
    on_changed_ = std::move(on_changed);
}

void GtkDownload::changed() {
    if (on_changed_) {
        // The callback may drop the last owner of this download; keep the function alive.
        auto callback = on_changed_;
        callback();
    }
}

gboolean GtkDownload::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                            gpointer data) {
    auto* self = static_cast<GtkDownload*>(data);
    // Returning FALSE would let the engine choose: never. Whatever goes wrong stops the
    // download instead.
    std::optional<std::filesystem::path> target;
    if (self->choose_)
        target = self->choose_(suggested ? suggested : "", engine_partial_suffixes());
    GCharHolder uri(target ? g_filename_to_uri(target->c_str(), nullptr, nullptr) : nullptr);
    if (!uri.get()) {
        if (target) ::unlink(target->c_str());
        webkit_download_cancel(download);
        return TRUE;
    }
    // The file is our own empty reservation: the engine may write over it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri.get());
    // From here the handler owns the download.
    std::shared_ptr<GtkDownload> owner = std::move(self->self_);
    if (self->on_ready_) {
        Handler ready = std::move(self->on_ready_);
        ready(owner);
    }
    return TRUE;
}

void GtkDownload::on_progress(WebKitDownload*, guint64, gpointer self) {
    static_cast<GtkDownload*>(self)->changed();
}

void GtkDownload::on_created(WebKitDownload*, gchar*, gpointer self) {
    static_cast<GtkDownload*>(self)->changed();
}

namespace {

DownloadSnapshot::Failure failure_of(const GError* error) {
    using Failure = DownloadSnapshot::Failure;
    if (error && error->domain == WEBKIT_DOWNLOAD_ERROR) {
        switch (error->code) {
            case WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER:
                return Failure::Cancelled;
            case WEBKIT_DOWNLOAD_ERROR_DESTINATION:
                return Failure::Destination;
            case WEBKIT_DOWNLOAD_ERROR_NETWORK:
                return Failure::Network;
            default:
                break;
        }
    }
    return Failure::Other;
}

}  // namespace

void GtkDownload::on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* self = static_cast<GtkDownload*>(data);
    self->state_ = DownloadSnapshot::State::Failed;
    // A download that ends before its file was chosen was never shown; it lets go of itself.
    if (self->self_) {
        std::shared_ptr<GtkDownload> last = std::move(self->self_);
        return;
    }
    self->failure_ = failure_of(error);
    self->remove_reservation();
    self->changed();
}

void GtkDownload::remove_reservation() const {
    // Only while it is still empty: the engine replaces the reserved file by one of its own
    // (a new inode) when it starts writing, so emptiness is what tells that nothing of anyone's
    // is in it.
    const DownloadSnapshot s = snapshot();
    struct stat st;
    if (s.path.empty() || ::lstat(s.path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(s.path.c_str());
}

void GtkDownload::fail(DownloadSnapshot::Failure failure) {
    if (state_ != DownloadSnapshot::State::Progress) return;
    state_ = DownloadSnapshot::State::Failed;
    failure_ = failure;
    // Nobody writes the engine's partial file any more.
    const DownloadSnapshot s = snapshot();
    if (!s.path.empty()) {
        const std::string partial = s.path + engine_partial_suffixes().front();
        struct stat st;
        if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(partial.c_str());
    }
    remove_reservation();
    changed();
}

void GtkDownload::on_toggle(gpointer data, GObject*, gboolean is_last_ref) {
    auto* self = static_cast<GtkDownload*>(data);
    self->only_ours_ = is_last_ref;
    // A finished or failed download is let go after its last signal. One that still runs and
    // is let go has lost its network process: the engine forgets it and never reports again.
    // A reference that was only taken for a moment comes back before the check runs.
    if (!is_last_ref || self->self_ || self->state_ != DownloadSnapshot::State::Progress) return;
    std::weak_ptr<GtkDownload> weak = self->weak_from_this();
    auto* holder = new std::weak_ptr<GtkDownload>(std::move(weak));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
            auto* w = static_cast<std::weak_ptr<GtkDownload>*>(p);
            if (auto d = w->lock(); d && d->only_ours_)
                d->fail(DownloadSnapshot::Failure::NetworkProcessEnded);
            return G_SOURCE_REMOVE;
        },
        holder, [](gpointer p) { delete static_cast<std::weak_ptr<GtkDownload>*>(p); });
}

void GtkDownload::on_finished(WebKitDownload*, gpointer data) {
    auto* self = static_cast<GtkDownload*>(data);
    if (self->self_) {
        std::shared_ptr<GtkDownload> last = std::move(self->self_);
        return;
    }
    // "finished" also follows a failure; that download stays failed.
    if (self->state_ != DownloadSnapshot::State::Progress) return;
    self->state_ = DownloadSnapshot::State::Done;
    // Nothing downloaded starts as a program by a double click: whatever mode the engine gave
    // the file, it carries no executable bit.
    const DownloadSnapshot s = self->snapshot();
    struct stat st;
    if (!s.path.empty() && ::lstat(s.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0111)) {
        ::chmod(s.path.c_str(), st.st_mode & 0666);
    }
    self->changed();
}

}  // namespace tirvo::platform::gtk
