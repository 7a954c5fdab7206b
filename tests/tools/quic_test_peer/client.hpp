#pragma once
// The QUIC client core of the test peer: an ngtcp2 connection with a GnuTLS session that presents
// a raw public key, over plain UDP sockets, run by a small blocking event loop. Modes (QUIC streams
// and datagrams now, HTTP/3 later) are written against this class. It shares nothing with the
// server's sources.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "keys.hpp"
#include "udp.hpp"
#include "withhold.hpp"

namespace quic_test_peer {

using Clock = std::chrono::steady_clock;

struct ClientConfig {
  Address server;
  // The address to send from (port 0: a free one); the loopback address when none.
  std::optional<Address> local;
  std::string alpn = "h3";
  KeyChoice key;
  std::string server_name = "localhost";
  bool datagrams = true;  // announce max_datagram_frame_size
  uint64_t idle_timeout_ms = 30000;
  uint64_t max_stream_data = 16u << 20;
  // What the server may send on the streams we open, when not max_stream_data: a small one holds
  // the server's writes back until `extend_stream_window`.
  std::optional<uint64_t> max_stream_data_bidi_local;
  // Grant every stream as much again as was read from it; when off, only `extend_stream_window`
  // lets the server send more.
  bool extend_stream_windows = true;
  uint64_t max_data = 64u << 20;
  uint64_t max_streams_bidi = 100;
  uint64_t max_streams_uni = 100;
  // Keep the bytes received on streams (otherwise only counted and handed to `on_stream_data`).
  // The HTTP/3 clients need them: they take over after the handshake, when the server's own
  // streams may already have brought bytes.
  bool keep_stream_data = true;
  // Never deliver the first bytes of any stream (withhold.hpp): a load for the server's reassembly.
  bool withhold_first_bytes = false;
  // Holds every datagram this long in each direction before it is sent or read: a round trip of
  // twice as long to the server over loopback.
  std::chrono::microseconds one_way_delay{0};
  // Rewrites the frames of each 1-RTT packet before it is sealed (withhold.hpp), after the
  // withholding when both are set.
  FrameRewrite rewrite_frames;
};

// How the connection ended, as the peer or the local stack reported it.
struct CloseInfo {
  enum class Kind { Application, Transport, IdleTimeout, Local } kind = Kind::Transport;
  uint64_t code = 0;
  std::string reason;
};

// The line the modes print for how the server ended the connection: "close app=<code>
// reason=<text>", "close transport=0x<code> reason=<text>" or "idle timeout"; empty for our own close.
std::string close_line(const CloseInfo& c);

struct StreamState {
  std::vector<uint8_t> data;  // when keep_stream_data
  uint64_t received = 0;
  bool fin = false;
  std::optional<uint64_t> reset_code;  // RESET_STREAM from the peer
  // The application error code the stream closed with, when one was set: ngtcp2 answers a
  // STOP_SENDING from the peer with a reset of its own carrying the peer's code.
  std::optional<uint64_t> close_code;
  bool closed = false;
};

class QuicClient {
 public:
  // Binds a socket and starts the handshake (nothing is sent until the loop runs).
  static std::expected<std::unique_ptr<QuicClient>, std::string> connect(ClientConfig config);
  ~QuicClient();
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;

  // Runs the event loop until `done()` holds, the connection is over, or the time is up; returns
  // done().
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs the loop for a while (answering the peer).
  void run_for(std::chrono::milliseconds d);

  bool handshake_done() const { return handshake_done_; }
  // The server confirmed the handshake (HANDSHAKE_DONE): it accepted our key.
  bool handshake_confirmed() const { return handshake_confirmed_; }
  // The connection is over (closed by either side, timed out, or failed).
  bool finished() const { return finished_; }
  const std::optional<CloseInfo>& close_info() const { return close_; }
  const std::string& failure() const { return failure_; }

  int64_t open_bidi();
  int64_t open_uni();
  // Queues bytes (copied) on a stream, with FIN when `fin`.
  void send(int64_t stream, std::span<const uint8_t> data, bool fin);
  void stop_sending(int64_t stream, uint64_t code);
  void reset_stream(int64_t stream, uint64_t code);
  void send_datagram(std::span<const uint8_t> data);
  // Datagrams queued by send_datagram that have not gone out yet.
  std::size_t datagrams_queued() const { return out_datagrams_.size(); }
  // Whether everything queued on the stream went out (ngtcp2 has taken it; pacing may hold it).
  bool all_written(int64_t stream) const;
  // Lets the server send n more bytes on the stream.
  void extend_stream_window(int64_t stream, uint64_t n);
  // Starts validating a path from a new local port (of `local`, when given: another address);
  // `migrated()` tells when it succeeded.
  bool migrate(const std::optional<Address>& local = std::nullopt);
  bool migrated() const { return migrated_; }
  bool migration_failed() const { return migration_failed_; }
  uint16_t local_port() const;
  // Sends an application CONNECTION_CLOSE and ends the connection.
  void close(uint64_t app_code, std::string_view reason);
  // Sends a transport CONNECTION_CLOSE (a transport error of ours) and ends the connection.
  void close_with_transport_error(uint64_t code, std::string_view reason);

