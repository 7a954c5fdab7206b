#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gnutls/gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.hpp"
#include "orvanta-p2p/server/certificate_expiry.hpp"
#include "orvanta-p2p/tls/pem.hpp"
#include "orvanta-p2p/tls/record_layer.hpp"
#include "test_certs.hpp"
#include "orvanta-p2p/tls/server_config.hpp"
#include "orvanta-p2p/tls/tls_stream.hpp"

namespace tls_test_file {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace orvanta_p2p::tls;

namespace {

using orv_test::certs;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

PubKey ed_pub_key() {
  auto sections = parse_pem(read_all(certs().file("ed.pub")));
  EXPECT_TRUE(sections.has_value());
  for (auto& s : *sections) {
    if (s.label == "PUBLIC KEY") return *PubKey::from_slice(std::span<const uint8_t>(s.der).last(32));
  }
  ADD_FAILURE() << "no public key";
  return {};
}

constexpr const char* kClientRpk13 =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509";
constexpr const char* kClientRpk12 =
    "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509";
constexpr const char* kClientX509 = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

enum class ClientCred { RawKey, X509, None };
struct ClientSpec {
  ClientCred cred = ClientCred::RawKey;
  std::string key_name = "ed";  // <name>.key with <name>.pub (raw key) or <name>.crt (X.509)
  std::string priority = kClientRpk13;
  std::vector<std::string> alpn = {"h2"};
};

// A blocking GnuTLS client session; `rc` is the handshake's result.
struct BlockingClient {
  int fd = -1;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t s = nullptr;
  int rc = -1;

  BlockingClient(uint16_t port, const ClientSpec& spec);
  ~BlockingClient() {
    if (s) gnutls_deinit(s);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }
};

BlockingClient::BlockingClient(uint16_t port, const ClientSpec& spec) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  gnutls_certificate_allocate_credentials(&cred);
  auto key = certs().file(spec.key_name + ".key").string();
  if (spec.cred == ClientCred::RawKey) {
    auto pub = certs().file(spec.key_name + ".pub").string();
    EXPECT_EQ(gnutls_certificate_set_rawpk_key_file(cred, pub.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM, nullptr, 0,
                                                    nullptr, 0, 0, 0),
              0);
  } else if (spec.cred == ClientCred::X509) {
    auto crt = certs().file(spec.key_name + ".crt").string();
    EXPECT_EQ(gnutls_certificate_set_x509_key_file(cred, crt.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM), 0);
  }
  gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK);
  // The client never logs its secrets either, so that a key-log file can only come from the server.
  gnutls_session_set_keylog_function(s, [](gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; });
  EXPECT_EQ(gnutls_priority_set_direct(s, spec.priority.c_str(), nullptr), 0);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  std::vector<gnutls_datum_t> protos;
  for (auto& p : spec.alpn) protos.push_back({(unsigned char*)p.data(), (unsigned)p.size()});
  if (!protos.empty()) gnutls_alpn_set_protocols(s, protos.data(), protos.size(), 0);
  gnutls_transport_set_int(s, fd);
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
}

// Reads one byte after the handshake so that the server's verdict on the client's key (which
// comes after the client finished) reaches it.
struct ClientChoice {
  std::string cipher, group;
};
ClientChoice run_client(uint16_t port, const ClientSpec& spec) {
  BlockingClient c(port, spec);
  ClientChoice chosen;
  if (c.rc == 0) {
    chosen = {gnutls_cipher_get_name(gnutls_cipher_get(c.s)), gnutls_group_get_name(gnutls_group_get(c.s))};
    gnutls_record_send(c.s, "ping", 4);
    char b;
    gnutls_record_recv(c.s, &b, 1);
  }
  return chosen;
}

// The server side of a connection test: the configuration of the test certificate and a
// listener on a free loopback port, served by an io_context that the test runs itself.
struct TlsListener {
  std::expected<SharedTlsServerConfig, common::IoError> config;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  const uint16_t port = acceptor.local_endpoint().port();

  explicit TlsListener(std::vector<std::string> alpn = {"h2"})
      : config(build_tls_server_config(certs().file("server.pem").string(), certs().file("server.key").string(),
                                       std::move(alpn))) {}
};

