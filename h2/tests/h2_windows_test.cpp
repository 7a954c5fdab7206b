// The windows an HTTP/2 server connection grants and the room it keeps for the socket, against an
// nghttp2 client over an in-memory pipe: a stream its owner does not read holds no more than its
// window and leaves another stream room; windows and the send room grow only while they are used
// and taken, within the source's share of the budget, and shrink back once the connection is
// quiet; nothing the client sent within its windows is lost.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h2/server.hpp"
#include "h2/testing/memory_pipe.hpp"

namespace h2_windows_test_file {

using namespace h2;
using common::IpAddr;

namespace {

constexpr std::size_t MiB = 1 << 20;
const IpAddr kA = IpAddr::v4(192, 0, 2, 1);
const IpAddr kB = IpAddr::v4(192, 0, 2, 2);

struct Flag : common::async::Wakeable {
  std::atomic<int> n{0};
  void wake() override { ++n; }
};

// An nghttp2 client on the pipe: requests whose bodies it sends as far as the server's windows
// let it, and what the server sends it, counted and dropped.
class Client {
 public:
  explicit Client(MemoryPipe& pipe, uint32_t window = 65535) : pipe_(pipe) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t len, void* user) {
          static_cast<Client*>(user)->received_ += len;
          return 0;
        });
    nghttp2_session_client_new(&s_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 1);
    if (window > 65535) nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, int32_t(window));
  }
  ~Client() { nghttp2_session_del(s_); }
  Client(const Client&) = delete;

  // A POST whose body is what `queue` adds to it.
  int32_t open() {
    auto nv = [](const char* n, const char* v) {
      return nghttp2_nv{(uint8_t*)n, (uint8_t*)v, strlen(n), strlen(v), NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv head[] = {nv(":method", "POST"), nv(":scheme", "https"), nv(":path", "/"), nv(":authority", "sp")};
    nghttp2_data_provider body{};
    body.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t*, nghttp2_data_source*,
                            void* user) -> ssize_t {
      auto& left = static_cast<Client*>(user)->unsent_[id];
      if (left == 0) return NGHTTP2_ERR_DEFERRED;
      const std::size_t n = std::min(left, length);
      std::memset(buf, 'x', n);
      left -= n;
      return ssize_t(n);
    };
    const int32_t id = nghttp2_submit_request(s_, nullptr, head, 4, &body, nullptr);
    unsent_[id] = 0;
    return id;
  }
  void queue(int32_t id, std::size_t n) {
    unsent_[id] += n;
    nghttp2_session_resume_data(s_, id);
  }
  std::size_t unsent(int32_t id) { return unsent_[id]; }
  // What the server's connection window still lets it send, on any stream.
  std::size_t connection_window() const {
    return std::size_t(std::max(0, nghttp2_session_get_remote_window_size(s_)));
  }
  // What the server's windows still let it send on the stream.
  std::size_t window(int32_t id) const {
    return std::size_t(std::max(0, std::min(nghttp2_session_get_stream_remote_window_size(s_, id),
                                            nghttp2_session_get_remote_window_size(s_))));
  }
  std::size_t received() const { return received_; }

  // Takes what the server wrote, then sends what it may.
  void pump() {
    auto in = pipe_.take_output();
    if (!in.empty()) {
      EXPECT_EQ(nghttp2_session_mem_recv(s_, in.data(), in.size()), ssize_t(in.size()));
    }
    const uint8_t* out = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(s_, &out)) > 0;) pipe_.write({out, std::size_t(n)});
  }

 private:
  MemoryPipe& pipe_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::size_t> unsent_;
  std::size_t received_ = 0;
};

// A server connection from `source` and its client.
struct Pair {
  std::shared_ptr<Flag> flag = std::make_shared<Flag>();
  common::async::Waker waker{flag};
  std::unique_ptr<H2ServerConnection> conn;
  std::optional<MemoryPipe> pipe;
  std::unique_ptr<Client> client;

