/*
 * Makes connection IDs that their generator can recognise later without storing them: three random
 * bytes, then five bytes of a keyed hash over those three. The key is drawn once per generator, so
 * an ID from another instance fails validation except by a chance match.
 */
#include "velk-proto/cid_generator.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "common/fatal.hpp"
#include "common/hash.hpp"

namespace velk_proto {
namespace {

uint64_t random_u64() {
  uint64_t v;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, &v, sizeof v) < 0) common::fatal("the system random generator failed");
  return v;
}

}  // namespace

HashedConnectionIdGenerator::HashedConnectionIdGenerator() : key_(random_u64()) {}

// Reads exactly three bytes, so `validate` must check the length before calling it.
uint64_t HashedConnectionIdGenerator::hash(const uint8_t* first3) const {
  return common::siphash13(common::SipKey{key_, 0}, first3, 3);
}

ConnectionId HashedConnectionIdGenerator::generate_cid() {
  uint32_t r;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, &r, sizeof r) < 0) common::fatal("the system random generator failed");
  uint8_t b[kCidLen];
  for (int i = 0; i < 3; ++i) b[i] = uint8_t(r >> (8 * i));
  uint64_t h = hash(b);
  for (int i = 0; i < 5; ++i) b[3 + i] = uint8_t(h >> (8 * i));
  return ConnectionId(std::span<const uint8_t>(b, kCidLen));
}

bool HashedConnectionIdGenerator::validate(const ConnectionId& cid) const {
  // The length comes first: a short foreign ID is a plain mismatch, never an out-of-range read.
  if (cid.size() != kCidLen) return false;
  uint64_t h = hash(cid.data());
  uint8_t diff = 0;
  // Differences are OR-ed together so that all five hash bytes are compared, wherever the first
  // mismatch lies.
  for (int i = 0; i < 5; ++i) diff |= uint8_t(cid[3 + i] ^ uint8_t(h >> (8 * i)));
  return diff == 0;
}

ConnectionIdGeneratorFactory HashedConnectionIdGenerator::factory() {
  return [] { return std::make_unique<HashedConnectionIdGenerator>(); };
}

}  // namespace velk_proto