// Tests of server streams accepted on a TlsListener; a test whose configuration could not be
// built stops before it starts.
class TlsListenerTest : public ::testing::Test, protected TlsListener {
 protected:
  void SetUp() override { ASSERT_TRUE(config.has_value()) << config.error().debug(); }
};
class TlsStreamClose : public TlsListenerTest {};
class TlsStreamPoll : public TlsListenerTest {};
class TlsRecords : public TlsListenerTest {};

struct ServerOutcome {
  bool accepted = false;
  std::optional<PubKey> key;
  std::optional<std::string> alpn;
  std::string received;  // what the client sent after the handshake
  std::string client_cipher, client_group;
  std::string error;
};

// Accepts one connection on loopback and runs the server handshake against `spec`.
ServerOutcome handshake_with(const ClientSpec& spec, std::vector<std::string> alpn = {"h2"}) {
  TlsListener server(std::move(alpn));
  EXPECT_TRUE(server.config.has_value()) << (server.config ? "" : server.config.error().debug());
  ServerOutcome out;
  asio::co_spawn(
      server.io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await server.acceptor.async_accept(asio::use_awaitable);
        auto stream = TlsStream::server(std::move(socket), *server.config);
        if (!stream) {
          out.error = stream.error().display();
          co_return;
        }
        auto hs = co_await stream->handshake();
        if (!hs) {
          out.error = hs.error().display();
          co_return;
        }
        out.accepted = true;
        out.key = stream->peer_key();
        out.alpn = stream->alpn();
        uint8_t buf[16];
        while (out.received.size() < 4) {
          auto n = co_await stream->read_some(buf);
          if (!n || *n == 0) break;
          out.received.append(reinterpret_cast<const char*>(buf), *n);
        }
        const uint8_t ok = '!';
        (void)co_await stream->write_all({&ok, 1});
        co_await stream->shutdown();
      },
      asio::detached);
  std::thread client([&] {
    auto chosen = run_client(server.port, spec);
    out.client_cipher = chosen.cipher;
    out.client_group = chosen.group;
  });
  server.io.run();
  client.join();
  return out;
}

TEST(RpkVerifier, AcceptsOnlyTls13ClientsWithAnEd25519RawKey) {
  struct Case {
    const char* name;
    ClientSpec spec;
    bool accepted;
  };
  const Case cases[] = {
      {"Ed25519 raw key", {ClientCred::RawKey, "ed"}, true},
      {"ECDSA raw key", {ClientCred::RawKey, "ec"}, false},
      {"RSA raw key", {ClientCred::RawKey, "rsa"}, false},
      {"X.509 client certificate", {ClientCred::X509, "ed", kClientX509}, false},
      {"no client key", {ClientCred::None, "ed"}, false},
      {"TLS 1.2 only", {ClientCred::RawKey, "ed", kClientRpk12}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = handshake_with(c.spec);
    EXPECT_EQ(out.accepted, c.accepted) << out.error;
    if (c.accepted) {
      ASSERT_TRUE(out.key.has_value());
      EXPECT_EQ(*out.key, ed_pub_key());
      EXPECT_EQ(out.received, "ping");
      EXPECT_EQ(out.client_cipher, "AES-128-GCM");  // the server's order wins
      // Of the key shares a GnuTLS client sends (P-256 and X25519), the cheaper one is taken.
      EXPECT_EQ(out.client_group, "X25519");
    } else {
      EXPECT_FALSE(out.key.has_value());
    }
  }
}

// After a close the descriptor number belongs to whoever the kernel gives it to next: a later
// library call on the old session must fail instead of reading that connection's bytes.
TEST_F(TlsStreamClose, AClosedStreamNeverUsesItsDescriptorNumberAgain) {
  const auto ep = acceptor.local_endpoint();
  asio::ip::tcp::socket old_client(io), new_client(io);
  old_client.connect(ep);
  auto stream = TlsStream::server(acceptor.accept(), *config);
  ASSERT_TRUE(stream.has_value());
  const int number = stream->socket().native_handle();
  new_client.connect(ep);
  auto reused = acceptor.accept();
  reused.native_non_blocking(true);

  stream->socket().close();
  // The next connection now holds the old number, with the start of its ClientHello waiting.
  ASSERT_EQ(::dup2(reused.native_handle(), number), number);
  const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00};
  asio::write(new_client, asio::buffer(hello));

  std::optional<bool> handshake_failed, read_failed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        handshake_failed = !(co_await stream->handshake());
        uint8_t buf[8];
        read_failed = !(co_await stream->read_some(buf));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(2));
  EXPECT_EQ(handshake_failed, true);
  EXPECT_EQ(read_failed, true);
  uint8_t peek[sizeof hello];
  EXPECT_EQ(::recv(number, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), static_cast<ssize_t>(sizeof hello));
  ::close(number);
}

