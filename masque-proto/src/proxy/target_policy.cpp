#include "masque-proto/proxy/target_policy.hpp"

#include <cstring>
#include <span>

#include "common/text.hpp"

namespace masque_proto::proxy {

namespace {

// "addr/prefix" read to its end, prefix at most 32 (IPv4) or 128 (IPv6).
std::optional<IpNetwork> parse_network(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = common::IpAddr::parse(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + unsigned(c - '0');
  }
  if (prefix > (ip->is_v4() ? 32u : 128u)) return std::nullopt;
  return IpNetwork{*ip, uint8_t(prefix)};
}

IpNetwork single(const common::IpAddr& ip) { return IpNetwork{ip, uint8_t(ip.is_v4() ? 32 : 128)}; }

// Targets are judged in canonical form, so a rule is written down in it too: a network within the
// IPv4-mapped range (::ffff:0:0/96) becomes the IPv4 network it names, and both spellings of a rule
// mean the same. A wider IPv6 network (::/0) stays IPv6 and so covers no IPv4 target.
IpNetwork canonical(const IpNetwork& n) {
  if (n.prefix < 96 || !n.addr.is_v4_mapped()) return n;
  return IpNetwork{n.addr.to_canonical(), uint8_t(n.prefix - 96)};
}

// Higher means more specific; equal ranks are settled by deny beating allow.
bool replaces(const TargetRule& candidate, const TargetRule& best) {
  if (candidate.network.prefix != best.network.prefix) return candidate.network.prefix > best.network.prefix;
  if (candidate.port.has_value() != best.port.has_value()) return candidate.port.has_value();
  return !candidate.allow;
}

void parse_list(std::string_view text, bool allow, TargetPolicyParse& out) {
  std::vector<TargetRule> rules;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = common::trim_unicode(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto rule = parse_target_rule(piece, allow)) rules.push_back(*rule);
      else out.rejected.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::vector<TargetRule> all = out.policy.rules();
  all.insert(all.end(), rules.begin(), rules.end());
  out.policy = TargetPolicy(std::move(all));
}

enum class Reach : uint8_t { Elsewhere, ThisHost, Loopback, LinkLocal };

// Which of the ranges judged apart `ip` (canonical) lies in; it runs for every relayed datagram,
// so IPv6 is judged on its two words rather than byte by byte.
Reach reach_of(const common::IpAddr& ip) {
  const auto& b = ip.bytes;
  if (ip.is_link_local()) return Reach::LinkLocal;
  if (ip.is_v4()) return b[0] == 0 ? Reach::ThisHost : b[0] == 127 ? Reach::Loopback : Reach::Elsewhere;
  static constexpr uint8_t kZero[8] = {}, kOne[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data(), kZero, 8) != 0) return Reach::Elsewhere;
  if (std::memcmp(b.data() + 8, kZero, 8) == 0) return Reach::ThisHost;
  return std::memcmp(b.data() + 8, kOne, 8) == 0 ? Reach::Loopback : Reach::Elsewhere;
}

// Whether the whole network lies in the range `reach` names: loopback (127.0.0.0/8, ::1) or
// link-local (169.254.0.0/16, fe80::/10).
bool within(Reach reach, const IpNetwork& n) {
  const bool v4 = n.addr.is_v4();
  if (reach == Reach::Loopback) return n.prefix >= (v4 ? 8 : 128) && n.addr.is_loopback();
  return n.prefix >= (v4 ? 16 : 10) && n.addr.is_link_local();
}

// The IPv4 address embedded in the NAT64 well-known prefix 64:ff9b::/96 (RFC 6052), if `ip`
// lies in it: where the network translates that prefix, a datagram sent there reaches the IPv4 one.
std::optional<common::IpAddr> nat64_embedded(const common::IpAddr& ip) {
  static constexpr uint8_t kPrefix[12] = {0x00, 0x64, 0xff, 0x9b};
  if (!ip.is_v6() || std::memcmp(ip.bytes.data(), kPrefix, 12) != 0) return std::nullopt;
  return common::IpAddr::v4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

bool judge_ip(std::span<const TargetRule> rules, const common::IpAddr& ip, uint16_t port) {
  const Reach reach = reach_of(ip);
  // "This host" (0.0.0.0/8, ::) is no destination, yet Linux delivers datagrams sent there to a
  // local address, past any rule written for loopback: never a target, whatever the rules say.
  if (reach == Reach::ThisHost) return false;
  // Loopback reaches every service of this host that trusts local callers, and link-local the
  // services of its own link, the cloud metadata service at 169.254.169.254 among them; peers'
  // keys cost nothing. Either is a target only through an allow rule written within its range,
  // never by default or by a broad rule such as 0.0.0.0/0.
  const bool guarded = reach != Reach::Elsewhere;
  const TargetRule* best = nullptr;
  for (const auto& rule : rules) {
    if (rule.port && *rule.port != port) continue;
    if (!rule.network.contains(ip)) continue;
    if (guarded && rule.allow && !within(reach, rule.network)) continue;
    if (!best || replaces(rule, *best)) best = &rule;
  }
  return best ? best->allow : !guarded;
}

bool judge(std::span<const TargetRule> rules, const common::SocketAddr& addr) {
  const common::IpAddr ip = addr.ip.to_canonical();
  // A NAT64 address is judged as itself (a rule may cover the prefix) and as the IPv4 address it
  // reaches, so that neither the rules for IPv4 nor the refusal of this host, loopback and
  // link-local can be passed by writing the target behind the prefix.
  if (auto v4 = nat64_embedded(ip); v4 && !judge_ip(rules, *v4, addr.port)) return false;
  return judge_ip(rules, ip, addr.port);
}

}  // namespace

bool IpNetwork::contains(const common::IpAddr& ip) const {
  if (ip.family != addr.family) return false;
  unsigned full = prefix / 8, rest = prefix % 8;
  for (unsigned i = 0; i < full; ++i)
    if (ip.bytes[i] != addr.bytes[i]) return false;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::optional<TargetRule> parse_target_rule(std::string_view entry, bool allow) {
  auto rule = [&](std::optional<uint16_t> port, IpNetwork network) {
    return TargetRule{port, canonical(network), allow};
  };
  if (auto sa = common::SocketAddr::parse(entry)) return rule(sa->port, single(sa->ip));
  std::string_view inner = entry;
  if (inner.size() > 1 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  if (auto net = parse_network(inner)) return rule(std::nullopt, *net);
  if (auto ip = common::IpAddr::parse(inner)) return rule(std::nullopt, single(*ip));
  return std::nullopt;
}

TargetPolicyParse TargetPolicy::create(std::optional<std::string_view> allowed, std::optional<std::string_view> denied) {
  TargetPolicyParse out;
  if (allowed) parse_list(*allowed, true, out);
  if (denied) parse_list(*denied, false, out);
  return out;
}

bool TargetPolicy::permits(const common::SocketAddr& addr) const { return judge(rules_, addr); }

bool permits_target(const TargetPolicy* policy, const common::SocketAddr& addr) {
  return judge(policy ? std::span<const TargetRule>(policy->rules()) : std::span<const TargetRule>(), addr);
}

}  // namespace masque_proto::proxy
