#pragma once
// A packet of a QUIC version nobody speaks, and the versions a Version Negotiation answer lists.
#include <cstdint>
#include <set>
#include <vector>

namespace velk_test {

// 1200 bytes: long enough to be answered.
inline std::vector<uint8_t> unknown_version_probe() {
  std::vector<uint8_t> p = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  p.resize(1200);
  return p;
}

// Empty unless `r` is a Version Negotiation packet.
inline std::set<uint32_t> negotiated_versions(const std::vector<uint8_t>& r) {
  std::set<uint32_t> out;
  if (r.size() < 7 || !(r[0] & 0x80) || r[1] || r[2] || r[3] || r[4]) return out;
  std::size_t i = 6 + r[5];
  if (i >= r.size()) return out;
  i = i + 1 + r[i];
  for (; i + 4 <= r.size(); i += 4)
    out.insert(uint32_t(r[i]) << 24 | uint32_t(r[i + 1]) << 16 | uint32_t(r[i + 2]) << 8 | r[i + 3]);
  return out;
}

}  // namespace velk_test
