#pragma once

// A local update server for the updater's tests: latest.json and setup files on 127.0.0.1,
// manifests signed with the test key.

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tirvo::test {

// The signature of the test key over the signed update message of version and sha256, Base64.
std::string sign_update(std::string_view version, std::string_view sha256);
// SHA-256 as lower-case hex.
std::string sha256_hex(std::string_view bytes);

// A manifest offering version with the setup at url, signed with the test key.
std::string signed_manifest(const std::string& version, const std::string& url,
                            const std::string& setup_bytes, bool with_size = true);

class UpdateServer {
  public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    httplib::Server& http() { return server_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace tirvo::test
