// The HTTP/3 layer over the binding over velk on real loopback sockets (h3-hello in this process,
// on io_context worker threads), against independent clients: nghttp3's client connection for
// requests and extended CONNECT, the test peer's own client for HTTP datagrams, and the ways a
// peer can end the connection as the HTTP/3 layer reports them.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client.hpp"
#include "echo_server.hpp"
#include "h3_client.hpp"
#include "h3_nghttp3.hpp"
#include "hello_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic_test_peer::QuicClient;
namespace h3 = quic_test_peer::h3;

// Waits end on the awaited event; the bound only has to outlast a loaded (or sanitized) machine.
constexpr auto kWait = 20s;

class Hello {
 public:
  explicit Hello(uint64_t idle_timeout_ms = 30000) : work_(asio::make_work_guard(io_)) {
    velk_echo::EchoOptions opts;
    opts.alpn = {"h3"};
    opts.idle_timeout_ms = idle_timeout_ms;
    auto s = h3_hello::HelloServer::start(io_, *common::SocketAddr::parse("[::1]:0"), velk_echo::server_config_self_signed(opts));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    server_ = std::move(*s);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Hello() {
    // The close reads the server's endpoint until it ends: nothing it uses goes before.
    auto closing = asio::co_spawn(io_, server_->shutdown(), asio::use_future);
    if (closing.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the endpoint did not become idle";
      closing.wait();
    }
    server_->release();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  h3_hello::HelloStats& stats() { return server_->stats(); }
  std::unique_ptr<QuicClient> connect(uint64_t idle_timeout_ms = 30000) {
    quic_test_peer::ClientConfig c;
    c.server = *quic_test_peer::Address::parse(server_->local_addr().to_string());
    c.idle_timeout_ms = idle_timeout_ms;
    auto client = QuicClient::connect(c);
    EXPECT_TRUE(client);
    if (!client) return nullptr;
    EXPECT_TRUE((*client)->run_until([&] { return (*client)->handshake_confirmed(); }, kWait));
    return std::move(*client);
  }
  // How the server's HTTP/3 connections ended, once `n` have.
  std::vector<std::string> ends(std::size_t n, QuicClient* client) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      {
        std::lock_guard lock(stats().mu);
        if (stats().ends.size() >= n || std::chrono::steady_clock::now() > until) return stats().ends;
      }
      if (client && !client->finished()) client->run_for(5ms);
      else std::this_thread::sleep_for(1ms);
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<h3_hello::HelloServer> server_;
  std::vector<std::thread> threads_;
};

h3::RequestSpec request(std::string method, std::string path, std::optional<std::string> protocol = std::nullopt) {
  h3::RequestSpec r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.protocol = std::move(protocol);
  r.authority = "sp.example";
  return r;
}

TEST(Interop, Nghttp3GetReachesTheServerAndItsNotFoundReachesTheClient) {
  Hello hello;
  auto client = hello.connect();
  ASSERT_TRUE(client);
  auto h3 = h3::Nghttp3Client::start(*client);
  ASSERT_TRUE(h3) << h3.error();
  auto spec = request("GET", "/some/path?q=1");
  spec.headers.push_back({"user-agent", "nghttp3-client"});
  auto id = (*h3)->request(spec);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(client->run_until([&] { return (*h3)->response(*id).complete; }, kWait)) << (*h3)->error();
  const auto& r = (*h3)->response(*id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found\n");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "content-type");
  EXPECT_TRUE((*h3)->error().empty()) << "nghttp3 accepted our SETTINGS and frames: " << (*h3)->error();

  auto seen = hello.stats().requests_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.method, "GET");
  EXPECT_EQ(seen[0].head.scheme, "https");
  EXPECT_EQ(seen[0].head.authority, "sp.example");
  EXPECT_EQ(seen[0].head.path, "/some/path?q=1");
  EXPECT_EQ(seen[0].head.path_without_query(), "/some/path");
  EXPECT_FALSE(seen[0].head.protocol);
  EXPECT_EQ(seen[0].head.headers.first("user-agent"), "nghttp3-client");

  // Several requests, one after another, on the same connection.
  for (int i = 0; i < 3; ++i) {
    auto next = (*h3)->request(request("POST", "/x"));
    ASSERT_TRUE(next);
    ASSERT_TRUE(client->run_until([&] { return (*h3)->response(*next).complete; }, kWait));
    EXPECT_EQ((*h3)->response(*next).status, 404);
  }
  EXPECT_EQ(hello.stats().requests.load(), 4u);
  // nghttp3's SETTINGS were accepted; nghttp3 0.8 announces no HTTP datagrams. The control stream
  // and the first request stream are independent, so the first request may be read before the
  // SETTINGS are; by the last request, several round trips later, they have been.
  seen = hello.stats().requests_seen();
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_TRUE(seen.back().peer_settings);
  EXPECT_FALSE(seen.back().peer_settings->h3_datagram);
}

TEST(Interop, Nghttp3ExtendedConnectCarriesItsProtocol) {
  Hello hello;
  auto client = hello.connect();
  ASSERT_TRUE(client);
  auto h3 = h3::Nghttp3Client::start(*client);
  ASSERT_TRUE(h3) << h3.error();
  auto id = (*h3)->request(request("CONNECT", "/chat", "websocket"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(client->run_until([&] { return (*h3)->response(*id).complete; }, kWait)) << (*h3)->error();
  EXPECT_EQ((*h3)->response(*id).status, 200);
  auto seen = hello.stats().requests_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.method, "CONNECT");
  EXPECT_EQ(seen[0].head.protocol, "websocket");
  EXPECT_EQ(seen[0].head.path, "/chat");
}

TEST(Interop, HttpDatagramsRoundTripThroughTheOwnClient) {
  Hello hello;
  auto client = hello.connect();
  ASSERT_TRUE(client);
  h3::H3Client h3(*client);
  ASSERT_TRUE(h3.start());
  auto spec = request("CONNECT", "/.well-known/masque/udp/127.0.0.1/9/", "connect-udp");
  spec.headers.push_back({"capsule-protocol", "?1"});
  auto id = h3.request(spec, false);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client->run_until([&] { return h3.response(*id).status && h3.settings(); }, kWait)) << h3.error();
  EXPECT_EQ(h3.response(*id).status, 200);

  // Our SETTINGS as the client read them: grease, then 0x6, 0x8, 0x2b603742, 0x33, 0x2b603743.
  ASSERT_TRUE(h3.settings());
  const auto& s = *h3.settings();
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s.at(0x6), (uint64_t{1} << 62) - 1);
  EXPECT_EQ(s.at(0x8), 1u);
  EXPECT_EQ(s.at(0x33), 1u);
  EXPECT_EQ(s.at(0x2b603742), 0u);
  EXPECT_EQ(s.at(0x2b603743), 0u);

  const std::string texts[] = {"one", "two", std::string(1000, 'x')};
  for (const auto& t : texts) h3.send_datagram(*id, {reinterpret_cast<const uint8_t*>(t.data()), t.size()});
  ASSERT_TRUE(client->run_until([&] { return h3.datagrams().size() >= 3; }, kWait));
  std::multiset<std::string> got;
  for (const auto& d : h3.datagrams()) {
    EXPECT_EQ(d.stream, *id);
    got.emplace(d.payload.begin(), d.payload.end());
  }
  EXPECT_EQ(got, std::multiset<std::string>(std::begin(texts), std::end(texts)));
  EXPECT_EQ(hello.stats().datagrams_echoed.load(), 3u);
  auto seen = hello.stats().requests_seen();
  ASSERT_EQ(seen.size(), 1u);
  // The echoes prove the server read our H3_DATAGRAM setting (it sends no datagram before). The
  // request itself may have been read before the control stream, so its record may lack them.
  if (seen[0].peer_settings) {
    EXPECT_TRUE(seen[0].peer_settings->h3_datagram);
    EXPECT_TRUE(seen[0].peer_settings->enable_connect_protocol);
  }
  EXPECT_EQ(seen[0].head.headers.first("capsule-protocol"), "?1");

  // Ending the request stream ends the tunnel: the server finishes its side.
  h3.finish(*id);
  ASSERT_TRUE(client->run_until([&] { return h3.response(*id).complete; }, kWait));
  EXPECT_TRUE(h3.error().empty()) << h3.error();
}

// How the HTTP/3 layer over the binding reports the ways a peer ends the connection.
struct EndCase {
  const char* name;
  bool idle;
  void (*end)(QuicClient&);
  const char* expected;
};

const EndCase kEnds[] = {
    {"application_close", false, [](QuicClient& c) { c.close(0x10c, "a reason nobody keeps"); }, "Transport(ApplicationClose(0x10c))"},
    {"orderly_close", false, [](QuicClient& c) { c.close(0x100, ""); }, "NoMoreRequests"},
    {"idle_timeout", true, [](QuicClient&) {}, "Transport(Timeout)"},
    {"transport_error", false, [](QuicClient& c) { c.close_with_transport_error(0xa, "bad"); },
     "Transport(Undefined(ConnectionClosed(ConnectionClose { error_code: PROTOCOL_VIOLATION, frame_type: None, reason: b\"bad\" })))"},
};

class PeerEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(PeerEnds, AsTheHttp3LayerSeesThem) {
  const EndCase& c = GetParam();
  Hello hello(c.idle ? 300 : 30000);
  auto client = hello.connect(c.idle ? 300 : 30000);
  ASSERT_TRUE(client);
  h3::H3Client h3(*client);
  ASSERT_TRUE(h3.start());
  ASSERT_TRUE(client->run_until([&] { return h3.settings().has_value(); }, kWait)) << "the HTTP/3 connection is set up";
  c.end(*client);
  // For the idle case the client stays silent from here on.
  auto ends = hello.ends(1, nullptr);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeerEnds, ::testing::ValuesIn(kEnds), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
