/*
 * Plays the source of updates for the updater's tests. A manifest is made by hashing the setup
 * bytes, signing the version together with that hash, and putting both into JSON. The HTTP server
 * listens on a free loopback port in its own thread for as long as its object lives, and
 * closed_port() serves the opposite case, where nobody answers.
 */
#include "support/update_server.h"

#include "updater/update_check.h"
#include "updater/update_config.h"
#include "util/json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace tirvo::test {

namespace {

// The seed of the test key pair (tests/fixtures/update/test-update-key.pem); its public half is
// what the test build puts into the test programs.
constexpr const char* kTestSeedHex =
    "224c39cc62ed338b7c413738ecc3cc77c0feaf1fb6bc05be9c81638bcd881e19";

}  // namespace

// The version and the hash are signed as one text, so a signature fits neither another version nor
// other bytes. Key and signature are deterministic: the same arguments give the same result.
std::string sign_update(std::string_view version, std::string_view sha256) {
    // A repeated call returns 1, which is no failure; only a negative result is.
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    size_t seed_len = 0;
    sodium_hex2bin(seed, sizeof seed, kTestSeedHex, 64, nullptr, &seed_len, nullptr);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    std::string message(update_message_prefix());
    message += version;
    message += ':';
    message += sha256;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    // The length includes the closing zero: 64 signature bytes give 88 characters and need 89.
    // That zero lets the array be returned as a string.
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    return b64;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The signed text holds neither the URL nor the size, so a test can vary them and keep the
// signature. Without with_size the key is absent, not zero.
std::string signed_manifest(const std::string& version, const std::string& url,
                            const std::string& setup_bytes, bool with_size) {
    const std::string sha = sha256_hex(setup_bytes);
    Json setup = {{"url", url}, {"sha256", sha}, {"signature", sign_update(version, sha)}};
    if (with_size) setup["size"] = setup_bytes.size();
    return Json{{"version", version}, {"setup", setup}}.dump();
}

UpdateServer::UpdateServer() {
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    // The constructor then waits for the server to run, so that a first request or an early stop()
    // finds it running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
    // stop() makes the listening call return; joining first would wait forever.
    server_.stop();
    thread_.join();
}

// Port 0 in the address lets the system choose a free one, which getsockname then tells. The
// socket never listens and is closed before the return, so nothing holds the port afterwards.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tirvo::test
