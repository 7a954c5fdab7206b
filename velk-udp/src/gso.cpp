// Segmentation-offload probe and the kernel version check behind it.
#include <sys/utsname.h>

#include <charconv>
#include <string>

#include "cmsg.hpp"
#include "common/log.hpp"
#include "velk-udp/udp_socket_state.hpp"

namespace velk_udp {

namespace {
constexpr std::string_view kGso = "velk_udp::linux::gso";

// Accepts the whole string or nothing, after dropping at most one leading plus: "+5" gives 5,
// while "", "5a" and "300" (past 255) give no value.
std::optional<uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint8_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
}  // namespace

// Cuts the release at the first dash, then reads major and minor between the dots:
// "4.17.0-1-amd64" gives 4 and 17, which is refused. A release without a dot leaves both empty and
// counts as unparsable.
bool UdpSocketState::kernel_release_supports_gso(std::string_view release) {
  std::string_view head = release.substr(0, release.find('-'));
  auto dot = head.find('.');
  std::optional<uint8_t> major, minor;
  if (dot != std::string_view::npos) {
    std::string_view rest = head.substr(dot + 1);
    major = parse_u8(head.substr(0, dot));
    minor = parse_u8(rest.substr(0, rest.find('.')));
  }
  if (!major || !minor) {
    ORV_WARN(kGso, fmt::format("GSO disabled: failed to parse kernel version ({})", release));
    return false;
  }
  if (*major < 4 || (*major == 4 && *minor < 18)) {
    ORV_INFO(kGso, fmt::format("GSO disabled: kernel too old ({}); need 4.18+", release));
    return false;
  }
  return true;
}

// A failed `uname` counts as no support, so the caller falls back to unsegmented sends.
bool UdpSocketState::kernel_supports_gso_with(const SysOps& ops) {
  utsname u{};
  if (int r = ops.uname(&u); r != 0) {
    ORV_WARN(kGso, fmt::format("GSO disabled: uname returned {}", r));
    return false;
  }
  return kernel_release_supports_gso(u.release);
}

// Asks once per process; later calls reuse the first answer and log nothing more.
bool UdpSocketState::kernel_supports_gso() {
  static const bool supported = kernel_supports_gso_with(SysOps::libc());
  return supported;
}

// Returns the segment limit for one send, where 1 means no offload.
std::size_t UdpSocketState::probe_gso(int fd, const SysOps& ops) {
  // Test seams answer the kernel question themselves; real sockets share the process-wide answer.
  const bool kernel_ok = &ops == &SysOps::libc() ? kernel_supports_gso() : kernel_supports_gso_with(ops);
  if (!kernel_ok) return 1;
  int seg = 1500;
  if (ops.setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)) < 0) {
    ORV_DEBUG(kGso, fmt::format("failed to set `UDP_SEGMENT` socket option ({}); setting `max_gso_segments = 1`",
                                std::error_code(errno, std::system_category()).message()));
    return 1;
  }
  // The probe set a socket-wide segment size; left in place, it would split later sends that carry
  // no size of their own.
  int zero = 0;
  (void)ops.setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero));
  return GSO_MAX_SEGMENTS;
}

}  // namespace velk_udp
