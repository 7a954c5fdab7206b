#include "velk-proto/connection_id.hpp"

#include <cstring>

#include "common/fatal.hpp"

namespace velk_proto {

ConnectionId::ConnectionId(std::span<const uint8_t> bytes) {
  if (bytes.size() > MAX_CID_SIZE) common::fatal("connection ID longer than 20 bytes");
  if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  len_ = uint8_t(bytes.size());
}

ConnectionId ConnectionId::from_buf(wire::Reader& r, std::size_t len) {
  if (len > MAX_CID_SIZE) common::fatal("connection ID longer than 20 bytes");
  auto b = r.bytes(len);
  if (!b) common::fatal("connection ID longer than the bytes left");
  return ConnectionId(*b);
}

std::string ConnectionId::to_string() const { return fmt::format("{}", *this); }

std::string ConnectionId::debug() const {
  std::string out = "[";
  for (std::size_t i = 0; i < len_; ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", bytes_[i]);
  }
  out += ']';
  return out;
}

std::size_t ConnectionIdFastHash::operator()(const ConnectionId& c) const noexcept {
  // Locally issued IDs are random already: their bytes, read as words, folded with the length
  // (the table mixes the result further). The storage past the length is always zero (see
  // operator==), so the words need no masking to the length.
  static_assert(MAX_CID_SIZE == 20);
  const std::size_t len = c.size();
  uint64_t w[3] = {0, 0, 0};
  std::memcpy(w, c.data(), 16);
  std::memcpy(&w[2], c.data() + 16, 4);
  uint64_t h = (w[0] ^ len) * 0x9e3779b97f4a7c15ULL;
  h = (h ^ (h >> 29) ^ w[1]) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 32) ^ w[2]) * 0x94d049bb133111ebULL;
  return std::size_t(h ^ (h >> 31));
}

}  // namespace velk_proto
