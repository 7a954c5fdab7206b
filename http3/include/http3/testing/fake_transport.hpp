/*
 * Plays the peer and the QUIC connection from plain in-memory state. A test keeps shared pointers
 * to the state structs, while the layer holds stream and connection objects wrapping the same
 * structs, so the test can still inspect a stream the layer has dropped. What the peer does goes
 * into queues and flags; what the layer does is recorded for reading back. A poll keeps its waker
 * only when it has nothing to return. There are no locks, so test and layer must take turns.
 */
#pragma once
// An in-memory QUIC transport for the HTTP/3 layer's tests and fuzz target: the test pushes the
// peer's streams, bytes, ends, resets and datagrams, grants stream credit, and reads back what
// the layer wrote, finished, reset, stopped and closed.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "http3/transport.hpp"

namespace http3::testing {

using common::async::Waker;

// Counts wake-ups.
struct CountingWake : common::async::Wakeable {
  // FakeServer::drive compares this before and after a poll to see whether the poll asked to be
  // run again.
  int count = 0;
  void wake() override { ++count; }
};

// Empties the slot before waking, so one registration gives at most one wake-up and a waker
// registered during the wake-up is not overwritten.
inline void wake_take(Waker& w) {
  Waker taken = std::move(w);
  w = Waker{};
  taken.wake();
}

// The receiving side of one stream, as the peer fills it.
struct FakeRecvState {
  struct End {};
  // A failure that stays: the stream was reset, or the connection is gone.
  struct Fail {
    uint64_t code = 0;                                  // reset with this code, or
    std::shared_ptr<const ConnectionError> connection;  // the connection failed
  };
  uint64_t id = 0;
  // Read from the front, so bytes pushed before an end or a reset are still delivered first.
  // poll_data does not get past an End or Fail, so items pushed after one stay unread.
  std::deque<std::variant<common::Bytes, End, Fail>> items;
  std::optional<uint64_t> stop_code;
  Waker waker;

