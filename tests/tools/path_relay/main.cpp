// path-relay: a network path between clients and a server, in user space (for hosts without tc
// netem). It relays TCP connections and UDP flows from a client-facing address to the server,
// each client apart, from one source address of its own (as many peers behind one NAT), and adds
// what a path does: a one-way delay each way, a bounded rate per direction with a bounded queue in
// front of it, and outages in which UDP is lost and TCP bytes wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// The figures in parentheses are the defaults that Options sets, so a changed default has to be
// changed in both places.
const char* kUsage =
    "usage: path-relay --listen ADDR:PORT --server ADDR:PORT [--source IP] [--delay-ms D]\n"
    "                  [--first-bytes-after-ms L] [--up-rate B] [--down-rate B] [--queue BYTES]\n"
    "                  [--dark-at S] [--dark-for S] [--udp-idle S] [--verbose]\n"
    "  Relays TCP connections and UDP flows that reach --listen (both on one port; port 0: the\n"
    "  kernel picks, printed as 'listening on ADDR:PORT') to --server, each client on a connection\n"
    "  or socket of its own, all from --source (an address of this host; default: the kernel's).\n"
    "  --delay-ms D: each way waits D ms (0), so a round trip takes 2D more; as behind a real\n"
    "    handshake, a new TCP connection reaches the server 3D after its connect (when the\n"
    "    client's ACK would), the client's first bytes right behind it.\n"
    "  --first-bytes-after-ms L: a TCP client's first bytes, and all behind them in order, reach the\n"
    "    server no earlier than L ms (0) after the connect to it completed, as when the first data\n"
    "    segment is lost and sent again, or the client is behind a CONNECT or SOCKS proxy.\n"
    "  --up-rate B / --down-rate B: client to server / server to client carry B bytes a second per\n"
    "    connection or flow (0: no limit), TCP in segments of 1448 bytes.\n"
    "  --queue BYTES: what one direction of a connection or flow holds, waiting or under way\n"
    "    (65536): TCP is read no further, UDP datagrams beyond it are dropped.\n"
    "  --dark-at S --dark-for D: an outage D seconds long, S seconds after the start: UDP due then\n"
    "    is dropped both ways, TCP bytes due then wait for its end, new connections too. SIGUSR1\n"
    "    starts an outage of --dark-for seconds (6) at once. Each prints 'dark for D s' and its end\n"
    "    'light'.\n"
    "  --udp-idle S: a UDP flow silent both ways for S seconds (120) is forgotten.\n"
    "  --verbose: a line for each connection or flow that opens or ends.\n"
    "  SIGTERM or SIGINT ends it with a summary: connections, flows, bytes each way, datagrams\n"
    "  dropped in outages and for a full queue.\n";

constexpr std::size_t kSegment = 1448;  // a TCP segment's payload on a 1500-byte path
// The most that one recv takes from a TCP socket; the room left in the queue can make it less.
constexpr std::size_t kReadChunk = 65536;

// The parsed command line. A rate of 0 means no limit, an empty `source` leaves the local address
// to the kernel, and an empty `dark_at` means no outage is planned. Relay keeps its own copy and
// overwrites `listen` with the address it really got.
struct Options {
  sockaddr_storage listen{};
  socklen_t listen_len = 0;
  sockaddr_storage server{};
  socklen_t server_len = 0;
  std::optional<sockaddr_storage> source;
  Clock::duration delay{};
  Clock::duration first_bytes_after{};
  double up_rate = 0, down_rate = 0;
  std::size_t queue = 65536;
  std::optional<double> dark_at;
  double dark_for = 6;
  double udp_idle = 120;
  bool verbose = false;
};

// "a.b.c.d:port" or "[v6]:port"; `port_optional` also takes a bare address (port 0).
bool parse_address(std::string_view text, sockaddr_storage& out, socklen_t& len, bool port_optional = false) {
  std::string host;
  std::string port = "0";
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:443"
  // gives host "::1" and port "443".
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = std::string(text.substr(close + 2));
    } else if (!port_optional) {
      return false;
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos && text.find(':') == colon) {
    // Exactly one colon splits host from port. A bare IPv6 address such as "::1" has more than
    // one, so it skips this branch and is taken only where the port is optional.
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  } else if (port_optional) {
    host = std::string(text);
  } else {
    return false;
  }
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return false;
  // Cleared first, so that fields not set below, such as the IPv6 scope and flow label, are zero.
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(p));
    len = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(p));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string to_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

// Takes the whole text as a number from 0 to 1e12. Writing the test as !(d >= 0) also turns away
// NaN, which compares false with everything; infinity fails the upper limit.
std::optional<double> number(const char* text) {
  char* end = nullptr;
  const double d = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !(d >= 0) || d > 1e12) return std::nullopt;
  return d;
}

