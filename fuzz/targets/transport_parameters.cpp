// Transport parameters in both directions: a set that reads must write to bytes that read back
// to an equal set, for either local side.
#include <vector>

#include "fuzz_input.hpp"
#include "velk-proto/transport_parameters.hpp"

using namespace velk_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  Side side = in.boolean() ? Side::Server : Side::Client;
  auto p = TransportParameters::read(side, in.rest());
  if (!p) {
    (void)display(p.error());
    (void)to_transport_error(p.error());
    return 0;
  }
  // Values the connection relies on are within their limits.
  FUZZ_CHECK(p->ack_delay_exponent.into_inner() <= 20);
  FUZZ_CHECK(p->max_ack_delay.into_inner() < (1u << 14));
  FUZZ_CHECK(p->max_udp_payload_size.into_inner() >= 1200);
  FUZZ_CHECK(p->active_connection_id_limit.into_inner() >= 2);
  FUZZ_CHECK(p->initial_max_streams_bidi.into_inner() <= (uint64_t{1} << 60));
  FUZZ_CHECK(p->initial_max_streams_uni.into_inner() <= (uint64_t{1} << 60));
  if (p->original_dst_cid) FUZZ_CHECK(p->original_dst_cid->size() <= MAX_CID_SIZE);
  if (side == Side::Server) FUZZ_CHECK(!p->original_dst_cid && !p->preferred_address && !p->stateless_reset_token);
  (void)p->address_discovery_role.debug();
  std::vector<uint8_t> wire;
  p->write(wire);
  auto q = TransportParameters::read(side, wire);
  FUZZ_CHECK(q.has_value());
  FUZZ_CHECK(*q == *p);
  (void)q->check_0rtt_compatible(*p);
  return 0;
}
