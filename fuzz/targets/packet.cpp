// QUIC packet headers: the unprotected part, the splitting of coalesced packets, header protection
// removal (with a key that leaves the bytes alone, so the fuzzer controls the plain header) and
// packet-number expansion. A header that decodes must encode to bytes that decode to it again.
#include <optional>
#include <vector>

#include "fuzz_input.hpp"
#include "velk-proto/crypto/keys.hpp"
#include "velk-proto/packet.hpp"

using namespace velk_proto;

namespace {

struct NullHeaderKey final : crypto::HeaderKey {
  void decrypt(std::size_t, std::span<uint8_t>) const override {}
  void encrypt(std::size_t, std::span<uint8_t>) const override {}
  std::size_t sample_size() const override { return 16; }
};

const uint32_t kVersions[] = {0x00000001, 0xff00001d};

void check_round_trip(const Packet& p, std::size_t cid_len, bool grease) {
  if (!p.header.number()) return;  // Retry and version negotiation carry no packet number
  std::vector<uint8_t> wire;
  PartialEncode pe = p.header.encode(wire);
  FUZZ_CHECK(pe.pn && pe.pn->len == p.header.number()->len);
  wire.insert(wire.end(), p.payload.span().begin(), p.payload.span().end());
  if (pe.pn->has_length) {
    std::size_t len = pe.pn->len + p.payload.size();
    if (len >= (1u << 14)) return;
    pe.set_length(wire, len);
  }
  NullHeaderKey key;
  auto again = PartialDecode::decode(common::BytesMut::copy_from(wire), cid_len, kVersions, grease);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(!again->rest);
  auto q = std::move(again->packet).finish(&key);
  FUZZ_CHECK(q.has_value());
  FUZZ_CHECK(q->header == p.header);
  FUZZ_CHECK(q->payload.span().size() == p.payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  uint8_t ctl = in.u8();
  std::size_t cid_len = (ctl & 0x1f) % 21;
  bool grease = ctl & 0x80;
  uint64_t expected = in.u64();

  NullHeaderKey key;
  std::optional<common::BytesMut> rest = common::BytesMut::copy_from(in.rest());
  // Every packet takes at least one byte off the datagram.
  std::size_t packets = 0;
  while (rest && !rest->empty()) {
    FUZZ_CHECK(++packets <= size);
    std::size_t before = rest->size();
    auto r = PartialDecode::decode(std::move(*rest), cid_len, kVersions, grease);
    if (!r) {
      (void)r.error().display();
      break;
    }
    rest = std::move(r->rest);
    FUZZ_CHECK(r->packet.len() + (rest ? rest->size() : 0) == before);
    (void)r->packet.token();
    (void)r->packet.version();
    (void)r->packet.dst_cid();
    bool needs_key = !r->packet.is_retry() && !r->packet.is_version_negotiate();
    auto p = std::move(r->packet).finish(needs_key ? &key : nullptr);
    if (!p) continue;
    (void)p->reserved_bits_valid();
    if (auto n = p->header.number()) {
      if (auto full = n->expand(expected)) {
        FUZZ_CHECK(*full < (uint64_t{1} << 62));
        // The truncated bits are kept.
        uint64_t mask = n->len == 4 ? 0xffffffffu : (uint64_t{1} << (8 * n->len)) - 1;
        FUZZ_CHECK((*full & mask) == n->value);
      }
    }
    check_round_trip(*p, cid_len, grease);
  }
  return 0;
}