  // Copies the bytes, so the caller's buffer may go away. The item is queued before the wake-up,
  // so a task that polls at once finds it.
  void push(std::span<const uint8_t> bytes) {
    items.emplace_back(common::Bytes::copy_from(bytes));
    wake_take(waker);
  }
  void push(std::string_view s) { push(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  void end() {
    items.emplace_back(End{});
    wake_take(waker);
  }
  void reset(uint64_t code) {
    items.emplace_back(Fail{code, nullptr});
    wake_take(waker);
  }
  void fail(ConnectionError e) {
    items.emplace_back(Fail{0, std::make_shared<const ConnectionError>(std::move(e))});
    wake_take(waker);
  }
};

class FakeRecvStream final : public transport::RecvStream {
 public:
  explicit FakeRecvStream(std::shared_ptr<FakeRecvState> st) : st_(std::move(st)) {}
  transport::Poll<std::expected<std::optional<common::Bytes>, StreamError>> poll_data(const Waker& waker) override {
    if (st_->items.empty()) {
      st_->waker = waker;
      return std::nullopt;
    }
    auto& front = st_->items.front();
    // An empty inner optional means the stream ended, whereas the outer nullopt above means wait.
    // The item is not popped, so later polls report the end again.
    if (std::holds_alternative<FakeRecvState::End>(front)) return std::optional<common::Bytes>();
    if (auto* f = std::get_if<FakeRecvState::Fail>(&front)) {
      // The pointer decides, not the code: reset(0) leaves it null and is reported as Terminated
      // with code 0.
      if (f->connection) return std::unexpected(StreamError::connection(*f->connection));
      return std::unexpected(StreamError{StreamError::Terminated{f->code}});
    }
    auto chunk = std::move(std::get<common::Bytes>(front));
    st_->items.pop_front();
    return std::optional<common::Bytes>(std::move(chunk));
  }
  // Only notes the code; chunks already queued stay readable.
  void stop_sending(uint64_t code) override { st_->stop_code = code; }
  uint64_t recv_id() const override { return st_->id; }

 private:
  std::shared_ptr<FakeRecvState> st_;
};

// The sending side of one stream: what was written, and how much the stream takes now.
struct FakeSendState {
  uint64_t id = 0;
  std::vector<uint8_t> written;
  std::vector<std::size_t> writes;  // the size of every write call that took bytes
  bool finished = false;
  std::optional<uint64_t> reset_code;
  std::optional<transport::WriteBuf> pending;
  // Bytes the stream still takes. To test back-pressure, lower it before the layer writes, or set
  // open_credit for streams the layer opens.
  std::size_t credit = SIZE_MAX;
  std::optional<uint64_t> stopped;  // the peer stopped the stream with this code
  // Shared by poll_ready and poll_stopped: the one that parks last replaces the other's waker, so
  // one task should poll both.
  Waker waker;

  // The peer's STOP_SENDING.
  void stop(uint64_t code) {
    stopped = code;
    wake_take(waker);
  }
  // Adds to what is left, so lower the credit first: adding to SIZE_MAX would wrap.
  void grant(std::size_t n) {
    credit += n;
    wake_take(waker);
  }
  std::string text() const { return std::string(written.begin(), written.end()); }
};

class FakeSendStream final : public transport::SendStream {
 public:
  explicit FakeSendStream(std::shared_ptr<FakeSendState> st) : st_(std::move(st)) {}
  std::expected<void, StreamError> send_data(transport::WriteBuf buf) override {
    // One buffer at a time: while one is pending, a second is turned away with an internal
    // connection error and the first is kept.
    if (st_->pending)
      return std::unexpected(StreamError::connection(ConnectionError{ConnectionError::Internal{"internal error in the http stack"}}));
    st_->pending = std::move(buf);
    return {};
  }
  transport::Poll<std::expected<void, StreamError>> poll_ready(const Waker& waker) override {
    // Takes as much of each chunk as the credit allows. With credit 5 and a chunk of 8, five bytes
    // go to `written`, 5 is noted in `writes`, and the credit falls to 0; a further call parks
    // until grant() or stop() wakes it.
    return transport::write_pending(st_->pending, [&](std::span<const uint8_t> chunk) -> transport::Poll<std::expected<std::size_t, StreamError>> {
      // Checked before the credit, so a stopped stream fails its write instead of parking for
      // credit.
      if (st_->stopped) return std::unexpected(StreamError{StreamError::Terminated{*st_->stopped}});
      if (st_->credit == 0) {
        st_->waker = waker;
        return std::nullopt;
      }
      std::size_t n = std::min(st_->credit, chunk.size());
      st_->written.insert(st_->written.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
      st_->writes.push_back(n);
      st_->credit -= n;
      return n;
    });
  }
  // Completes at once without looking at `pending` or the credit, so `finished` alone does not
  // show that all data was written.
  std::expected<void, StreamError> poll_finish(const Waker&) override {
    st_->finished = true;
    return {};
  }
  void reset(uint64_t code) override { st_->reset_code = code; }
  transport::Poll<uint64_t> poll_stopped(const Waker& waker) override {
    if (st_->stopped) return *st_->stopped;
    st_->waker = waker;
    return std::nullopt;
  }
  uint64_t send_id() const override { return st_->id; }

 private:
  std::shared_ptr<FakeSendState> st_;
};

struct FakeConnState {
  struct Bidi {
    std::shared_ptr<FakeSendState> send;
    std::shared_ptr<FakeRecvState> recv;
  };
  std::deque<Bidi> incoming_bidi;
  std::deque<std::shared_ptr<FakeRecvState>> incoming_uni;
  std::optional<ConnectionError> error;  // every accept and open fails with it once set
  std::vector<std::shared_ptr<FakeSendState>> opened;
  // Streams the layer may still open; at 0 poll_open parks. Only fail() wakes open_waker here, so
  // a test that raises the budget must wake it itself.
  std::size_t open_budget = SIZE_MAX;
  // The credit a stream the server opens starts with.
  std::size_t open_credit = SIZE_MAX;
  std::vector<std::pair<uint64_t, std::string>> closes;
  // Filled directly by the test, which must then wake datagram_waker itself if a poll is parked.
  std::deque<common::Bytes> datagrams_in;
  std::vector<std::vector<uint8_t>> datagrams_out;
  std::optional<DatagramSendError> send_error;
  Waker accept_bidi_waker, accept_uni_waker, open_waker, datagram_waker;
  // Ids run 3, 7, 11: in QUIC, both low bits set mark a server-initiated unidirectional stream.
  uint64_t next_open_id = 3;
  // Runs once, inside the next poll_accept_uni that finds no stream, before it keeps the waker:
  // for what the peer does while the task is between its questions and its parking.
  std::function<void()> before_accept_uni_parks;

  // The returned pointers share state with the queued stream, so the test can push request bytes
  // before or after the layer accepts it.
  Bidi add_bidi(uint64_t id) {
    Bidi b{std::make_shared<FakeSendState>(), std::make_shared<FakeRecvState>()};
    b.send->id = id;
    b.recv->id = id;
    incoming_bidi.push_back(b);
    wake_take(accept_bidi_waker);
    return b;
  }
  std::shared_ptr<FakeRecvState> add_uni(uint64_t id) {
    auto r = std::make_shared<FakeRecvState>();
    r->id = id;
    incoming_uni.push_back(r);
    wake_take(accept_uni_waker);
    return r;
  }
  // Sets the error before waking, so a woken poll sees it. Streams already handed out are
  // untouched; their reads fail only through FakeRecvState::fail.
  void fail(ConnectionError e) {
    error = std::move(e);
    wake_take(accept_bidi_waker);
    wake_take(accept_uni_waker);
    wake_take(open_waker);
    wake_take(datagram_waker);
  }
};


class FakeDatagramSender final : public transport::DatagramSender {
 public:
  explicit FakeDatagramSender(std::shared_ptr<FakeConnState> st) : st_(std::move(st)) {}
  std::expected<void, DatagramSendError> send(transport::EncodedDatagram d) override {
    // Stays set, so sends keep failing until the test clears it.
    if (st_->send_error) return std::unexpected(*st_->send_error);
    // Only the first header_len bytes of the header belong to the datagram; the payload follows
    // directly, as on the wire.
    std::vector<uint8_t> out(d.header.begin(), d.header.begin() + d.header_len);
    out.insert(out.end(), d.payload.begin(), d.payload.end());
    st_->datagrams_out.push_back(std::move(out));
    return {};
  }

 private:
  std::shared_ptr<FakeConnState> st_;
};

class FakeConnection final : public transport::Connection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeConnState> st) : st_(std::move(st)) {}

  transport::Poll<std::expected<transport::BidiStream, ConnectionError>> poll_accept_bidi(const Waker& waker) override {
    // Queued streams come before the error, so requests that arrived before the connection failed
    // are still handed out.
    if (!st_->incoming_bidi.empty()) {
      auto b = std::move(st_->incoming_bidi.front());
      st_->incoming_bidi.pop_front();
      return transport::BidiStream{std::make_unique<FakeSendStream>(b.send), std::make_unique<FakeRecvStream>(b.recv)};
    }
    if (st_->error) return std::unexpected(*st_->error);
    st_->accept_bidi_waker = waker;
    return std::nullopt;
  }
  transport::Poll<std::expected<std::unique_ptr<transport::RecvStream>, ConnectionError>> poll_accept_uni(const Waker& waker) override {
    if (!st_->incoming_uni.empty()) {
      auto r = std::move(st_->incoming_uni.front());
      st_->incoming_uni.pop_front();
      return std::unique_ptr<transport::RecvStream>(std::make_unique<FakeRecvStream>(r));
    }
    if (st_->error) return std::unexpected(*st_->error);
    // The hook is cleared before it runs, so it runs once and may install another. A stream it
    // adds is not returned by this call, and its wake-up goes to the previously stored waker, not
    // to the one kept below.
    if (auto hook = std::exchange(st_->before_accept_uni_parks, nullptr)) hook();
    st_->accept_uni_waker = waker;
    return std::nullopt;
  }
  transport::Poll<std::expected<std::unique_ptr<transport::SendStream>, StreamError>> poll_open(const Waker& waker) override {
    // Here the error comes first: after a failure no stream opens, whatever budget is left.
    if (st_->error) return std::unexpected(StreamError::connection(*st_->error));
    if (st_->open_budget == 0) {
      st_->open_waker = waker;
      return std::nullopt;
    }
    --st_->open_budget;
    auto s = std::make_shared<FakeSendState>();
    s->id = st_->next_open_id;
    s->credit = st_->open_credit;
    st_->next_open_id += 4;
    st_->opened.push_back(s);
    return std::unique_ptr<transport::SendStream>(std::make_unique<FakeSendStream>(s));
  }
  // Records each call in order without setting `error`, so later polls go on as before; a test
  // that wants them to fail calls fail().
  void close(uint64_t code, std::span<const uint8_t> reason) override {
    st_->closes.emplace_back(code, std::string(reason.begin(), reason.end()));
  }
  transport::Poll<std::expected<common::Bytes, ConnectionError>> poll_datagram(const Waker& waker) override {
    // Datagrams that arrived before a failure are delivered before the error.
    if (!st_->datagrams_in.empty()) {
      auto d = std::move(st_->datagrams_in.front());
      st_->datagrams_in.pop_front();
      return d;
    }
    if (st_->error) return std::unexpected(*st_->error);
    st_->datagram_waker = waker;
    return std::nullopt;
  }
  std::unique_ptr<transport::DatagramSender> datagram_sender() override { return std::make_unique<FakeDatagramSender>(st_); }

 private:
  std::shared_ptr<FakeConnState> st_;
};

}  // namespace http3::testing