  Pair(common::SourceBudget& budget, const IpAddr& source, uint32_t client_window = 65535) {
    auto [transport, p] = MemoryPipe::create();
    pipe.emplace(std::move(p));
    // The test's budget outlives its pairs: the connection need not keep it alive.
    auto c = H2ServerConnection::start(std::move(transport), source, std::shared_ptr<common::SourceBudget>(std::shared_ptr<void>(), &budget));
    EXPECT_TRUE(c.has_value());
    conn = std::move(*c);
    client = std::make_unique<Client>(*pipe, client_window);
    client->pump();
    EXPECT_TRUE(conn->poll_handshake(waker).has_value());
    conn->flush();
    client->pump();
  }

  // A request the server has accepted.
  int32_t open() {
    const int32_t id = client->open();
    client->pump();
    auto ev = conn->poll_accept(waker);
    EXPECT_TRUE(ev && std::holds_alternative<H2Request>(*ev));
    return id;
  }
  // Rounds of: the client sends what it may, the server takes it in and reads (and releases) what
  // arrived on `read`, then writes.
  std::size_t rounds(int n, std::optional<int32_t> read = std::nullopt) {
    std::size_t taken = 0;
    for (int i = 0; i < n; ++i) {
      client->pump();
      // A pass reads a share of the input and wakes its owner for the rest: it reads on before
      // it writes, as the driver does.
      for (int woken = -1; woken != flag->n;) {
        woken = flag->n;
        (void)conn->poll_accept(waker);
        while (read) {
          auto ev = conn->poll_data(uint64_t(*read), waker);
          if (!ev) break;
          auto* b = std::get_if<common::Bytes>(&*ev);
          if (!b) break;
          taken += b->size();
          conn->release_capacity(uint64_t(*read), b->size());
        }
      }
      conn->flush();
    }
    client->pump();
    return taken;
  }
};

}  // namespace

// A stream whose owner reads nothing holds its initial window, no more, however much its client
// has to send; the connection's other stream still gets everything through beside it, and the
// held stream's bytes are all there once its owner reads.
TEST(H2Windows, AStreamItsOwnerDoesNotReadHoldsItsWindowAndLeavesTheOtherRoom) {
  common::SourceBudget budget(16 * MiB, 4 * MiB);
  Pair p(budget, kA);
  const int32_t held = p.open();
  const int32_t read = p.open();
  p.client->queue(held, 4 * MiB);
  p.rounds(10);
  EXPECT_EQ(p.conn->received_unread(), kInitialStreamWindow);
  EXPECT_EQ(p.client->window(held), 0u);

  p.client->queue(read, 2 * MiB);
  EXPECT_EQ(p.rounds(400, read), 2 * MiB);
  EXPECT_EQ(p.conn->received_unread(), kInitialStreamWindow);

  std::size_t got = 0;
  for (int i = 0; i < 400 && got < 4 * MiB; ++i) got += p.rounds(1, held);
  EXPECT_EQ(got, 4 * MiB);
  EXPECT_EQ(p.conn->received_unread(), 0u);
}

// A stream read as fast as its client sends grows its window, and the connection's, with credit
// from the budget up to the largest window; a connection of the same source grows only within
// what is left of the source's share, one of another source as far as its own. Once quiet, the
// credit goes back but for what the clients were granted already; it goes with the connections.
TEST(H2Windows, WindowsGrowWhileReadWithinTheSourcesShareAndShrinkWhenQuiet) {
  const std::size_t most = kMaxStreamWindow - kInitialStreamWindow;
  common::SourceBudget budget(16 * MiB, most + most / 2);
  auto fast = [](Pair& p) {
    const int32_t id = p.open();
    p.client->queue(id, 16 * MiB);
    EXPECT_EQ(p.rounds(2000, id), 16 * MiB);
    return id;
  };
  Pair a1(budget, kA), a2(budget, kA), b(budget, kB);
  const int32_t id = fast(a1);
  EXPECT_EQ(a1.conn->buffer_credit(), most);
  fast(a2);
  EXPECT_LE(a2.conn->buffer_credit(), most / 2);
  EXPECT_EQ(budget.held_by(kA), a1.conn->buffer_credit() + a2.conn->buffer_credit());
  fast(b);
  EXPECT_EQ(b.conn->buffer_credit(), most);

  // Quiet: the connection keeps the credit of what its client may still send beyond the
  // guaranteed window.
  a1.conn->release_idle();
  const std::size_t granted = a1.client->window(id);
  const std::size_t on_connection = a1.client->connection_window();
  EXPECT_EQ(a1.conn->buffer_credit(), on_connection > kGuaranteedWindow ? on_connection - kGuaranteedWindow : 0);
  // The client uses up its grant without running short twice: its window is back to the initial
  // (reopened at half of it, so less what was read since).
  a1.client->queue(id, granted);
  EXPECT_EQ(a1.rounds(20, id), granted);
  EXPECT_EQ(a1.conn->buffer_credit(), 0u);
  EXPECT_LE(a1.client->window(id), kInitialStreamWindow);
  EXPECT_GT(a1.client->window(id), kInitialStreamWindow / 2);

  a1.conn.reset();
  a2.conn.reset();
  b.conn.reset();
  EXPECT_EQ(budget.held(), 0u);
}

