#include "orvanta-p2p/server/prometheus.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/log_budget.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "orvanta-p2p/server/metrics.hpp"

namespace metrics_listener_test_file {

namespace {

namespace asio = boost::asio;
namespace prom = orvanta_p2p::server::prometheus;
namespace metrics = orvanta_p2p::server::metrics;

// Only bounds a failure where the server has much to do first (a sanitized build on a loaded
// machine takes long over it): the waits end on their events.
constexpr std::chrono::seconds kLoadedWait(60);

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A plain blocking socket client with a receive timeout, so that a misbehaving server fails the
// test instead of hanging it.
class Client {
 public:
  // `source`: the loopback address to connect from (all of 127.0.0.0/8 is local);
  // `receive_buffer`: a fixed receive buffer of that size (0: the kernel's, which grows);
  // `receive_timeout`: how long a read waits for the server's next bytes.
  explicit Client(uint16_t port, const char* source = nullptr, int receive_buffer = 0,
                  std::chrono::seconds receive_timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    local_port_ = ntohs(local.sin_port);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  uint16_t local_port() const { return local_port_; }

  void send(std::string_view raw) { ASSERT_EQ(::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL), ssize_t(raw.size())); }

  std::optional<Response> read_response() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return std::nullopt;
    auto head_end = buf_.find("\r\n\r\n");
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    Response r;
    std::size_t pos = head.find("\r\n");
    std::string status_line = head.substr(0, pos);
    if (!status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
      pos = next;
    }
    std::size_t length = std::stoul(r.headers.at("content-length"));
    while (buf_.size() < length)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Bytes received and not read yet.
  int queued() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return n;
  }

  // True when the server closed the connection (and sent nothing more).
  bool closed_by_server() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // The same, without waiting: false while the connection is open.
  bool closed_already() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, std::size_t(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  uint16_t local_port_ = 0;
  std::string buf_;
};

std::string get(std::string_view target, std::vector<std::string> extra_headers = {}) {
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n", target);
  for (auto& h : extra_headers) req += h + "\r\n";
  return req + "\r\n";
}

class MetricsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = metrics::Gauge::create(registry_, "orvanta_sp_peers", "Number of peers.");
    g.set(0);
    logs_ = &common::testing::LogCapture::start();
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t start(std::optional<std::string> token, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                 int threads = 1, std::optional<std::chrono::milliseconds> request_deadline = std::nullopt) {
    std::promise<common::SocketAddr> bound;
    prom::ListenerConfig cfg;
    cfg.connection_limit = limit;
    // By default no request deadline earlier than the connection's limit, unless a test sets one.
    cfg.request_deadline = request_deadline.value_or(limit);
    cfg.registry = &registry_;
    cfg.on_bound = [&](const common::SocketAddr& a) { bound.set_value(a); };
    prom::spawn_serve_metrics(io_.get_executor(), *common::SocketAddr::parse("127.0.0.1:0"), std::move(token),
                              std::move(cfg));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    return bound.get_future().get().port;
  }

