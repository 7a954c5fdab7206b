#pragma once
// Temporary (privacy) IPv6 addresses: they change over time, so they are never advertised.
#include <set>
#include <string_view>

#include "common/socket_addr.hpp"

namespace orvanta_p2p::util {

// Parses the text of /proc/net/if_inet6: per line the 32-hex-digit address (field 1) and the
// flags word (field 5, hex); addresses whose flags carry the temporary bit 0x01 are returned.
// Malformed lines contribute nothing.
std::set<common::IpAddr> parse_temporary_ipv6(std::string_view if_inet6_text);

// Reads /proc/net/if_inet6; an unreadable file (no IPv6, another system) gives the empty set.
std::set<common::IpAddr> temporary_ipv6_addresses();

}  // namespace orvanta_p2p::util
