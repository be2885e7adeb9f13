#include "updater/update_check.h"

#include "updater/update_config.h"
#include "util/file_io.h"
#include "util/text.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace tirvo {

namespace {

constexpr size_t kManifestLimit = 10 * 1024 * 1024;
constexpr size_t kDownloadBuffer = 256 * 1024;
constexpr uint64_t kWritebackChunk = 8 * 1024 * 1024;
constexpr const char* kNoUpdatesPublished = "Keine Updates veröffentlicht";
constexpr const char* kUpToDate = "Tirvo ist aktuell";

std::atomic<bool> g_check_running{false};
// Counts the calls of stop_update_transfers: a check, and its transfers, end when it has moved
// since the check began.
std::atomic<uint64_t> g_stop_generation{0};

// Holds the one-check-at-a-time flag for the life of a check.
class CheckGuard {
  public:
    CheckGuard() : held_(!g_check_running.exchange(true)) {}
    ~CheckGuard() {
        if (held_) g_check_running.store(false);
    }
    CheckGuard(const CheckGuard&) = delete;
    CheckGuard& operator=(const CheckGuard&) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};

UpdateStatus status(std::string state, std::string latest, std::string message) {
    UpdateStatus s;
    s.state = std::move(state);
    s.current = std::string(program_version());
    s.latest = std::move(latest);
    s.message = std::move(message);
    return s;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view strip_v(std::string_view s) {
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return s;
}

uint64_t version_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size()) return 0;
    return value;
}

// The JSON reader's message for a text that is not JSON. The text is only checked here, nothing
// is built, so a hostile body nested millions deep costs no memory.
struct JsonChecker : nlohmann::json_sax<Json> {
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        message = ex.what();
        return false;
    }
};

// The reason a text is not accepted as the manifest.
std::string json_error_text(std::string_view text) {
    JsonChecker checker;
    Json::sax_parse(text, &checker);
    if (!checker.message.empty()) return checker.message;
    return "zu tief verschachtelt";
}

// A transfer's failure as text: curl's detailed message when it has one.
std::string curl_error_text(CURLcode code, const char* detail) {
    if (detail && *detail) return detail;
    return curl_easy_strerror(code);
}

// What every transfer notes about the answer as it comes in.
struct Transfer {
    CURL* curl = nullptr;
    long status = 0;
    bool failed_status = false;  // the final answer had a status of 400 or above
    bool body_started = false;   // the final answer's headers are complete and it succeeded
    std::function<bool()> on_body_start;  // false aborts the transfer
    std::function<bool(const char*, size_t)> on_data;
    uint64_t generation = 0;  // g_stop_generation when the check began
};

size_t header_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const bool blank =
        (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (!blank) return n;
    // The end of one answer's headers: an interim answer or a redirect has more to come (or
    // none), the final one starts its body now.
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;
    // A redirect is followed (or refused by curl); its body is never ours.
    if (code >= 300 && code < 400) return n;
    t->status = code;
    if (code >= 400) {
        t->failed_status = true;
        return 0;
    }
    t->body_started = true;
    if (t->on_body_start && !t->on_body_start()) return 0;
    return n;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    return t && t->generation != g_stop_generation.load() ? 1 : 0;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->body_started) {
        // A body without a final header block (HTTP/0.9) is not an answer of ours.
        return 0;
    }
    return t->on_data(data, n) ? n : 0;
}

// Runs a GET of url on a new client. On a failed status the text is the URL, the status and
// where the request was redirected from.
struct TransferOutcome {
    CURLcode code = CURLE_OK;
    std::string error;  // empty on success
    long status = 0;
    bool failed_status = false;
    bool body_started = false;
};

// What one transfer adds to the client's settings.
struct TransferBounds {
    std::chrono::milliseconds deadline{0};  // 0: none for the whole transfer
    long low_speed_bytes = 0;               // 0: the client's read time-out alone
    std::chrono::seconds low_speed_time{0};
};

