// quic-test-peer: an independent QUIC client (ngtcp2 + GnuTLS, Ed25519 raw public key) for tests
// and manual checks of the server.
#include <cstdio>
#include <cstring>
#include <string>

#include "options.hpp"

int main(int argc, char** argv) {
  using namespace quic_test_peer;
  if (argc == 1) {
    std::fputs(usage().c_str(), stderr);
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  std::string error;
  auto opts = parse_options(argc, argv, error);
  if (!opts) {
    std::fprintf(stderr, "quic-test-peer: %s\n%s", error.c_str(), usage().c_str());
    return 2;
  }
  if (opts->print_pk) return print_public_key(opts->client.key.path);
  if (opts->signal.enabled) return run_signal_mode(*opts);
  if (opts->masque.enabled) return run_masque_mode(*opts);
  return opts->request ? run_h3_modes(*opts) : run_quic_modes(*opts);
}
