#pragma once
// The system calls the UDP layer makes, behind one seam so that tests can inject errors.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>

namespace velk_udp {

struct SysOps {
  virtual ~SysOps() = default;
  virtual int fcntl_getfl(int fd) const;
  virtual int fcntl_setfl(int fd, int flags) const;
  virtual int getsockname(int fd, sockaddr* addr, socklen_t* len) const;
  virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* len) const;
  virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t len) const;
  virtual int recvmmsg(int fd, mmsghdr* msgs, unsigned n, int flags, timespec* timeout) const;
  virtual long sendmsg(int fd, const msghdr* msg, int flags) const;
  virtual int uname(utsname* out) const;

  // The libc implementation every real socket uses.
  static const SysOps& libc();
};

}  // namespace velk_udp
