// Port range lists: what parses is non-empty, ordered within each range, and its text form
// parses back to the same list.
#include "fuzz_input.hpp"
#include "orvanta-p2p-proto/port_range.hpp"

using namespace orvanta_p2p_proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  auto r = parse_port_ranges(in.rest_text());
  if (!r) return 0;
  FUZZ_CHECK(!r->ranges.empty());
  for (const auto& p : r->ranges) FUZZ_CHECK(p.low <= p.high);
  auto text = r->to_string();
  auto again = parse_port_ranges(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *r);
  return 0;
}