// Accepts one connection and runs the server handshake; the socket has a small send buffer, so
// that it soon stops taking records. The listener may have served an earlier connection.
std::optional<TlsStream> accept_with_small_send_buffer(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                                                       const SharedTlsServerConfig& config) {
  std::optional<TlsStream> stream;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(asio::socket_base::send_buffer_size(4096));
        auto s = TlsStream::server(std::move(socket), config);
        if (s && co_await s->handshake()) stream.emplace(std::move(*s));
      },
      asio::detached);
  io.restart();
  io.run();
  return stream;
}

struct WakeFlag : common::async::Wakeable {
  std::atomic<bool> woken = false;
  std::atomic<int> wakes = 0;
  void wake() override {
    woken = true;
    ++wakes;
  }
};

// After a write that would block, the stream holds the records it sealed, and the caller
// offers the same bytes again; they may have moved to another buffer meanwhile (the HTTP/2
// connection moves what the socket did not take out of its scratch buffer). The client must
// receive every byte once and in order; offering fewer bytes than the waiting record is refused.
TEST_F(TlsStreamPoll, AWriteThatWouldBlockResumesWithTheBytesMovedElsewhere) {

  constexpr std::size_t kTotal = 4 << 20;
  std::vector<uint8_t> sent(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  std::promise<void> start_reading;
  std::string received;
  std::thread client([&, go = start_reading.get_future()]() mutable {
    BlockingClient c(port, ClientSpec{});
    if (c.rc != 0) return;
    go.wait();
    std::vector<char> buf(65536);
    while (received.size() < kTotal) {
      ssize_t n = gnutls_record_recv(c.s, buf.data(), buf.size());
      if (n <= 0) break;
      received.append(buf.data(), static_cast<std::size_t>(n));
    }
  });

  std::optional<TlsStream> stream = accept_with_small_send_buffer(io, acceptor, *config);
  ASSERT_TRUE(stream.has_value());

  auto flag = std::make_shared<WakeFlag>();
  const common::async::Waker waker(flag);
  // The caller's buffer: what is not sent yet, from `pos` on.
  std::vector<uint8_t> buf = sent;
  std::size_t pos = 0;
  int blocked = 0;
  bool refused_short = false;
  std::string failure;
  while (pos < buf.size() && failure.empty()) {
    auto r = stream->poll_write(std::span<const uint8_t>(buf).subspan(pos), waker);
    if (r) {
      if (!r->has_value()) failure = r->error().display();
      if (r->has_value()) pos += **r;
      continue;
    }
    if (++blocked == 1) start_reading.set_value();
    // The rest moves to a fresh buffer, as the connection's output does.
    std::vector<uint8_t> moved(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.end());
    buf = std::move(moved);
    pos = 0;
    io.restart();
    for (int i = 0; i < 100 && !flag->woken; ++i) io.run_one_for(std::chrono::milliseconds(100));
    if (!flag->woken) failure = "the socket never became writable again";
    flag->woken = false;
    if (blocked == 2) {
      auto shorter = stream->poll_write(std::span<const uint8_t>(buf).first(1), waker);
      refused_short = shorter && !shorter->has_value();
    }
  }
  if (blocked == 0) start_reading.set_value();
  if (!failure.empty()) stream->close();
  client.join();
  EXPECT_EQ(failure, "");
  EXPECT_GE(blocked, 2);
  EXPECT_TRUE(refused_short);
  ASSERT_EQ(received.size(), kTotal);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), reinterpret_cast<const uint8_t*>(received.data())));
}

