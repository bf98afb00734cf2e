// The MCP stdio server: JSON-RPC 2.0 with one message per line, requests on
// the input and answers and notices on the output. Beside the request loop it
// posts presence every 30 seconds and, once a host has initialised, runs the
// client update monitor, whose notices become MCP log messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/core/guidelines.h"
#include "client/core/profile.h"
#include "client/core/update_monitor.h"
#include "client/core/update_state.h"

namespace aq {

// The longest line, its line end included.
inline constexpr std::size_t kMCPLineLimit = std::size_t{2} << 20;
inline constexpr std::chrono::seconds kPresenceInterval{30};

// "MCP input line is longer than 2 MiB"
extern const ErrorIdentity kErrMCPLineTooLong;

// The JSON-RPC error codes the server answers with.
inline constexpr int kRPCParseError = -32700;
inline constexpr int kRPCMethodNotFound = -32601;
inline constexpr int kRPCInvalidParams = -32602;
inline constexpr int kRPCServerError = -32000;

// What a session reaches outside itself: the two requests of `initialize`
// and the operations behind the tools. The defaults are the program's own;
// the fuzz target and tests put in fakes that never touch the network.
struct MCPServices {
  std::function<Result<Profile>(const Client&)> refreshIdentity;
  std::function<Result<EmployeeGuidelines>(const Client&, const Profile&)> guidelines;
  std::function<Result<json::Value>(const Client&, const std::string& profileDir,
                                    const std::string& name, const json::Value& args)>
      perform;
};
MCPServices defaultMCPServices();

// One host's session: its state and the answer to each request line. Lines
// are handled on one thread; initialized(), logLevel() and updateGate() may
// be read from any thread.
class MCPSession {
 public:
  MCPSession(Client client, std::string profileDir, MCPServices services = defaultMCPServices());
  MCPSession(const MCPSession&) = delete;
  MCPSession& operator=(const MCPSession&) = delete;

  // Runs once, at the first successful `initialize`, with the client as it
  // was before that initialize replaced the identity in it.
  void onFirstInitialize(std::function<void(const Client&)> fn) { firstInit_ = std::move(fn); }

  // The answer to one line (its line end removed), or nothing for a
  // notification.
  std::optional<json::Value> handleLine(std::string_view line);

  bool initialized() const { return initialized_.load(); }
  // 0 ("debug") to 7 ("emergency").
  int logLevel() const { return logLevel_.load(); }
  // Whether an update notice could be delivered now: initialised, and the
  // host asked for nothing above "notice".
  bool updateGate() const;
  // The client with the identity of the last successful initialize.
  const Client& client() const { return client_; }

 private:
  struct Outcome;
  Outcome dispatch(const std::string& method, const std::string& params);
  Outcome initialize(const std::string& params);
  Outcome callTool(const std::string& params);
  Outcome setLevel(const std::string& params);

  Client client_;
  std::string profileDir_;
  MCPServices services_;
  std::function<void(const Client&)> firstInit_;
  bool monitorStarted_ = false;
  std::atomic<bool> initialized_{false};
  std::atomic<int> logLevel_{0};
};

// The notifications/message line that announces a client update.
json::Value mcpUpdateNotice(const ClientUpdateStatus& status);

// The fixed paragraph that opens the host's instructions.
extern const char* const kMCPInstructionsLead;

struct MCPServerOptions {
  // Ticks of the update monitor; none: its own 60-second ticker.
  UpdateTickSource* updateTicks = nullptr;
  // Ticks between presence posts; none: every 30 seconds.
  UpdateTickSource* presenceTicks = nullptr;
  MCPServices services = defaultMCPServices();
};

// Serves until the input ends (no error), a line is too long or cannot be
// read, or an answer cannot be written (that error).
Status serveMCP(const Client& client, const std::string& profileDir, std::istream& in,
                std::ostream& out, const MCPServerOptions& options = {});

// The same with the update monitor on the given tick source (none: its own
// 60-second ticker).
Status serveMCPWithUpdateTicks(const Client& client, const std::string& profileDir,
                               std::istream& in, std::ostream& out, UpdateTickSource* ticks);

}  // namespace aq
