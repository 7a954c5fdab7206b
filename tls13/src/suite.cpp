/*
 * Holds traffic secrets in a fixed 48-byte array that is wiped on destruction and before
 * reassignment, and compares them without revealing where they differ; only a length mismatch
 * returns early.
 */
#include "tls13/suite.hpp"

#include <cstring>

#include <gnutls/gnutls.h>
#include <nettle/memops.h>

#include "common/fatal.hpp"

namespace tls13 {

Secret::Secret(std::span<const uint8_t> bytes) {
  if (bytes.size() > bytes_.size()) common::fatal("traffic secret longer than 48 bytes");
  std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  len_ = static_cast<uint8_t>(bytes.size());
}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    // The whole array is wiped, not just len_ bytes: a 32-byte secret replacing a 48-byte one
    // would otherwise leave 16 old bytes behind.
    gnutls_memset(bytes_.data(), 0, bytes_.size());
    std::memcpy(bytes_.data(), o.bytes_.data(), o.len_);
    len_ = o.len_;
  }
  return *this;
}

Secret::~Secret() { gnutls_memset(bytes_.data(), 0, bytes_.size()); }

bool Secret::operator==(const Secret& o) const { return len_ == o.len_ && constant_time_eq(span(), o.span()); }

bool constant_time_eq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return nettle_memeql_sec(a.data(), b.data(), a.size()) != 0;
}

}  // namespace tls13