TransferOutcome run_get(const std::string& url, Transfer& t, const TransferBounds& bounds) {
    TransferOutcome out;
    if (t.generation != g_stop_generation.load()) {
        out.code = CURLE_ABORTED_BY_CALLBACK;
        out.error = curl_easy_strerror(out.code);
        return out;
    }
    CurlHandle curl = update_http_agent();
    if (!curl) {
        out.code = CURLE_FAILED_INIT;
        out.error = curl_easy_strerror(CURLE_FAILED_INIT);
        return out;
    }
    char detail[CURL_ERROR_SIZE] = {0};
    t.curl = curl.get();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
    if (bounds.deadline.count() > 0)
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                         static_cast<long>(bounds.deadline.count()));
    if (bounds.low_speed_bytes > 0) {
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, bounds.low_speed_bytes);
        curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(bounds.low_speed_time.count()));
    }
    out.code = curl_easy_perform(curl.get());
    out.status = t.status;
    out.failed_status = t.failed_status;
    out.body_started = t.body_started;
    if (t.failed_status) {
        char* effective = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
        const std::string final_url = effective ? effective : url;
        out.error = final_url + ": status code " + std::to_string(t.status);
        if (final_url != url) out.error += " (redirected from " + url + ")";
    } else if (out.code != CURLE_OK) {
        out.error = curl_error_text(out.code, detail);
    }
    return out;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// SHA-256 through OpenSSL, whose code uses the processor's SHA instructions: about seven times
// the speed of libsodium's portable one here, which would otherwise bound the download.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t n) {
        if (ctx_ && EVP_DigestUpdate(ctx_, data, n) != 1) {
            EVP_MD_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    // Lower-case hex; empty when the hash could not be computed (which then matches nothing).
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return "";
        return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
    }

  private:
    EVP_MD_CTX* ctx_;
};

// The SHA-256 of a setup file already in the folder, read piece by piece; none when it cannot be
// read in full (missing, not a regular file, a link, a read error).
std::optional<std::string> file_sha256(const std::filesystem::path& path) {
    Fd fd(file_io::open_regular_for_read(path, false));
    if (fd.get() < 0) return std::nullopt;
    return fd_sha256(fd.get());
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool write_fully(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Removes every entry of the folder but the setup file; folders and whatever cannot be removed
// stay.
void clean_updates_folder(const std::filesystem::path& dir, const std::filesystem::path& keep) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (path == keep) continue;
        std::error_code type_ec;
        if (std::filesystem::symlink_status(path, type_ec).type() ==
            std::filesystem::file_type::directory)
            continue;
        std::error_code rm_ec;
        std::filesystem::remove(path, rm_ec);
    }
}

// A URL taken apart by curl: "scheme://host[:port]" in lower case, with a scheme's own port
// left out, the path ("/" at least), and the whole URL in curl's normal form, the form it is
// fetched in. None for what is not an http or https URL.
struct UrlParts {
    std::string origin, path, normal;
};

std::optional<UrlParts> url_parts(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || !value)
            return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    const auto scheme = part(CURLUPART_SCHEME, 0);
    const auto host = part(CURLUPART_HOST, 0);
    const auto path = part(CURLUPART_PATH, 0);
    auto normal = part(CURLUPART_URL, 0);
    if (!scheme || !host || host->empty() || !path || !normal) return std::nullopt;
    const std::string lower_scheme = lower_ascii(*scheme);
    if (lower_scheme != "http" && lower_scheme != "https") return std::nullopt;
    std::string origin = lower_scheme + "://" + lower_ascii(*host);
    // CURLU_NO_DEFAULT_PORT: a port that is the scheme's own reads as none, so
    // "http://h:80/" and "http://h/" are the same place.
    if (auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) origin += ":" + *port;
    return UrlParts{std::move(origin), path->empty() ? "/" : *path, std::move(*normal)};
}

}  // namespace

