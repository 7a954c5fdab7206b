// The HTTP/3 modes of the test peer: one request, its response printed; with HTTP datagrams
// through our own client, since nghttp3 0.8 cannot announce them.
#include <cstdio>

#include "h3_client.hpp"
#include "h3_nghttp3.hpp"
#include "options.hpp"

namespace quic_test_peer {

namespace {

// No status counts as no success; 204 / 100 gives 2, 304 / 100 gives 3.
bool is_2xx(const h3::Response& r) { return r.status && *r.status / 100 == 2; }

// Our own client: the request (its stream kept open while datagrams go), then the datagrams.
bool run_own(QuicClient& c, const Options& o, std::chrono::milliseconds limit) {
  // A local, so every return detaches its stream callback before the caller closes the connection.
  h3::H3Client h3(c);
  if (auto r = h3.start(); !r) {
    std::printf("failed: %s\n", r.error().c_str());
    return false;
  }
  const bool keep_open = !o.h3_datagrams.empty();
  auto id = h3.request(*o.request, !keep_open);
  if (!id) {
    std::printf("failed: %s\n", id.error().c_str());
    return false;
  }
  // Stops at the head and not only at the end: on a stream we keep open, the server may be waiting
  // for our datagrams or FIN before it finishes. A reset or a protocol error ends the wait too, as
  // no head may follow.
  auto head_or_end = [&] {
    const auto& r = h3.response(*id);
    return r.status || r.complete || r.reset_code || !h3.error().empty();
  };
  c.run_until(head_or_end, limit);
  h3::print_head(h3.response(*id));
  bool ok = h3.response(*id).status.has_value();
  if (ok && keep_open && is_2xx(h3.response(*id))) {
    for (const auto& d : o.h3_datagrams) h3.send_datagram(*id, {reinterpret_cast<const uint8_t*>(d.data()), d.size()});
    const std::size_t want = o.h3_datagrams.size();
    // Expects as many datagrams back as were sent. With three sent and two returned when the time
    // is up, both are printed and the run counts as failed.
    if (!c.run_until([&] { return h3.datagrams().size() >= want; }, limit)) ok = false;
    for (const auto& d : h3.datagrams())
      std::printf("h3-datagram: %s\n", std::string(d.payload.begin(), d.payload.end()).c_str());
  }
  if (keep_open) h3.finish(*id);
  // Each wait gets the full limit again, so with a limit of 5 s the three waits here can take 15
  // s, after up to 5 s for the handshake.
  c.run_until([&] { return h3.response(*id).complete || h3.response(*id).reset_code || !h3.error().empty(); }, limit);
  h3::print_body(h3.response(*id));
  if (h3.settings())
    std::printf("settings: h3_datagram=%llu enable_connect_protocol=%llu\n",
                (unsigned long long)(h3.settings()->contains(h3::setting::H3_DATAGRAM) ? h3.settings()->at(h3::setting::H3_DATAGRAM) : 0),
                (unsigned long long)(h3.settings()->contains(h3::setting::ENABLE_CONNECT_PROTOCOL)
                                         ? h3.settings()->at(h3::setting::ENABLE_CONNECT_PROTOCOL)
                                         : 0));
  if (!h3.error().empty()) {
    std::printf("h3 error: %s\n", h3.error().c_str());
    ok = false;
  }
  return ok;
}

bool run_nghttp3(QuicClient& c, const Options& o, std::chrono::milliseconds limit) {
  auto h3 = h3::Nghttp3Client::start(c);
  if (!h3) {
    std::printf("failed: %s\n", h3.error().c_str());
    return false;
  }
  auto id = (*h3)->request(*o.request);
  if (!id) {
    std::printf("failed: %s\n", id.error().c_str());
    return false;
  }
  // The client lives in `h3` until this function returns; its destructor then takes its hooks off
  // the connection.
  auto& client = **h3;
  c.run_until([&] { return client.response(*id).complete || client.response(*id).reset_code || !client.error().empty(); }, limit);
  h3::print_head(client.response(*id));
  h3::print_body(client.response(*id));
  if (!client.error().empty()) {
    std::printf("h3 error: %s\n", client.error().c_str());
    return false;
  }
  return client.response(*id).status.has_value();
}

}  // namespace

int run_h3_modes(const Options& o) {
  // Line buffering shows each line at once even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto limit = std::chrono::milliseconds(o.timeout_seconds * 1000);
  auto made = QuicClient::connect(o.client);
  if (!made) {
    std::fprintf(stderr, "quic-test-peer: %s\n", made.error().c_str());
    return 1;
  }
  QuicClient& c = **made;
  // Waits for the confirmation, not just for our side to finish: in TLS 1.3 a client completes its
  // handshake before the server has checked the client's key.
  c.run_until([&] { return c.handshake_confirmed(); }, limit);
  if (!c.handshake_confirmed()) {
    std::printf("handshake failed\n");
    return 1;
  }
  std::printf("handshake ok\n");
  // HTTP datagrams force our own client, even when own_h3 is off.
  const bool ok = (o.own_h3 || !o.h3_datagrams.empty()) ? run_own(c, o, limit) : run_nghttp3(c, o, limit);
  // Our own close is left out, as close_line gives an empty text for it.
  if (c.finished() && c.close_info() && c.close_info()->kind != CloseInfo::Kind::Local) {
    std::printf("%s\n", close_line(*c.close_info()).c_str());
  }
  // An orderly end of the HTTP/3 connection.
  if (!c.finished()) {
    c.close(h3::H3_NO_ERROR, "");
  }
  return ok ? 0 : 1;
}

}  // namespace quic_test_peer