  std::map<int64_t, StreamState>& streams() { return streams_; }
  const std::vector<std::vector<uint8_t>>& datagrams() const { return datagrams_; }
  std::function<void(int64_t stream, uint64_t offset, std::span<const uint8_t> data, bool fin)> on_stream_data;
  // When set, received datagrams go here instead of into `datagrams()` (a long run keeps nothing).
  std::function<void(std::span<const uint8_t> data)> on_datagram;
  // Called before every round of writes: a layer above hands its queued bytes over here.
  std::function<void()> before_flush;
  ngtcp2_conn* conn() { return conn_; }
  // The key this client presents.
  const Credentials& credentials() const { return creds_; }
  uint64_t packets_received() const { return packets_received_; }
  // For a loop that runs many clients: the sockets to wait on, and when the connection's next
  // timer is due (run_for(0) reads, handles the timers and writes).
  std::vector<int> socket_fds() const;
  Clock::time_point next_timer() const;
  // The kernel's arrival stamp of the datagram being handled, or of the last one handled
  // (CLOCK_REALTIME nanoseconds; 0 when unknown).
  int64_t arrival() const { return arrival_; }

 private:
  explicit QuicClient(ClientConfig config) : config_(std::move(config)), rng_(std::random_device{}()) {}
  std::string init();
  ngtcp2_tstamp now() const;
  void read_socket(Socket& s);
  // One datagram from the server, read at `arrival` (the kernel's stamp, or later when delayed).
  void take_datagram(const Socket& s, const Address& from, std::span<const uint8_t> bytes, uint8_t ecn,
                     int64_t arrival);
  // With one_way_delay: sends and reads the datagrams whose time has come.
  void pass_delayed();
  void flush();
  bool write_one(ngtcp2_tstamp ts);
  void fail(std::string what);
  void on_terminal(int rv);
  Socket* socket_for(const ngtcp2_addr& local);
  void send_close(bool application, uint64_t code, std::string_view reason);
  void stop_queuing(int64_t stream);

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                                 size_t len, void* user, void*);
  static int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* user, void*);
  static int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*);
  static int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*);
  static int cb_handshake_completed(ngtcp2_conn*, void* user);
  static int cb_handshake_confirmed(ngtcp2_conn*, void* user);
  static void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);
  static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int cb_recv_datagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len, void* user);
  static int cb_path_validation(ngtcp2_conn*, uint32_t flags, const ngtcp2_path* path,
                                ngtcp2_path_validation_result res, void* user);

  // Bytes queued on one stream. ngtcp2 reads them again for retransmissions until they are
  // acknowledged, so they stay where they are until then.
  struct Outgoing {
    std::deque<std::vector<uint8_t>> chunks;
    uint64_t base = 0;      // stream offset of chunks.front()
    uint64_t written = 0;   // stream offset handed to ngtcp2
    uint64_t total = 0;     // stream offset after the last queued byte
    bool fin = false;
    bool fin_written = false;
  };

  ClientConfig config_;
  // What encrypt_rewriting does to this client's packets (none: nothing).
  FrameRewrite rewrite_;
  // Datagrams held by one_way_delay, oldest first.
  struct Delayed {
    Clock::time_point due;
    Socket* socket;
    Address peer;
    std::vector<uint8_t> bytes;
    uint8_t ecn;
    int64_t arrival;  // read ones: the kernel's stamp
  };
  std::deque<Delayed> delayed_out_, delayed_in_;
  std::mt19937_64 rng_;
  Credentials creds_;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::vector<std::unique_ptr<Socket>> sockets_;  // [0] the first; later ones after migrations
  std::map<int64_t, Outgoing> out_;
  std::deque<std::vector<uint8_t>> out_datagrams_;
  std::map<int64_t, StreamState> streams_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::optional<CloseInfo> close_;
  std::string failure_;
  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  bool finished_ = false;
  bool migrated_ = false;
  bool migration_failed_ = false;
  uint64_t packets_received_ = 0;
  int64_t arrival_ = 0;
  Clock::time_point epoch_ = Clock::now();
};

// The byte at `offset` of the pattern the peer sends and checks.
inline uint8_t pattern_byte(uint64_t offset) {
  uint64_t x = offset * 0x9e3779b97f4a7c15ull;
  return uint8_t((x >> 29) ^ (x >> 13) ^ offset);
}

}  // namespace quic_test_peer
