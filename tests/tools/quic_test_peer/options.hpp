#pragma once
// Command-line options of the test peer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "h3_wire.hpp"
#include "keys.hpp"
#include "masque_client.hpp"

namespace quic_test_peer {

// The signalling channel (--signal and its options).
struct SignalOptions {
  bool enabled = false;              // --signal
  bool print_capsules = false;       // --print-capsules
  bool no_capsule_protocol = false;  // --no-capsule-protocol
  std::optional<PublicKey> offer_to;   // --send-offer HEX
  std::optional<PublicKey> answer_to;  // --send-answer HEX
  uint64_t session = 1;              // --session N
  std::optional<uint64_t> until_capsules;  // --until-capsules N
  uint64_t offer_bytes = 0;          // --offer-bytes B: what we send padded to about B bytes
};

// A CONNECT-UDP bind tunnel (--masque and its options).
struct MasqueOptions {
  bool enabled = false;                      // --masque
  std::optional<std::string> path;           // --template PATH (default the bind path)
  std::optional<Address> echo_target;        // --udp-echo-target HOST:PORT (the peer runs the echo)
  std::optional<Address> target;             // --target HOST:PORT (someone else's UDP socket)
  std::vector<std::string> sends;            // --send TEXT (repeatable)
  uint64_t count = 0;                        // --count N payloads of --size B bytes
  uint64_t size = 1200;
  bool burst = false;                        // --burst: the --count payloads at once, then the close
  std::optional<masque::StreamEnd> end_stream;  // --end-stream fin|reset: instead of the close
  uint64_t context = 2;                      // --context N
  std::optional<std::string> user_agent;     // --ua TEXT
};

struct Options {
  ClientConfig client;
  std::vector<std::string> datagrams;          // --datagram TEXT (repeatable)
  std::optional<std::string> echo;             // --echo TEXT
  std::optional<uint64_t> send_bytes;          // --send-bytes N
  std::optional<uint64_t> fetch;               // --fetch N (ALPN "bulk")
  std::optional<uint64_t> stop_sending;        // --stream-stop-sending CODE
  std::optional<uint64_t> reset;               // --stream-reset CODE
  bool migrate = false;                        // --migrate
  uint64_t pieces = 0;                         // --pieces N: one-byte pieces apart on each stream
  uint64_t piece_streams = 1;                  // --piece-streams S
  uint64_t copies = 0;                         // --copies K: then K copies of every piece
  std::optional<uint64_t> close_code;          // --close CODE
  std::string close_reason;                    // --reason TEXT
  uint64_t hold_seconds = 0;                   // --hold N
  uint64_t timeout_seconds = 10;               // --timeout N
  // HTTP/3: one request (--request METHOD PATH, --protocol, --header, --authority).
  std::optional<h3::RequestSpec> request;
  std::vector<std::string> h3_datagrams;        // --h3-datagram TEXT (repeatable)
  bool own_h3 = false;                          // --own-h3
  SignalOptions signal;
  MasqueOptions masque;
  bool print_pk = false;                        // --print-pk (with --key)
};

// Usage text, listing every option.
std::string usage();
// The options, or the error text.
std::optional<Options> parse_options(int argc, char** argv, std::string& error);

// The QUIC modes: handshake, streams, datagrams, migration, close, hold. Exit status.
int run_quic_modes(const Options& o);
// The HTTP/3 modes: one request through nghttp3's client, or through our own client when HTTP
// datagrams go along. Exit status.
int run_h3_modes(const Options& o);
// CONNECT /signal: print the status and the capsules that arrive, send an Offer or Answer.
int run_signal_mode(const Options& o);
// A bind tunnel: payloads to a UDP target (the peer's own echo, or another) and what comes back.
int run_masque_mode(const Options& o);
// --print-pk: the key file's Ed25519 public key in hex.
int print_public_key(const std::string& path);

}  // namespace quic_test_peer
