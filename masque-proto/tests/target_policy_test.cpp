#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <random>

#include "masque-proto/proxy/target_policy.hpp"

namespace target_policy_test_file {

using masque_proto::proxy::TargetPolicy;
using masque_proto::proxy::TargetRule;
using common::SocketAddr;

namespace {

SocketAddr addr(const char* s) {
  auto a = SocketAddr::parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(SocketAddr());
}

TargetPolicy policy(std::optional<std::string_view> allowed, std::optional<std::string_view> denied) {
  auto parsed = TargetPolicy::create(allowed, denied);
  EXPECT_TRUE(parsed.rejected.empty());
  return std::move(parsed.policy);
}

}  // namespace

TEST(TargetPolicy, PermitTable) {
  struct Case {
    std::optional<std::string_view> allowed, denied;
    const char* target;
    bool permitted;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "192.0.2.1:53", true},
      {std::nullopt, std::nullopt, "[2001:db8::1]:53", true},
      // A rule for one address and port beats a network rule.
      {"192.0.2.1:53", "192.0.2.0/24", "192.0.2.1:53", true},
      {"192.0.2.1:53", "192.0.2.0/24", "192.0.2.1:54", false},
      {"192.0.2.1:53", "192.0.2.0/24", "192.0.2.2:53", false},
      // Equal rules: deny wins, whichever list.
      {"192.0.2.0/24", "192.0.2.0/24", "192.0.2.9:1", false},
      {"192.0.2.7", "192.0.2.7", "192.0.2.7:1", false},
      // With a port beats without, at the same prefix.
      {"198.51.100.7:53", "198.51.100.7", "198.51.100.7:53", true},
      {"198.51.100.7:53", "198.51.100.7", "198.51.100.7:80", false},
      // Deny everything except one IPv4 network.
      {"203.0.113.0/24", "0.0.0.0/0,::/0", "203.0.113.5:443", true},
      {"203.0.113.0/24", "0.0.0.0/0,::/0", "198.51.100.1:443", false},
      {"203.0.113.0/24", "0.0.0.0/0,::/0", "[2001:db8::1]:443", false},
      // A mapped target is judged as IPv4.
      {"203.0.113.0/24", "0.0.0.0/0,::/0", "[::ffff:203.0.113.5]:443", true},
      {std::nullopt, "192.0.2.1:53", "[::ffff:192.0.2.1]:53", false},
      // A rule written as mapped IPv6 means the IPv4 one, as a mapped target does.
      {std::nullopt, "::ffff:192.0.2.0/120", "[::ffff:192.0.2.1]:53", false},
      {std::nullopt, "::ffff:192.0.2.0/120", "192.0.2.1:53", false},
      {std::nullopt, "::ffff:192.0.2.0/120", "192.0.3.1:53", true},
      {std::nullopt, "[::ffff:192.0.2.1]:53", "192.0.2.1:53", false},
      {std::nullopt, "[::ffff:192.0.2.1]:53", "192.0.2.1:54", true},
      // A NAT64 target (64:ff9b::/96) must pass as the IPv4 address it reaches and as itself.
      {std::nullopt, "10.0.0.0/8", "[64:ff9b::a00:1]:53", false},
      {std::nullopt, "10.0.0.0/8", "[64:ff9b::b00:1]:53", true},
      {std::nullopt, "10.0.0.1:53", "[64:ff9b::10.0.0.1]:53", false},
      {std::nullopt, "64:ff9b::/96", "[64:ff9b::b00:1]:53", false},
      {std::nullopt, "64:ff9b::/96", "11.0.0.1:53", true},
      {"203.0.113.0/24", "0.0.0.0/0,::/0", "[64:ff9b::cb00:7105]:443", false},
      {"203.0.113.0/24,64:ff9b::/96", "0.0.0.0/0,::/0", "[64:ff9b::cb00:7105]:443", true},
      {"203.0.113.0/24,64:ff9b::/96", "0.0.0.0/0,::/0", "[64:ff9b::c633:6401]:443", false},
      // Only the /96 embeds an address at its end.
      {std::nullopt, "10.0.0.0/8", "[64:ff9b::1:a00:1]:53", true},
      // Other NAT64 prefixes (the local-use 64:ff9b:1::/48, a network's own) place the address by a
      // length only the network knows: they are IPv6 targets, refused only by a rule covering them.
      {std::nullopt, "127.0.0.0/8,169.254.0.0/16", "[64:ff9b:1::7f00:1]:53", true},
      {"10.0.0.0/8", "0.0.0.0/0", "[64:ff9b:1::a9fe:a9fe]:80", true},
      {std::nullopt, "64:ff9b:1::/48", "[64:ff9b:1::7f00:1]:53", false},
      {std::nullopt, "64:ff9b:1::/48", "[64:ff9b:1:7f00:0:100::]:53", false},
      // A network wider than the mapped range stays IPv6.
      {std::nullopt, "::ffff:0:0/95", "192.0.2.1:53", true},
      // Families never mix.
      {std::nullopt, "::/0", "192.0.2.1:53", true},
      {std::nullopt, "0.0.0.0/0", "[2001:db8::1]:53", true},
      // Host bits of a network are kept but do not count.
      {std::nullopt, "10.1.2.3/8", "10.200.0.1:1", false},
      {std::nullopt, "10.1.2.3/8", "11.0.0.1:1", true},
      // Prefix lengths that do not end on a byte.
      {std::nullopt, "192.0.2.64/26", "192.0.2.127:1", false},
      {std::nullopt, "192.0.2.64/26", "192.0.2.128:1", true},
      {std::nullopt, "2001:db8::/33", "[2001:db8:7fff::1]:1", false},
      {std::nullopt, "2001:db8::/33", "[2001:db8:8000::1]:1", true},
      // An allow list alone restricts nothing.
      {"192.0.2.1", std::nullopt, "198.51.100.1:9", true},
      // Bracketed forms.
      {std::nullopt, "[2001:db8::/32]", "[2001:db8::5]:9", false},
      {std::nullopt, "[2001:db8::1]", "[2001:db8::1]:9", false},
      {std::nullopt, "[2001:db8::1]:9", "[2001:db8::1]:10", true},
      // The unspecified addresses reach this host: never a target, not even when allowed.
      {std::nullopt, std::nullopt, "0.0.0.0:53", false},
      {std::nullopt, "127.0.0.0/8", "0.0.0.0:53", false},
      {"0.0.0.0/0", std::nullopt, "0.1.2.3:53", false},
      {"0.0.0.0:53", std::nullopt, "0.0.0.0:53", false},
      {std::nullopt, std::nullopt, "[::]:53", false},
      {"::/0", std::nullopt, "[::]:53", false},
      {std::nullopt, "127.0.0.0/8", "[::ffff:0.0.0.0]:53", false},
      {std::nullopt, std::nullopt, "1.0.0.0:53", true},
      // Loopback and link-local only through an allow rule written within them.
      {std::nullopt, std::nullopt, "[::1]:53", false},
      {"::1", std::nullopt, "[::1]:53", true},
      {std::nullopt, std::nullopt, "169.254.169.254:80", false},
      {"169.254.169.254:80", std::nullopt, "169.254.169.254:80", true},
  };
  for (const auto& c : cases) {
    auto p = policy(c.allowed, c.denied);
    EXPECT_EQ(p.permits(addr(c.target)), c.permitted)
        << "allowed=" << c.allowed.value_or("-") << " denied=" << c.denied.value_or("-") << " target=" << c.target;
  }
}

