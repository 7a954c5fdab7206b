#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "process.hpp"

namespace orvanta_sp {

void notify_service_ready(const std::optional<std::string>& notify_socket) {
  if (!notify_socket) return;
  std::string_view path = *notify_socket;
  auto fail = [&](const common::IoError& e) {
    ORV_WARN("orvanta_sp", "could not tell the service manager that the server runs", common::log::kv("notify_socket", path),
             common::log::kv("error", e));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // "@name" is a name in the abstract namespace, which starts with a zero byte.
  if (path.size() < 2 || (path[0] != '/' && path[0] != '@') || path.size() > sizeof addr.sun_path) {
    fail(common::IoError::make(common::IoErrorKind::InvalidInput, "not a socket path"));
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // Never waits: a manager that does not read its socket, whose queue is full, would otherwise
  // hold the thread that runs the server, and with it every peer and the drain. Such a full
  // queue costs the notification (EAGAIN, said in the warning), not the service.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    fail(common::IoError::from_errno(errno));
    return;
  }
  constexpr std::string_view kReady = "READY=1";
  if (::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
               len) < 0)
    fail(common::IoError::from_errno(errno));
  ::close(fd);
}

}  // namespace orvanta_sp