// An owner that finds the stream idle gives its receive buffer back while a write waits for the
// socket: the receive in flight is given up (its owner is woken once to wait again, without a
// buffer), the write wait is not disturbed, and both directions go on afterwards.
TEST_F(TlsStreamPoll, AnIdleReleaseGivesUpOnlyTheReceive) {

  constexpr std::size_t kTotal = 1 << 20;
  std::promise<void> go_on;
  std::size_t received = 0;
  std::thread client([&, go = go_on.get_future()]() mutable {
    BlockingClient c(port, ClientSpec{});
    if (c.rc != 0) return;
    go.wait();
    gnutls_record_send(c.s, "ping", 4);
    std::vector<char> buf(65536);
    while (received < kTotal) {
      ssize_t n = gnutls_record_recv(c.s, buf.data(), buf.size());
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
  });

  std::optional<TlsStream> stream = accept_with_small_send_buffer(io, acceptor, *config);
  ASSERT_TRUE(stream.has_value());

  auto flag = std::make_shared<WakeFlag>();
  const common::async::Waker waker(flag);
  auto settle = [&] {
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  };
  const std::vector<uint8_t> out(kTotal, 0x5a);
  std::size_t pos = 0;
  uint8_t in[64];
  EXPECT_FALSE(stream->poll_read(in, waker).has_value());
  // Writes until the socket takes no more, also after the kernel moved what it held to the client.
  for (int round = 0; round < 20; ++round) {
    while (pos < out.size()) {
      auto r = stream->poll_write(std::span<const uint8_t>(out).subspan(pos), waker);
      if (!r) break;
      ASSERT_TRUE(r->has_value()) << r->error().display();
      pos += **r;
    }
    flag->wakes = 0;
    settle();
    if (flag->wakes == 0) break;
  }
  ASSERT_LT(pos, out.size()) << "the socket never stopped taking records";
  ASSERT_EQ(flag->wakes.load(), 0);
  stream->release_idle();
  settle();
  EXPECT_EQ(flag->wakes.load(), 1);

  go_on.set_value();
  std::string got;
  for (int i = 0; i < 200 && (got.size() < 4 || pos < out.size()); ++i) {
    while (got.size() < 4) {
      auto r = stream->poll_read(in, waker);
      if (!r) break;
      ASSERT_TRUE(r->has_value()) << r->error().display();
      got.append(reinterpret_cast<const char*>(in), **r);
    }
    while (pos < out.size()) {
      auto r = stream->poll_write(std::span<const uint8_t>(out).subspan(pos), waker);
      if (!r) break;
      ASSERT_TRUE(r->has_value()) << r->error().display();
      pos += **r;
    }
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  client.join();
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(received, kTotal);
}

// What a server stream read through the poll forms until `want` bytes, its end or an error.
struct PolledRead {
  std::string data;
  bool ended = false;
  std::string error;
};
// `between` runs whenever the stream waits (e.g. an owner finding it idle).
PolledRead poll_read_until(TlsStream& stream, asio::io_context& io, std::size_t want,
                           const std::function<void()>& between = {}) {
  auto flag = std::make_shared<WakeFlag>();
  const common::async::Waker waker(flag);
  PolledRead out;
  uint8_t buf[4096];
  for (int quiet = 0; out.data.size() < want && quiet < 50;) {
    auto r = stream.poll_read(buf, waker);
    if (r) {
      if (!r->has_value()) {
        out.error = r->error().display();
        break;
      }
      if (**r == 0) {
        out.ended = true;
        break;
      }
      out.data.append(reinterpret_cast<const char*>(buf), **r);
      continue;
    }
    if (between) between();
    flag->woken = false;
    io.restart();
    for (int i = 0; i < 10 && !flag->woken; ++i) io.run_one_for(std::chrono::milliseconds(20));
    if (!flag->woken) ++quiet;
  }
  return out;
}

bool poll_write_all(TlsStream& stream, asio::io_context& io, std::string_view text) {
  auto flag = std::make_shared<WakeFlag>();
  const common::async::Waker waker(flag);
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (int waits = 0; !rest.empty() && waits < 100;) {
    auto r = stream.poll_write(rest, waker);
    if (r) {
      if (!r->has_value()) return false;
      rest = rest.subspan(**r);
      continue;
    }
    ++waits;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return rest.empty();
}

std::string client_recv(gnutls_session_t s, std::size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
    if (n < 0 && !gnutls_error_is_fatal(static_cast<int>(n))) continue;  // a KeyUpdate handled
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A real client asks for our KeyUpdate twice; data flows both ways under the new keys, and each
// side's close_notify ends the other's reading cleanly. The library's session is gone after the
// handshake: our own record layer did all of it.
TEST_F(TlsRecords, KeyUpdatesAskedByTheClientAndCloseNotifyBothWays) {
  std::string client_got, client_after_end;
  int client_end = -1;
  std::thread client([&] {
    BlockingClient c(port, ClientSpec{});
    if (c.rc != 0) return;
    gnutls_record_send(c.s, "one", 3);
    EXPECT_EQ(gnutls_session_key_update(c.s, GNUTLS_KU_PEER), 0);
    gnutls_record_send(c.s, "two", 3);
    client_got = client_recv(c.s, 5);
    EXPECT_EQ(gnutls_session_key_update(c.s, GNUTLS_KU_PEER), 0);
    gnutls_record_send(c.s, "three", 5);
    gnutls_bye(c.s, GNUTLS_SHUT_WR);
    client_after_end = client_recv(c.s, 5);
    char b;
    do {
      client_end = static_cast<int>(gnutls_record_recv(c.s, &b, 1));
    } while (client_end < 0 && !gnutls_error_is_fatal(client_end));
  });
  std::optional<TlsStream> stream = accept_with_small_send_buffer(io, acceptor, *config);
  ASSERT_TRUE(stream.has_value());
  auto first = poll_read_until(*stream, io, 6);
  EXPECT_EQ(first.data, "onetwo");
  EXPECT_TRUE(poll_write_all(*stream, io, "reply"));
  auto second = poll_read_until(*stream, io, 6);
  EXPECT_EQ(second.data, "three");
  EXPECT_TRUE(second.ended) << second.error;
  EXPECT_TRUE(poll_write_all(*stream, io, "again"));
  asio::co_spawn(io, stream->shutdown(), asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  client.join();
  EXPECT_EQ(client_got, "reply");
  EXPECT_EQ(client_after_end, "again");
  EXPECT_EQ(client_end, 0);
  EXPECT_EQ(stream->alpn(), "h2");
  EXPECT_EQ(stream->peer_key(), ed_pub_key());
}

// A session our record layer cannot take over fails the stream at its first poll, in either
// direction and for every poll after it, with the reason; nothing goes out to the peer. A poll
// before the handshake finished is the way there that the server config leaves.
TEST_F(TlsRecords, ASessionThatCannotBeTakenOverFailsTheStream) {
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read first" : "write first");
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto stream = TlsStream::server(acceptor.accept(), *config);
    ASSERT_TRUE(stream.has_value());
    auto flag = std::make_shared<WakeFlag>();
    const common::async::Waker waker(flag);
    uint8_t in[16];
    const uint8_t out[] = {'d', 'a', 't', 'a'};
    auto read = [&] { return stream->poll_read(in, waker); };
    auto write = [&] { return stream->poll_write(out, waker); };
    const TlsStream::PollResult results[] = {read_first ? read() : write(), read_first ? write() : read(), read()};
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << "the stream waits instead of failing";
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().display(), "TLS session not taken over: the handshake has not finished");
    }
    io.restart();
    io.poll();
    EXPECT_EQ(flag->wakes.load(), 0);
    boost::system::error_code ec;
    EXPECT_EQ(client.available(ec), 0u);
  }
}

// Each KeyUpdate costs us a key derivation for a few bytes of the peer's: a ninth one within a
// second ends the stream, as the library's own limit did; eight pass.
TEST_F(TlsRecords, AFloodOfKeyUpdatesEndsTheStream) {
  for (const int updates : {8, 9}) {
    std::promise<void> done;
    std::thread client([&, finish = done.get_future()] {
      BlockingClient c(port, ClientSpec{});
      if (c.rc != 0) return;
      for (int i = 0; i < updates; ++i) EXPECT_EQ(gnutls_session_key_update(c.s, 0), 0);
      gnutls_record_send(c.s, "data", 4);
      finish.wait();
    });
    std::optional<TlsStream> stream = accept_with_small_send_buffer(io, acceptor, *config);
    ASSERT_TRUE(stream.has_value());
    auto r = poll_read_until(*stream, io, 4);
    done.set_value();
    client.join();
    stream->close();
    if (updates == 8) {
      EXPECT_EQ(r.data, "data") << r.error;
    } else {
      EXPECT_EQ(r.error, "Too many handshake packets have been received. (alert sent: unexpected_message)");
    }
  }
}

// A record whose ciphertext was changed on the way fails the stream with bad_record_mac, which
// the client receives.
TEST_F(TlsRecords, ATamperedRecordEndsTheStreamWithBadRecordMac) {
  int client_rc = 0;
  int client_alert = -1;
  std::thread client([&] {
    BlockingClient c(port, ClientSpec{});
    if (c.rc != 0) return;
    std::vector<uint8_t> forged = {23, 3, 3, 0, 32};
    forged.resize(forged.size() + 32, 0x42);
    ASSERT_EQ(::send(c.fd, forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));
    char b;
    client_rc = static_cast<int>(gnutls_record_recv(c.s, &b, 1));
    if (client_rc == GNUTLS_E_FATAL_ALERT_RECEIVED) client_alert = static_cast<int>(gnutls_alert_get(c.s));
  });
  std::optional<TlsStream> stream = accept_with_small_send_buffer(io, acceptor, *config);
  ASSERT_TRUE(stream.has_value());
  auto r = poll_read_until(*stream, io, 1);
  EXPECT_EQ(r.error, "Decryption has failed. (alert sent: bad_record_mac)");
  client.join();
  stream->close();
  EXPECT_EQ(client_rc, GNUTLS_E_FATAL_ALERT_RECEIVED);
  EXPECT_EQ(client_alert, GNUTLS_A_BAD_RECORD_MAC);
}

// The client's records reach the socket a few bytes at a time, each piece only once the stream
// waits for more; the stream reassembles them, also when its owner releases the receive buffer
// while a record is half there.
std::vector<uint8_t>* g_captured = nullptr;
TEST_F(TlsRecords, RecordsSplitOverManyReadsAreReassembled) {
  std::string text(20000, 0);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  std::vector<uint8_t> captured;
  std::promise<int> sealed;  // the client's descriptor, once its records are captured
  std::promise<void> done;
  std::thread client([&, finish = done.get_future()] {
    BlockingClient c(port, ClientSpec{});
    if (c.rc != 0) {
      sealed.set_value(-1);
      return;
    }
    g_captured = &captured;
    gnutls_transport_set_vec_push_function(c.s, [](gnutls_transport_ptr_t, const giovec_t* iov, int n) -> ssize_t {
      ssize_t total = 0;
      for (int i = 0; i < n; ++i) {
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        g_captured->insert(g_captured->end(), p, p + iov[i].iov_len);
        total += static_cast<ssize_t>(iov[i].iov_len);
      }
      return total;
    });
    gnutls_record_send(c.s, text.data(), RecordLayer::kMaxPlaintext);
    gnutls_record_send(c.s, text.data() + RecordLayer::kMaxPlaintext, text.size() - RecordLayer::kMaxPlaintext);
    sealed.set_value(c.fd);
    finish.wait();
  });
  std::optional<TlsStream> stream = accept_with_small_send_buffer(io, acceptor, *config);
  ASSERT_TRUE(stream.has_value());
  const int fd = sealed.get_future().get();
  ASSERT_GE(fd, 0);
  ASSERT_GT(captured.size(), text.size());
  const std::size_t steps[] = {1, 2, 3, 4, 700, 5, 4096};
  std::size_t pos = 0, slices = 0;
  int waits = 0;
  auto r = poll_read_until(*stream, io, text.size(), [&] {
    ++waits;
    if (waits % 3 == 0) stream->release_idle();
    if (pos == captured.size()) return;
    const std::size_t n = std::min(steps[slices++ % std::size(steps)], captured.size() - pos);
    ASSERT_EQ(::send(fd, captured.data() + pos, n, 0), static_cast<ssize_t>(n));
    pos += n;
  });
  done.set_value();
  client.join();
  stream->close();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.data, text);
  EXPECT_EQ(pos, captured.size());
  EXPECT_GT(slices, 20u);
}

TEST(RpkVerifier, OnlyTheExactEd25519EncodingPasses) {
  std::vector<uint8_t> spki(std::begin(kEd25519SpkiPrefix), std::end(kEd25519SpkiPrefix));
  spki.resize(44, 0xab);
  EXPECT_TRUE(is_ed25519_spki(spki));
  auto longer = spki;
  longer.push_back(0);
  EXPECT_FALSE(is_ed25519_spki(longer));
  auto other_oid = spki;
  other_oid[8] = 0x71;  // Ed448
  EXPECT_FALSE(is_ed25519_spki(other_oid));
}

TEST(RpkVerifier, PeerKeyIsTheLastThirtyTwoBytesOfTheFirstEntry) {
  std::vector<uint8_t> entry(44);
  for (std::size_t i = 0; i < entry.size(); ++i) entry[i] = static_cast<uint8_t>(i);
  std::vector<std::vector<uint8_t>> list{entry, std::vector<uint8_t>(50, 7)};
  auto key = peer_key_from_certificates(list);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->bytes[0], 12);
  EXPECT_EQ(key->bytes[31], 43);
  EXPECT_FALSE(peer_key_from_certificates({}).has_value());
  std::vector<std::vector<uint8_t>> short_entry{std::vector<uint8_t>(31, 1)};
  EXPECT_FALSE(peer_key_from_certificates(short_entry).has_value());
}

