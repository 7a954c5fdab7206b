/*
 * Turns the poll-style operations of endpoints, connections and streams into coroutines that
 * finish once the poll yields a value. Each function hands `poll_future` a lambda that makes one
 * poll call with the waker it is given, where an empty optional means not ready yet. The polled
 * objects are taken by reference, so they must outlive the awaitable, which runs nothing until it
 * is awaited.
 */
#pragma once
// Coroutine forms of the waiting operations, for straight-line flows (accept loops, set-up with
// time limits, shutdown). Each honours Asio cancellation, so it can be raced against a timer
// with `||`; a cancelled wait loses nothing it had not returned yet. Includes Asio: keep it out
// of widely included headers.
#include <boost/asio/awaitable.hpp>

#include "common/async/poll_future.hpp"
#include "velk/connection.hpp"
#include "velk/endpoint.hpp"
#include "velk/streams.hpp"

namespace velk {

inline boost::asio::awaitable<std::optional<QuicIncoming>> accept(QuicEndpoint& ep) {
  // Lives in the coroutine frame, so the same slot serves every poll of this wait and is destroyed
  // with the frame, also on cancellation.
  WaitSlot slot;
  co_return co_await common::async::poll_future<std::optional<QuicIncoming>>(
      [&](const Waker& w) { return ep.poll_accept(slot, w); });
}

inline boost::asio::awaitable<void> wait_idle(QuicEndpoint& ep) {
  WaitSlot slot;
  // `poll_wait_idle` answers with a plain bool, so false is mapped to an empty optional; returning
  // `false` itself would count as a ready value and end the wait early.
  co_await common::async::poll_future<bool>([&](const Waker& w) -> std::optional<bool> {
    if (ep.poll_wait_idle(slot, w)) return true;
    return std::nullopt;
  });
}

// Needs no local slot, because `pending` keeps its own for the handshake wait.
inline boost::asio::awaitable<std::expected<QuicConnection, ConnectionError>> connected(PendingConnection& pending) {
  co_return co_await common::async::poll_future<std::expected<QuicConnection, ConnectionError>>(
      [&](const Waker& w) { return pending.poll(w); });
}

inline boost::asio::awaitable<std::expected<OpenedStream, ConnectionError>> accept_stream(QuicConnection& conn, Dir dir) {
  WaitSlot slot;
  co_return co_await common::async::poll_future<std::expected<OpenedStream, ConnectionError>>(
      [&](const Waker& w) { return conn.poll_accept_stream(slot, dir, w); });
}

inline boost::asio::awaitable<std::expected<OpenedStream, ConnectionError>> open_stream(QuicConnection& conn, Dir dir) {
  WaitSlot slot;
  co_return co_await common::async::poll_future<std::expected<OpenedStream, ConnectionError>>(
      [&](const Waker& w) { return conn.poll_open_stream(slot, dir, w); });
}

inline boost::asio::awaitable<std::expected<common::Bytes, ConnectionError>> read_datagram(QuicConnection& conn) {
  WaitSlot slot;
  co_return co_await common::async::poll_future<std::expected<common::Bytes, ConnectionError>>(
      [&](const Waker& w) { return conn.poll_read_datagram(slot, w); });
}

// The error is the awaited result here, not a failure, hence no `std::expected`.
inline boost::asio::awaitable<ConnectionError> closed(QuicConnection& conn) {
  WaitSlot slot;
  co_return co_await common::async::poll_future<ConnectionError>([&](const Waker& w) { return conn.poll_closed(slot, w); });
}

inline boost::asio::awaitable<std::expected<ReadOutcome, StreamReadError>> read_chunk(QuicRecvStream& rs, std::size_t max_len,
                                                                                       bool ordered = true) {
  co_return co_await common::async::poll_future<std::expected<ReadOutcome, StreamReadError>>(
      [&](const Waker& w) { return rs.poll_read_chunk(max_len, ordered, w); });
}

// Writes all of `data`, waiting for credit as needed.
inline boost::asio::awaitable<std::expected<void, StreamWriteError>> write_all(QuicSendStream& ss, std::span<const uint8_t> data) {
  // Empty `data` succeeds without polling the stream at all.
  while (!data.empty()) {
    auto n = co_await common::async::poll_future<std::expected<std::size_t, StreamWriteError>>(
        [&](const Waker& w) { return ss.poll_write(data, w); });
    // Ends the loop at once, even when earlier rounds already handed over part of `data`.
    if (!n) co_return std::unexpected(n.error());
    // A poll may take only a part: of 10 bytes with 4 taken, the next round offers the remaining
    // 6.
    data = data.subspan(*n);
  }
  co_return std::expected<void, StreamWriteError>{};
}

// A lag notice also completes the wait, so callers must check which kind of item they got.
inline boost::asio::awaitable<PathEventItem> next_path_event(PathEvents& events) {
  co_return co_await common::async::poll_future<PathEventItem>([&](const Waker& w) { return events.poll_next(w); });
}

}  // namespace velk
