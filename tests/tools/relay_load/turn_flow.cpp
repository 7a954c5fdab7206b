/*
 * Sets up a TURN allocation on a connected UDP socket and then carries payloads over it as
 * ChannelData. open_turn_flow runs Allocate, CreatePermission and ChannelBind in that order
 * through one TurnClient, which keeps the realm, nonce and key learnt from the first challenge for
 * the later requests. The TurnFlow then takes over both the socket and the client, because giving
 * the allocation back needs the same socket and credentials. Requests and payloads share that
 * socket, so flow close must come before destruction.
 */
#include "relay_load/turn_flow.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "relay_load/stun.hpp"

namespace relay_load {

namespace {

// The top two bits are 01, which is how is_channel_data recognises a frame. Flows can share the
// number because each has its own allocation.
constexpr uint16_t kChannel = 0x4000;
// With kRetransmitMs this bounds the wait for a silent server to 4 * 400 ms = 1.6 s per exchange.
constexpr int kAttempts = 4;
constexpr int kRetransmitMs = 400;

struct Response {
  stun::Class cls = stun::Class::Error;
  int error = 0;
  // A copy of the message, since the receive buffer ends with exchange. What message() returns
  // points into it, so the Response must outlive that.
  std::vector<uint8_t> wire;
  std::optional<stun::Message> message() const { return stun::parse(wire); }
};

class TurnClient {
 public:
  // The descriptor is borrowed: the client does not close it.
  TurnClient(int fd, TurnOptions o) : fd_(fd), o_(std::move(o)) {}

  // Sends a request built by `fill` (attributes before the credentials) and waits for its
  // answer, retransmitting a few times; a stale nonce is renewed once.
  template <typename Fill>
  std::expected<Response, std::string> transact(uint16_t method, Fill fill) {
    for (int nonce_round = 0; nonce_round < 2; ++nonce_round) {
      // The second round is a new request and gets a new id, so a late answer to the first is not
      // taken for its own.
      stun::TxId id{};
      gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
      stun::Writer w(stun::message_type(method, stun::Class::Request), id);
      fill(w);
      if (!nonce_.empty()) {
        w.add(stun::kUsername, o_.user);
        w.add(stun::kRealm, realm_);
        w.add(stun::kNonce, nonce_);
        w.add_integrity(key_);
      }
      auto r = exchange(w.bytes(), id);
      if (!r) return r;
      auto m = r->message();
      if (r->cls == stun::Class::Error && (r->error == 401 || r->error == 438) && m) {
        // The realm and nonce to authenticate with (first request) or a fresh nonce.
        auto realm = m->find(stun::kRealm);
        auto nonce = m->find(stun::kNonce);
        if (!nonce) return std::unexpected("an authentication challenge without a nonce");
        // A challenge without a realm keeps the one already known.
        if (realm) realm_.assign(realm->begin(), realm->end());
        nonce_.assign(nonce->begin(), nonce->end());
        key_ = stun::long_term_key(o_.user, realm_, o_.password);
        continue;
      }
      return r;
    }
    return std::unexpected("the credentials were refused");
  }

  const std::array<uint8_t, 16>& key() const { return key_; }

 private:
  // Each attempt resends identical bytes under the same id, so an answer to an earlier attempt
  // still counts.
  std::expected<Response, std::string> exchange(const std::vector<uint8_t>& request, const stun::TxId& id) {
    std::vector<uint8_t> buf(2048);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (::send(fd_, request.data(), request.size(), 0) < 0) return std::unexpected("send to the TURN server failed");
      auto deadline = Clock::now() + std::chrono::milliseconds(kRetransmitMs);
      while (Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The minimum of 1 matters: a negative timeout would make poll wait without limit.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        auto m = stun::parse(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        // Payload frames and answers to other requests are dropped here, without extending the
        // deadline.
        if (!m || m->id != id) continue;
        Response r;
        r.cls = stun::class_of(m->type);
        if (auto e = m->find(stun::kErrorCode)) r.error = stun::error_code(*e).value_or(0);
        r.wire.assign(m->wire.begin(), m->wire.end());
        return r;
      }
    }
    return std::unexpected("no answer from the TURN server");
  }