TEST(TlsConfig, SecretsNeverReachAKeyLogFile) {
  // A fresh process, so that the library reads the variable set here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto path = certs().dir / "keylog.txt";
        ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
        auto out = handshake_with(ClientSpec{});
        std::exit(out.accepted && !fs::exists(path) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TlsConfig, AlpnSelectsH2WhenOfferedAndNothingOtherwise) {
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string> selected;
  };
  const Case cases[] = {
      {{"h2"}, "h2"},
      {{"http/1.1", "h2"}, "h2"},
      {{"http/1.1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered.size());
    ClientSpec spec;
    spec.alpn = c.offered;
    auto out = handshake_with(spec);
    EXPECT_TRUE(out.accepted) << out.error;
    EXPECT_EQ(out.alpn, c.selected);
  }
}

TEST(TlsConfig, DerIsChosenByTheExtensionInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"server.DER", true}, {"server.Der", true}, {"server.der", true}, {"/a.b/server.der", true},
      {"server.pem", false}, {"server", false},   {".der", false},      {"dir.der/server", false},
  };
  for (auto [path, der] : cases) EXPECT_EQ(is_der_path(path), der) << path;
}

TEST(TlsConfig, LoadsPemAndDerFilesAndReportsTheFirstError) {
  const auto& c = certs();
  auto dir = c.dir / "formats";
  fs::create_directories(dir);
  auto pem_cert = read_all(c.file("server.pem"));
  auto pem_key = read_all(c.file("server.key"));
  write_all(dir / "server.DER", read_all(c.file("server.der")));
  write_all(dir / "key.Der", read_all(c.file("serverkey.der")));
  write_all(dir / "server", pem_cert);
  write_all(dir / ".der", pem_cert);  // only an extension: read as PEM
  write_all(dir / "cert-then-key.pem", pem_cert + pem_key);
  write_all(dir / "only-key.pem", pem_key);
  write_all(dir / "garbage.der", "not a key");
  write_all(dir / "broken.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");

  struct Case {
    const char* name;
    fs::path cert;
    fs::path key;
    std::optional<common::IoErrorKind> error;
    std::string text;  // checked when not empty
  };
  const Case cases[] = {
      {"PEM chain and key", c.file("server.pem"), c.file("server.key"), std::nullopt, ""},
      {"DER chain and key, mixed case", dir / "server.DER", dir / "key.Der", std::nullopt, ""},
      {"PEM without extension", dir / "server", c.file("server.key"), std::nullopt, ""},
      {"PEM named .der", dir / ".der", c.file("server.key"), std::nullopt, ""},
      {"key file with a certificate first", c.file("server.pem"), dir / "cert-then-key.pem", std::nullopt, ""},
      {"chain file with only a key", dir / "only-key.pem", c.file("server.key"), common::IoErrorKind::InvalidData,
       "invalid certificate file ORVANTA_SP_CERT_PATH=" + (dir / "only-key.pem").string() +
           ": certificate chain file did not contain any certificates"},
      {"both missing: the key's error", dir / "missing.pem", dir / "missing.key", common::IoErrorKind::NotFound,
       "cannot read the key file ORVANTA_SP_KEY_PATH=" + (dir / "missing.key").string() +
           ": No such file or directory (os error 2)"},
      {"missing key, bad chain: the key's error", dir / "only-key.pem", dir / "missing.key",
       common::IoErrorKind::NotFound, ""},
      {"missing chain", dir / "missing.pem", c.file("server.key"), common::IoErrorKind::NotFound,
       "cannot read the certificate file ORVANTA_SP_CERT_PATH=" + (dir / "missing.pem").string() +
           ": No such file or directory (os error 2)"},
      {"unrecognised DER key", c.file("server.pem"), dir / "garbage.der", common::IoErrorKind::InvalidData,
       "invalid key file ORVANTA_SP_KEY_PATH=" + (dir / "garbage.der").string() + ": unknown or invalid key format"},
      {"PEM key file without a key", c.file("server.pem"), c.file("server.pem"), common::IoErrorKind::InvalidData, ""},
      {"malformed PEM key", c.file("server.pem"), dir / "broken.pem", common::IoErrorKind::InvalidData, ""},
      {"key does not match the chain", c.file("server.pem"), c.file("other.key"), common::IoErrorKind::Other, ""},
      {"Ed25519 key of another pair", c.file("ed.crt"), c.file("ed2.key"), common::IoErrorKind::Other,
       "the key file ORVANTA_SP_KEY_PATH=" + c.file("ed2.key").string() +
           " does not belong to the certificate file ORVANTA_SP_CERT_PATH=" + c.file("ed.crt").string() +
           ": The certificate and the given key do not match."},
      {"Ed25519 certificate with its own key", c.file("ed.crt"), c.file("ed.key"), std::nullopt, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = build_tls_server_config(k.cert.string(), k.key.string(), {"h2"});
    if (!k.error) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *k.error) << r.error().debug();
    if (!k.text.empty()) {
      EXPECT_EQ(r.error().display(), k.text);
    }
  }
}

