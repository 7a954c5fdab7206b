#pragma once
// Command-line options of the test peer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"

namespace quic_test_peer {

struct Options {
  ClientConfig client;
  std::vector<std::string> datagrams;          // --datagram TEXT (repeatable)
  std::optional<std::string> echo;             // --echo TEXT
  std::optional<uint64_t> send_bytes;          // --send-bytes N
  std::optional<uint64_t> fetch;               // --fetch N (ALPN "bulk")
  std::optional<uint64_t> stop_sending;        // --stream-stop-sending CODE
  std::optional<uint64_t> reset;               // --stream-reset CODE
  bool migrate = false;                        // --migrate
  std::optional<uint64_t> close_code;          // --close CODE
  std::string close_reason;                    // --reason TEXT
  uint64_t hold_seconds = 0;                   // --hold N
  uint64_t timeout_seconds = 10;               // --timeout N
};

// Usage text, listing every option.
std::string usage();
// The options, or the error text.
std::optional<Options> parse_options(int argc, char** argv, std::string& error);

// The QUIC modes: handshake, streams, datagrams, migration, close, hold. Exit status.
int run_quic_modes(const Options& o);

}  // namespace quic_test_peer
