// Hostile HTTP/2 peers against an in-process super peer: a peer that keeps replacing its own
// connection while another peer connects, a peer that grants huge windows and never reads,
// request floods and header blocks that expand far beyond their size on the wire.
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/testing/log_capture.hpp"
#include "h2/server.hpp"
#include "h2_server_fixture.hpp"
#include "orvanta-p2p-proto/capsule.hpp"

namespace hostile_peer_test_file {

namespace {

using namespace h2_fixture;
using h2_test_peer::Millis;
using h2_test_peer::TestPeer;
using common::testing::LogCapture;

constexpr Millis kWait(3000);
constexpr std::size_t MiB = 1024 * 1024;

// Hand-made HTTP/2 frames, for peers that do what no HTTP/2 library would.
constexpr uint8_t kHeaders = 0x1, kSettings = 0x4, kPing = 0x6, kGoaway = 0x7, kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
// :method GET, :scheme https, :path / from the static table.
constexpr uint8_t kGetRoot[] = {0x82, 0x87, 0x84};

void append_frame(std::vector<uint8_t>& out, uint8_t type, uint8_t flags, uint32_t stream,
                  std::span<const uint8_t> payload) {
  const auto n = payload.size();
  const uint8_t head[9] = {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), type, flags,
                           uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  out.insert(out.end(), head, head + 9);
  out.insert(out.end(), payload.begin(), payload.end());
}

// The client preface with empty SETTINGS and the acknowledgement of the server's.
std::vector<uint8_t> preface() {
  const std::string_view magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> out(magic.begin(), magic.end());
  append_frame(out, kSettings, 0, 0, {});
  append_frame(out, kSettings, kAck, 0, {});
  return out;
}

constexpr uint8_t kRstStream = 0x3;
constexpr uint32_t kRefusedStream = 0x7;

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::span<const uint8_t> payload;
  // The error code of RST_STREAM.
  uint32_t code() const {
    return payload.size() < 4 ? 0 : (uint32_t(payload[0]) << 24) | (uint32_t(payload[1]) << 16) | (uint32_t(payload[2]) << 8) | payload[3];
  }
};

// Reads the server's frames until `done` holds for one, the connection ends or time runs out.
template <typename Done>
bool read_frames_until(TestPeer& peer, Done done, Millis timeout = Millis(10000)) {
  std::vector<uint8_t> buf;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end && !peer.closed()) {
    auto got = peer.read_raw(Millis(50));
    buf.insert(buf.end(), got.begin(), got.end());
    std::size_t pos = 0;
    while (buf.size() - pos >= 9) {
      std::size_t len = (std::size_t(buf[pos]) << 16) | (std::size_t(buf[pos + 1]) << 8) | buf[pos + 2];
      if (buf.size() - pos < 9 + len) break;
      Frame f{buf[pos + 3], buf[pos + 4],
              (uint32_t(buf[pos + 5] & 0x7f) << 24) | (uint32_t(buf[pos + 6]) << 16) | (uint32_t(buf[pos + 7]) << 8) |
                  buf[pos + 8],
              std::span<const uint8_t>(buf).subspan(pos + 9, len)};
      if (done(f)) return true;
      pos += 9 + len;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return false;
}

// After its flood a raw peer pings: the answer comes once the server has read everything before.
bool ping_answered(TestPeer& peer) {
  std::vector<uint8_t> ping;
  const uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  append_frame(ping, kPing, 0, 0, opaque);
  if (!peer.send_raw(ping)) return false;
  bool answered = false;
  read_frames_until(peer, [&](const Frame& f) {
    answered = f.type == kPing && (f.flags & kAck);
    return answered || f.type == kGoaway;
  });
  return answered;
}

// Another peer is still served as usual.
void expect_others_served(SignalServer& server) {
  auto other = server.connect(2);
  ASSERT_TRUE(other);
  int32_t id = other->submit("GET", "/x", std::nullopt, {}, true);
  EXPECT_EQ(other->wait_response(id, kWait), 404);
}

TEST(HostilePeers, ReplacingOnesOwnConnectionNeverBreaksAnotherPeersHandshake) {
  SignalServer server;
  auto a = server.connect(0);
  ASSERT_TRUE(a);
  int32_t sid = a->open_signal(kWait);
  ASSERT_GT(sid, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0}, failed{0};
  std::thread other([&] {
    const auto& k = keys().peers[1];
    while (!stop) {
      auto p = TestPeer::connect("127.0.0.1", server.port(), h2_test_peer::PeerOptions{k.key, k.pub});
      bool ok = p && (*p)->wait_settings(kWait);
      ++(ok ? connected : failed);
    }
  });
  for (int i = 0; i < 150; ++i) {
    // The connection to be replaced is busy when its successor arrives and when it goes.
    for (int j = 0; j < 4; ++j) a->open_window(sid, 1);
    auto next = server.connect(0);
    int32_t next_sid = next ? next->open_signal(kWait) : -1;
    EXPECT_GT(next_sid, 0) << "round " << i;
    if (next_sid <= 0) break;
    a = std::move(next);
    sid = next_sid;
  }
  stop = true;
  other.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(connected, 0);
}

TEST(HostilePeers, APeerThatNeverReadsCostsNoMoreThanItsSendBuffers) {
  SignalServer server;
  const auto& ka = keys().peers[0];
  h2_test_peer::PeerOptions wide{ka.key, ka.pub};
  wide.initial_window = 0x7fffffff;
  auto a = connect_peer(server.port(), wide);
  ASSERT_TRUE(a);
  int32_t sid_a = a->open_signal(kWait);
  ASSERT_GT(sid_a, 0);
  ASSERT_TRUE(a->open_window(0, 0x7fffffff - 65535));
  // From here on A takes nothing off its socket.
  auto b = server.connect(1);
  ASSERT_TRUE(b);
  int32_t sid_b = b->open_signal(kWait);
  ASSERT_GT(sid_b, 0);
  ASSERT_TRUE(eventually([&] { return server.routed(a->key()) && server.routed(b->key()); }));

  orvanta_p2p_proto::SignalingCapsulePayload payload;
  payload.src_pk.bytes = b->key();
  payload.dst_pk.bytes = a->key();
  for (uint16_t i = 0; i < 2000; ++i) {
    payload.candidates.push_back({common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), i)});
  }
  const auto offer = orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, payload);
  HeapGrowth growth;
  const std::size_t flood = 64 * MiB;
  for (std::size_t sent = 0; sent < flood; sent += offer.size()) {
    ASSERT_TRUE(b->send(sid_b, offer.span()));
    while (b->stream(sid_b)->out.size() > MiB) b->pump(Millis(5));
  }
  ASSERT_TRUE(eventually([&] {
    b->pump(Millis(5));
    return b->stream(sid_b)->out.empty();
  }));
  // Everything B sent has been read, forwarded and queued or shed by the time B's ping returns.
  ASSERT_TRUE(eventually([&] {
    auto held = held_for_socket(server.table(), a->key());
    return held && *held > 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto held = held_for_socket(server.table(), a->key());
  ASSERT_TRUE(held.has_value());
  EXPECT_LE(*held, h2::kConnectionSendBuffer + 64 * 1024);
  expect_heap_growth_below(growth, 24 * MiB);
}

TEST(HostilePeers, ARequestFloodIsRefusedWithinBoundedMemory) {
  SignalServer server;
  auto raw = server.connect_tls_only(0);
  ASSERT_TRUE(raw);
  HeapGrowth growth;
  std::vector<uint8_t> wire = preface();
  for (uint32_t id = 1; id < 200000; id += 2) append_frame(wire, kHeaders, kEndStream | kEndHeaders, id, kGetRoot);
  // The server may end the connection before it has read it all.
  if (raw->send_raw(wire)) ping_answered(*raw);
  expect_heap_growth_below(growth, 32 * MiB);
  expect_others_served(server);
}

TEST(HostilePeers, StreamsBeyondTheConcurrencyLimitAreRefused) {
  SignalServer server;
  auto p = server.connect(0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_settings(kWait));
  EXPECT_EQ(p->remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), h2::kMaxConcurrentStreams);
  EXPECT_EQ(p->remote_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), h2::kMaxHeaderListSize);
  // A raw peer that has not acknowledged the limit yet opens more streams than it allows.
  auto raw = server.connect_tls_only(1);
  ASSERT_TRUE(raw);
  const std::string_view magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> wire(magic.begin(), magic.end());
  append_frame(wire, kSettings, 0, 0, {});
  // Requests without an end: the streams stay open until answered.
  for (uint32_t id = 1; id <= 2 * (h2::kMaxConcurrentStreams + 10); id += 2) {
    append_frame(wire, kHeaders, kEndHeaders, id, kGetRoot);
  }
  ASSERT_TRUE(raw->send_raw(wire));
  std::size_t refused = 0;
  read_frames_until(*raw, [&](const Frame& f) {
    refused += f.type == kRstStream && f.code() == kRefusedStream;
    return refused == 10;
  });
  EXPECT_EQ(refused, 10u);
}