// A self-signed Ed25519 certificate of ed.key valid until `not_after` ("2002-01-01 00:00:00 UTC").
fs::path certificate_until(const std::string& not_after) {
  const auto& c = certs();
  const fs::path dir = c.dir / "expiry";
  fs::create_directories(dir);
  std::string stem = not_after.substr(0, 10);
  const fs::path tmpl = dir / (stem + ".tmpl"), out = dir / (stem + ".pem");
  std::ofstream(tmpl) << "cn=localhost\nactivation_date=\"2000-01-01 00:00:00 UTC\"\nexpiration_date=\"" << not_after
                      << "\"\ntls_www_server\nsigning_key\n";
  orv_test::run_tool("certtool --generate-self-signed --load-privkey " + c.file("ed.key").string() + " --template " +
                     tmpl.string() + " --outfile " + out.string());
  return out;
}

TEST(TlsConfig, TheChainExpiresWithItsEarliestCertificate) {
  const fs::path late = certificate_until("2040-06-01 00:00:00 UTC");
  const fs::path early = certificate_until("2030-03-04 05:06:07 UTC");
  const fs::path chain = certs().dir / "expiry" / "chain.pem";
  write_all(chain, read_all(late) + read_all(early));
  using std::chrono::system_clock;
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
    return system_clock::time_point(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(h) +
           std::chrono::minutes(min) + std::chrono::seconds(s);
  };
  EXPECT_EQ(certificate_chain_not_after(late.string()), at(2040, 6, 1, 0, 0, 0));
  EXPECT_EQ(certificate_chain_not_after(chain.string()), at(2030, 3, 4, 5, 6, 7));
  auto missing = certificate_chain_not_after((certs().dir / "missing.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, common::IoErrorKind::NotFound);
}

TEST(TlsConfig, ACertificateNearItsEndIsWarnedAbout) {
  using namespace std::chrono;
  const fs::path cert = certificate_until("2030-03-04 05:06:07 UTC");
  const auto end = system_clock::time_point(sys_days(year(2030) / 3 / 4)) + hours(5) + minutes(6) + seconds(7);
  const std::string file = " cert=" + cert.string() + " not_after=2030-03-04T05:06:07Z";
  struct Case {
    system_clock::time_point now;
    std::string line;  // empty: no warning
  };
  const Case cases[] = {
      {end - days(31), ""},
      {end - days(30) - seconds(1), ""},
      {end - days(30), "WARN orvanta_sp: certificate expires soon" + file + " days_left=30"},
      {end - hours(1), "WARN orvanta_sp: certificate expires soon" + file + " days_left=0"},
      {end, "WARN orvanta_sp: certificate expired" + file},
      {end + days(400), "WARN orvanta_sp: certificate expired" + file},
  };
  for (const auto& c : cases) {
    auto& log = common::testing::LogCapture::start("info");
    orvanta_p2p::server::warn_certificate_expiry(cert.string(), c.now);
    EXPECT_EQ(log.events(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  auto& log = common::testing::LogCapture::start("info");
  orvanta_p2p::server::warn_certificate_expiry((certs().dir / "missing.pem").string(), end);
  EXPECT_TRUE(log.events().empty()) << "an unreadable file is reported by loading it";
}

}  // namespace

}  // namespace tls_test_file