// Returns nothing for --help as well as for a bad command line; main looks at the arguments again
// to tell the two apart.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool have_listen = false, have_server = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return std::nullopt;
    if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    // Every option from here on takes a value, so a name at the very end of the line is an error.
    if (i + 1 >= argc) return std::nullopt;
    const char* v = argv[++i];
    if (a == "--listen") {
      if (!parse_address(v, o.listen, o.listen_len)) return std::nullopt;
      have_listen = true;
    } else if (a == "--server") {
      if (!parse_address(v, o.server, o.server_len)) return std::nullopt;
      have_server = true;
    } else if (a == "--source") {
      sockaddr_storage s{};
      socklen_t l = 0;
      if (!parse_address(v, s, l, true)) return std::nullopt;
      o.source = s;
    } else {
      // The options left all take a number. Delays go through microseconds to keep fractions: 0.5
      // ms becomes 500 us. A queue smaller than one segment is raised to 1448 bytes, and an idle
      // time below one second to one second.
      auto n = number(v);
      if (!n) return std::nullopt;
      if (a == "--delay-ms") o.delay = std::chrono::microseconds(int64_t(*n * 1000));
      else if (a == "--first-bytes-after-ms") o.first_bytes_after = std::chrono::microseconds(int64_t(*n * 1000));
      else if (a == "--up-rate") o.up_rate = *n;
      else if (a == "--down-rate") o.down_rate = *n;
      else if (a == "--queue") o.queue = std::max<std::size_t>(kSegment, std::size_t(*n));
      else if (a == "--dark-at") o.dark_at = *n;
      else if (a == "--dark-for") o.dark_for = *n;
      else if (a == "--udp-idle") o.udp_idle = std::max(1.0, *n);
      else return std::nullopt;
    }
  }
  if (!have_listen || !have_server) return std::nullopt;
  // Upstream sockets are opened in the server's address family, and binding one to a source of the
  // other family would fail.
  if (o.source && o.source->ss_family != o.server.ss_family) return std::nullopt;
  return o;
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Bytes (or datagrams) on their way one direction of a connection or flow, each with the time it
// reaches the other end. A TCP end travels as an empty piece: `fin` for the end, `reset` for a
// connection that broke.
struct Piece {
  // Within one Direction these times never go backwards, since each piece starts no earlier than
  // the one before it left. That is why delivery looks only at the front piece.
  Time due;
  std::vector<uint8_t> bytes;
  bool fin = false;
  bool reset = false;
};

// One way through the path. take() and take_end() append pieces at the back with their arrival
// times, and deliver_tcp() or service_udp() removes them from the front once they are due. TCP and
// UDP share it, but `held_until`, `written`, `source_ended`, `finished` and `bytes` serve TCP
// only.
struct Direction {
  double rate = 0;
  Time link_free{};   // when the link has sent what it took (with a rate)
  Time earliest{};    // nothing leaves before (a new TCP connection's handshake)
  Time held_until{};  // nothing is delivered before (a TCP client's first bytes made late)
  std::deque<Piece> pieces;
  // Payload bytes in `pieces`, whether they wait for the link or are under way. This is what
  // --queue bounds. A TCP piece counts in full until its last byte is written, and an end piece
  // counts nothing.
  std::size_t held = 0;
  std::size_t written = 0;  // of the front piece (TCP)
  // The end is already in `pieces`, so the source is not read again.
  bool source_ended = false;
  bool finished = false;  // its end (or a reset) was delivered, or its sink broke
  // Bytes written to the sink so far, for the verbose line at the close.
  uint64_t bytes = 0;
};

// What the path does to bytes taken now: they leave when the link is free (at its rate), and
// arrive one delay later.
void take(Direction& d, Time now, Clock::duration delay, const uint8_t* p, std::size_t n, bool datagram) {
  // `link_free` makes new bytes queue behind those still being sent, and `earliest` keeps a new
  // connection's first bytes back until its handshake would be over.
  Time start = std::max({now, d.link_free, d.earliest});
  std::size_t off = 0;
  // The body runs at least once, so an empty UDP datagram still becomes a piece and is relayed.
  do {
    // A datagram stays whole, as its boundaries matter to the receiver. TCP bytes are cut into
    // segments only under a rate, so that they trickle out instead of arriving in one lump.
    const std::size_t len = datagram || d.rate == 0 ? n - off : std::min(kSegment, n - off);
    // A piece has left when its last byte has. At 100000 bytes a second, 4096 TCP bytes on an idle
    // link become pieces of 1448, 1448 and 1200 that leave after 14.48, 28.96 and 40.96 ms; each
    // arrives one delay later, and the next read queues behind 40.96 ms.
    if (d.rate > 0) start += seconds(double(len) / d.rate);
    Piece piece;
    piece.due = start + delay;
    piece.bytes.assign(p + off, p + off + len);
    d.pieces.push_back(std::move(piece));
    d.held += len;
    off += len;
  } while (off < n);
  d.link_free = start;
}

// Queues the end of a TCP source behind all its bytes: starting from `link_free` makes it due no
// earlier than the last of them, so the other side sees the end only after the data.
void take_end(Direction& d, Time now, Clock::duration delay, bool reset) {
  Piece piece;
  piece.due = std::max({now, d.link_free, d.earliest}) + delay;
  piece.fin = !reset;
  piece.reset = reset;
  d.pieces.push_back(std::move(piece));
  d.source_ended = true;
}