std::optional<std::string> fd_sha256(int fd) {
    Sha256 hash;
    std::vector<unsigned char> buffer(kDownloadBuffer);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<size_t>(n));
        at += n;
    }
    std::string hex = hash.hex();
    if (hex.empty()) return std::nullopt;
    return hex;
}

void stop_update_transfers() {
    g_stop_generation.fetch_add(1);
}

void CurlDeleter::operator()(CURL* handle) const {
    curl_easy_cleanup(handle);
}

CurlHandle update_http_agent() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) return nullptr;
    CurlHandle curl(curl_easy_init());
    if (!curl) return nullptr;
    CURL* c = curl.get();
    static const std::string agent = "Tirvo-Browser/" + std::string(program_version());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    // The read time-out: a transfer that gets no byte for 60 seconds ends.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Only web addresses, also after a redirect: a server must not lead the client to a file:
    // or any other scheme.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An empty proxy keeps curl from taking one from the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBuffer));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Quitting ends a transfer at once instead of leaving it to its time-outs.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
    return curl;
}

std::tuple<uint64_t, uint64_t, uint64_t> parse_version(std::string_view text) {
    text = strip_v(text);
    uint64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const size_t dot = text.find('.');
        parts[i] = version_part(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

bool verify_ed25519(std::string_view public_key_base64, std::string_view message,
                    std::string_view signature_base64) {
    if (sodium_init() < 0) return false;
    auto key = base64_decode(public_key_base64);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
    auto sig = base64_decode(trim_ascii(signature_base64));
    if (!sig || sig->size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(sig->data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key->data()) == 0;
}

bool verify_update_signature(std::string_view version, std::string_view sha256,
                             std::string_view signature) {
    std::string message(update_message_prefix());
    message += version;
    message += ':';
    message += sha256;
    return verify_ed25519(update_public_key(), message, signature);
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

UpdateEndpoints update_endpoints(const std::optional<std::string>& override_url,
                                 std::string_view built_in_base) {
    UpdateEndpoints e;
    e.manifest_url = override_url ? *override_url : std::string(built_in_base) + "/latest.json";
    if (auto parts = url_parts(e.manifest_url)) {
        e.base = parts->origin + parts->path.substr(0, parts->path.rfind('/'));
    }
    return e;
}

std::optional<std::string> setup_url_under(std::string_view url, std::string_view base) {
    if (base.empty()) return std::nullopt;
    auto parts = url_parts(url);
    if (!parts || !starts_with(parts->origin + parts->path, std::string(base) + "/"))
        return std::nullopt;
    return std::move(parts->normal);
}

bool is_safe_version_text(std::string_view version) {
    for (char c : version) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

DownloadProgress DownloadProgress::start(std::optional<uint64_t> content_length, uint64_t size) {
    DownloadProgress p;
    p.total = std::max<uint64_t>(content_length.value_or(size), 1);
    p.step = p.total / 50;
    return p;
}

bool DownloadProgress::add(uint64_t n) {
    received += n;
    if (received - reported > step) {
        reported = received;
        return true;
    }
    return false;
}

void check_for_update(const std::filesystem::path& updates_dir, const UpdateStatusSink& report,
                      const UpdateLimits& limits) {
    CheckGuard guard;
    if (!guard.held()) return;
    // Once the program quits, what a check would still say reaches no one.
    const uint64_t generation = g_stop_generation.load();
    const UpdateStatusSink say = [&report, generation](UpdateStatus s) {
        if (generation == g_stop_generation.load()) report(std::move(s));
    };

    // 1–2.
    say(status("checking", "", "Suche nach Updates …"));
    const UpdateEndpoints endpoints = update_endpoints(update_url_override(), update_base_url());

    // 3–4: the manifest, at most 10 MiB of UTF-8 JSON.
    std::string body;
    bool too_long = false;
    {
        Transfer t;
        t.generation = generation;
        t.on_data = [&](const char* data, size_t n) {
            if (body.size() + n > kManifestLimit) {
                too_long = true;
                return false;
            }
            body.append(data, n);
            return true;
        };
        TransferOutcome out = run_get(endpoints.manifest_url, t, {limits.manifest_deadline, 0, {}});
        if (out.failed_status && out.status == 404) {
            say(status("latest", std::string(program_version()), kNoUpdatesPublished));
            return;
        }
        if (too_long) {
            say(status("error", "", "Antwort unlesbar: Antwort größer als 10 MiB"));
            return;
        }
        if (!out.error.empty()) {
            // A transfer that broke off in the body is a reading error, not an unreachable server.
            if (out.body_started && !out.failed_status) {
                say(status("error", "", "Antwort unlesbar: " + out.error));
            } else {
                say(status("error", "", "Update-Server nicht erreichbar: " + out.error));
            }
            return;
        }
    }
    if (!is_valid_utf8(body)) {
        say(status("error", "", "Antwort unlesbar: Antwort ist kein gültiges UTF-8"));
        return;
    }
    auto manifest = parse_json(body);
    if (!manifest) {
        say(status("error", "", "Antwort unlesbar: " + json_error_text(body)));
        return;
    }

    // 5–6: the offered version.
    const std::string v(strip_v(json_string(*manifest, "version").value_or("")));
    if (v.empty()) {
        say(status("latest", "", kUpToDate));
        return;
    }
    if (!is_safe_version_text(v)) {
        say(status("error", "", "Antwort unlesbar: ungültige Versionsangabe"));
        return;
    }
    if (!(parse_version(v) > parse_version(program_version()))) {
        say(status("latest", v, kUpToDate));
        return;
    }

    // 7–9: where the setup comes from and whether the release key signed it.
    const Json* setup = json_member(*manifest, "setup");
    const Json empty = Json::object();
    const Json& s = setup ? *setup : empty;
    const std::string url = json_string(s, "url").value_or("");
    const std::string sha256 = lower_ascii(json_string(s, "sha256").value_or(""));
    const std::string signature = json_string(s, "signature").value_or("");
    const uint64_t size = json_unsigned(s, "size").value_or(0);
    const std::optional<std::string> fetched = setup_url_under(url, endpoints.base);
    if (!fetched) {
        say(status("error", v, "Unerwartete Download-Adresse – abgebrochen"));
        return;
    }
    if (sha256.size() != 64 || !verify_update_signature(v, sha256, signature)) {
        say(status("error", v, "Signatur des Updates ungültig – abgebrochen"));
        return;
    }

    // 10–11: a setup of this version that is here already.
    file_io::make_private_dir(updates_dir);
    const std::filesystem::path setup_path = updates_dir / ("Tirvo-Browser-Setup-" + v + ".run");
    const std::filesystem::path part_path = updates_dir / ("Tirvo-Browser-Setup-" + v + ".part");
    const std::string ready_message = "Version " + v + " wird beim Schließen installiert";
    auto ready = [&] {
        UpdateStatus r = status("ready", v, ready_message);
        r.progress = 1.0;
        r.setup = setup_path;
        r.setup_sha256 = sha256;
        say(std::move(r));
    };
    if (file_sha256(setup_path) == sha256) {
        ready();
        return;
    }

    // 12–16: the download, hashed as it arrives.
    const std::string loading = "Lade Version " + v + " …";
    say(status("downloading", v, loading));
    Fd part;
    bool part_created = false;
    // A partial setup is never worth keeping: the next download starts from the beginning,
    // and on a nearly full disk it would keep the space. Only a file this download made goes.
    auto remove_part = [&] {
        part.reset();
        if (!part_created) return;
        std::error_code ec;
        std::filesystem::remove(part_path, ec);
    };
    std::string create_error;
    bool write_failed = false;
    // A server may not send more than the setup can be: what the manifest says it is (it is
    // not signed, so never more than the limit), else the limit.
    const uint64_t cap = size > 0 ? std::min(size, limits.max_setup) : limits.max_setup;
    bool oversize = false;
    DownloadProgress progress;
    Sha256 hash;
    uint64_t written = 0, piece_start = 0, previous_piece = 0;
    Transfer t;
    t.generation = generation;
    t.on_body_start = [&] {
        curl_off_t length = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        progress = DownloadProgress::start(
            length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt,
            size);
        if (length >= 0 && static_cast<uint64_t>(length) > cap) {
            oversize = true;
            return false;
        }
        part.reset(file_io::create_fresh(part_path));
        if (part.get() < 0) {
            create_error = os_error_text(errno);
            return false;
        }
        part_created = true;
        return true;
    };
    t.on_data = [&](const char* data, size_t n) {
        if (n > cap - written) {
            oversize = true;
            return false;
        }
        hash.update(data, n);
        if (!write_fully(part.get(), data, n)) {
            write_failed = true;
            return false;
        }
        // The disk writes while the network reads: each finished piece of 8 MiB is handed to
        // the kernel's writeback at once, and the piece before it is waited for, so the flush
        // at the end has only the last piece left and dirty pages never pile up.
        written += n;
        if (written - piece_start >= kWritebackChunk) {
            ::sync_file_range(part.get(), static_cast<off64_t>(piece_start),
                              static_cast<off64_t>(written - piece_start), SYNC_FILE_RANGE_WRITE);
            if (piece_start > 0) {
                ::sync_file_range(part.get(), static_cast<off64_t>(previous_piece),
                                  static_cast<off64_t>(piece_start - previous_piece),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                      SYNC_FILE_RANGE_WAIT_AFTER);
            }
            previous_piece = piece_start;
            piece_start = written;
        }
        if (progress.add(n)) {
            UpdateStatus p = status("downloading", v, loading);
            p.progress = progress.share();
            say(std::move(p));
        }
        return true;
    };
    TransferOutcome out = run_get(*fetched, t, {{}, limits.low_speed_bytes, limits.low_speed_time});
    if (oversize) {
        // What came so far is of no use and could fill the disk: it goes.
        part.reset();
        std::error_code ec;
        std::filesystem::remove(part_path, ec);
        const std::string bound =
            cap == (uint64_t{1} << 30) ? "1 GiB" : std::to_string(cap) + " Bytes";
        say(status("error", v, "Download abgebrochen: Das Setup ist größer als " + bound));
        return;
    }
    if (!create_error.empty()) {
        say(status("error", v, "Kann nicht speichern: " + create_error));
        return;
    }
    if (write_failed) {
        remove_part();
        say(status("error", v, "Schreiben fehlgeschlagen"));
        return;
    }
    if (!out.error.empty()) {
        remove_part();
        if (out.body_started && !out.failed_status) {
            say(status("error", v, "Download abgebrochen: " + out.error));
        } else {
            say(status("error", v, "Download fehlgeschlagen: " + out.error));
        }
        return;
    }
    if (part.get() < 0) {
        // A successful answer without a body still leaves an (empty) partial file.
        if (!t.on_body_start()) {
            say(status("error", v, "Kann nicht speichern: " + create_error));
            return;
        }
    }
    // The setup is a program of its own that the browser starts at quit; only its owner may
    // read or run it.
    ::fchmod(part.get(), 0700);
    ::fsync(part.get());
    part.reset();

    // 17: the hash.
    if (hash.hex() != sha256) {
        remove_part();
        say(status("error", v, "Prüfsumme stimmt nicht – Update verworfen"));
        return;
    }

    // 18: the rename replaces an older file of that name in one step, so a failure leaves it.
    {
        std::error_code ec;
        std::filesystem::rename(part_path, setup_path, ec);
        if (ec) {
            remove_part();
            say(status("error", v, "Setup konnte nicht abgelegt werden"));
            return;
        }
        file_io::fsync_dir(updates_dir);
    }

    // 19–20.
    clean_updates_folder(updates_dir, setup_path);
    ready();
}

}  // namespace tirvo
