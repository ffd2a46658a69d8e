#pragma once
// The service manager's readiness and liveness protocol, without linking
// libsystemd: each message ("READY=1", "WATCHDOG=1", "STOPPING=1") is one
// datagram on the AF_UNIX socket named by $NOTIFY_SOCKET (a leading "@"
// names the abstract namespace). Without the variable nothing is sent.

#include <chrono>
#include <string>
#include <string_view>

namespace vigil::core {

class Notifier {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID, then removes
  // them from the environment so the commands the agent starts do not
  // speak for it.
  static Notifier FromEnvironment();
  Notifier() = default;
  Notifier(std::string socket, std::chrono::microseconds watchdog) : socket_(std::move(socket)), watchdog_(watchdog) {}

  bool enabled() const { return !socket_.empty(); }
  // The watchdog period the manager asked for; 0 = none.
  std::chrono::microseconds watchdog() const { return watchdog_; }
  // Sends one message; false when it could not be sent (or there is no socket).
  bool Send(std::string_view message) const;

 private:
  std::string socket_;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace vigil::core
