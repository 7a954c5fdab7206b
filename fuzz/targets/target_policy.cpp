// Target policy rules from the two configured lists, then the decision for a few addresses: a
// rule that parses must cover what it names, and deciding never fails.
#include <string>

#include "fuzz_input.hpp"
#include "masque-proto/proxy/target_policy.hpp"

using namespace masque_proto::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  uint8_t mode = in.u8();
  std::string_view allowed = in.text_until('\n');
  std::string_view denied = in.rest_text();
  auto parsed = TargetPolicy::create(mode & 1 ? std::optional(allowed) : std::nullopt,
                                     mode & 2 ? std::optional(denied) : std::nullopt);
  for (const auto& rule : parsed.policy.rules()) {
    FUZZ_CHECK(rule.network.prefix <= (rule.network.addr.is_v4() ? 32 : 128));
    FUZZ_CHECK(rule.network.contains(rule.network.addr));
    // The rule's own address is judged by it or by a more specific one: never an error.
    (void)parsed.policy.permits(common::SocketAddr(rule.network.addr, rule.port.value_or(443)));
  }
  for (std::string_view a : {"192.0.2.1:443", "[2001:db8::1]:53", "[::ffff:10.0.0.1]:80", "127.0.0.1:1"})
    (void)parsed.policy.permits(*common::SocketAddr::parse(a));
  // Each entry on its own.
  std::string_view list = allowed;
  while (!list.empty()) {
    auto comma = list.find(',');
    (void)parse_target_rule(list.substr(0, comma), mode & 4);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return 0;
}
