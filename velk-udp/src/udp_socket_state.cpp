#include "velk-udp/udp_socket_state.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <boost/container/small_vector.hpp>

#include "cmsg.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"

namespace velk_udp {

namespace {

using common::log::kv;
constexpr std::string_view kImp = "velk_udp::imp";
constexpr auto kSendErrorInterval = std::chrono::seconds(60);

IoError last_os_error() { return IoError::from_errno(errno); }

// A drained socket ends every receive pass: its error carries a short fixed text instead of the
// operating system's, whose string would cost an allocation per pass.
IoError recv_error() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return IoError{common::IoErrorKind::WouldBlock, errno, "would block"};
  return last_os_error();
}

// An operating-system error as log lines show it: "Protocol not available (os error 92)".
std::string os_error_text(int e) { return IoError::from_errno(e).display(); }

int set_int(const SysOps& ops, int fd, int level, int name, int value) {
  return ops.setsockopt(fd, level, name, &value, sizeof(value));
}

bool tolerated(int e) { return e == ENOPROTOOPT || e == EOPNOTSUPP; }

// A receive batch's message headers with the address and control buffers they point at.
struct RecvHeaders {
  alignas(sockaddr_storage) std::array<std::array<uint8_t, 128>, BATCH_SIZE> names;
  alignas(cmsghdr) std::array<std::array<uint8_t, cmsg::RECV_SPACE>, BATCH_SIZE> ctrl;
  std::array<iovec, BATCH_SIZE> iov{};
  std::array<mmsghdr, BATCH_SIZE> hdrs{};
};

}  // namespace

UdpSocketState::UdpSocketState(UdpSocketState&& o) noexcept
    : ops_(o.ops_),
      last_send_error_(o.last_send_error_),
      max_gso_segments_(o.max_gso_segments_.load(std::memory_order_relaxed)),
      gro_segments_(o.gro_segments_),
      may_fragment_(o.may_fragment_),
      sendmsg_einval_(o.sendmsg_einval_.load(std::memory_order_relaxed)),
      is_ipv4_(o.is_ipv4_) {}

IoResult<UdpSocketState> UdpSocketState::create(int fd, const SysOps& ops, common::Instant now) {
  UdpSocketState s(ops);

  int flags = ops.fcntl_getfl(fd);
  if (flags < 0) return std::unexpected(last_os_error());
  if ((flags & O_NONBLOCK) == 0 && ops.fcntl_setfl(fd, flags | O_NONBLOCK) < 0) return std::unexpected(last_os_error());

  alignas(sockaddr_storage) std::array<uint8_t, 128> name{};
  socklen_t name_len = name.size();
  if (ops.getsockname(fd, reinterpret_cast<sockaddr*>(name.data()), &name_len) < 0) return std::unexpected(last_os_error());
  s.is_ipv4_ = reinterpret_cast<const sockaddr*>(name.data())->sa_family == AF_INET;

  bool v6only = false;
  if (!s.is_ipv4_) {
    int v = 0;
    socklen_t len = sizeof(v);
    if (ops.getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len) < 0) return std::unexpected(last_os_error());
    v6only = v != 0;
  }

  // IPv4 TOS matters wherever IPv4 packets can arrive, including on a dual-stack socket.
  if (s.is_ipv4_ || !v6only) {
    if (set_int(ops, fd, IPPROTO_IP, IP_RECVTOS, 1) < 0) {
      ORV_DEBUG(kImp, fmt::format("Ignoring error setting IP_RECVTOS on socket: {}", os_error_text(errno)));
    }
  }

  bool may_fragment = false;
  if (set_int(ops, fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE) < 0) {
    if (!tolerated(errno)) return std::unexpected(last_os_error());
    may_fragment = true;
  }

  if (s.is_ipv4_) {
    if (set_int(ops, fd, IPPROTO_IP, IP_PKTINFO, 1) < 0) return std::unexpected(last_os_error());
  } else {
    if (set_int(ops, fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) < 0) {
      if (!tolerated(errno)) return std::unexpected(last_os_error());
      may_fragment = true;
    }
  }

  s.gro_segments_ = set_int(ops, fd, SOL_UDP, UDP_GRO, 1) < 0 ? 1 : GRO_SEGMENTS;

  if (set_int(ops, fd, SOL_SOCKET, SO_TIMESTAMPNS, 1) < 0) {
    ORV_DEBUG(kImp, fmt::format("Ignoring error setting SO_TIMESTAMPNS on socket: {}", os_error_text(errno)));
  }

  if (!s.is_ipv4_) {
    if (set_int(ops, fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) < 0) return std::unexpected(last_os_error());
    if (set_int(ops, fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1) < 0) return std::unexpected(last_os_error());
    if (set_int(ops, fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1) < 0) {
      if (!tolerated(errno)) return std::unexpected(last_os_error());
      may_fragment = true;
    }
  }
  s.may_fragment_ = may_fragment;

  constexpr auto back = std::chrono::seconds(120);
  s.last_send_error_ = now.tp.time_since_epoch() >= back ? now - back : now;
  s.max_gso_segments_.store(probe_gso(fd, ops), std::memory_order_relaxed);
  return s;
}