// A peer that never acknowledges our settings and never reads, sending a million requests as
// fast as the socket takes them: each one past the concurrency limit is refused with a reset
// that waits for the peer to read. The server stops reading while they wait and ends the
// connection once the refusals outrun what the peer takes; what it holds stays bounded.
TEST(HostilePeers, RefusalsAPeerNeverReadsEndItsConnectionWithinBoundedMemory) {
  auto& logs = LogCapture::start("orvanta_p2p::server::runtime=debug");
  SignalServer server;
  auto raw = server.connect_tls_only(0);
  ASSERT_TRUE(raw);
  HeapGrowth growth;
  const std::string_view magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> wire(magic.begin(), magic.end());
  append_frame(wire, kSettings, 0, 0, {});  // never followed by the acknowledgement of the server's
  ASSERT_TRUE(raw->send_raw(wire));
  ASSERT_TRUE(eventually([&] { return logs.contains("peer authenticated over H2"); }));
  constexpr uint32_t kRequests = 1000000;
  uint32_t sent = 0;
  // Requests without an end: each stays open until its answer goes out, which the peer never reads.
  for (uint32_t id = 1; sent < kRequests && !raw->closed();) {
    wire.clear();
    for (int i = 0; i < 8192 && sent < kRequests; ++i, ++sent, id += 2) append_frame(wire, kHeaders, kEndHeaders, id, kGetRoot);
    // A server that stopped reading for good would hold the send here until the time runs out.
    if (!raw->send_raw(wire, Millis(5000))) break;
  }
  ASSERT_TRUE(eventually([&] { return logs.contains("connection closed (error: H2 error)"); }))
      << sent << " requests sent and the connection still open";
  EXPECT_TRUE(eventually([&] { return logs.contains("cause=Flooding was detected"); }));
  expect_heap_growth_below(growth, 16 * MiB);
  expect_others_served(server);
}

