// The signalling mode of the test peer: CONNECT /signal over HTTP/3, print the status and the
// capsules that arrive, send an Offer or Answer, hold the channel open.
#include <cstdio>

#include "options.hpp"
#include "signal_client.hpp"

namespace quic_test_peer {

namespace {

void report_close(QuicClient& c) {
  if (!c.close_info() || c.close_info()->kind == CloseInfo::Kind::Local) return;
  std::printf("%s\n", close_line(*c.close_info()).c_str());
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
      auto wire = capsule::encode_signaling(type, o.signal.session, *s.key(), *to, {cand});
      s.send(wire);
      std::printf("sent %s session=%llu dst=%s\n", type == capsule::OFFER ? "offer" : "answer",
                  (unsigned long long)o.signal.session, to_hex(*to).c_str());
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