std::size_t UdpSocketState::max_gso_segments() const {
  std::size_t n = max_gso_segments_.load(std::memory_order_relaxed);
  if (n == 0) common::fatal("must have non zero GSO segments");
  return n;
}

IoResult<std::size_t> UdpSocketState::recv(int fd, std::span<const std::span<uint8_t>> bufs, std::span<ReceiveMeta> meta) const {
  const std::size_t n = std::min({bufs.size(), BATCH_SIZE, meta.size()});
  if (n == 0) return 0;

  // The headers live with the thread and keep their pointers between calls: a caller receives
  // into the same buffers pass after pass, so a call only sets back the lengths and flags the
  // kernel wrote, instead of building 32 headers anew for what is mostly a single datagram.
  thread_local RecvHeaders rh;
  auto& names = rh.names;
  auto& hdrs = rh.hdrs;
  for (std::size_t i = 0; i < n; ++i) {
    msghdr& h = hdrs[i].msg_hdr;
    if (rh.iov[i].iov_base != bufs[i].data() || rh.iov[i].iov_len != bufs[i].size() || h.msg_iov == nullptr) {
      rh.iov[i] = iovec{bufs[i].data(), bufs[i].size()};
      hdrs[i] = mmsghdr{};
      h.msg_name = names[i].data();
      h.msg_iov = &rh.iov[i];
      h.msg_iovlen = 1;
      h.msg_control = rh.ctrl[i].data();
    }
    h.msg_namelen = names[i].size();
    h.msg_controllen = rh.ctrl[i].size();
    h.msg_flags = 0;
  }

  int got;
  for (;;) {
    got = ops_->recvmmsg(fd, hdrs.data(), static_cast<unsigned>(n), 0, nullptr);
    if (got >= 0) break;
    if (errno != EINTR) return std::unexpected(recv_error());
  }

  for (int i = 0; i < got; ++i) {
    const msghdr& h = hdrs[i].msg_hdr;
    ReceiveMeta& m = meta[i];
    m = ReceiveMeta{};
    m.len = hdrs[i].msg_len;
    m.stride = m.len;
    m.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    if (h.msg_flags & MSG_CTRUNC) ORV_DEBUG(kImp, "control messages of a received datagram were truncated");

    uint8_t ecn_bits = 0;
    if (h.msg_controllen >= sizeof(cmsghdr)) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS)) {
          ecn_bits = cmsg::read_data<uint8_t>(c);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          auto pi = cmsg::read_data<in_pktinfo>(c);
          uint8_t b[4];
          std::memcpy(b, &pi.ipi_addr.s_addr, 4);
          m.dst_ip = common::IpAddr::v4(b[0], b[1], b[2], b[3]);
          m.interface_index = static_cast<uint32_t>(pi.ipi_ifindex);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          auto ts = cmsg::read_data<timespec>(c);
          int64_t sec = ts.tv_sec <= 0 ? 0 : ts.tv_sec;
          int64_t ns = ts.tv_nsec;
          if (ns < 0 || ns > int64_t{UINT32_MAX}) ns = 0;
          sec += ns / 1000000000;
          ns %= 1000000000;
          m.timestamp = RecvTimestamp{static_cast<uint64_t>(sec), static_cast<uint32_t>(ns)};
        } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int stride = cmsg::read_data<int>(c);
          if (stride > 0) m.stride = static_cast<std::size_t>(stride);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          auto pi = cmsg::read_data<in6_pktinfo>(c);
          std::array<uint8_t, 16> b;
          std::memcpy(b.data(), &pi.ipi6_addr, 16);
          m.dst_ip = common::IpAddr::v6(b);
          m.interface_index = pi.ipi6_ifindex;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
          ecn_bits = static_cast<uint8_t>(cmsg::read_data<int>(c));
        }
      }
    }
    m.ecn = ecn_from_bits(ecn_bits);

    auto* sa = reinterpret_cast<const sockaddr*>(names[i].data());
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) {
      return std::unexpected(IoError::other(fmt::format("expected AF_INET or AF_INET6, got {}", sa->sa_family)));
    }
    auto addr = common::SocketAddr::from_sockaddr(sa, h.msg_namelen);
    if (!addr) return std::unexpected(IoError::other(fmt::format("expected AF_INET or AF_INET6, got {}", sa->sa_family)));
    m.addr = *addr;
  }
  return static_cast<std::size_t>(got);
}