// The low two bits of an epoll key say what kind of socket it is, so there is room for these four
// values and no more.
enum Tag : uint64_t { kClientSide = 0, kServerSide = 1, kUdpUpstream = 2, kFixed = 3 };
enum Fixed : uint64_t { kTcpListener = 0, kUdpListener = 1, kSignals = 2, kTimer = 3 };
// Flow 5 on its server side gives 5 << 2 | 1 = 21; run() gets them back as 21 >> 2 = 5 and 21 & 3
// = 1. For kFixed the id is one of the Fixed values instead of a flow.
uint64_t key(uint64_t id, Tag tag) { return id << 2 | tag; }

// A relayed connection: the accepted client socket, the socket to the server, and a queue each
// way. `upstream` moves from Waiting to Connecting and then to Connected or Failed. The masks hold
// what epoll now watches on each socket, 0 meaning that it is not registered.
struct TcpFlow {
  uint64_t id = 0;
  int client = -1, server = -1;
  enum class Upstream { Waiting, Connecting, Connected, Failed } upstream = Upstream::Waiting;
  Time connect_at{};
  Direction up, down;  // up: client to server
  uint32_t client_mask = 0, server_mask = 0;
  sockaddr_storage peer{};
};

// One client address with a connected socket of its own towards the server, so that what arrives
// on `fd` belongs to this client without a lookup. `last` is the time of the latest datagram read
// from either side, dropped ones included.
struct UdpFlow {
  uint64_t id = 0;
  int fd = -1;
  sockaddr_storage client{};
  socklen_t client_len = 0;
  Direction up, down;
  Time last{};
};

class Relay {
 public:
  explicit Relay(Options o) : o_(std::move(o)) {}
  int run();

 private:
  bool open_listeners();
  // The end is not part of the outage, so work put off until `dark_until_` can go ahead at that
  // very moment.
  bool dark(Time t) const { return t >= dark_from_ && t < dark_until_; }
  void start_dark(Time now);
  void schedule(uint64_t id, Time t, Time& wake);
  void arm_timer();
  void watch(int fd, uint64_t k, uint32_t events, uint32_t& current);

  void accept_tcp(Time now);
  void service_tcp(TcpFlow& f, Time now);
  bool connect_upstream(TcpFlow& f);
  void read_tcp(int fd, Direction& d, Time now);
  void deliver_tcp(TcpFlow& f, Direction& d, int fd, Time now, Time& next);
  void end_tcp(TcpFlow& f, bool reset);

  void read_udp_listener(Time now);
  void read_udp_upstream(UdpFlow& f, Time now);
  void service_udp(UdpFlow& f, Time now);
  void end_udp(UdpFlow& f);

  Options o_;
  int ep_ = -1, tcp_listen_ = -1, udp_listen_ = -1, sigfd_ = -1, timer_ = -1;
  // TCP and UDP flows draw from one counter, which lets them share `wake_` and `timers_`. It
  // starts at 1 because id 0 in the heap marks the relay's own wakes. Ids are not reused, so a
  // late event for a closed flow finds nothing.
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<TcpFlow>> tcp_;
  std::unordered_map<uint64_t, std::unique_ptr<UdpFlow>> udp_;
  std::map<std::string, uint64_t> udp_by_client_;
  std::unordered_map<uint64_t, Time> wake_;  // each flow's earliest wake in the heap
  using Wake = std::pair<Time, uint64_t>;
  // Earliest first. Entries are not taken out when a flow gets an earlier wake or ends; run()
  // skips those that no longer match `wake_`.
  std::priority_queue<Wake, std::vector<Wake>, std::greater<>> timers_;
  // The deadline the timerfd is set to, or max when it is not running.
  Time armed_ = Time::max();
  Time start_{};
  Time dark_from_ = Time::max(), dark_until_ = Time::max();
  Time next_sweep_{};
  // Totals for the summary.
  uint64_t tcp_flows_ = 0, udp_flows_ = 0, tcp_failed_ = 0;
  uint64_t up_bytes_ = 0, down_bytes_ = 0;
  uint64_t dropped_dark_ = 0, dropped_queue_ = 0;
};