// What a connection holds for a client that takes nothing stays within the guaranteed send
// buffer, whatever window the client grants. One that takes all has its send room grow with the
// budget's credit while its streams fill it, up to the connection's largest buffer; the credit
// goes back once the connection is quiet.
TEST(H2Windows, TheSendRoomGrowsOnlyWhileTheSocketTakesItAll) {
  common::SourceBudget budget(16 * MiB, 4 * MiB);
  auto fill = [](Pair& p, int32_t id) {
    for (int i = 0; i < 200; ++i) {
      const std::size_t room = p.conn->capacity(uint64_t(id));
      if (room > 0) {
        EXPECT_TRUE(p.conn->send_data(uint64_t(id), std::vector<uint8_t>(room, 'y')).has_value());
      }
      p.conn->flush();
      p.client->pump();
    }
  };
  Pair stuck(budget, kA, 1 << 30);
  stuck.pipe->set_write_room(0);
  const int32_t sid = stuck.open();
  ASSERT_TRUE(stuck.conn->send_response(uint64_t(sid), ResponseHead{}, false).has_value());
  fill(stuck, sid);
  EXPECT_LE(stuck.conn->held_for_socket(), kGuaranteedSendBuffer + 1024);
  EXPECT_LE(stuck.conn->buffer_credit(), 1024u);

  Pair taking(budget, kA, 1 << 30);
  const int32_t tid = taking.open();
  ASSERT_TRUE(taking.conn->send_response(uint64_t(tid), ResponseHead{}, false).has_value());
  fill(taking, tid);
  // One stream fills its own buffer at most: the room grows past it, within the largest.
  EXPECT_GE(taking.conn->buffer_credit(), kStreamSendBuffer);
  EXPECT_LE(taking.conn->buffer_credit(), kConnectionSendBuffer - kGuaranteedSendBuffer);
  EXPECT_EQ(budget.held_by(kA), taking.conn->buffer_credit() + stuck.conn->buffer_credit());
  EXPECT_GT(taking.client->received(), 16 * MiB);
  taking.conn->release_idle();
  EXPECT_EQ(taking.conn->buffer_credit(), 0u);
}

// A connection whose window grew and that went quiet keeps the credit of what its client may
// still send (a grant is never taken back) and no more, and gives that back as the client uses it,
// its windows renewed no further than the guaranteed sizes meanwhile; a connection of another
// source that could not grow while the budget was held grows once it came back.
TEST(H2Windows, AQuietConnectionsCreditGoesBackAsItsClientUsesItAndOthersGrow) {
  const std::size_t most = kMaxStreamWindow - kInitialStreamWindow;
  common::SourceBudget budget(most, most);  // one connection's largest window takes all of it
  Pair a(budget, kA), b(budget, kB);
  const int32_t ida = a.open(), idb = b.open();
  a.client->queue(ida, 16 * MiB);
  EXPECT_EQ(a.rounds(2000, ida), 16 * MiB);
  EXPECT_EQ(a.conn->buffer_credit(), most);
  b.client->queue(idb, 2 * MiB);
  EXPECT_EQ(b.rounds(400, idb), 2 * MiB);
  EXPECT_EQ(b.conn->buffer_credit(), 0u);

  a.conn->release_idle();
  const std::size_t granted = a.client->connection_window();
  ASSERT_GT(granted, std::size_t(kGuaranteedWindow));
  EXPECT_EQ(a.conn->buffer_credit(), granted - kGuaranteedWindow);
  // The client sends what it was granted, read as it comes: the credit goes as it is used.
  a.client->queue(ida, granted);
  std::size_t taken = 0;
  for (int i = 0; i < 200 && taken < granted; ++i) {
    taken += a.rounds(1, ida);
    const std::size_t left = a.client->connection_window();
    EXPECT_LE(a.conn->buffer_credit(), left > kGuaranteedWindow ? left - kGuaranteedWindow : 0);
  }
  EXPECT_EQ(taken, granted);
  EXPECT_EQ(a.conn->buffer_credit(), 0u);
  EXPECT_LE(a.client->connection_window(), std::size_t(kGuaranteedWindow));

  b.client->queue(idb, 16 * MiB);
  EXPECT_EQ(b.rounds(2000, idb), 16 * MiB);
  EXPECT_EQ(b.conn->buffer_credit(), most);
}

