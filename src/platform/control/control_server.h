#pragma once
// The running instance's end of the control socket.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/io_context.hpp>

#include "platform/appkit/ns_user_activity.h"
#include "platform/control/control_protocol.h"

namespace vlt::platform {

class NSApplication;
struct ControlServerState;

// What the server does with requests. Both run on the thread that runs the
// server's io_context (the main thread).
struct ControlHandlers {
  std::function<void()> reopen;
  std::function<void(const NSURL& url)> activity;
  // Named in every "ok" answer when present; a bare "ok" otherwise.
  std::optional<RunningInstance> instance;
  // Answers a ["status"] request with ["ok", text]: the host's status as
  // JSON text. Without it the request is refused as unknown.
  std::function<std::string()> status{};
};

// Routes reopen requests to app.reopen() and links to
// app.continueUserActivity() as browsing-web activities. *app must outlive
// the handlers.
ControlHandlers applicationControlHandlers(NSApplication& app);

// Accepts connections of this user (or root) only, reads request frames,
// runs the matching handler and answers each request with "ok", or with an
// error for a malformed one. Connections of other users are closed unread.
// A frame that cannot be read ends its connection with one line on
// standard error; the server goes on.
class ControlServer {
 public:
  // Listens on `path` (mode 0600). A socket file where nobody listens is
  // replaced; the path of a live listener, or of anything not a socket, is
  // left alone and reported. REQUIRES: `context` is run on the main thread
  // and outlives the server.
  static std::variant<std::unique_ptr<ControlServer>, std::string> listen(asio::io_context& context,
                                                                          const std::string& path,
                                                                          ControlHandlers handlers);
  // Stops accepting, closes every connection, removes the socket file.
  // REQUIRES: main thread.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& path() const;

 private:
  explicit ControlServer(std::shared_ptr<ControlServerState> state);
  std::shared_ptr<ControlServerState> state_;
};

}  // namespace vlt::platform
