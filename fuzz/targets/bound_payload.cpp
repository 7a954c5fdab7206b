// The HTTP Datagram payload of a bound tunnel. What decodes must encode to a form that decodes
// to the same context, address and payload, and the encoder's length must be what it writes.
#include "fuzz_input.hpp"
#include "masque-proto/proxy/payload.hpp"

using namespace masque_proto::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  uint64_t expected = in.u8() & 3;
  auto wire = in.rest();
  auto peeked = BoundPayload::peek_context_id(wire);
  auto d = BoundPayload::decode(common::Bytes::copy_from(wire), expected);
  if (!d) {
    (void)d.error().display();
    return 0;
  }
  FUZZ_CHECK(peeked && *peeked == expected && d->context_id == expected);
  auto again = BoundPayload::encode(d->context_id, d->addr, d->payload.span());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == BoundPayload::encoded_len(d->context_id, d->addr, d->payload.size()));
  FUZZ_CHECK(again->size() <= wire.size());
  auto e = BoundPayload::decode(*again, expected);
  FUZZ_CHECK(e.has_value());
  FUZZ_CHECK(e->addr == d->addr && e->payload == d->payload);
  return 0;
}
