#pragma once
// A TLS server session over a TCP socket, driven by coroutines: each operation tries the
// library call first and waits for socket readiness (in the direction the library asks for)
// only after it would block. One reader and one writer may run at the same time, on one strand.
//
// After the handshake an owner that runs in passes may use the poll forms instead (and then only
// those): each call tries the library at once and, when it would block, stores the waker and
// wakes it once the socket may go on. Received bytes then reach the library through a small
// buffer that the runtime fills as soon as the socket is readable; a waiting stream costs no
// change of the socket's readiness registration. A busy stream receives a record's size at a
// time; once its owner reports it idle it holds no buffer until bytes arrive.
//
// The first poll form after the handshake hands the connection to our own TLS 1.3 record layer
// and frees the library's session, which costs an idle connection several kilobytes. A session
// it cannot take over exactly fails the stream instead of keeping a second data path: with the
// version and suites the server config allows, only a stream polled before its handshake
// finished, or a library that broke its own promises, gets there.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async/waker.hpp"
#include "common/handshake_places.hpp"
#include "common/io_error.hpp"
#include "orvanta-p2p/tls/server_config.hpp"

namespace orvanta_p2p::tls {

// The receives of every polled stream since the process started, those of them that filled a
// large buffer, and of those the ones that left far more queued behind them (a quarter MiB): a
// thread that falls behind its TCP peers finds their bytes piling up, one that keeps up fills a
// buffer now and then but seldom leaves much behind it (relaxed counters, every thread's).
struct StreamReceiveTotals {
  uint64_t receives = 0;
  uint64_t full = 0;
  uint64_t deep = 0;
};
StreamReceiveTotals stream_receive_totals();

class TlsStream {
 public:
  // A server session on `socket` with `config`; fails only when the library cannot set it up.
  static std::expected<TlsStream, common::IoError> server(boost::asio::ip::tcp::socket socket,
                                                         SharedTlsServerConfig config);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // `place`, if any, is stamped with every read of the handshake that brought bytes.
  boost::asio::awaitable<std::expected<void, common::IoError>> handshake(common::HandshakePlace* place = nullptr);
  // Bytes read into `buf`; 0 at the end of the stream.
  boost::asio::awaitable<std::expected<std::size_t, common::IoError>> read_some(std::span<uint8_t> buf);
  boost::asio::awaitable<std::expected<void, common::IoError>> write_all(std::span<const uint8_t> data);
  // Sends close_notify without waiting for the peer's.
  boost::asio::awaitable<void> shutdown();

  using PollResult = std::optional<std::expected<std::size_t, common::IoError>>;
  // Decrypted bytes into `buf` (0: the peer ended the stream), an error, or none yet. Calls of
  // one stream never overlap (the owner's lock or task serialises them).
  PollResult poll_read(std::span<uint8_t> buf, const common::async::Waker& waker);
  // How many leading bytes of `data` went out as one record, an error, or none yet. After none,
  // the next call must offer the same bytes again first (more may follow them; they may have
  // moved to another buffer); offering fewer is an error.
  PollResult poll_write(std::span<const uint8_t> data, const common::async::Waker& waker);
  // For an owner that found the stream idle for a while: the receive buffer goes back (a receive
  // waiting with it is given up for a wait without one; a wait for writability goes on).
  void release_idle();
  // Bytes the poll forms received from the socket so far, whether or not they completed a record:
  // on a slow path a record takes seconds to arrive whole, and each byte of it shows the peer is
  // there. Counted per receive, never per record.
  uint64_t bytes_arrived() const;

  // After the handshake: the negotiated application protocol, if any.
  std::optional<std::string> alpn() const;
  // After the handshake: the certificate entries the client presented (for a raw public key,
  // one entry holding its SubjectPublicKeyInfo).
  std::vector<std::vector<uint8_t>> peer_certificates() const;
  std::optional<PubKey> peer_key() const { return peer_key_from_certificates(peer_certificates()); }

  boost::asio::ip::tcp::socket& socket();
  // Closes the socket. Every operation afterwards, and every one waiting for readiness, ends with
  // an error without touching the descriptor number. Call it where the operations run (on
  // their strand), not from another thread.
  void close();
  bool is_closed() const;

 private:
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta_p2p::tls