// The addresses that reach this host or its link, in every configuration: no policy at all (no
// rule configured), rules that allow, rules that deny. The unspecified ones are never targets;
// loopback and link-local only through an allow rule written within them.
TEST(TargetPolicy, AddressesThatReachThisHostOrItsLinkInEveryConfiguration) {
  struct Config {
    const char* name;
    bool present;
    std::optional<std::string_view> allowed, denied;
  };
  const Config configs[] = {
      {"no policy", false, std::nullopt, std::nullopt},
      {"no rules", true, std::nullopt, std::nullopt},
      {"allow everything", true, "0.0.0.0/0,::/0", std::nullopt},
      {"allow this host", true, "0.0.0.0/8,0.0.0.0:53,::,[::]:53", std::nullopt},
      {"deny private", true, std::nullopt, "10.0.0.0/8,fc00::/7"},
      {"allow loopback but port 22", true, "127.0.0.0/8,::1", "127.0.0.1:22"},
      {"allow one loopback endpoint", true, "127.0.0.1:9999", std::nullopt},
      {"allow link-local but one address", true, "169.254.0.0/16,fe80::/10", "169.254.169.254,fe80::1"},
      {"allow the metadata service", true, "169.254.169.254:80,[fe80::1]:80", std::nullopt},
      {"allow it in mapped form", true, "[::ffff:169.254.169.254]:80", std::nullopt},
  };
  constexpr std::size_t kConfigs = std::size(configs);
  constexpr bool F = false, T = true;
  struct Row {
    const char* target;
    std::array<bool, kConfigs> permitted;
  };
  const Row rows[] = {
      {"0.0.0.0:53", {F, F, F, F, F, F, F, F, F, F}},
      {"0.1.2.3:53", {F, F, F, F, F, F, F, F, F, F}},
      {"0.255.255.255:9", {F, F, F, F, F, F, F, F, F, F}},
      {"[::]:53", {F, F, F, F, F, F, F, F, F, F}},
      {"[::ffff:0.0.0.0]:53", {F, F, F, F, F, F, F, F, F, F}},
      {"[::ffff:0.9.9.9]:53", {F, F, F, F, F, F, F, F, F, F}},
      {"127.0.0.1:53", {F, F, F, F, F, T, F, F, F, F}},
      {"127.0.0.1:9999", {F, F, F, F, F, T, T, F, F, F}},
      {"127.0.0.1:22", {F, F, F, F, F, F, F, F, F, F}},
      {"127.255.255.254:53", {F, F, F, F, F, T, F, F, F, F}},
      {"[::1]:53", {F, F, F, F, F, T, F, F, F, F}},
      {"[::ffff:127.0.0.1]:53", {F, F, F, F, F, T, F, F, F, F}},
      {"[::ffff:127.0.0.1]:9999", {F, F, F, F, F, T, T, F, F, F}},
      {"169.254.169.254:80", {F, F, F, F, F, F, F, F, T, T}},
      {"169.254.169.254:81", {F, F, F, F, F, F, F, F, F, F}},
      {"[::ffff:169.254.169.254]:80", {F, F, F, F, F, F, F, F, T, T}},
      {"169.254.0.1:53", {F, F, F, F, F, F, F, T, F, F}},
      {"169.254.255.255:53", {F, F, F, F, F, F, F, T, F, F}},
      // The same behind the NAT64 prefix, where the network translates it.
      {"[64:ff9b::]:53", {F, F, F, F, F, F, F, F, F, F}},
      {"[64:ff9b::9:909]:53", {F, F, F, F, F, F, F, F, F, F}},
      {"[64:ff9b::7f00:1]:53", {F, F, F, F, F, T, F, F, F, F}},
      {"[64:ff9b::127.0.0.1]:9999", {F, F, F, F, F, T, T, F, F, F}},
      {"[64:ff9b::7f00:1]:22", {F, F, F, F, F, F, F, F, F, F}},
      {"[64:ff9b::a9fe:a9fe]:80", {F, F, F, F, F, F, F, F, T, T}},
      {"[64:ff9b::a9fe:1]:53", {F, F, F, F, F, F, F, T, F, F}},
      {"[64:ff9b::a01:203]:53", {T, T, T, T, F, T, T, T, T, T}},
      {"[fe80::1]:80", {F, F, F, F, F, F, F, F, T, F}},
      {"[fe80::2]:53", {F, F, F, F, F, F, F, T, F, F}},
      {"[febf:ffff::1]:53", {F, F, F, F, F, F, F, T, F, F}},
      // Neighbours of those ranges are ordinary targets.
      {"1.0.0.0:53", {T, T, T, T, T, T, T, T, T, T}},
      {"126.255.255.255:53", {T, T, T, T, T, T, T, T, T, T}},
      {"128.0.0.0:53", {T, T, T, T, T, T, T, T, T, T}},
      {"[::2]:53", {T, T, T, T, T, T, T, T, T, T}},
      {"[::ffff:1.0.0.0]:53", {T, T, T, T, T, T, T, T, T, T}},
      {"169.253.255.255:53", {T, T, T, T, T, T, T, T, T, T}},
      {"169.255.0.0:53", {T, T, T, T, T, T, T, T, T, T}},
      {"[fe7f::1]:53", {T, T, T, T, T, T, T, T, T, T}},
      {"[fec0::1]:53", {T, T, T, T, T, T, T, T, T, T}},
      {"[64:ff9b::100:0]:53", {T, T, T, T, T, T, T, T, T, T}},
      {"[64:ff9b::1:7f00:1]:53", {T, T, T, T, T, T, T, T, T, T}},
      {"[64:ff9a:ffff:ffff:ffff:ffff:7f00:1]:53", {T, T, T, T, T, T, T, T, T, T}},
      {"192.0.2.1:53", {T, T, T, T, T, T, T, T, T, T}},
      {"10.1.2.3:53", {T, T, T, T, F, T, T, T, T, T}},
      {"[fd00::1]:53", {T, T, T, T, F, T, T, T, T, T}},
  };
  std::vector<TargetPolicy> policies;
  for (const auto& c : configs) policies.push_back(policy(c.allowed, c.denied));
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < kConfigs; ++i) {
      const TargetPolicy* p = configs[i].present ? &policies[i] : nullptr;
      EXPECT_EQ(masque_proto::proxy::permits_target(p, addr(r.target)), r.permitted[i])
          << configs[i].name << " target=" << r.target;
    }
  }
}