IoResult<void> UdpSocketState::send(int fd, const Transmit& t) const {
  // Port 0 names no socket and the kernel refuses it with EINVAL, the error that below turns
  // offload and the IPv4 ECN mark off for every later send on the socket. Peers pick such
  // destinations (a tunnel target, the source port of a datagram the endpoint answers), so the
  // send fails here with the kernel's error and the socket stays as it was.
  if (t.destination.port == 0) return std::unexpected(IoError::from_errno(EINVAL));
  // A dual-stack socket reaches IPv4 destinations through their mapped form; an IPv4 socket takes
  // a mapped destination as the IPv4 address it stands for.
  common::SocketAddr dest = t.destination;
  if (is_ipv4_) {
    dest = dest.to_canonical();
  } else if (dest.is_v4()) {
    dest = common::SocketAddr(dest.ip.to_v6_mapped(), dest.port);
  }
  sockaddr_storage name{};
  socklen_t name_len = dest.to_sockaddr(name);

  const bool v4_dest = t.destination.is_v4() || t.destination.ip.is_v4_mapped();
  boost::container::small_vector<iovec, GSO_MAX_SEGMENTS> iov;
  std::size_t total = 0;
  if (t.parts.empty()) {
    iov.push_back(iovec{const_cast<uint8_t*>(t.contents.data()), t.contents.size()});
    total = t.contents.size();
  } else {
    for (const auto& p : t.parts) {
      iov.push_back(iovec{const_cast<uint8_t*>(p.data()), p.size()});
      total += p.size();
    }
  }

  for (;;) {
    msghdr h{};
    h.msg_name = &name;
    h.msg_namelen = name_len;
    h.msg_iov = iov.data();
    h.msg_iovlen = iov.size();
    alignas(cmsghdr) std::array<uint8_t, cmsg::SEND_SPACE> ctrl{};
    cmsg::Encoder enc(h, ctrl.data(), ctrl.size());
    const int ecn = t.ecn ? static_cast<int>(*t.ecn) : 0;
    if (v4_dest) {
      if (!sendmsg_einval_.load(std::memory_order_relaxed)) enc.push(IPPROTO_IP, IP_TOS, ecn);
    } else {
      enc.push(IPPROTO_IPV6, IPV6_TCLASS, ecn);
    }
    // A segment size that describes a single datagram is left out: some drivers reject it.
    if (t.segment_size && *t.segment_size > 0 && *t.segment_size < total) {
      enc.push(SOL_UDP, UDP_SEGMENT, static_cast<uint16_t>(*t.segment_size));
    }
    if (t.src_ip) {
      if (t.src_ip->is_v4()) {
        in_pktinfo pi{};
        std::memcpy(&pi.ipi_spec_dst.s_addr, t.src_ip->bytes.data(), 4);
        enc.push(IPPROTO_IP, IP_PKTINFO, pi);
      } else {
        in6_pktinfo pi{};
        std::memcpy(&pi.ipi6_addr, t.src_ip->bytes.data(), 16);
        enc.push(IPPROTO_IPV6, IPV6_PKTINFO, pi);
      }
    }
    enc.finish();

    for (;;) {
      if (ops_->sendmsg(fd, &h, 0) >= 0) return {};
      if (errno != EINTR) break;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::unexpected(IoError::from_errno(e));
    if ((e == EIO || e == EINVAL) && max_gso_segments_.load(std::memory_order_relaxed) != 1) {
      ORV_INFO(kImp, fmt::format("`libc::sendmsg` failed with {}; halting segmentation offload", os_error_text(e)));
      max_gso_segments_.store(1, std::memory_order_relaxed);
    }
    // Some kernels and drivers refuse the IPv4 ECN control message: drop it for good and retry once.
    if (e == EINVAL && !sendmsg_einval_.exchange(true, std::memory_order_relaxed)) continue;
    return std::unexpected(IoError::from_errno(e));
  }
}

void UdpSocketState::log_send_error(const IoError& e, const Transmit& t, common::Instant now) const {
  std::lock_guard lock(last_send_error_mu_);
  if (now <= last_send_error_ || now - last_send_error_ <= kSendErrorInterval) return;
  last_send_error_ = now;
  ORV_DEBUG("velk_udp",
            fmt::format("sendmsg error: {}, Transmit: {{ destination: {}, src_ip: {}, ecn: {}, len: {}, segment_size: {} }}",
                        e.display(), t.destination, common::log::optional_text(t.src_ip),
                        common::log::optional_text(t.ecn), t.size(), common::log::optional_text(t.segment_size)));
}

std::string UdpSocketState::debug() const {
  common::Instant last;
  {
    std::lock_guard lock(last_send_error_mu_);
    last = last_send_error_;
  }
  return fmt::format("UdpSocketState {{ last_send_error: {}ns, max_gso_segments: {}, gro_segments: {}, may_fragment: {}, sendmsg_einval: {} }}",
                     last.tp.time_since_epoch().count(), max_gso_segments_.load(std::memory_order_relaxed), gro_segments_,
                     may_fragment_, sendmsg_einval());
}

}  // namespace velk_udp
