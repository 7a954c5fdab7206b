#pragma once
// The server side of one HTTP/2 connection over a transport (the TLS stream, or an in-memory
// pipe), with a poll-style interface for the connection's driver. The protocol runs in an nghttp2
// session that only the owner touches (under the connection record's mutex); the owner's passes
// also move the bytes: what arrived goes to the session at once, and what the session has to
// send is written at the end of the pass. The transport wakes the owner when bytes arrive or the
// socket takes output again.
//
// Streams are named by their id. Received DATA waits in the stream until the owner reads it, and
// the peer's window is reopened only when the owner releases what it read, so a peer can never
// make us buffer more than its windows allow; what they and the send buffers grant beyond their
// guaranteed sizes (settings.hpp) is credit from the server's buffer budget, in which the
// connection's source holds at most a share. Dropping the connection closes TCP without GOAWAY.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "common/source_budget.hpp"
#include "h2/error.hpp"
#include "h2/message.hpp"
#include "h2/settings.hpp"
#include "h2/transport.hpp"

namespace h2 {

struct EndOfRequests {};
using AcceptEvent = std::variant<H2Request, EndOfRequests, H2Error>;

struct StreamEnd {};
using DataEvent = std::variant<common::Bytes, StreamEnd, H2Error>;

struct NotSending {};
using CapacityEvent = std::variant<std::size_t, NotSending, H2Error>;

class H2ServerConnection {
  struct Impl;

 public:
  // Sets up the session (settings, connection window) over `transport` and writes the settings;
  // what its windows and buffers grow by counts for `source` in `budget` (the server's buffer
  // budget for its HTTP/2 connections), which the connection keeps alive until its credit is back.
  static std::expected<std::unique_ptr<H2ServerConnection>, H2Error> start(std::unique_ptr<H2Transport> transport,
                                                                           const common::IpAddr& source,
                                                                           std::shared_ptr<common::SourceBudget> budget);
  ~H2ServerConnection();
  H2ServerConnection(const H2ServerConnection&) = delete;

  // The task woken when bytes arrive or output drains; every poll below also stores its waker.
  void set_waker(const common::async::Waker& waker);

  // Ready once the client's preface and SETTINGS have been read.
  std::optional<std::expected<void, H2Error>> poll_handshake(const common::async::Waker& waker);
  // Feeds received bytes to the session and yields the next request head.
  std::optional<AcceptEvent> poll_accept(const common::async::Waker& waker);
  // After the end of requests: ready once the connection has ended.
  std::optional<std::expected<void, H2Error>> poll_closed(const common::async::Waker& waker);

  // Once the connection has ended, a stream gives what it received and then its end or an error.
  std::optional<DataEvent> poll_data(uint64_t stream_id, const common::async::Waker& waker);
  // Whether received DATA waits in the stream for its owner to read.
  bool has_unread(uint64_t stream_id) const;
  // Reopens the peer's windows for bytes the owner has taken (a failure of the session ends the
  // connection, which the polls report).
  void release_capacity(uint64_t stream_id, std::size_t n);
  // The owner expects bursts on the stream (a tunnel's): its window and the connection's grow to
  // the largest at once, and the room for output too, as far as the budget's open part has room
  // (what is granted and not used comes back once the connection is quiet, as the peer uses it).
  void grant_burst(uint64_t stream_id);
  // Records the wish; the peer's window decides what can be sent.
  void reserve_capacity(uint64_t stream_id, std::size_t n);
  std::size_t reserved(uint64_t stream_id) const;
  // What can be sent now: the smaller of both send windows, less what waits in the stream, and
  // never more than the stream's and the connection's send buffers have room for.
  std::size_t capacity(uint64_t stream_id) const;
  // The initial stream window the peer announced (SETTINGS_INITIAL_WINDOW_SIZE).
  std::size_t peer_initial_window() const;
  std::optional<CapacityEvent> poll_capacity(uint64_t stream_id, const common::async::Waker& waker);
  std::expected<void, H2Error> send_data(uint64_t stream_id, std::span<const uint8_t> data);
  // The same, keeping the buffer instead of copying it (relayed payloads are copied once only).
  std::expected<void, H2Error> send_data(uint64_t stream_id, common::Bytes data);
  std::expected<void, H2Error> send_response(uint64_t stream_id, const ResponseHead& head, bool end_stream);
  // The owner gives up both halves of the stream: buffered received data is discarded (and its
  // window released); a stream the client still sends on is reset (NO_ERROR after a complete
  // response, else CANCEL); one the client has ended is ended by us too, after its buffered
  // output (or reset with CANCEL when no response was started).
  void drop_stream(uint64_t stream_id);

  // Bytes handed to the connection and not yet taken by the socket.
  std::size_t held_for_socket() const;
  // DATA received and not yet read by the owner, on all streams.
  std::size_t received_unread() const;
  // Credit the connection holds from its budget now.
  std::size_t buffer_credit() const;
  // Streams the connection still keeps (open, or given up but not yet closed on the wire).
  std::size_t stream_count() const;

  // The owner found the connection idle for a while: queues that are empty give back their
  // memory, and the transport its buffers for a busy stream; the windows and the send buffer
  // shrink back to their guaranteed sizes (a window as its peer uses what it was granted), their
  // credit going back to the budget. Until then they keep it, so that a steady stream costs no
  // allocation per chunk for them, nor a window that has to grow again.
  void release_idle();
  // Whether `release_idle` gives back the pages of the session's frame buffer: only on the
  // nghttp2 release whose allocation order was verified, once the session's output was seen in
  // the block taken for it.
  bool releases_frame_buffer() const;

  // Queues a PING for the peer (it goes out with the next flush); false when the session takes
  // none.
  bool send_ping();
  // Bytes that came from the peer so far (the transport's count, whole frames or not): that it is
  // there. A PING's answer may wait behind a frame the peer's slow path brings in for seconds.
  uint64_t bytes_arrived() const;

  // Writes the session's output (what the transport does not take waits for the next pass);
  // called once in every pass, after its stages.
  void flush();
  // Whether the session produced output since the last call: frames it sends by itself (a PING's
  // answer, a window update) are traffic too, after which the connection gives its memory back
  // once idle again.
  bool take_output_produced();

 private:
  explicit H2ServerConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace h2
