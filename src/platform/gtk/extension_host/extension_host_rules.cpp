// The extension host's network rules: declarativeNetRequest calls run on a thread of their
// own one at a time per extension, the engine's content filter built from them, and the
// redirect rules handed to the module in the web processes.

#include "platform/gtk/extension_host/extension_host_internal.h"

#include "extension_host/dnr_api.h"
#include "extension_host/match_pattern.h"
#include "extension_host/message_bounds.h"

#include <cstdio>
#include <system_error>
#include <thread>

namespace tirvo::platform::gtk {

namespace {

// A change of network rules is answered when both the engine has the rules and they are on the
// disk; the first failure answers it.
class BothDone {
  public:
    BothDone(std::shared_ptr<PendingAnswer> pending, std::string answer)
        : pending_(std::move(pending)), answer_(std::move(answer)) {}
    void applied(Result<void> r) { part(r ? std::nullopt : std::optional(error_answer(r.error()))); }
    void stored(Result<void> r) { part(r ? std::nullopt : std::optional(not_stored(r.error()))); }

  private:
    void part(std::optional<Json> failure) {
        if (failure) return pending_->send(*failure);
        if (++done_ == 2) pending_->send_text(answer_);
    }
    std::shared_ptr<PendingAnswer> pending_;
    std::string answer_;
    int done_ = 0;
};

}  // namespace

void GtkExtensionHost::apply_rules(const std::string& id, std::string rules,
                                   std::function<void(Result<void>)> done) {
    auto it = extensions_.find(id);
    if (it == extensions_.end()) return later([done] { done(make_error("Die Erweiterung ist nicht geladen.")); });
    Extension& ext = *it->second;
    auto take_filter = [](Extension& e, WebKitUserContentFilter* filter) {
        for (auto& install : e.installs) {
            if (!install.web) continue;
            if (e.filter) webkit_user_content_manager_remove_filter(install.manager.get(), e.filter);
            if (filter) webkit_user_content_manager_add_filter(install.manager.get(), filter);
        }
        if (e.filter) webkit_user_content_filter_unref(e.filter);
        e.filter = filter;
    };
    if (rules.empty()) {
        take_filter(ext, nullptr);
        return later([done] { done(Result<void>()); });
    }
    if (!filter_store_) {
        const std::string path = (data_dir_ / "extension-filters").string();
        filter_store_ = GRef<WebKitUserContentFilterStore>::adopt(
            webkit_user_content_filter_store_new(path.c_str()));
    }
    struct Compile {
        std::weak_ptr<bool> alive;
        GtkExtensionHost* host;
        std::string id;
        std::function<void(Result<void>)> done;
        void (*take)(Extension&, WebKitUserContentFilter*);
    };
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        filter_store_.get(), id.c_str(), bytes, nullptr,
        [](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Compile> c(static_cast<Compile*>(data));
            GErrorHolder error;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(store), result, error.out());
            auto alive = c->alive.lock();
            if (!alive || !*alive) {
                if (filter) webkit_user_content_filter_unref(filter);
                return;
            }
            if (!filter) {
                c->done(make_error("Die Netzwerkregeln konnten nicht übersetzt werden: " +
                                   error_text(error.get())));
                return;
            }
            auto it = c->host->extensions_.find(c->id);
            if (it == c->host->extensions_.end()) {
                webkit_user_content_filter_unref(filter);
                c->done(make_error("Die Erweiterung wurde während des Ladens entfernt."));
                return;
            }
            c->take(*it->second, filter);
            c->done(Result<void>());
        },
        new Compile{alive_, this, id, std::move(done), +take_filter});
    g_bytes_unref(bytes);
}

void GtkExtensionHost::handle_dnr(Call& c) {
    Extension& ext = c.ext;
    auto job = std::make_shared<DnrJob>();
    job->pending = std::make_shared<PendingAnswer>(c.reply, c.js);
    job->work->method = c.op.substr(22);
    // The call's rules are taken out of the message, which is not read again: the thread reads
    // them, and frees them.
    if (Json* details = const_cast<Json*>(json_member(c.args, "details")))
        job->work->details = std::move(*details);
    if (!ext.dnr_running) return start_dnr(ext, std::move(job));
    if (ext.dnr_waiting.size() >= exthost::kMaxPendingMessages)
        return job->pending->send(error_answer(exthost::kTooManyCalls));
    ext.dnr_waiting.push_back(std::move(job));
}

