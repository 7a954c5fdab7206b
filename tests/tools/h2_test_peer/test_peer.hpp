#pragma once
// An HTTP/2 peer for tests and manual checks, independent of the server's own HTTP/2 code: a
// GnuTLS client that presents an Ed25519 raw public key, and an nghttp2 client session that
// opens extended-CONNECT streams and carries capsules on them. Single-threaded and blocking:
// every call moves bytes until its condition holds or its time runs out.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace h2_test_peer {

using Millis = std::chrono::milliseconds;

struct PeerOptions {
  std::string key_file;  // PEM private key (Ed25519)
  std::string pub_file;  // PEM SubjectPublicKeyInfo of it
  std::optional<std::string> alpn = "h2";  // none: offer no ALPN
  std::optional<uint32_t> initial_window;  // our per-stream receive window (SETTINGS), if not the default
  std::optional<int32_t> connection_window;  // our connection's receive window, if not the default
  bool http2 = true;  // false: stop after TLS, never send the preface (then only pump/wait_closed)
  std::optional<std::string> local_address;  // the address to connect from (IPv4 or IPv6 text)
};

struct StreamState {
  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> data;  // received and not yet taken
  bool ended = false;         // END_STREAM received
  bool closed = false;
  uint32_t reset_code = 0;
  std::vector<uint8_t> out;  // waiting to be sent
  bool deferred = false;
  bool end_requested = false;
};

class TestPeer {
 public:
  static std::expected<std::unique_ptr<TestPeer>, std::string> connect(const std::string& host, uint16_t port,
                                                                      const PeerOptions& options,
                                                                      Millis timeout = Millis(5000));
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;

  // The peer's own 32-byte key.
  const std::array<uint8_t, 32>& key() const { return key_; }

  // Waits for the server's SETTINGS.
  bool wait_settings(Millis timeout);
  uint32_t remote_setting(int id) const;
  // Our send window on the connection, as the server's WINDOW_UPDATEs opened it.
  int32_t connection_send_window() const;

  // A request; CONNECT carries :protocol when given. Returns the stream id (negative on error).
  int32_t submit(const std::string& method, const std::string& path, const std::optional<std::string>& protocol,
                 const std::vector<std::pair<std::string, std::string>>& headers, bool end_stream);
  std::optional<int> wait_response(int32_t stream_id, Millis timeout);
  // CONNECT /signal with capsule-protocol ?1; the stream id once answered 200, else -1.
  int32_t open_signal(Millis timeout, const std::optional<std::string>& user_agent = std::nullopt);

  bool send(int32_t stream_id, std::span<const uint8_t> bytes);
  // Grants the server `n` more bytes of send window on the stream.
  bool open_window(int32_t stream_id, int32_t n);
  // Ends our side of a stream (an empty DATA frame with END_STREAM).
  bool end_stream(int32_t stream_id);
  // Appends everything received on the stream and not yet taken to `into` (for callers that
  // parse many capsules at once).
  void take_data(int32_t stream_id, std::vector<uint8_t>& into);
  // The next complete capsule received on the stream, exactly as it arrived.
  std::optional<std::vector<uint8_t>> next_capsule(int32_t stream_id, Millis timeout);
  // True once the server closed the connection (TCP end or a fatal TLS error).
  bool wait_closed(Millis timeout);
  bool closed() const { return closed_; }
  // PINGs the server sent (nghttp2 answers each as it reads it).
  uint64_t pings_received() const { return pings_; }
  const StreamState* stream(int32_t id) const;
  // Moves bytes for at most `timeout`; returns false once the connection is gone.
  bool pump(Millis timeout);
  // Bytes queued on the stream that nghttp2 has not framed yet (the stream's send window or the
  // socket holds them back).
  std::size_t unsent(int32_t stream_id) const;
  // Writes `bytes` as TLS application data, for a peer without its own HTTP/2 session
  // (`http2` false) that speaks hand-made frames; false once the connection is gone.
  bool send_raw(std::span<const uint8_t> bytes, Millis timeout = Millis(5000));
  // The application data that arrives within `timeout`, for such a peer; empty when nothing came
  // or the connection is gone.
  std::vector<uint8_t> read_raw(Millis timeout);
  // A slow uplink: from `hold_output` on, what TLS sends (our frames, the answers nghttp2 gives
  // to the server's PINGs among them) waits here, in order, and only `release_output` hands it to
  // the socket, `n` bytes at a time (cut anywhere, inside records too). Returns what still waits.
  void hold_output();
  std::size_t release_output(std::size_t n);
  std::size_t held_output() const { return held_.size(); }
  // Closes the TCP connection abruptly.
  void close();
  // Closes it with a TCP reset (SO_LINGER 0): what the kernel does for a socket closed with
  // bytes unread in it.
  void reset();
  // Bytes straight onto the TCP connection, past TLS (forged records); false once it is gone.
  bool send_tcp(std::span<const uint8_t> bytes);
  // A fatal TLS alert with this description.
  bool send_alert(uint8_t description);
  // A KeyUpdate of our own that does not ask for the server's.
  bool update_keys();
  // Ends our side: with close_notify (`tls`), or with the TCP FIN alone.
  bool end_writing(bool tls);
  // The orderly end: close_notify and the TCP FIN, then what the server still sends is read and
  // dropped until its own end (or `timeout`), and only then the socket closed. A socket closed
  // with bytes unread in it ends with a TCP reset instead of a FIN.
  bool close_gracefully(Millis timeout);
  // Bytes the kernel holds for us that we have not read (0 once closed).
  std::size_t unread_in_socket() const;
  // Bytes written that the server's kernel has not acknowledged yet (0 once closed): a reset
  // drops them, and they never reach the server.
  std::size_t unacked_in_socket() const;
  // The local TCP port (0 once closed).
  uint16_t local_port() const;

 private:
  TestPeer() = default;
  bool flush_output();
  // Waits up to `timeout` for bytes and hands each decrypted chunk to `take` (false from it ends
  // the connection); false once the connection is gone.
  template <typename Take>
  bool receive(Millis timeout, Take take);
  template <typename Pred>
  bool pump_until(Pred pred, Millis timeout);

  struct Callbacks;
  int fd_ = -1;
  void* tls_ = nullptr;    // gnutls_session_t
  void* creds_ = nullptr;  // gnutls_certificate_credentials_t
  void* h2_ = nullptr;     // nghttp2_session*
  bool closed_ = false;
  bool settings_seen_ = false;
  uint64_t pings_ = 0;
  std::array<uint8_t, 32> key_{};
  std::map<int32_t, StreamState> streams_;
  bool holding_ = false;
  std::vector<uint8_t> held_;  // TLS output not yet released to the socket
};

// Decodes a QUIC variable-length integer at `pos`; none when the bytes end first.
std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, std::size_t& pos);

}  // namespace h2_test_peer
