#pragma once
// Small pieces both ngtcp2 peers of the loopback share: address conversion and the seeded
// randomness behind their connection IDs and reset tokens.
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <random>

#include "common/socket_addr.hpp"

namespace velk_loopback {

// An ngtcp2 view of `a`, stored in `store`.
inline ngtcp2_addr to_addr(const common::SocketAddr& a, sockaddr_storage& store) {
  unsigned len = a.to_sockaddr(store);
  return ngtcp2_addr{reinterpret_cast<sockaddr*>(&store), ngtcp2_socklen(len)};
}

inline void fill_random(std::mt19937_64& rng, uint8_t* dest, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) dest[i] = uint8_t(rng());
}

// A new connection ID of `len` bytes and its stateless reset token, from the peer's seeded generator.
inline void fill_new_cid(std::mt19937_64& rng, ngtcp2_cid* cid, uint8_t* token, std::size_t len) {
  cid->datalen = len;
  fill_random(rng, cid->data, len);
  fill_random(rng, token, NGTCP2_STATELESS_RESET_TOKENLEN);
}

}  // namespace velk_loopback