  int fd_;
  TurnOptions o_;
  std::string realm_, nonce_;
  std::array<uint8_t, 16> key_{};
};

std::string refusal(std::string_view what, const Response& r) {
  return std::string(what) + " failed" + (r.error ? ": error " + std::to_string(r.error) : std::string());
}

class TurnFlow final : public Flow {
 public:
  TurnFlow(int fd, std::unique_ptr<TurnClient> client) : fd_(fd), client_(std::move(client)) {}
  ~TurnFlow() override { ::close(fd_); }

  // Header and payload leave as one datagram without being copied together. The socket is
  // non-blocking, so a full send buffer gives false rather than a wait.
  bool send(std::span<const uint8_t> payload) override {
    uint8_t head[stun::kChannelHeaderLen];
    stun::channel_header(kChannel, payload.size(), head);
    iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    return ::writev(fd_, iov, 2) == static_cast<ssize_t>(sizeof head + payload.size());
  }

  bool receive(std::chrono::milliseconds timeout, const PayloadSink& sink) override {
    return drain_udp(fd_, static_cast<int>(timeout.count()), [&](std::span<const uint8_t> d) {
      // Datagrams that are not ChannelData on this channel, such as a late STUN answer, are
      // skipped.
      if (auto data = stun::channel_data(d, kChannel)) sink(*data);
    });
  }

  void close() override {
    // A Refresh with a lifetime of zero gives the allocation back.
    (void)client_->transact(stun::kRefresh, [](stun::Writer& w) { w.add_u32(stun::kLifetime, 0); });
  }

 private:
  int fd_;
  std::unique_ptr<TurnClient> client_;
};

}  // namespace

std::expected<std::unique_ptr<Flow>, std::string> open_turn_flow(const TurnOptions& o, const Endpoint& echo) {
  int fd = loopback_udp_socket(o.server.family());
  if (fd < 0) return std::unexpected("no UDP socket");
  // Connecting lets the client use plain send and recv, and the kernel then passes on only
  // datagrams from the server.
  if (::connect(fd, o.server.sa(), o.server.len) != 0) {
    ::close(fd);
    return std::unexpected("cannot reach the TURN server");
  }
  auto client = std::make_unique<TurnClient>(fd, o);
  // Until the TurnFlow exists nothing else owns the socket, so each failure below has to leave
  // through here.
  auto fail = [&](std::string e) -> std::expected<std::unique_ptr<Flow>, std::string> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  auto alloc = client->transact(stun::kAllocate, [](stun::Writer& w) {
    // The protocol number sits in the top byte of the 32-bit value: 17 << 24 is 0x11000000.
    w.add_u32(stun::kRequestedTransport, uint32_t{stun::kTransportUdp} << 24);
  });
  if (!alloc) return fail(alloc.error());
  if (alloc->cls != stun::Class::Success) return fail(refusal("Allocate", *alloc));
  auto m = alloc->message();
  // client->key() is read after transact because the key is derived only once the challenge has
  // named the realm.
  if (!m || !stun::integrity_ok(*m, client->key())) return fail("the Allocate response failed its integrity check");
  auto relayed = m->find(stun::kXorRelayedAddress);
  // The relayed address is only checked for being readable; it is not kept.
  if (!relayed || !stun::xor_address(*relayed, m->id)) return fail("the Allocate response names no relayed address");

  auto perm = client->transact(stun::kCreatePermission, [&](stun::Writer& w) { w.add_xor_address(stun::kXorPeerAddress, echo); });
  if (!perm) return fail(perm.error());
  if (perm->cls != stun::Class::Success) return fail(refusal("CreatePermission", *perm));

  auto bind = client->transact(stun::kChannelBind, [&](stun::Writer& w) {
    // The channel takes the upper 16 bits, giving 0x40000000.
    w.add_u32(stun::kChannelNumber, uint32_t{kChannel} << 16);
    w.add_xor_address(stun::kXorPeerAddress, echo);
  });
  if (!bind) return fail(bind.error());
  if (bind->cls != stun::Class::Success) return fail(refusal("ChannelBind", *bind));
  return std::make_unique<TurnFlow>(fd, std::move(client));
}

}  // namespace relay_load
