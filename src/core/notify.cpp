/*
 * Takes the service manager's settings from the environment and sends each message as one datagram
 * on a socket opened for that call. FromEnvironment removes what it reads, so a second call yields
 * a notifier that sends nothing.
 */
#include "core/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vigil::core {

Notifier Notifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  std::chrono::microseconds watchdog{0};
  if (usec) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(usec, &end, 10);
    // Meant for another process (a wrapper that exec'ed us keeps its own pid).
    const bool ours = !pid || std::strtoll(pid, nullptr, 10) == ::getpid();
    // A period that overflows, has trailing text or is zero leaves the watchdog at 0, meaning
    // none.
    if (errno == 0 && end && *end == '\0' && v > 0 && ours) watchdog = std::chrono::microseconds(v);
  }
  // Copies the name before unsetenv, which may invalidate getenv's pointers.
  Notifier n(socket ? socket : "", watchdog);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return n;
}

bool Notifier::Send(std::string_view message) const {
  if (socket_.empty() || (socket_[0] != '/' && socket_[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // Counts just the name's bytes, because trailing zeros would become part of an abstract name.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  // Non-blocking, so a full receiver makes the send fail instead of stalling the caller.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return n == static_cast<ssize_t>(message.size());
}

}  // namespace vigil::core
