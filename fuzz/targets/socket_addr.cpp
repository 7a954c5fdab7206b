// Address text as configured or as peers send it in headers: what parses must print in its
// canonical form (RFC 5952 for IPv6) and parse back to the same address; printing any address
// built from raw bytes stays inside its buffer and parses back too.
#include <cstring>
#include <string>

#include "common/socket_addr.hpp"
#include "fuzz_input.hpp"

using common::IpAddr;
using common::SocketAddr;

namespace {

void check_ip(const IpAddr& ip) {
  char buf[64];
  std::size_t n = ip.format_to(buf);
  FUZZ_CHECK(n <= 46);
  std::string_view text(buf, n);
  FUZZ_CHECK(text == ip.to_string());
  auto again = IpAddr::parse(text);
  FUZZ_CHECK(again && *again == ip);
}

void check_socket(const SocketAddr& a) {
  char buf[80];
  std::size_t n = a.format_to(buf);
  FUZZ_CHECK(n <= 64);
  std::string_view text(buf, n);
  FUZZ_CHECK(text == a.to_string());
  auto again = SocketAddr::parse(text);
  // The text form carries no flow label.
  SocketAddr want = a;
  want.flowinfo = 0;
  FUZZ_CHECK(again && *again == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  uint8_t mode = in.u8();
  if (mode & 1) {
    // An address from raw bytes: every bit pattern has a text form.
    std::array<uint8_t, 16> b{};
    auto raw = in.take(16);
    std::memcpy(b.data(), raw.data(), raw.size());
    IpAddr ip = mode & 2 ? IpAddr::v6(b) : IpAddr::v4(b[0], b[1], b[2], b[3]);
    check_ip(ip);
    (void)ip.to_canonical();
    uint16_t port = in.u16();
    uint32_t scope = mode & 4 ? uint32_t(in.u64()) : 0;
    check_socket(SocketAddr(ip, port, 0, ip.is_v6() ? scope : 0));
    return 0;
  }
  std::string_view text = in.rest_text();
  if (auto ip = IpAddr::parse(text)) check_ip(*ip);
  if (auto a = SocketAddr::parse(text)) check_socket(*a);
  return 0;
}