// Which allow rules are written for loopback or link-local: those whose whole network lies within it.
TEST(TargetPolicy, OnlyAnAllowRuleWithinLoopbackOrLinkLocalOpensIt) {
  struct Case {
    const char* allowed;
    const char* target;
    bool permitted;
  };
  const Case cases[] = {
      {"127.0.0.0/8", "127.1.2.3:1", true},
      {"127.1.0.0/16", "127.1.2.3:1", true},
      {"127.1.0.0/16", "127.2.0.1:1", false},
      {"127.0.0.1", "127.0.0.1:1", true},
      {"127.0.0.1", "127.0.0.2:1", false},
      {"126.0.0.0/7", "127.0.0.1:1", false},  // reaches beyond loopback
      {"0.0.0.0/1", "127.0.0.1:1", false},
      {"::1", "[::1]:1", true},
      {"[::1]:7", "[::1]:7", true},
      {"[::1]:7", "[::1]:8", false},
      {"::/127", "[::1]:1", false},
      {"::/0", "[::1]:1", false},
      // A mapped rule is the IPv4 one.
      {"::ffff:127.0.0.1", "127.0.0.1:1", true},
      {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]:1", true},
      {"::ffff:0:0/96", "127.0.0.1:1", false},  // all of IPv4
      // A broad allow beside a loopback one: the loopback one decides.
      {"0.0.0.0/0,127.0.0.1", "127.0.0.1:1", true},
      {"169.254.0.0/16", "169.254.169.254:80", true},
      {"169.254.169.254", "169.254.169.254:80", true},
      {"169.254.169.254", "169.254.169.253:80", false},
      {"::ffff:169.254.0.0/112", "169.254.169.254:80", true},
      {"169.254.0.0/15", "169.254.169.254:80", false},  // reaches beyond link-local
      {"169.0.0.0/8", "169.254.169.254:80", false},
      {"0.0.0.0/0", "169.254.169.254:80", false},
      {"127.0.0.0/8", "169.254.169.254:80", false},  // one range does not open the other
      {"169.254.0.0/16", "127.0.0.1:1", false},
      {"fe80::/10", "[fe80::1]:80", true},
      {"fe80::/64", "[fe80::1]:80", true},
      {"[fe80::1]:80", "[fe80::1]:80", true},
      {"fe80::/9", "[fe80::1]:80", false},
      {"::/0", "[fe80::1]:80", false},
      {"fe80::/10", "169.254.169.254:80", false},
      {"0.0.0.0/0,::/0,169.254.169.254:80", "169.254.169.254:80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy(c.allowed, std::nullopt).permits(addr(c.target)), c.permitted)
        << "allowed=" << c.allowed << " target=" << c.target;
  }
}

TEST(TargetPolicy, ParsesRulesInListOrderAllowedFirst) {
  auto parsed = TargetPolicy::create(" 10.1.2.3/8 , 192.0.2.1:53", "[2001:db8::1]");
  ASSERT_TRUE(parsed.rejected.empty());
  const auto& rules = parsed.policy.rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules[0].allow);
  EXPECT_EQ(rules[0].network.prefix, 8);
  EXPECT_EQ(rules[0].network.addr.to_string(), "10.1.2.3");  // host bits stay as written
  EXPECT_FALSE(rules[0].port);
  EXPECT_EQ(rules[1].port, std::optional<uint16_t>(53));
  EXPECT_EQ(rules[1].network.prefix, 32);
  EXPECT_FALSE(rules[2].allow);
  EXPECT_EQ(rules[2].network.prefix, 128);
}