TEST(HostilePeers, AHeaderListThatExpandsBeyondTheLimitIsRefused) {
  SignalServer server;
  auto raw = server.connect_tls_only(0);
  ASSERT_TRUE(raw);
  // One 3000-byte field, then a one-byte reference to it 60000 times: 63 kB on the wire that
  // decode to 180 MB.
  std::vector<uint8_t> block(std::begin(kGetRoot), std::end(kGetRoot));
  const uint8_t literal[] = {0x40, 0x01, 'x', 0x7f, 0xb9, 0x16};  // new name "x", value length 3000
  block.insert(block.end(), std::begin(literal), std::end(literal));
  block.insert(block.end(), 3000, 'v');
  block.insert(block.end(), 60000, 0xbe);  // dynamic table entry 62: the field just added
  std::vector<uint8_t> wire = preface();
  for (std::size_t off = 0; off < block.size(); off += 16384) {
    auto part = std::span<const uint8_t>(block).subspan(off, std::min<std::size_t>(16384, block.size() - off));
    const bool first = off == 0, last = off + part.size() == block.size();
    append_frame(wire, first ? kHeaders : kContinuation, uint8_t((first ? kEndStream : 0) | (last ? kEndHeaders : 0)),
                 1, part);
  }
  HeapGrowth growth;
  ASSERT_TRUE(raw->send_raw(wire));
  bool reset = false;
  read_frames_until(*raw, [&](const Frame& f) {
    reset = f.type == kRstStream && f.stream == 1;
    return reset;
  });
  EXPECT_TRUE(reset);
  expect_heap_growth_below(growth, 32 * MiB);
  expect_others_served(server);
}

