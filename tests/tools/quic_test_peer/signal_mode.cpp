// The signalling mode of the test peer: CONNECT /signal over HTTP/3, print the status and the
// capsules that arrive, send an Offer or Answer, hold the channel open; optionally with a bind
// tunnel on the same connection, checked before and after.
#include <cstdio>
#include <optional>

#include "../udp_echo/udp_echo.hpp"
#include "masque_client.hpp"
#include "options.hpp"
#include "signal_client.hpp"

namespace quic_test_peer {

namespace {

void report_close(QuicClient& c) {
  if (!c.close_info() || c.close_info()->kind == CloseInfo::Kind::Local) return;
  std::printf("%s\n", close_line(*c.close_info()).c_str());
}

// One payload through the tunnel to the echo and back.
bool tunnel_round_trip(masque::Tunnel& t, uint64_t context, const Address& echo, std::chrono::milliseconds limit) {
  static uint64_t n = 0;
  const std::string text = "tunnel check " + std::to_string(++n);
  t.send(context, echo, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto d = t.next_datagram(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!d) return false;
    if (std::string(d->payload.begin(), d->payload.end()) == text) return true;
  }
  return false;
}

}  // namespace

int run_signal_mode(const Options& o) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto limit = std::chrono::milliseconds(o.timeout_seconds * 1000);
  auto made = SignalClient::connect(o.client, limit);
  if (!made) {
    std::printf("%s\n", made.error().c_str());
    return 1;
  }
  SignalClient& s = **made;
  // A tunnel first, on the same connection, to see whether it outlives what follows.
  std::optional<udp_echo::UdpEcho> echo;
  std::optional<masque::Tunnel> tunnel;
  const uint64_t context = o.masque.context;
  if (o.masque.echo_target) {
    echo.emplace(o.masque.echo_target->sa(), o.masque.echo_target->len);
    if (!echo->ok()) {
      std::fprintf(stderr, "quic-test-peer: cannot run a UDP echo at %s\n",
                   o.masque.echo_target->to_string().c_str());
      return 1;
    }
    tunnel.emplace(masque::Tunnel::open(s, masque::BindOptions{}, limit));
    std::printf("tunnel status=%d\n", tunnel->status());
    if (tunnel->status() != 200) return 1;
    tunnel->send_capsule(masque::assign_capsule(context));
    tunnel->next_capsule(limit);  // the assignment's answer
    std::printf("tunnel %s\n", tunnel_round_trip(*tunnel, context, *o.masque.echo_target, limit) ? "ok" : "lost");
  }
  std::vector<h3::Field> headers;
  if (o.request) headers = o.request->headers;
  auto status = s.open_signal(limit, !o.signal.no_capsule_protocol, headers);
  if (!status) {
    std::printf("no response\n");
    report_close(s.quic());
    return 1;
  }
  std::printf("status=%d\n", *status);
  bool ok = true;
  if (*status == 200) {
    for (auto [to, type] : {std::pair{o.signal.offer_to, capsule::OFFER}, std::pair{o.signal.answer_to, capsule::ANSWER}}) {
      if (!to) continue;
      if (!s.key()) {
        std::printf("no Ed25519 key to send from\n");
        ok = false;
        continue;
      }
      // One candidate: the documentation address 2001:db8::1, port 4242.
      capsule::Candidate cand;
      cand.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      cand.port = 4242;
      // A large one carries more candidates (18 bytes each; the head takes about 80).
      std::vector<capsule::Candidate> cands{cand};
      for (uint64_t i = 1; 80 + 18 * (i + 1) <= o.signal.offer_bytes; ++i)
        cands.push_back({cand.address, uint16_t(4242 + i)});
      auto wire = capsule::encode_signaling(type, o.signal.session, *s.key(), *to, cands);
      s.send(wire);
      std::printf("sent %s session=%llu dst=%s", type == capsule::OFFER ? "offer" : "answer",
                  (unsigned long long)o.signal.session, to_hex(*to).c_str());
      if (o.signal.offer_bytes > 0) std::printf(" bytes=%zu", wire.size());
      std::printf("\n");
    }
    // A caller waiting for a capsule holds long and names how many it waits for, so that a slow
    // machine only makes the wait longer instead of closing the channel before they come.
    const auto end = Clock::now() + std::chrono::seconds(o.hold_seconds);
    uint64_t arrived = 0;
    while (Clock::now() < end && !s.quic().finished() && arrived != o.signal.until_capsules) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      auto c = s.next_capsule(left);
      if (!c) {
        if (s.signal_ended()) break;
        continue;
      }
      ++arrived;
      if (o.signal.print_capsules) std::printf("%s\n", capsule::describe(*c).c_str());
    }
    if (s.signal_ended() && !s.quic().finished()) std::printf("signal stream ended\n");
    if (tunnel) {
      if (!s.quic().finished()) std::printf("connection open\n");
      const bool ok_after = !s.quic().finished() && !tunnel->ended() &&
                            tunnel_round_trip(*tunnel, context, *o.masque.echo_target, limit);
      std::printf("tunnel %s\n", ok_after ? "ok" : "lost");
    }
  } else if (o.hold_seconds) {
    s.quic().run_until([&] { return s.quic().finished(); }, std::chrono::seconds(o.hold_seconds));
  }
  report_close(s.quic());
  if (!s.quic().finished()) s.quic().close(0, "");
  return ok ? 0 : 1;
}

int print_public_key(const std::string& path) {
  auto key = ed25519_public_key(path);
  if (!key) {
    std::fprintf(stderr, "quic-test-peer: %s\n", key.error().c_str());
    return 1;
  }
  std::printf("%s\n", to_hex(*key).c_str());
  return 0;
}

}  // namespace quic_test_peer
