// path-relay end to end on loopback: bytes cross it both ways over TCP and UDP, from the source
// address it was given, and never sooner than its delay allows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 10000;  // for events that come within milliseconds on a quiet machine
constexpr auto kDelay = std::chrono::milliseconds(50);

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1;
}

// A TCP client of the relay at `port` that has sent its first bytes, `first` (-1: it failed).
int client_that_sent(uint16_t port, std::string_view first) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  auto to = v4("127.0.0.1", port);
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(client, first.data(), first.size(), 0) != ssize_t(first.size())) {
    ::close(client);
    return -1;
  }
  return client;
}

std::string ip_of(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

class PathRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp_server_ = ::socket(AF_INET, SOCK_STREAM, 0);
    udp_server_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto any = v4("127.0.0.1", 0);
    ASSERT_EQ(::bind(tcp_server_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(tcp_server_, 16), 0);
    auto same = v4("127.0.0.1", port_of(tcp_server_));
    ASSERT_EQ(::bind(udp_server_, reinterpret_cast<sockaddr*>(&same), sizeof same), 0) << std::strerror(errno);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string server = "127.0.0.1:" + std::to_string(port_of(tcp_server_));
    const std::string delay = std::to_string(kDelay.count());
    std::vector<const char*> argv = {PATH_RELAY_EXE, "--listen",  "127.0.0.1:0", "--server", server.c_str(),
                                     "--source",     "127.0.0.3", "--delay-ms",  delay.c_str()};
    for (const std::string& a : extra_args_) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&relay_, PATH_RELAY_EXE, &actions, nullptr, const_cast<char**>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    // Its first line says where it listens.
    std::string line;
    while (line.find('\n') == std::string::npos) {
      ASSERT_TRUE(readable(out_)) << "path-relay printed no address";
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      ASSERT_GT(n, 0);
      line.append(buf, std::size_t(n));
    }
    const auto colon = line.rfind(':', line.find('\n'));
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    relay_port_ = uint16_t(std::stoi(line.substr(colon + 1)));
  }

  void TearDown() override {
    if (relay_ > 0) {
      ::kill(relay_, SIGTERM);
      int status = 0;
      ::waitpid(relay_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int fd : {tcp_server_, udp_server_, out_})
      if (fd >= 0) ::close(fd);
  }

  std::vector<std::string> extra_args_;  // set before SetUp
  int tcp_server_ = -1, udp_server_ = -1, out_ = -1;
  pid_t relay_ = 0;
  uint16_t relay_port_ = 0;
};

TEST_F(PathRelay, CarriesTcpBothWaysFromItsSourceAfterTheDelay) {
  const auto start = Clock::now();
  const int client = client_that_sent(relay_port_, "ping");
  ASSERT_GE(client, 0);

  ASSERT_TRUE(readable(tcp_server_));
  // The accept comes with the client's ACK, a round trip and a half after its connect, and not a
  // round trip before its first bytes (a server would take such a peer for one that sent nothing).
  EXPECT_GE(Clock::now() - start, 3 * kDelay);
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  const int conn = ::accept(tcp_server_, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(ip_of(from), "127.0.0.3");
  char buf[16] = {};
  ASSERT_TRUE(readable(conn));
  ASSERT_EQ(::recv(conn, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The connect's round trip, then the way there.
  EXPECT_GE(Clock::now() - start, 3 * kDelay);

  const auto sent = Clock::now();
  ASSERT_EQ(::send(conn, "pong", 4, 0), 4);
  ASSERT_TRUE(readable(client));
  ASSERT_EQ(::recv(client, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_GE(Clock::now() - sent, kDelay);

  // The client's end reaches the server as an end.
  ::shutdown(client, SHUT_WR);
  ASSERT_TRUE(readable(conn));
  EXPECT_EQ(::recv(conn, buf, sizeof buf, 0), 0);
  ::close(conn);
  ASSERT_TRUE(readable(client));
  EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 0);
  ::close(client);
}

TEST_F(PathRelay, CarriesUdpBothWaysFromItsSourceAfterTheDelay) {
  const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto to = v4("127.0.0.1", relay_port_);
  const auto start = Clock::now();
  ASSERT_EQ(::sendto(client, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);

  ASSERT_TRUE(readable(udp_server_));
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  char buf[16] = {};
  ASSERT_EQ(::recvfrom(udp_server_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(ip_of(from), "127.0.0.3");
  EXPECT_GE(Clock::now() - start, kDelay);

  const auto sent = Clock::now();
  ASSERT_EQ(::sendto(udp_server_, "world", 5, 0, reinterpret_cast<sockaddr*>(&from), fl), 5);
  ASSERT_TRUE(readable(client));
  ASSERT_EQ(::recv(client, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_GE(Clock::now() - sent, kDelay);
  ::close(client);
}

constexpr auto kLate = std::chrono::milliseconds(300);

class PathRelayFirstBytesLate : public PathRelay {
 protected:
  PathRelayFirstBytesLate() { extra_args_ = {"--first-bytes-after-ms", std::to_string(kLate.count())}; }
};

TEST_F(PathRelayFirstBytesLate, HoldsTheClientsBytesInOrderPastTheConnect) {
  const auto start = Clock::now();
  const int client = client_that_sent(relay_port_, "ping");
  ASSERT_GE(client, 0);

  // The connection reaches the server as without the option; the bytes come L later, the ones
  // sent after them behind them.
  ASSERT_TRUE(readable(tcp_server_));
  const int conn = ::accept(tcp_server_, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(::send(client, "more", 4, 0), 4);
  std::string got;
  while (got.size() < 8) {
    ASSERT_TRUE(readable(conn));
    if (got.empty()) {
      EXPECT_GE(Clock::now() - start, 3 * kDelay + kLate);
    }
    char buf[16];
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, std::size_t(n));
  }
  EXPECT_EQ(got, "pingmore");
  ::close(conn);
  ::close(client);
}

}  // namespace