// Every way a peer can break or end its TLS stream once the connection is up shows in the
// connection's close line at debug level, so that a forged record or a fatal alert reads
// differently from a peer that went away: the alert sent or received, the TCP end without
// close_notify, and no cause at all for a clean close_notify.
TEST(HostilePeers, TheCloseLineNamesWhatEndedTheTlsStream) {
  SignalServer server;
  auto tcp = [](std::vector<uint8_t> bytes) { return [bytes](TestPeer& p) { return p.send_tcp(bytes); }; };
  std::vector<uint8_t> bad_mac = {23, 3, 3, 0, 32};
  bad_mac.resize(bad_mac.size() + 32, 0x42);
  struct Case {
    const char* name;
    std::function<bool(TestPeer&)> act;
    const char* error;  // in the close line
    const char* cause;  // in the debug line after it; none for a clean end
  };
  const Case cases[] = {
      {"a record that does not decrypt", tcp(bad_mac), "H2 error",
       "connection error: Decryption has failed. (alert sent: bad_record_mac)"},
      {"a record longer than TLS allows", tcp({23, 3, 3, 0x41, 0x01}), "H2 error",
       "connection error: A TLS record packet with invalid length was received. (alert sent: record_overflow)"},
      {"a plaintext handshake record", tcp({22, 3, 3, 0, 1, 0}), "H2 error",
       "connection error: An unexpected TLS packet was received. (alert sent: unexpected_message)"},
      {"the peer's fatal alert", [](TestPeer& p) { return p.send_alert(40); }, "H2 error",
       "connection error: A TLS fatal alert has been received. (alert received: handshake_failure)"},
      {"a flood of KeyUpdates",
       [](TestPeer& p) {
         for (int i = 0; i < 9; ++i) {
           if (!p.update_keys()) return false;
         }
         return true;
       },
       "H2 error", "connection error: Too many handshake packets have been received. (alert sent: unexpected_message)"},
      {"a TCP end without close_notify", [](TestPeer& p) { return p.end_writing(false); }, "H2 error",
       "connection error: The TLS connection was non-properly terminated."},
      {"close_notify", [](TestPeer& p) { return p.end_writing(true); }, "connection closed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& logs = LogCapture::start("orvanta_p2p::server::runtime=debug");
    auto p = server.connect(0);
    ASSERT_TRUE(p);
    ASSERT_TRUE(eventually([&] { return logs.contains("peer authenticated over H2"); }));
    ASSERT_TRUE(c.act(*p));
    ASSERT_TRUE(eventually([&] { return logs.contains("connection closed (error: "); }));
    EXPECT_TRUE(logs.contains(fmt::format("connection closed (error: {})", c.error)));
    // The debug line follows the close line in the same task, which may not have written it yet.
    if (c.cause) ASSERT_TRUE(eventually([&] { return logs.contains("connection close cause"); }));
    std::vector<std::string> causes;
    for (const auto& line : logs.lines()) {
      if (line.find("connection close cause") != std::string::npos) causes.push_back(line);
    }
    if (!c.cause) {
      EXPECT_TRUE(causes.empty());
      continue;
    }
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_NE(causes[0].find(fmt::format("cause={}", c.cause)), std::string::npos) << causes[0];
  }
}

}  // namespace

}  // namespace hostile_peer_test_file
