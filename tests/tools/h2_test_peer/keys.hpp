#pragma once
// Key and certificate files for test runs, made with certtool.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace h2_test_peer {

struct KeyFiles {
  std::string key;
  std::string pub;
};

// A new Ed25519 key pair under `dir` (created if needed): <name>.key and <name>.pub.
std::optional<KeyFiles> make_ed25519_key(const std::string& dir, const std::string& name);
// `count` key pairs <prefix>0 .. under `dir`, each kept from an earlier run when both its files
// are there, else made; none when one cannot be made.
std::optional<std::vector<KeyFiles>> ed25519_keys(const std::string& dir, const std::string& prefix, unsigned count);
// A self-signed ECDSA server certificate: server.key and server.pem under `dir`.
std::optional<KeyFiles> make_server_cert(const std::string& dir);
// The 32 key bytes of a PEM Ed25519 public key file.
std::optional<std::array<uint8_t, 32>> read_ed25519_pub(const std::string& pub_file);
// The 32 public key bytes of a PEM Ed25519 private key file.
std::optional<std::array<uint8_t, 32>> ed25519_pub_of_key(const std::string& key_file);

std::string hex(const uint8_t* data, std::size_t len);

}  // namespace h2_test_peer
