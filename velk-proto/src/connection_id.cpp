#include "velk-proto/connection_id.hpp"

#include "common/fatal.hpp"

namespace velk_proto {

ConnectionId::ConnectionId(std::span<const uint8_t> bytes) {
  if (bytes.size() > MAX_CID_SIZE) common::fatal("connection ID longer than 20 bytes");
  if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  len_ = uint8_t(bytes.size());
}

ConnectionId ConnectionId::from_buf(Reader& r, std::size_t len) {
  if (len > MAX_CID_SIZE) common::fatal("connection ID longer than 20 bytes");
  auto b = r.bytes(len);
  if (!b) common::fatal(common::kUnwrapErr);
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
  // FNV-1a over length and bytes: locally issued IDs are random already.
  uint64_t h = 0xcbf29ce484222325ULL;
  h = (h ^ c.size()) * 0x100000001b3ULL;
  for (uint8_t b : c.span()) h = (h ^ b) * 0x100000001b3ULL;
  return std::size_t(h);
}

}  // namespace velk_proto