// A stream its owner expects bursts on (a tunnel's) has the largest window from the start, the
// connection's with it, and the connection the largest room for output, with credit from the
// budget's open part only: what others hold of it leaves less, and a budget without one gives
// nothing beyond the guaranteed sizes. The client sends its burst without waiting for a grant,
// and nothing of it is lost.
TEST(H2Windows, ABurstStreamStartsWideWhileTheBudgetsOpenPartHasRoom) {
  const std::size_t most = kMaxStreamWindow - kInitialStreamWindow;
  const std::size_t room = kConnectionSendBuffer - kGuaranteedSendBuffer;
  struct Case {
    const char* name;
    std::size_t open_part;
    std::size_t held_by_others;
    std::size_t window_growth;  // beyond kInitialStreamWindow
    std::size_t room_growth;    // beyond kGuaranteedSendBuffer
  };
  const Case cases[] = {
      {"an open part with room", 8 * MiB, 0, most, room},
      {"an open part others hold but 100 KiB of", 8 * MiB, 8 * MiB - 100 * 1024, 100 * 1024, 0},
      {"an open part others hold", 8 * MiB, 8 * MiB, 0, 0},
      {"no open part", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::SourceBudget budget(16 * MiB, 4 * MiB, c.open_part);
    common::SourceCredit others(budget, kB);
    EXPECT_EQ(others.take_up_to(c.held_by_others), c.held_by_others);
    Pair p(budget, kA);
    const int32_t id = p.open();
    p.conn->grant_burst(uint64_t(id));
    p.conn->flush();
    p.client->pump();
    EXPECT_EQ(p.client->window(id), kInitialStreamWindow + c.window_growth);
    EXPECT_EQ(p.client->connection_window(), kGuaranteedWindow + c.window_growth);
    EXPECT_EQ(p.conn->buffer_credit(), c.window_growth + c.room_growth);
    // The whole window in one flight, held unread.
    p.client->queue(id, kInitialStreamWindow + c.window_growth + 1000);
    p.rounds(3);
    EXPECT_EQ(p.conn->received_unread(), kInitialStreamWindow + c.window_growth);
    EXPECT_EQ(budget.held(), c.held_by_others + p.conn->buffer_credit());
  }
}

// Tunnels a host opens and never uses take no more burst room than the budget's open part,
// whatever their number; a connection of another source still grows its windows by use, from the
// half that bursts never take, within its share.
TEST(H2Windows, BurstsOfOneHostTakeNoMoreThanTheOpenPartAndOthersStillGrow) {
  const std::size_t most = kMaxStreamWindow - kInitialStreamWindow;
  common::SourceBudget budget(16 * MiB, 4 * MiB, 8 * MiB);
  std::vector<std::unique_ptr<Pair>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Pair>(budget, kA));
    const int32_t id = idle.back()->open();
    idle.back()->conn->grant_burst(uint64_t(id));
    idle.back()->conn->flush();
  }
  EXPECT_EQ(budget.held(), 8 * MiB);
  Pair late(budget, kB);
  const int32_t id = late.open();
  late.conn->grant_burst(uint64_t(id));
  EXPECT_EQ(late.conn->buffer_credit(), 0u);
  late.client->queue(id, 16 * MiB);
  EXPECT_EQ(late.rounds(2000, id), 16 * MiB);
  EXPECT_EQ(late.conn->buffer_credit(), most);
  idle.clear();
  late.conn.reset();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace h2_windows_test_file
