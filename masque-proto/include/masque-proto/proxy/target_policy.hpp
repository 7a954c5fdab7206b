#pragma once
// Which UDP addresses the proxy relays to and from: allow and deny rules, the most specific
// covering rule decides, an address no rule covers is permitted. Two exceptions: the unspecified
// addresses are never permitted, and loopback and link-local ones only by an allow rule whose
// network lies within that range. Both hold with no rule configured too: `permits_target` judges
// an absent policy. Rules are read in the canonical form targets are judged in, so an IPv4-mapped
// rule means the IPv4 one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_addr.hpp"

namespace masque_proto::proxy {

// An IPv4 or IPv6 network. The address keeps its host bits; only the first `prefix` bits count.
struct IpNetwork {
  common::IpAddr addr;
  uint8_t prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6

  // Same family and equal first `prefix` bits.
  bool contains(const common::IpAddr& ip) const;
  bool operator==(const IpNetwork&) const = default;
};

struct TargetRule {
  std::optional<uint16_t> port;  // present: the rule covers only this port
  IpNetwork network;
  bool allow = false;

  bool operator==(const TargetRule&) const = default;
};

// What parsing the two rule lists gives: the rules and the entries that could not be read.
struct TargetPolicyParse;

class TargetPolicy {
 public:
  TargetPolicy() = default;
  explicit TargetPolicy(std::vector<TargetRule> rules) : rules_(std::move(rules)) {}

  // Reads both comma-separated lists (absent counts as empty): the allowed list's rules first,
  // then the denied list's. Entries that are neither a socket address, a network nor an address
  // are returned, trimmed, in list order.
  static TargetPolicyParse create(std::optional<std::string_view> allowed, std::optional<std::string_view> denied);

  // True when the proxy may relay to or from `addr`. An IPv4-mapped IPv6 address is judged as IPv4;
  // one in the NAT64 prefix 64:ff9b::/96 must be permitted both as itself and as the IPv4 address
  // it embeds.
  // The unspecified addresses (0.0.0.0/8 and ::) are never permitted; loopback (127.0.0.0/8, ::1)
  // and link-local (169.254.0.0/16, fe80::/10) only when the deciding rule is an allow rule within
  // that range (allow rules reaching beyond it do not count there).
  bool permits(const common::SocketAddr& addr) const;

  const std::vector<TargetRule>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<TargetRule> rules_;  // allowed rules first, then denied; never changed after building
};

struct TargetPolicyParse {
  TargetPolicy policy;
  std::vector<std::string> rejected;
};

// One list entry as a rule, or nothing when it is neither a socket address, a network nor an address.
// A network within the IPv4-mapped range (::ffff:0:0/96) is made the IPv4 network it names.
std::optional<TargetRule> parse_target_rule(std::string_view entry, bool allow);

// The verdict for `addr` under `policy`; an absent policy (no rule configured) judges like an empty
// one, so the addresses no rule may open are refused in every configuration.
bool permits_target(const TargetPolicy* policy, const common::SocketAddr& addr);

}  // namespace masque_proto::proxy
