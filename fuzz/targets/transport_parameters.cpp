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
  (void)p->address_discovery_role.debug();
  std::vector<uint8_t> wire;
  p->write(wire);
  auto q = TransportParameters::read(side, wire);
  FUZZ_CHECK(q.has_value());
  FUZZ_CHECK(*q == *p);
  (void)q->check_0rtt_compatible(*p);
  return 0;
}