// A rule in IPv4-mapped form is read as the IPv4 rule it names; wider IPv6 networks stay IPv6.
TEST(TargetPolicy, MappedRulesAreReadInIPv4Form) {
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"[::ffff:127.0.0.1]", "127.0.0.1"},
      {"[::ffff:192.0.2.1]:53", "192.0.2.1:53"},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
      {"[::ffff:192.0.2.9/120]", "192.0.2.9/24"},
      {"::ffff:0:0/96", "0.0.0.0/0"},
      {"::ffff:169.254.0.0/112", "169.254.0.0/16"},
      {"::ffff:0:0/95", "::ffff:0:0/95"},
      {"::/0", "::/0"},
  };
  for (const auto& [written, meant] : cases) {
    auto rule = masque_proto::proxy::parse_target_rule(written, false);
    ASSERT_TRUE(rule) << written;
    EXPECT_EQ(rule, masque_proto::proxy::parse_target_rule(meant, false)) << written;
  }
  EXPECT_TRUE(masque_proto::proxy::parse_target_rule("::ffff:0:0/95", false)->network.addr.is_v6());
}

TEST(TargetPolicy, RejectsWhatIsNotARule) {
  struct Case {
    const char* list;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {"10.0.0.0/8:53", {"10.0.0.0/8:53"}},
      {"[2001:db8::]/32", {"[2001:db8::]/32"}},
      {"10.0.0.0/33", {"10.0.0.0/33"}},
      {"2001:db8::/129", {"2001:db8::/129"}},
      {"example.com, 1.2.3.4 ,  localhost:53 ", {"example.com", "localhost:53"}},
      {"[]", {"[]"}},
      {"[", {"["}},
      {"01.2.3.4", {"01.2.3.4"}},
      {"1.2.3.4/", {"1.2.3.4/"}},
      {"1.2.3.4/+8", {"1.2.3.4/+8"}},
      {" , ,, ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto parsed = TargetPolicy::create(c.list, std::nullopt);
    EXPECT_EQ(parsed.rejected, c.rejected) << c.list;
  }
  // Rejected entries of both lists, the allowed list's first; the readable entries still make rules.
  auto both = TargetPolicy::create("a,1.2.3.4", "b");
  EXPECT_EQ(both.rejected, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(both.policy.rules().size(), 1u);
  EXPECT_TRUE(TargetPolicy::create(" , ", " ,").policy.empty());
}

TEST(TargetPolicy, VerdictDoesNotDependOnRuleOrder) {
  auto parsed = TargetPolicy::create("192.0.2.1:53,203.0.113.0/24,10.0.0.0/8,[2001:db8::1]:443",
                                     "192.0.2.0/24,10.0.0.0/8,0.0.0.0/0,2001:db8::/32,192.0.2.1,203.0.113.9:53");
  ASSERT_TRUE(parsed.rejected.empty());
  std::vector<TargetRule> rules = parsed.policy.rules();
  const TargetPolicy reference(rules);
  std::vector<SocketAddr> grid;
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "203.0.113.9", "203.0.113.10", "10.9.9.9", "8.8.8.8"})
    for (uint16_t port : {53, 54, 443}) grid.emplace_back(*common::IpAddr::parse(ip), port);
  for (const char* ip : {"2001:db8::1", "2001:db8::2", "2001:db9::1", "::ffff:192.0.2.1"})
    for (uint16_t port : {53, 443}) grid.emplace_back(*common::IpAddr::parse(ip), port);
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(rules.begin(), rules.end(), rng);
    const TargetPolicy shuffled(rules);
    for (const auto& a : grid) EXPECT_EQ(shuffled.permits(a), reference.permits(a)) << a.to_string();
  }
}

}  // namespace target_policy_test_file
