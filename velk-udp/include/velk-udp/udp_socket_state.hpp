#pragma once
// Per-socket state of the UDP layer: set-up, batched receive, sends with ECN, segmentation
// offload and source address, and the switches that turn offload or the IPv4 ECN control
// message off for good when the kernel or driver rejects them. It makes every system call on
// the socket but knows no runtime: readiness waits belong to the caller.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "velk-udp/io_error.hpp"
#include "velk-udp/sys_ops.hpp"
#include "velk-udp/transmit.hpp"

namespace velk_udp {

template <typename T>
using IoResult = std::expected<T, IoError>;

class UdpSocketState {
 public:
  // Puts the bound socket `fd` into non-blocking mode and sets its options. The descriptor stays
  // owned by the caller, who closes it when this fails. `now` only seeds the send-error limiter.
  static IoResult<UdpSocketState> create(int fd, const SysOps& ops = SysOps::libc(), common::Instant now = common::Instant::now());

  UdpSocketState(UdpSocketState&& o) noexcept;
  UdpSocketState& operator=(UdpSocketState&&) = delete;

  // Receives up to min(bufs.size(), 32) messages, message i into bufs[i] with meta[i] filled.
  // `meta` must be at least as long as the part of `bufs` used. Would-block is returned as an error.
  IoResult<std::size_t> recv(int fd, std::span<const std::span<uint8_t>> bufs, std::span<ReceiveMeta> meta) const;

  // One sendmsg. Would-block and every error the caller must judge come back as errors.
  IoResult<void> send(int fd, const Transmit& t) const;

  // Logs a send error at most once per 60 seconds per socket.
  void log_send_error(const IoError& e, const Transmit& t) const { log_send_error(e, t, common::Instant::now()); }
  void log_send_error(const IoError& e, const Transmit& t, common::Instant now) const;

  std::size_t max_gso_segments() const;
  std::size_t gro_segments() const { return gro_segments_; }
  bool may_fragment() const { return may_fragment_; }
  bool sendmsg_einval() const { return sendmsg_einval_.load(std::memory_order_relaxed); }
  bool is_ipv4() const { return is_ipv4_; }

  // The record form used in debug output.
  std::string debug() const;

  // 64 when the kernel takes UDP_SEGMENT on this socket, else 1.
  static std::size_t probe_gso(int fd, const SysOps& ops = SysOps::libc());
  // Whether the running kernel is recent enough for segmentation offload; asked once per process.
  static bool kernel_supports_gso();
  // The same decision for one `uname` answer, logging why offload is off; not cached.
  static bool kernel_supports_gso_with(const SysOps& ops);
  static bool kernel_release_supports_gso(std::string_view release);

 private:
  UdpSocketState(const SysOps& ops) : ops_(&ops) {}

  const SysOps* ops_;
  mutable std::mutex last_send_error_mu_;
  mutable common::Instant last_send_error_;
  mutable std::atomic<std::size_t> max_gso_segments_{1};
  std::size_t gro_segments_ = 1;
  bool may_fragment_ = false;
  mutable std::atomic<bool> sendmsg_einval_{false};
  bool is_ipv4_ = false;
};

}  // namespace velk_udp