void GtkExtensionHost::start_dnr(Extension& ext, std::shared_ptr<DnrJob> job) {
    // The rules of an extension grow with what it brings (30,000 in one call): their checks,
    // their compilation for the engine and their stored form are made off the loop.
    ext.dnr_running = true;
    ext.dnr_serial = ++runtime_->serial();
    auto work = job->work;
    work->state = std::move(ext.dnr);
    work->folder = ext.folder;
    work->name = ext.manifest.name;
    work->serial = ext.dnr_serial;
    auto run = [this, alive = std::weak_ptr<bool>(alive_), id = ext.id, work,
                job = std::move(job)]() mutable {
        exthost::run_dnr_work(*work);
        run_on_loop(alive, [this, id, job = std::move(job)] { finish_dnr(id, job); });
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the rules stay as they were, the caller hears that nothing was
        // done (its answer goes with the job), and the next call may try again.
        ext.dnr = std::move(work->state);
        ext.dnr_running = false;
    }
}

void GtkExtensionHost::finish_dnr(const std::string& id, const std::shared_ptr<DnrJob>& job) {
    auto it = extensions_.find(id);
    exthost::DnrWork& work = *job->work;
    // Unloaded meanwhile: the call's answer says so when the job goes.
    if (it == extensions_.end() || it->second->dnr_serial != work.serial) return;
    Extension& ext = *it->second;
    ext.dnr = std::move(work.state);
    ext.dnr_running = false;
    if (work.error) {
        job->pending->send(error_answer(*work.error));
    } else if (!work.changed) {
        job->pending->send_text(work.answer);
    } else {
        // Answered once the engine has the new rules, as Chrome answers once they hold, and
        // they are on the disk, so that an answered change outlives a kill.
        auto both = std::make_shared<BothDone>(job->pending, std::move(work.answer));
        store_json(ext, "dnr.json", std::move(work.stored),
                   [both](Result<void> stored) { both->stored(std::move(stored)); });
        if (work.rules_error) {
            both->applied(make_error(*work.rules_error));
        } else {
            ext.redirect_rules = std::move(work.redirects);
            send_redirect_rules();
            apply_rules(ext.id, std::move(work.rules),
                        [both](Result<void> applied) { both->applied(std::move(applied)); });
        }
    }
    if (!ext.dnr_waiting.empty()) {
        std::shared_ptr<DnrJob> next = std::move(ext.dnr_waiting.front());
        ext.dnr_waiting.pop_front();
        start_dnr(ext, std::move(next));
    }
}

namespace {

// The module the web processes load, from the folder web_process_folder() names.
constexpr const char* kWebProcessModule = "libtirvo-web-process.so";

fs::path& chosen_web_process_folder() {
    static fs::path folder;
    return folder;
}

}  // namespace

fs::path web_process_folder() {
    if (!chosen_web_process_folder().empty()) return chosen_web_process_folder();
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path() / "web-process";
}

void use_web_process_folder(fs::path folder) {
    chosen_web_process_folder() = std::move(folder);
}

void GtkExtensionHost::reach_web_processes(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_regular_file(folder / kWebProcessModule, ec)) {
        std::fprintf(stderr,
                     "Das Modul der Webprozesse fehlt (%s): Umleitungsregeln und Skripte in "
                     "Rahmen von Erweiterungen wirken nicht.\n",
                     (folder / kWebProcessModule).c_str());
        return;
    }
    web_processes_ = true;
    webkit_web_context_set_web_extensions_directory(context_, folder.c_str());
    // Each web process gets the rules that hold when it starts; changes follow as messages.
    g_signal_connect(context_, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                         auto* host = static_cast<GtkExtensionHost*>(self);
                         if (host->rules_text_.empty())
                             host->rules_text_ = host->redirect_rules_text();
                         webkit_web_context_set_web_extensions_initialization_user_data(
                             context, g_variant_new_string(host->rules_text_.c_str()));
                     }),
                     this);
}

std::string GtkExtensionHost::redirect_rules_text() const {
    Json list = Json::array();
    for (const auto& id : load_order_) {
        auto it = extensions_.find(id);
        if (it == extensions_.end() || it->second->redirect_rules.empty()) continue;
        list.push_back({{"id", id},
                        {"hosts", exthost::host_patterns(it->second->manifest)},
                        {"rules", it->second->redirect_rules}});
    }
    return Json{{"serial", rules_serial_}, {"extensions", std::move(list)}}.dump();
}

void GtkExtensionHost::send_redirect_rules() {
    if (!web_processes_) return;
    // Nothing to tell while no extension has a redirect rule, nor had one.
    bool any = false;
    for (const auto& [id, ext] : extensions_) any |= !ext->redirect_rules.empty();
    if (!any && !rules_sent_) return;
    rules_sent_ = any;
    ++rules_serial_;
    rules_text_ = redirect_rules_text();
    webkit_web_context_send_message_to_all_extensions(
        context_,
        webkit_user_message_new("tirvo.rules", g_variant_new_string(rules_text_.c_str())));
}

}  // namespace tirvo::platform::gtk