  // A new connection gets its scrape answered, after at most a few tries (a connection that
  // just ended is given back on the listener's strand shortly after).
  static bool eventually_served(uint16_t port) {
    for (int i = 0; i < 50; ++i) {
      Client c(port);
      c.send(get("/metrics"));
      if (auto r = c.read_response(); r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Without the time stamp: "WARN target: message a=b".
  std::vector<std::string> lines() { return logs_->events(); }
  bool logged(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // The line is written on the listener's thread after the socket is closed.
  bool eventually_logged(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      if (logged(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  metrics::Registry registry_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  common::testing::LogCapture* logs_ = nullptr;
};

TEST_F(MetricsListenerTest, StatusCodesAndAuthorization) {
  const uint16_t port = start(std::string("s3cret"));
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string body = "x=1";
  const std::vector<Case> cases = {
      {"no header", get("/metrics"), 401},
      {"lower-case scheme", get("/metrics", {"Authorization: bearer s3cret"}), 401},
      {"two spaces", get("/metrics", {"Authorization: Bearer  s3cret"}), 401},
      {"shorter token", get("/metrics", {"Authorization: Bearer s3cre"}), 401},
      {"longer token", get("/metrics", {"Authorization: Bearer s3crett"}), 401},
      {"one byte different", get("/metrics", {"Authorization: Bearer s3creT"}), 401},
      {"scheme only", get("/metrics", {"Authorization: Bearer"}), 401},
      {"first header counts (wrong)", get("/metrics", {"Authorization: Bearer nope", "Authorization: Bearer s3cret"}), 401},
      {"first header counts (right)", get("/metrics", {"Authorization: Bearer s3cret", "Authorization: Bearer nope"}), 200},
      {"exact header", get("/metrics", {"Authorization: Bearer s3cret"}), 200},
      {"query is not part of the path", get("/metrics?x=1", {"Authorization: Bearer s3cret"}), 200},
      {"POST like GET",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\nContent-Length: 3\r\n\r\n" + body, 200},
      {"trailing slash", get("/metrics/", {"Authorization: Bearer s3cret"}), 404},
      {"root without token", get("/"), 404},
      {"case-sensitive path", get("/Metrics", {"Authorization: Bearer s3cret"}), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->headers["content-type"], "text/plain; version=0.0.4");
      // The registry's series, and the listener's own count of the connections it dropped.
      EXPECT_EQ(r->body,
                "# HELP orvanta_sp_metrics_connections_dropped_total Connections to the metrics listener closed "
                "unserved: they found every slot taken and lost their place in the queue, or no slot came free for "
                "them in time.\n# TYPE orvanta_sp_metrics_connections_dropped_total counter\n"
                "orvanta_sp_metrics_connections_dropped_total 0\n"
                "# HELP orvanta_sp_peers Number of peers.\n# TYPE orvanta_sp_peers gauge\norvanta_sp_peers 0\n");
      EXPECT_FALSE(r->headers.contains("connection"));
    } else {
      EXPECT_EQ(r->body, c.status == 401 ? "Unauthorized" : "Not Found");
      EXPECT_EQ(r->headers["connection"], "close");
      EXPECT_TRUE(client.closed_by_server());
    }
    // Only the refusal for want of the token names the scheme to use.
    if (c.status == 401)
      EXPECT_EQ(r->headers["www-authenticate"], "Bearer");
    else
      EXPECT_FALSE(r->headers.contains("www-authenticate"));
  }
  EXPECT_TRUE(logged("TRACE orvanta_p2p::server::prometheus: non-metrics path accessed path=/metrics/"));
  for (const auto& l : lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << "token logged: " << l;
}

// A scrape from each of `sources` is answered (within `wait` of the server's last bytes).
void expect_scrapes_answered(uint16_t port, std::initializer_list<const char*> sources = {"127.0.0.1"},
                             std::chrono::seconds wait = std::chrono::seconds(5)) {
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    Client scrape(port, source, 0, wait);
    scrape.send(get("/metrics"));
    auto r = scrape.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(MetricsListenerTest, NoTokenMeansNoCheck) { expect_scrapes_answered(start(std::nullopt)); }

TEST_F(MetricsListenerTest, EmptyTokenMeansNoCheck) { expect_scrapes_answered(start(std::string())); }

TEST_F(MetricsListenerTest, KeepAliveConnectionIsServedUntilTheClientCloses) {
  const uint16_t port = start(std::nullopt);
  uint16_t client_port = 0;
  {
    Client client(port);
    client_port = client.local_port();
    for (int i = 0; i < 2; ++i) {
      client.send(get("/metrics"));
      auto r = client.read_response();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
    }
  }
  Client next(port);
  next.send(get("/metrics"));
  ASSERT_TRUE(next.read_response().has_value());
  EXPECT_TRUE(logged(fmt::format("TRACE orvanta_p2p::server::prometheus: Prometheus connection handled addr=127.0.0.1:{}",
                                 client_port)));
}

TEST_F(MetricsListenerTest, ConnectionLimitDropsIdleAndKeptAliveClients) {
  const uint16_t port = start(std::nullopt, std::chrono::milliseconds(200));
  uint16_t idle_port = 0, kept_port = 0;
  {
    Client idle(port);  // sends nothing
    idle_port = idle.local_port();
    EXPECT_TRUE(idle.closed_by_server());
  }
  {
    Client kept(port);
    kept_port = kept.local_port();
    kept.send(get("/metrics"));
    auto r = kept.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(kept.closed_by_server());
  }
  Client after(port);
  after.send(get("/metrics"));
  ASSERT_TRUE(after.read_response().has_value()) << "the listener goes on after a timeout";
  for (auto p : {idle_port, kept_port})
    EXPECT_TRUE(logged(fmt::format(
        "ERROR orvanta_p2p::server::prometheus: Prometheus server timeout after 200 ms for 127.0.0.1:{}", p)));
}

TEST_F(MetricsListenerTest, AnIdleConnectionDoesNotDelayAScrape) {
  // A limit far beyond the client's read timeout: a scrape queued behind the idle connection
  // would not be answered in time.
  const uint16_t port = start(std::string("t"), std::chrono::milliseconds(60000));
  Client idle(port);
  ASSERT_TRUE(idle.connected());
  Client scrape(port);
  scrape.send(get("/metrics", {"Authorization: Bearer t"}));
  auto r = scrape.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(MetricsListenerTest, ConnectionsBeyondSixteenTakeTheSlotOfTheLongestIdle) {
  const uint16_t port = start(std::nullopt, std::chrono::milliseconds(60000));
  // Four sources with four kept-alive connections each, all idle after their answer.
  std::vector<std::unique_ptr<Client>> idle;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 4; ++i) {
      idle.push_back(std::make_unique<Client>(port, source));
      idle.back()->send(get("/metrics"));
      ASSERT_TRUE(idle.back()->read_response().has_value()) << source << " " << i;
    }
  }
  Client newer(port, "127.0.0.5");
  newer.send(get("/metrics"));
  auto r = newer.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // Sixteen stay open: the one idle longest gave its slot up, the others are still served.
  EXPECT_TRUE(idle.front()->closed_by_server());
  idle[1]->send(get("/metrics"));
  ASSERT_TRUE(idle[1]->read_response().has_value());
}

TEST_F(MetricsListenerTest, SilentConnectionsFromOneAddressLockNoScrapeOut) {
  // Neither deadline helps here: the slots alone must keep room for the scrapes.
  const uint16_t port = start(std::nullopt, std::chrono::milliseconds(60000));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<Client>(port, "127.0.0.1"));
  // And the rest of the table filled from three more addresses.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<Client>(port, source));
  expect_scrapes_answered(port, {"127.0.0.1", "127.0.0.5"});
  EXPECT_TRUE(silent.front()->closed_by_server());
}

// Sixteen sources open idle connections as fast as they can while a scraper's request reaches the
// server a little after its connect (a first segment retransmitted on a real path): the scrape is
// answered. It may wait for a slot, but none of the idle ones displaces it.
TEST_F(MetricsListenerTest, ALateRequestIsAnsweredBesideAFloodOfIdleConnections) {
  const uint16_t port = start(std::nullopt, std::chrono::milliseconds(10000), 1, std::chrono::milliseconds(2000));
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int source = 1; source <= 16; ++source) {
    flood.emplace_back([&, source] {
      const std::string from = fmt::format("127.0.0.{}", source);
      std::vector<std::unique_ptr<Client>> open;  // the last 8 it opened stay open
      for (std::size_t n = 0; !stop; ++n) {
        auto c = std::make_unique<Client>(port, from.c_str());
        if (open.size() < 8) open.push_back(std::move(c));
        else open[n % 8] = std::move(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (auto delay : {100, 300, 100, 300}) {
    SCOPED_TRACE(delay);
    Client scrape(port, "127.0.0.100");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // As a scraper that does not keep its connection: the next scrape's source holds no slot.
    scrape.send(get("/metrics", {"Connection: close"}));
    auto r = scrape.read_response();
    EXPECT_TRUE(r.has_value()) << "closed unanswered";
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(scrape.closed_by_server());
    }
  }
  stop = true;
  for (auto& t : flood) t.join();
}

// Addresses 127.0.2.1, 127.0.2.2, ... open connections that send nothing, in turn, each
// `per_second` a second, until it ends; what the server closed is closed here too.
class IdleFlood {
 public:
  IdleFlood(uint16_t port, int addresses, int per_second) {
    thread_ = std::thread([this, port, addresses, per_second] {
      std::vector<std::unique_ptr<Client>> open;
      const auto step = std::chrono::microseconds(1'000'000 / (addresses * per_second));
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; !stop_; ++n) {
        open.push_back(std::make_unique<Client>(port, fmt::format("127.0.2.{}", n % addresses + 1).c_str()));
        std::erase_if(open, [](const auto& c) { return c->closed_already(); });
        next += step;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Scraper { NewConnection, KeptAlive, TwoFromOneAddress };
struct FloodCase {
  Scraper scraper;
  int addresses;
  int per_second;  // connections a second from each
};
class MetricsListenerFlood : public MetricsListenerTest, public ::testing::WithParamInterface<FloodCase> {};

// A scraper asking every 0.5 s is answered every time beside addresses that keep every slot and
// the queue full of connections that send nothing: on a new connection each time, on one it keeps,
// and as two scrapers behind one address. The flood's connections that the full queue dropped are
// counted in the answer.
TEST_P(MetricsListenerFlood, AScraperIsAnsweredEveryTimeBesideIdleConnectionsFromManyAddresses) {
  const FloodCase c = GetParam();
  constexpr int kScrapes = 8;
  const uint16_t port = start(std::nullopt, std::chrono::milliseconds(10000), 1, std::chrono::milliseconds(2000));
  IdleFlood flood(port, c.addresses, c.per_second);
  std::unique_ptr<Client> kept;
  int answered = 0;
  std::string last;
  // Paced from the first scrape, a second into the flood; each waits for its answer.
  const auto first = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; i < kScrapes; ++i) {
    std::this_thread::sleep_until(first + i * std::chrono::milliseconds(500));
    std::vector<std::unique_ptr<Client>> fresh;
    std::vector<Client*> scrapes;
    if (c.scraper == Scraper::KeptAlive) {
      if (!kept) kept = std::make_unique<Client>(port, "127.0.1.1", 0, std::chrono::seconds(30));
      scrapes.push_back(kept.get());
    } else {
      // Each scraper sends its request as soon as it is connected, as Prometheus does: a second one
      // from the address that connected first would find the first one silent, and the listener
      // drops the silent connections of the address holding most of them when its queue overflows.
      for (int n = c.scraper == Scraper::TwoFromOneAddress ? 2 : 1; n > 0; --n) {
        Client* s = fresh.emplace_back(std::make_unique<Client>(port, "127.0.1.1", 0, std::chrono::seconds(30))).get();
        s->send(get("/metrics"));
        scrapes.push_back(s);
      }
    }
    if (kept) kept->send(get("/metrics"));
    for (Client* s : scrapes) {
      auto r = s->read_response();
      if (r && r->status == 200) {
        ++answered;
        last = r->body;
      }
    }
  }
  EXPECT_EQ(answered, kScrapes * (c.scraper == Scraper::TwoFromOneAddress ? 2 : 1));
  // The flood kept the queue full: it overflowed.
  const std::string counter = "\norvanta_sp_metrics_connections_dropped_total ";
  const auto at = last.find(counter);
  ASSERT_NE(at, std::string::npos) << last;
  EXPECT_GT(std::stoi(last.substr(at + counter.size())), 0);
}

std::string flood_case_name(const ::testing::TestParamInfo<FloodCase>& info) {
  static constexpr const char* kNames[] = {"NewConnection", "KeptAlive", "TwoFromOneAddress"};
  return fmt::format("{}Beside{}x{}", kNames[int(info.param.scraper)], info.param.addresses, info.param.per_second);
}

INSTANTIATE_TEST_SUITE_P(Scrapers, MetricsListenerFlood,
                         ::testing::Values(FloodCase{Scraper::NewConnection, 40, 1},
                                           FloodCase{Scraper::KeptAlive, 64, 3},
                                           FloodCase{Scraper::TwoFromOneAddress, 64, 1}),
                         flood_case_name);

// Sixteen idle slot holders and sixteen queued connections, each from an address of its own: a
// newcomer from yet another address overflows the queue, and the queued connection that has sent
// nothing for longest goes. Its line says so, apart from one that waited its request deadline out.
TEST_F(MetricsListenerTest, AConnectionTheFullQueueDropsSaysSo) {
  const uint16_t port = start(std::nullopt, std::chrono::milliseconds(60000));
  // One address per connection, so that no address holds or queues more than another.
  std::vector<std::unique_ptr<Client>> open;
  for (int source = 1; source <= 32; ++source) {
    open.push_back(std::make_unique<Client>(port, fmt::format("127.0.0.{}", source).c_str()));
    ASSERT_TRUE(open.back()->connected());
  }
  // Accepted in the order connected: the first queued is the 17th.
  Client late(port, "127.0.0.33");
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(open[16]->closed_by_server());
  EXPECT_TRUE(eventually_logged(fmt::format(
      "DEBUG orvanta_p2p::server::prometheus: Prometheus connection closed: the queue for a slot was full addr=127.0.0.17:{}",
      open[16]->local_port())));
  for (const auto& l : lines()) EXPECT_EQ(l.find("no slot came free"), std::string::npos) << l;
}

TEST_F(MetricsListenerTest, AConnectionWithoutARequestIsClosedAtTheRequestDeadline) {
  const uint16_t port = start(std::nullopt, std::chrono::milliseconds(60000), 1, std::chrono::milliseconds(200));
  uint16_t silent_port = 0, kept_port = 0;
  {
    Client silent(port);
    silent_port = silent.local_port();
    EXPECT_TRUE(silent.closed_by_server());
  }
  {
    // After an answer the next request has the same time.
    Client kept(port);
    kept_port = kept.local_port();
    kept.send(get("/metrics"));
    ASSERT_TRUE(kept.read_response().has_value());
    EXPECT_TRUE(kept.closed_by_server());
  }
  for (auto p : {silent_port, kept_port})
    EXPECT_TRUE(eventually_logged(fmt::format(
        "DEBUG orvanta_p2p::server::prometheus: Prometheus connection closed: no request within 200 ms addr=127.0.0.1:{}",
        p)));
  for (const auto& l : lines()) EXPECT_EQ(l.find("Prometheus server timeout"), std::string::npos) << l;
}

TEST_F(MetricsListenerTest, ServesFromAMultiThreadRuntime) {
  const uint16_t port = start(std::string("t"), std::chrono::milliseconds(100), 4);
  for (int i = 0; i < 20; ++i) {
    Client client(port);
    if (i % 5 == 4) {
      EXPECT_TRUE(client.closed_by_server());  // idle until the limit
      continue;
    }
    client.send(get("/metrics", {i % 2 ? "Authorization: Bearer t" : "Authorization: Bearer x"}));
    auto r = client.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, i % 2 ? 200 : 401);
  }
}

TEST_F(MetricsListenerTest, MalformedRequestEndsOnlyItsConnection) {
  const uint16_t port = start(std::nullopt);
  {
    Client bad(port);
    bad.send("NOT A REQUEST\r\n\r\n");
    auto r = bad.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(bad.closed_by_server());
  }
  {
    Client huge(port);
    huge.send("GET /metrics HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
    auto r = huge.read_response();
    if (r) {
      EXPECT_EQ(r->status, 400);
    }
  }
  Client good(port);
  good.send(get("/metrics"));
  auto r = good.read_response();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  auto l = lines();
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) {
    return s.starts_with("ERROR orvanta_p2p::server::prometheus: Prometheus server error: ");
  }));
}

// Any client can send requests that do not parse as fast as it can connect: their lines, with the
// client's address, are a few a second per source, and what was held back is counted in a later second.
TEST_F(MetricsListenerTest, MalformedRequestsAreLoggedAFewASecondPerSource) {
  const uint16_t port = start(std::nullopt);
  const std::string error_line = "ERROR orvanta_p2p::server::prometheus: Prometheus server error: ";
  // The connection's line is written (or held back) before the server closes it.
  const auto send_bad = [&](const std::string& source) {
    Client bad(port, source.c_str());
    bad.send("NOT A REQUEST\r\n\r\n");
    EXPECT_TRUE(bad.read_response().has_value());
    EXPECT_TRUE(bad.closed_by_server());
    return bad.local_port();
  };
  constexpr uint64_t kFlood = 100;
  const auto began = std::chrono::steady_clock::now();
  const uint16_t first = send_bad("127.0.0.1");
  for (uint64_t i = 1; i < kFlood; ++i) send_bad("127.0.0.1");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(logs_->count(error_line), common::log::SourceLogBudget::kPerSecond * (seconds.count() + 1));
  const auto l = lines();
  const auto line = std::find_if(l.begin(), l.end(), [&](const std::string& s) { return s.starts_with(error_line); });
  ASSERT_NE(line, l.end());
  EXPECT_TRUE(line->ends_with(fmt::format(" addr=127.0.0.1:{}", first))) << *line;
  // Another source is logged. Two sources share a window by a keyed hash one time in 256: take the
  // first that does not.
  uint64_t sent = kFlood;
  for (int n = 2;; ++n) {
    ASSERT_LT(n, 10);
    const std::string source = fmt::format("127.0.0.{}", n);
    send_bad(source);
    ++sent;
    if (logs_->count(" addr=" + source + ":") == 1) break;
  }
  // What was held back is counted with the first line of a later second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  send_bad("127.0.0.1");
  ++sent;
  // Every bad request was logged, or counted with a line logged after it.
  uint64_t held_back = 0;
  const std::string counted = "log lines suppressed: too many like the next one message=Prometheus server error";
  for (const auto& s : logs_->matching(counted))
    held_back += std::stoull(s.substr(s.rfind(" suppressed=") + 12));
  EXPECT_GT(held_back, 0u);
  EXPECT_EQ(logs_->count(error_line) + held_back, sent);
}

// Clients that ask for answers and never read them stall the writes of all 16 connections: a
// scrape still gets a slot, that of the connection whose answer has waited longest.
TEST_F(MetricsListenerTest, ClientsThatNeverReadTheirAnswersLockNoScrapeOut) {
  // Answers large enough that a few fill the socket buffers between the server and a client.
  metrics::Gauge::create(registry_, "orvanta_test_padding", std::string(200000, 'p')).set(0);
  const uint16_t port = start(std::nullopt, std::chrono::milliseconds(60000));
  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += get("/metrics");
  std::vector<std::unique_ptr<Client>> stalled;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(std::make_unique<Client>(port, source, 16384));
      stalled.back()->send(pipelined);
    }
  }
  // Every one of them is being answered: it holds its slot, writing.
  ASSERT_TRUE(common::testing::eventually(
      [&] { return std::none_of(stalled.begin(), stalled.end(), [](const auto& c) { return c->queued() == 0; }); },
      kLoadedWait))
      << "not every connection was answered";
  // A new address finds the table full: one of them gives its slot up once its writes have
  // stalled for the fair time. That takes the server (whose send buffers grow to megabytes)
  // a while to get to on a loaded machine; the scrape waits for it.
  expect_scrapes_answered(port, {"127.0.0.5"}, kLoadedWait);
  const std::string displaced = "Prometheus connection closed: its slot went to another connection";
  EXPECT_TRUE(common::testing::eventually([&] { return logs_->count(displaced) > 0; }, kLoadedWait));
  EXPECT_EQ(logs_->count(displaced), 1u);
  // So does an address of theirs (from its own share, when that is still full).
  expect_scrapes_answered(port, {"127.0.0.1"}, kLoadedWait);
}

TEST_F(MetricsListenerTest, BindFailureIsLoggedOnceAndTheTaskEnds) {
  asio::ip::tcp::acceptor taken(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = taken.local_endpoint().port();
  prom::ListenerConfig cfg;
  cfg.registry = &registry_;
  prom::spawn_serve_metrics(io_.get_executor(), *common::SocketAddr::parse(fmt::format("127.0.0.1:{}", port)),
                            std::string("s3cret"), std::move(cfg));
  io_.run();  // returns: the task ended
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         fmt::format("TRACE orvanta_p2p::server::prometheus: bind Prometheus server listen=127.0.0.1:{}", port),
                         fmt::format("ERROR orvanta_p2p::server::prometheus: Prometheus bind failed: cannot listen on "
                                     "TCP ORVANTA_SP_PROMETHEUS_LISTEN=127.0.0.1:{}: Address already in use (os error "
                                     "98); the server runs without metrics",
                                     port)}));
}

// The listener's lines while every accept fails: a connection stays queued while the process has
// no descriptor left for it. Run in a child of its own for `run`, with `pause` after each failed
// accept; the lines come back through a pipe.
std::vector<std::string> lines_out_of_descriptors(std::chrono::milliseconds pause, std::chrono::milliseconds run) {
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    common::log::set_test_writer(common::log::Filter::info(), [&](std::string_view line) {
      std::string text(line.substr(0, line.find_last_not_of('\n') + 1));
      text += '\n';
      if (::write(out[1], text.data(), text.size()) != ssize_t(text.size())) ::_exit(102);
    });
    metrics::Registry registry;
    asio::io_context io;
    uint16_t port = 0;
    prom::ListenerConfig cfg;
    cfg.registry = &registry;
    cfg.accept_retry_pause = pause;
    cfg.on_bound = [&](const common::SocketAddr& a) { port = a.port; };
    prom::spawn_serve_metrics(io.get_executor(), *common::SocketAddr::parse("127.0.0.1:0"), std::nullopt, cfg);
    io.poll();
    if (port == 0) ::_exit(100);
    Client client(port);
    if (!client.connected()) ::_exit(101);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = rlim_t(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    io.run_for(run);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

std::size_t count_with(const std::vector<std::string>& lines, std::string_view needle) {
  const auto has = [&](const std::string& l) { return l.find(needle) != std::string::npos; };
  return std::size_t(std::count_if(lines.begin(), lines.end(), has));
}

constexpr std::string_view kOutOfDescriptors = "Prometheus accept failed: Too many open files (os error 24)";

// Without a pause the task would spin on the queued connection, logging as fast as it can.
TEST(MetricsListenerAccept, FailedAcceptPausesBeforeRetrying) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers need file descriptors of their own for their checks; with every descriptor
  // taken they report false errors.
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  const auto lines = lines_out_of_descriptors(std::chrono::hours(1), std::chrono::milliseconds(200));
  EXPECT_EQ(count_with(lines, kOutOfDescriptors), 1u) << "one failed accept, then the pause";
}

// The pause is short; the lines are a few a second, then a count of the rest.
TEST(MetricsListenerAccept, FailedAcceptsAreLoggedAFewASecond) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  const auto lines = lines_out_of_descriptors(std::chrono::milliseconds(10), std::chrono::milliseconds(1500));
  const std::size_t failures = count_with(lines, kOutOfDescriptors);
  // The first second's few, and at least one in the next; a third second only on a slow machine.
  EXPECT_GT(failures, common::log::LogBudget::kPerSecond);
  EXPECT_LE(failures, 3 * common::log::LogBudget::kPerSecond);
  const std::string counted = "log lines suppressed: too many like the next one message=" + std::string(kOutOfDescriptors);
  EXPECT_GE(count_with(lines, counted), 1u);
}

TEST(MetricsAuthorization, BearerHeaderTable) {
  const std::string token = "s3cret";
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {std::nullopt, false},
      {"Bearer s3cret", true},
      {"Bearer s3cret ", false},
      {"Bearer\ts3cret", false},
      {"bearer s3cret", false},
      {"BEARER s3cret", false},
      {"Bearer  s3cret", false},
      {"Bearer s3creu", false},
      {"Bearer ", false},
      {"Beare", false},
      {"", false},
      {std::string_view("Bearer s3cre\x01", 13), false},
      {"Bearer s3cr\xc3\xa9", false},
      {"Basic czNjcmV0", false},
  };
  for (const auto& [header, ok] : cases)
    EXPECT_EQ(prom::bearer_authorized(header, token), ok) << (header ? std::string(*header) : "<none>");
  // A token with a tab is allowed to match a header carrying that tab.
  EXPECT_TRUE(prom::bearer_authorized("Bearer a\tb", "a\tb"));
}

TEST(MetricsAuthorization, HandlerWithoutNetwork) {
  metrics::Registry r;
  std::optional<std::string> token = "t";
  auto ok = prom::handle_metrics_request("/metrics?a=b", "Bearer t", token, r);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.content_type, "text/plain; version=0.0.4");
  EXPECT_EQ(ok.body, "");
  auto absolute = prom::handle_metrics_request("http://localhost:9464/metrics", "Bearer t", token, r);
  EXPECT_EQ(absolute.status, 200u);
  auto other = prom::handle_metrics_request("http://localhost:9464?x=/metrics", "Bearer t", token, r);
  EXPECT_EQ(other.status, 404u);
  auto denied = prom::handle_metrics_request("/metrics", std::nullopt, token, r);
  EXPECT_EQ(denied.status, 401u);
  EXPECT_TRUE(denied.close);
  EXPECT_EQ(denied.www_authenticate, "Bearer");
  EXPECT_EQ(denied.body, "Unauthorized");
  EXPECT_EQ(ok.www_authenticate, "");
  EXPECT_EQ(other.www_authenticate, "");
  EXPECT_EQ(other.body, "Not Found");
}

}  // namespace

}  // namespace metrics_listener_test_file
