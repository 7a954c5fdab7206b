/*
 * Forwards each call to the libc function behind it and hands back its result with `errno`
 * untouched, which callers read right after a failure. The methods are overridable, so tests can
 * fail or script single calls.
 */
#include "velk-udp/sys_ops.hpp"

#include <sys/socket.h>
#include <sys/utsname.h>

namespace velk_udp {

int SysOps::fcntl_getfl(int fd) const { return ::fcntl(fd, F_GETFL); }
int SysOps::fcntl_setfl(int fd, int flags) const { return ::fcntl(fd, F_SETFL, flags); }
int SysOps::getsockname(int fd, sockaddr* addr, socklen_t* len) const { return ::getsockname(fd, addr, len); }
int SysOps::getsockopt(int fd, int level, int name, void* value, socklen_t* len) const {
  return ::getsockopt(fd, level, name, value, len);
}
int SysOps::setsockopt(int fd, int level, int name, const void* value, socklen_t len) const {
  return ::setsockopt(fd, level, name, value, len);
}
int SysOps::recvmmsg(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) const {
  return ::recvmmsg(fd, msgs, n, flags, timeout);
}
long SysOps::sendmsg(int fd, const msghdr* msg, int flags) const { return ::sendmsg(fd, msg, flags); }
int SysOps::uname(utsname* out) const { return ::uname(out); }

// One instance for the whole process: `probe_gso` compares addresses with it to decide whether the
// cached kernel answer applies.
const SysOps& SysOps::libc() {
  static const SysOps ops;
  return ops;
}

}  // namespace velk_udp
