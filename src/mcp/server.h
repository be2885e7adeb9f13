#pragma once

// The agent control server: JSON-RPC 2.0 of the Model Context Protocol over HTTP on
// 127.0.0.1, guarded by the bearer token. Tool calls are handed to the event loop as McpCall
// and answered from the call's own reply channel.

#include "mcp/mcp_call.h"
#include "protocol/loopback_http.h"
#include "util/json.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tirvo {

// Posts a call to the event loop; false when the loop has ended (the call, and with it its
// reply sender, is then dropped).
using PostMcpCall = std::function<bool(McpCall)>;

// "http://127.0.0.1:{port}/mcp"
std::string mcp_url(uint16_t port);

struct McpServerOptions {
    // How long a tools/call waits for the browser's reply.
    std::chrono::steady_clock::duration reply_wait = std::chrono::seconds(45);
    // How many tool calls may wait for their replies at once; a call beyond that is answered
    // at once with a failure.
    size_t max_calls_in_flight = 32;
    // Bounds of the HTTP server (see protocol/loopback_http.h).
    LoopbackHttpLimits limits;
};

// A running server. JSON-RPC requests are taken in the order they were complete; ping,
// initialize and tools/list are answered at once, and tool calls as their replies come, so
// that a call that waits holds up no other request. The HTTP server's own thread accepts,
// reads and refuses connections meanwhile.
class McpServer {
  public:
    ~McpServer();  // stops the server and waits for its thread
    McpServer(const McpServer&) = delete;
    McpServer& operator=(const McpServer&) = delete;

    // The bound port (the system's choice when 0 was asked for).
    uint16_t port() const;
    // Stops listening and waits for the thread; the requests in line and the tool calls that
    // wait are answered first.
    void stop();
    // Leaves the server running until the process ends; the handle no longer controls it.
    void detach();

    struct Impl;

  private:
    explicit McpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;

    friend Result<std::unique_ptr<McpServer>> bind_mcp_server(uint16_t, std::string, PostMcpCall,
                                                              McpServerOptions);
};

// Binds 127.0.0.1 at the port (0: any free port) and starts the thread "tirvo-mcp". Errors:
// "Port {}: {}" with the system's text when binding fails; the system's text when the thread
// cannot start.
Result<std::unique_ptr<McpServer>> bind_mcp_server(uint16_t port, std::string token,
                                                   PostMcpCall post, McpServerOptions options = {});

// The start-up form: binds and starts the server, which then runs until the process ends.
// Gives the bound port.
Result<uint16_t> start_mcp_server(uint16_t port, std::string token, PostMcpCall post);

// The agent server's status for the UI.
struct McpStatus {
    bool enabled = false;
    bool running = false;
    std::optional<std::string> error;  // only when enabled and the start failed
    std::string url;
    std::string token;
    uint16_t port = 0;
};

// {"enabled", "error"?, "port", "running", "token", "url"} in that (byte) order.
Json mcp_status_json(const McpStatus& status);

// The start-up steps: the token is read or made whether or not the server is enabled; the
// server is started only when enabled. The status carries the port that listens (the system's
// choice for port 0). A failure to start is also written to the standard error stream.
McpStatus start_agent_server(const std::filesystem::path& data_dir, bool enabled, uint16_t port,
                             PostMcpCall post);

}  // namespace tirvo
