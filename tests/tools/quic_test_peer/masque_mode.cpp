// The MASQUE mode of the test peer: a CONNECT-UDP bind tunnel over HTTP/3, payloads to a UDP
// target as HTTP datagrams, and what comes back. With --udp-echo-target the peer runs the echo
// itself, so one command checks the whole way out of the super peer and back.
#include <netinet/in.h>

#include <cstring>
#include <cstdio>

#include "../udp_echo/udp_echo.hpp"
#include "masque_client.hpp"
#include "options.hpp"

namespace quic_test_peer {

namespace {

bool printable(const h3::Buf& b) {
  if (b.size() > 64) return false;
  for (uint8_t c : b)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// The super peer names a source seen on its dual-stack socket as the IPv4-mapped IPv6 address,
// unchanged; shown here as the IPv4 address it stands for, as the target was given.
std::string source_text(const Address& a) {
  if (a.family() != AF_INET6) return a.to_string();
  const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(a.sa());
  if (!IN6_IS_ADDR_V4MAPPED(&sa6->sin6_addr)) return a.to_string();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr.s_addr, sa6->sin6_addr.s6_addr + 12, 4);
  sa.sin_port = sa6->sin6_port;
  return Address::from(reinterpret_cast<const sockaddr*>(&sa), sizeof sa).to_string();
}

}  // namespace

int run_masque_mode(const Options& o) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto limit = std::chrono::milliseconds(o.timeout_seconds * 1000);
  const MasqueOptions& m = o.masque;
  std::optional<udp_echo::UdpEcho> echo;
  if (m.echo_target) {
    echo.emplace(m.echo_target->sa(), m.echo_target->len);
    if (!echo->ok()) {
      std::fprintf(stderr, "quic-test-peer: cannot run a UDP echo at %s\n", m.echo_target->to_string().c_str());
      return 1;
    }
  }
  auto made = SignalClient::connect(o.client, limit);
  if (!made) {
    std::printf("%s\n", made.error().c_str());
    return 1;
  }
  SignalClient& c = **made;
  std::printf("handshake ok\n");
  masque::BindOptions bo;
  if (m.path) bo.path = *m.path;
  bo.user_agent = m.user_agent;
  auto t = masque::Tunnel::open(c, bo, limit);
  std::printf("status=%d\n", t.status());
  for (const auto& f : t.headers()) std::printf("header: %s: %s\n", f.name.c_str(), f.value.c_str());
  if (t.status() != 200) return 1;
  t.send_capsule(masque::assign_capsule(m.context));
  if (auto ack = t.next_capsule(limit)) {
    std::span<const uint8_t> v(ack->value);
    auto ctx = h3::take_varint(v);
    if (ack->type == masque::COMPRESSION_ACK) std::printf("ack context=%llu\n", (unsigned long long)ctx.value_or(0));
    else std::printf("%s\n", capsule::describe(*ack).c_str());
  }
  const Address target = m.echo_target ? *m.echo_target : m.target.value_or(Address{});
  bool ok = true;
  if (!m.sends.empty()) {
    for (const auto& text : m.sends)
      t.send(m.context, target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::size_t received = 0;
    while (received < m.sends.size()) {
      auto d = t.next_datagram(limit);
      if (!d) break;
      ++received;
      if (printable(d->payload))
        std::printf("datagram from %s: %s\n", source_text(d->addr).c_str(), std::string(d->payload.begin(), d->payload.end()).c_str());
      else
        std::printf("datagram from %s: %zu bytes\n", source_text(d->addr).c_str(), d->payload.size());
    }
    ok = received == m.sends.size();
  }
  if (m.count > 0 && m.burst) {
    masque::send_burst(t, m.context, target, m.count, m.size);
    // What the client's loop could not send within its flush never leaves.
    std::printf("sent=%llu\n", (unsigned long long)(m.count - c.quic().datagrams_queued()));
    if (m.end_stream) {
      // Only the tunnel's stream ends, right behind the last payload; the connection stays until
      // the server has ended the tunnel.
      masque::end_stream(t, *m.end_stream);
      const bool ended = c.quic().run_until([&] { return t.ended(); }, limit);
      std::printf("tunnel %s\n", ended ? "ended" : "still open");
    }
    // The close goes out right behind the last payload (or the tunnel's end).
    if (!c.quic().finished()) c.quic().close(h3::H3_NO_ERROR, "");
    return ok ? 0 : 1;
  } else if (m.count > 0) {
    auto r = masque::round_trips(t, m.context, target, m.count, m.size, 64, limit);
    std::printf("received=%llu of %llu\n", (unsigned long long)r.received, (unsigned long long)m.count);
    if (r.corrupt > 0) std::printf("corrupt=%llu\n", (unsigned long long)r.corrupt);
    ok = ok && r.received == m.count && r.corrupt == 0;
  }
  if (o.hold_seconds > 0) c.quic().run_until([&] { return t.ended() || c.quic().finished(); }, std::chrono::seconds(o.hold_seconds));
  t.finish();
  if (!c.quic().finished()) c.quic().close(h3::H3_NO_ERROR, "");
  return ok ? 0 : 1;
}

}  // namespace quic_test_peer