int nonblocking_socket(int family, int type) { return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Binds TCP and UDP to the same address and port. On success `o_.listen` holds the bound address,
// with the real port if the kernel picked it.
bool Relay::open_listeners() {
  // TCP first; UDP on the port TCP got (a few tries when the kernel picks one UDP has taken).
  for (int attempt = 0; attempt < 20; ++attempt) {
    tcp_listen_ = nonblocking_socket(o_.listen.ss_family, SOCK_STREAM);
    int one = 1;
    ::setsockopt(tcp_listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp_listen_, reinterpret_cast<sockaddr*>(&o_.listen), o_.listen_len) != 0 ||
        ::listen(tcp_listen_, 4096) != 0) {
      std::fprintf(stderr, "path-relay: cannot listen on TCP %s: %s\n", to_text(o_.listen).c_str(),
                   std::strerror(errno));
      return false;
    }
    sockaddr_storage bound{};
    socklen_t bl = sizeof bound;
    ::getsockname(tcp_listen_, reinterpret_cast<sockaddr*>(&bound), &bl);
    udp_listen_ = nonblocking_socket(o_.listen.ss_family, SOCK_DGRAM);
    // `bound` carries the port that TCP was given, which UDP must now get as well.
    if (::bind(udp_listen_, reinterpret_cast<sockaddr*>(&bound), bl) == 0) {
      o_.listen = bound;
      // Hundreds of QUIC flows may burst at once.
      int size = 8 << 20;
      ::setsockopt(udp_listen_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(udp_listen_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      return true;
    }
    // Saved at once, as the closes below may change errno.
    const int err = errno;
    ::close(udp_listen_);
    ::close(tcp_listen_);
    const uint16_t asked = o_.listen.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(o_.listen).sin_port
                                                          : reinterpret_cast<sockaddr_in6&>(o_.listen).sin6_port;
    // Zero reads the same in either byte order, so no ntohs is needed. Only with a port picked by
    // the kernel can another try end differently; a port the user named fails right away.
    const bool kernel_picks = asked == 0;
    if (!kernel_picks || err != EADDRINUSE) {
      std::fprintf(stderr, "path-relay: cannot listen on UDP %s: %s\n", to_text(bound).c_str(), std::strerror(err));
      return false;
    }
  }
  std::fprintf(stderr, "path-relay: found no port free for both TCP and UDP\n");
  return false;
}

void Relay::watch(int fd, uint64_t k, uint32_t events, uint32_t& current) {
  // Edge-triggered: a socket is read until it has nothing or its direction is full, and a change
  // of interest re-arms it (the kernel reports what is ready at once).
  events |= EPOLLET;
  // `current` is 0 only while the socket is unregistered, since EPOLLET is set in every other
  // value. Whoever closes a socket and keeps its flow must put the mask back to 0.
  if (events == current) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = k;
  ::epoll_ctl(ep_, current == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  current = events;
}

// Asks for a wake of flow `id` at `t`, unless an earlier one is already set; that one will service
// the flow, which then asks again. With a wake at 50 ms, a request for 80 ms is dropped, while one
// for 30 ms is pushed and leaves the entry for 50 ms stale.
void Relay::schedule(uint64_t id, Time t, Time& wake) {
  if (t == Time::max() || (wake != Time::max() && wake <= t)) return;
  wake = t;
  timers_.push({t, id});
}

// Sets the timerfd to the earliest entry of the heap, and makes no system call if that has not
// changed.
void Relay::arm_timer() {
  const Time next = timers_.empty() ? Time::max() : timers_.top().first;
  if (next == armed_) return;
  armed_ = next;
  itimerspec spec{};
  if (next != Time::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    spec.it_value.tv_sec = std::max<int64_t>(0, ns / 1000000000);
    // A time of zero in both fields would switch the timer off, so at least one nanosecond is set.
    // A deadline already past makes the timer fire at once.
    spec.it_value.tv_nsec = std::max<int64_t>(1, ns % 1000000000);
  }
  ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// Begins an outage at once. There is a single window, so this one replaces whatever was set
// before.
void Relay::start_dark(Time now) {
  dark_from_ = now;
  dark_until_ = now + seconds(o_.dark_for);
  std::printf("dark for %.3f s at %.3f s\n", o_.dark_for, std::chrono::duration<double>(now - start_).count());
  std::fflush(stdout);
  // Flows holding TCP bytes go on at its end; the wake of id 0 prints it.
  timers_.push({dark_until_, 0});
}

// Takes every connection that is waiting, because the edge-triggered listener does not report the
// same ones again.
void Relay::accept_tcp(Time now) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    const int fd = ::accept4(tcp_listen_, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto f = std::make_unique<TcpFlow>();
    f->id = next_id_++;
    f->client = fd;
    f->peer = peer;
    f->up.rate = o_.up_rate;
    f->down.rate = o_.down_rate;
    // The client's first bytes leave once its SYN-ACK is back, a round trip after its connect, and
    // reach the server one delay later, right behind the ACK that makes the server's accept
    // return: a server never sees the connection a round trip before its first bytes.
    f->connect_at = now + 3 * o_.delay;
    if (dark(f->connect_at)) f->connect_at = dark_until_;
    f->up.earliest = now + 2 * o_.delay;
    ++tcp_flows_;
    if (o_.verbose) std::printf("tcp %llu open from %s\n", (unsigned long long)f->id, to_text(peer).c_str());
    // Taken before the move: the map takes over the pointer and the flow itself stays where it is.
    // After service_tcp() the reference must not be used, as the flow may be gone.
    TcpFlow& ref = *f;
    // Must be set to max before the flow is serviced. An entry made by wake_[id] alone would hold
    // the clock's epoch, which schedule() would take for an earlier wake, and the flow would never
    // be woken.
    wake_[f->id] = Time::max();
    tcp_.emplace(f->id, std::move(f));
    service_tcp(ref, now);
  }
}

// Starts the connect without waiting for it. On false `f.server` may still be an open socket; the
// caller's end_tcp() closes it.
bool Relay::connect_upstream(TcpFlow& f) {
  f.server = nonblocking_socket(o_.server.ss_family, SOCK_STREAM);
  if (f.server < 0) return false;
  int one = 1;
  ::setsockopt(f.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (o_.source) {
    // The port comes with the connect, so that thousands of connections share one address.
    ::setsockopt(f.server, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const socklen_t sl = o_.source->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(f.server, reinterpret_cast<sockaddr*>(&*o_.source), sl) != 0) return false;
  }
  // EINPROGRESS is the normal answer on a non-blocking socket. A connect that completes at once
  // also passes through Connecting, and service_tcp() notices it in the same call.
  if (::connect(f.server, reinterpret_cast<sockaddr*>(&o_.server), o_.server_len) != 0 && errno != EINPROGRESS)
    return false;
  f.upstream = TcpFlow::Upstream::Connecting;
  return true;
}

// Reads until the socket is empty, the source ends or the queue is full. Bytes left in the kernel
// when the queue is full close the TCP window in time, which slows the sender as a real path
// would.
void Relay::read_tcp(int fd, Direction& d, Time now) {
  // One buffer can serve all connections, since the relay runs in one thread and take() copies the
  // bytes out.
  static std::vector<uint8_t> buf(kReadChunk);
  while (!d.source_ended && d.held < o_.queue) {
    const std::size_t room = std::min(buf.size(), o_.queue - d.held);
    const ssize_t n = ::recv(fd, buf.data(), room, 0);
    if (n > 0) {
      take(d, now, o_.delay, buf.data(), std::size_t(n), false);
      continue;
    }
    if (n == 0) {
      take_end(d, now, o_.delay, false);
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      take_end(d, now, o_.delay, true);
    }
    return;
  }
}

// Writes what is due; `next` becomes the time the direction next has something due.
void Relay::deliver_tcp(TcpFlow& f, Direction& d, int fd, Time now, Time& next) {
  // Bytes already due still wait here, and in order. If the connect completed at 76 ms and L is
  // 200, the first of them is delivered at 276 ms.
  if (!d.pieces.empty() && now < d.held_until) {
    next = std::min(next, d.held_until);
    return;
  }
  while (!d.finished && !d.pieces.empty()) {
    Piece& p = d.pieces.front();
    if (p.due > now) {
      // A piece that comes due during the outage cannot go before its end, so there is no use in
      // waking earlier.
      next = std::min(next, dark(p.due) ? dark_until_ : p.due);
      return;
    }
    // Reached by a piece that was due before now, for instance one the sink had no room for when
    // the outage began.
    if (dark(now)) {
      next = std::min(next, dark_until_);
      return;
    }
    if (p.reset) {
      // Closes both sockets and sets them to -1, which service_tcp() takes as the sign to remove
      // the flow.
      end_tcp(f, true);
      return;
    }
    if (p.fin) {
      ::shutdown(fd, SHUT_WR);
      // Only this direction is over. The other one may go on carrying bytes, as a half-closed TCP
      // connection allows.
      d.finished = true;
      d.pieces.pop_front();
      return;
    }
    while (d.written < p.bytes.size()) {
      const ssize_t n = ::send(fd, p.bytes.data() + d.written, p.bytes.size() - d.written, MSG_NOSIGNAL);
      if (n > 0) {
        d.written += std::size_t(n);
        d.bytes += uint64_t(n);
        (&d == &f.up ? up_bytes_ : down_bytes_) += uint64_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the socket's EPOLLOUT resumes
      // The sink is gone: what waited for it goes nowhere; its own read reports the end.
      d.finished = true;
      d.held = 0;
      d.pieces.clear();
      d.written = 0;
      return;
    }
    // Room is given back only when the whole piece is written. After a partial send `written`
    // marks where the next call goes on.
    d.held -= p.bytes.size();
    d.written = 0;
    d.pieces.pop_front();
  }
}

// Closes whatever sockets the flow has but leaves it in `tcp_`; service_tcp() removes it when it
// sees `client` at -1.
void Relay::end_tcp(TcpFlow& f, bool reset) {
  for (int fd : {f.client, f.server}) {
    if (fd < 0) continue;
    if (reset) {
      // Lingering for zero seconds makes close() send a reset instead of an orderly end, and
      // throws away what is still unsent.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);  // leaves the epoll set with it
  }
  f.client = f.server = -1;
  if (o_.verbose)
    std::printf("tcp %llu %s up=%llu down=%llu\n", (unsigned long long)f.id, reset ? "reset" : "closed",
                (unsigned long long)f.up.bytes, (unsigned long long)f.down.bytes);
}

// Moves a TCP connection on as far as it can go now, whatever the reason for the call: a new
// client, a socket event, a wake or the end of an outage. It connects, reads, delivers, then sets
// the epoll interest and the next wake. Reading comes before delivery, so with no delay or rate
// bytes can pass through in one call. It may destroy `f`.
void Relay::service_tcp(TcpFlow& f, Time now) {
  using Upstream = TcpFlow::Upstream;
  // Copied because erasing the map entry below destroys `f`, and its id with it.
  const uint64_t id = f.id;
  Time next = Time::max();
  if (f.upstream == Upstream::Waiting) {
    if (now >= f.connect_at && !dark(now)) {
      if (!connect_upstream(f)) {
        // The connect could not even be started, so the client is reset at once.
        ++tcp_failed_;
        end_tcp(f, true);
      }
    } else {
      next = dark(now) ? dark_until_ : f.connect_at;
    }
  }
  // Entered in the same call as the connect, which catches one that is already complete. While
  // neither an error nor a peer address is there, the connect is still under way and the state
  // stays as it is.
  if (f.upstream == Upstream::Connecting) {
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(f.server, SOL_SOCKET, SO_ERROR, &err, &el);
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    if (err != 0) {
      // Refused: the client sees its connection reset, a delay on.
      ++tcp_failed_;
      ::close(f.server);
      f.server = -1;
      f.server_mask = 0;
      f.upstream = Upstream::Failed;
      f.up.finished = true;
      f.up.pieces.clear();
      f.up.held = 0;
      take_end(f.down, now, o_.delay, true);
    } else if (::getpeername(f.server, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) {
      f.upstream = Upstream::Connected;
      // The wait is counted from the completed connect, not from the client's accept.
      f.up.held_until = now + o_.first_bytes_after;
    }
  }
  const bool connected = f.upstream == Upstream::Connected;
  if (f.client >= 0) read_tcp(f.client, f.up, now);
  if (f.server >= 0 && connected) read_tcp(f.server, f.down, now);
  if (f.client >= 0 && f.server >= 0 && connected) deliver_tcp(f, f.up, f.server, now, next);
  // Needs no server, because after a refused connect this queue carries the reset that ends the
  // client's connection.
  if (f.client >= 0) deliver_tcp(f, f.down, f.client, now, next);
  // Each side may close in its own time; the flow lasts until both ends have been passed on or the
  // client socket is closed.
  const bool done = f.client < 0 || (f.up.finished && f.down.finished);
  if (done) {
    if (f.client >= 0) end_tcp(f, false);
    wake_.erase(id);
    tcp_.erase(id);
    return;
  }
  // Interest: read while a direction has room, write while something due waits for the socket.
  auto waiting = [&](const Direction& d) {
    // Asks for EPOLLOUT only if the socket is what holds the front piece back. One that is not yet
    // due, or is held by an outage, is taken up again by a timer.
    return !d.finished && !d.pieces.empty() && d.pieces.front().due <= now && d.held_until <= now && !dark(now);
  };
  uint32_t cm = 0, sm = 0;
  if (!f.up.source_ended && f.up.held < o_.queue) cm |= EPOLLIN;
  if (waiting(f.down)) cm |= EPOLLOUT;
  watch(f.client, key(id, kClientSide), cm | EPOLLRDHUP, f.client_mask);
  if (f.server >= 0) {
    if (!connected) {
      // epoll reports a socket as writable when its connect completes and also when it fails; the
      // next service call finds out which.
      sm |= EPOLLOUT;
    } else {
      if (!f.down.source_ended && f.down.held < o_.queue) sm |= EPOLLIN;
      if (waiting(f.up)) sm |= EPOLLOUT;
    }
    watch(f.server, key(id, kServerSide), sm | EPOLLRDHUP, f.server_mask);
  }
  schedule(id, next, wake_[id]);
}

// Reads all waiting datagrams from all clients, finds or opens the flow of each, and services that
// flow at once so that its next wake is set.
void Relay::read_udp_listener(Time now) {
  static std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(udp_listen_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The raw bytes of the sender's address are the key. `from` is zeroed on each turn, so parts
    // the kernel may leave unwritten cannot make one client look like two.
    const std::string k(reinterpret_cast<const char*>(&from), fl);
    auto it = udp_by_client_.find(k);
    UdpFlow* f = nullptr;
    if (it == udp_by_client_.end()) {
      auto made = std::make_unique<UdpFlow>();
      made->id = next_id_++;
      made->client = from;
      made->client_len = fl;
      made->up.rate = o_.up_rate;
      made->down.rate = o_.down_rate;
      made->fd = nonblocking_socket(o_.server.ss_family, SOCK_DGRAM);
      // If no upstream socket can be had, this datagram is lost and no flow is recorded; the
      // client's next one tries again.
      if (made->fd < 0) continue;
      if (o_.source) {
        const socklen_t sl = o_.source->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::bind(made->fd, reinterpret_cast<sockaddr*>(&*o_.source), sl) != 0) {
          ::close(made->fd);
          continue;
        }
      }
      if (::connect(made->fd, reinterpret_cast<sockaddr*>(&o_.server), o_.server_len) != 0) {
        ::close(made->fd);
        continue;
      }
      // Not kept in the flow, as the interest in this socket never changes.
      uint32_t mask = 0;
      watch(made->fd, key(made->id, kUdpUpstream), EPOLLIN, mask);
      ++udp_flows_;
      if (o_.verbose) std::printf("udp %llu open from %s\n", (unsigned long long)made->id, to_text(from).c_str());
      f = made.get();
      udp_by_client_.emplace(k, made->id);
      // As for TCP, schedule() relies on this entry starting at max.
      wake_[made->id] = Time::max();
      udp_.emplace(made->id, std::move(made));
    } else {
      f = udp_.at(it->second).get();
    }
    f->last = now;
    // The datagram is dropped if it does not fit whole: with 65000 of 65536 bytes held, one of
    // 1200 is lost while one of 500 still gets in.
    if (f->up.held + std::size_t(n) > o_.queue) {
      ++dropped_queue_;
      continue;
    }
    take(f->up, now, o_.delay, buf.data(), std::size_t(n), true);
    service_udp(*f, now);
  }
}

// Only queues what the server sent. The caller must run service_udp() afterwards to deliver it or
// set its wake.
void Relay::read_udp_upstream(UdpFlow& f, Time now) {
  static std::vector<uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::recv(f.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // an ICMP error reported on the socket: nothing to relay
    }
    f.last = now;
    if (f.down.held + std::size_t(n) > o_.queue) {
      ++dropped_queue_;
      continue;
    }
    take(f.down, now, o_.delay, buf.data(), std::size_t(n), true);
  }
}

// Sends every datagram that is due, or drops it in an outage, and sets a wake for the next. Unlike
// TCP, nothing is tried again: each due piece leaves the queue whether or not its send worked.
void Relay::service_udp(UdpFlow& f, Time now) {
  Time next = Time::max();
  // Datagrams for the client go out through the listening socket, so they come from the very
  // address it sent to.
  for (Direction* d : {&f.up, &f.down}) {
    while (!d->pieces.empty()) {
      Piece& p = d->pieces.front();
      if (p.due > now) {
        next = std::min(next, p.due);
        break;
      }
      d->held -= p.bytes.size();
      if (dark(now)) {
        ++dropped_dark_;
      } else if (d == &f.up) {
        // A failed send counts with the datagrams lost to a full queue, whatever the error was.
        if (::send(f.fd, p.bytes.data(), p.bytes.size(), 0) >= 0) up_bytes_ += p.bytes.size();
        else ++dropped_queue_;
      } else if (::sendto(udp_listen_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&f.client),
                          f.client_len) >= 0) {
        down_bytes_ += p.bytes.size();
      } else {
        ++dropped_queue_;
      }
      d->pieces.pop_front();
    }
  }
  schedule(f.id, next, wake_[f.id]);
}

// Releases all that belongs to the flow except its entry in `udp_`, which the caller erases while
// walking that map.
void Relay::end_udp(UdpFlow& f) {
  if (o_.verbose) std::printf("udp %llu forgotten\n", (unsigned long long)f.id);
  ::close(f.fd);
  // Builds the same key as read_udp_listener() did, from the same address and length.
  udp_by_client_.erase(std::string(reinterpret_cast<const char*>(&f.client), f.client_len));
  wake_.erase(f.id);
}

// The event loop. Each turn handles socket events, then the wakes that are due, then the outage
// marks and the idle sweep. Returns 0 after SIGTERM or SIGINT, and 1 if the listeners or
// epoll_wait fail.
int Relay::run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  // The signals must be blocked to reach the signalfd; otherwise their default action would end
  // the process.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (!open_listeners()) return 1;
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  sigfd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  uint32_t m1 = 0, m2 = 0, m3 = 0, m4 = 0;
  watch(tcp_listen_, key(kTcpListener, kFixed), EPOLLIN, m1);
  watch(udp_listen_, key(kUdpListener, kFixed), EPOLLIN, m2);
  watch(sigfd_, key(kSignals, kFixed), EPOLLIN, m3);
  watch(timer_, key(kTimer, kFixed), EPOLLIN, m4);
  // --dark-at and the times printed are counted from here.
  start_ = Clock::now();
  next_sweep_ = start_ + std::chrono::seconds(1);
  timers_.push({next_sweep_, 0});
  if (o_.dark_at) {
    dark_from_ = start_ + seconds(*o_.dark_at);
    dark_until_ = dark_from_ + seconds(o_.dark_for);
    // Both edges need a wake of their own, so that they are printed on time even when no flow has
    // anything due.
    timers_.push({dark_from_, 0});
    timers_.push({dark_until_, 0});
  }
  bool dark_said = false, light_said = true;
  std::printf("listening on %s\n", to_text(o_.listen).c_str());
  std::fflush(stdout);
  std::vector<epoll_event> events(512);
  for (bool running = true; running;) {
    // Flows serviced in the last turn may have changed the earliest deadline.
    arm_timer();
    const int n = ::epoll_wait(ep_, events.data(), int(events.size()), -1);
    if (n < 0 && errno != EINTR) {
      std::perror("path-relay: epoll_wait");
      return 1;
    }
    Time now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const uint64_t k = events[i].data.u64;
      const uint64_t id = k >> 2;
      switch (Tag(k & 3)) {
        case kFixed:
          if (id == kTcpListener) {
            accept_tcp(now);
          } else if (id == kUdpListener) {
            read_udp_listener(now);
          } else if (id == kSignals) {
            signalfd_siginfo si{};
            while (::read(sigfd_, &si, sizeof si) == sizeof si) {
              if (si.ssi_signo == SIGUSR1) {
                start_dark(now);
                dark_said = true;
                light_said = false;
              } else {
                // The rest of this turn still runs before the loop ends and the summary is
                // printed.
                running = false;
              }
            }
          } else {
            uint64_t expirations = 0;
            (void)!::read(timer_, &expirations, sizeof expirations);
            // The timer has fired and is no longer running, so the next arm_timer() has to set it
            // even for the same deadline.
            armed_ = Time::max();
          }
          break;
        case kClientSide:
        case kServerSide:
          // Looked up by id because an earlier event of the same batch, perhaps on its other
          // socket, may have ended the flow.
          if (auto it = tcp_.find(id); it != tcp_.end()) service_tcp(*it->second, now);
          break;
        case kUdpUpstream:
          if (auto it = udp_.find(id); it != udp_.end()) {
            read_udp_upstream(*it->second, now);
            service_udp(*it->second, now);
          }
          break;
      }
    }
    // Read again, as handling the events took time and more may have come due.
    now = Clock::now();
    while (!timers_.empty() && timers_.top().first <= now) {
      const auto [t, id] = timers_.top();
      timers_.pop();
      if (id == 0) continue;  // the relay's own marks, handled below
      auto w = wake_.find(id);
      // Skips entries left over from flows that ended or were given an earlier wake.
      if (w == wake_.end() || w->second != t) continue;
      // Cleared before the call, so that schedule() can set a new wake.
      w->second = Time::max();
      if (auto it = tcp_.find(id); it != tcp_.end()) service_tcp(*it->second, now);
      else if (auto u = udp_.find(id); u != udp_.end()) service_udp(*u->second, now);
    }
    // Announces an outage planned with --dark-at. For SIGUSR1, start_dark() has printed the line
    // already and `dark_said` is set.
    if (!dark_said && dark(now)) {
      dark_said = true;
      light_said = false;
      std::printf("dark for %.3f s at %.3f s\n", o_.dark_for, std::chrono::duration<double>(now - start_).count());
      std::fflush(stdout);
    }
    if (!light_said && !dark(now) && now >= dark_until_) {
      light_said = true;
      dark_said = false;
      std::printf("light at %.3f s\n", std::chrono::duration<double>(now - start_).count());
      std::fflush(stdout);
      // What waited for the outage's end goes on.
      std::vector<uint64_t> ids;
      // The ids are collected first because service_tcp() may erase flows, which would break a
      // walk over the map.
      for (const auto& [id, f] : tcp_) ids.push_back(id);
      for (uint64_t id : ids)
        if (auto it = tcp_.find(id); it != tcp_.end()) service_tcp(*it->second, now);
    }
    if (now >= next_sweep_) {
      next_sweep_ = now + std::chrono::seconds(1);
      timers_.push({next_sweep_, 0});
      for (auto it = udp_.begin(); it != udp_.end();) {
        UdpFlow& f = *it->second;
        // A flow with datagrams still under way is kept however long it was silent. As the sweep
        // runs about once a second, a flow idle for 120 s goes up to about a second after that.
        if (f.up.pieces.empty() && f.down.pieces.empty() && now - f.last > seconds(o_.udp_idle)) {
          end_udp(f);
          it = udp_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Bytes still queued are not delivered at shutdown.
  for (auto& [id, f] : tcp_) end_tcp(*f, false);
  for (auto& [id, f] : udp_) ::close(f->fd);
  std::printf("summary tcp_connections=%llu tcp_failed=%llu udp_flows=%llu up_bytes=%llu down_bytes=%llu "
              "dropped_dark=%llu dropped_queue=%llu\n",
              (unsigned long long)tcp_flows_, (unsigned long long)tcp_failed_, (unsigned long long)udp_flows_,
              (unsigned long long)up_bytes_, (unsigned long long)down_bytes_, (unsigned long long)dropped_dark_,
              (unsigned long long)dropped_queue_);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) {
    // Help counts as a success only when it is the sole argument; every other failed parse prints
    // the usage to stderr and exits with 2.
    const bool help = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // Line by line even into a pipe or file, so that a script reading the output sees each event as
  // it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Relay relay(std::move(*o));
  return relay.run();
}
