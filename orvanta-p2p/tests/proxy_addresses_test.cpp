/*
 * Checks how a proxy settles which of its addresses to advertise, from raw interface lists up to
 * the final result or error text. The pure steps run on fixed tables: a range check, an interface
 * filter, a selection by listen address, and a parser that supplies the temporary IPv6 addresses
 * the filter drops. The resolver that joins them takes its enumeration as a callable, so tests can
 * inject results and failures. The last two tests read real interfaces, one of them in a forked
 * child with its own network namespace.
 */
#include "orvanta-p2p/proxy_addresses.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/debug_fmt.hpp"
#include "orvanta-p2p/util/temporary_ipv6.hpp"

namespace proxy_addresses_test_file {

namespace {

using common::IpAddr;
using common::SocketAddr;
using orvanta_sp::InterfaceAddress;

// A bad literal is recorded as a failure but doesn't end the test: ASSERT needs a void function,
// so the default address stands in for the missing value.
IpAddr ip(std::string_view s) {
  auto v = IpAddr::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(IpAddr{});
}
SocketAddr sa(std::string_view s) {
  auto v = SocketAddr::parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(SocketAddr{});
}
std::string list(const std::vector<IpAddr>& v) { return common::debug_list(v); }

// The example host: public, documentation and shared ranges on eth0, a private one on eth1,
// a container bridge.
std::vector<InterfaceAddress> example_host() {
  return {{"lo", ip("127.0.0.1")},         {"lo", ip("::1")},           {"eth0", ip("192.0.2.10")},
          {"eth0", ip("100.64.1.1")},      {"eth1", ip("10.1.2.3")},    {"eth0", ip("2001:db8::5")},
          {"eth0", ip("3fff::10")},        {"docker0", ip("172.17.0.1")}};
}

TEST(ProxyAddresses, AdvertisableIpv4) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"10.0.0.1", true},       {"172.16.0.1", true},     {"172.31.255.255", true}, {"192.168.1.1", true},
      {"100.64.1.1", true},     {"198.18.0.1", true},     {"8.8.8.8", true},        {"172.32.0.1", true},
      {"223.255.255.255", true}, {"0.0.0.0", false},      {"0.1.2.3", false},       {"127.0.0.1", false},
      {"169.254.1.1", false},   {"192.0.0.8", false},     {"192.0.2.10", false},    {"198.51.100.7", false},
      {"203.0.113.9", false},   {"224.0.0.1", false},     {"240.0.0.1", false},     {"255.255.255.255", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(orvanta_sp::is_advertisable_ipv4(ip(text)), expected) << text;
}

TEST(ProxyAddresses, FilterInterfaceAddresses) {
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> interfaces;
    std::vector<IpAddr> temporary;
    std::string expected;
  };
  // Expected lists are sorted, IPv4 before IPv6. The name case uses public addresses so that the
  // name alone decides; Tun0 survives because the match is case-sensitive. In the range case
  // febf::1 is still inside fe80::/10 and fec0::1 is just past it, as 2001:db9::1 is just past
  // 2001:db8::/32.
  const std::vector<Case> cases = {
      {"example host", example_host(), {}, "[10.1.2.3, 100.64.1.1, 3fff::10]"},
      {"excluded interface names",
       {{"orvanta0", ip("8.8.8.8")}, {"zt1234", ip("8.8.4.4")}, {"br-1a2b", ip("1.1.1.1")}, {"tun0", ip("2a01::1")},
        {"utun3", ip("9.9.9.9")}, {"feth1", ip("4.4.4.4")}, {"docker0", ip("5.5.5.5")}, {"Tun0", ip("6.6.6.6")}},
       {},
       "[6.6.6.6]"},
      {"ipv6 ranges",
       {{"eth0", ip("::")}, {"eth0", ip("::1")}, {"eth0", ip("ff02::1")}, {"eth0", ip("fd00::1")},
        {"eth0", ip("fc00::1")}, {"eth0", ip("febf::1")}, {"eth0", ip("2001:db8:ffff::1")},
        {"eth0", ip("fec0::1")}, {"eth0", ip("2001:db9::1")}},
       {},
       "[2001:db9::1, fec0::1]"},
      {"temporary address left out, stable one kept",
       {{"eth0", ip("2a01:4f8::1")}, {"eth0", ip("2a01:4f8::abcd")}},
       {ip("2a01:4f8::abcd")},
       "[2a01:4f8::1]"},
      {"an address on two interfaces counts once",
       {{"eth0", ip("8.8.8.8")}, {"eth1", ip("8.8.8.8")}, {"eth1", ip("1.2.3.4")}},
       {},
       "[1.2.3.4, 8.8.8.8]"},
      {"loopback only", {{"lo", ip("127.0.0.1")}, {"lo", ip("127.1.2.3")}, {"lo", ip("::1")}}, {}, "[]"},
  };
  for (const auto& c : cases) {
    std::set<IpAddr> temporary(c.temporary.begin(), c.temporary.end());
    EXPECT_EQ(list(orvanta_sp::filter_interface_addresses(c.interfaces, temporary)), c.expected) << c.name;
  }
}

TEST(ProxyAddresses, SelectForListenAddress) {
  const std::vector<IpAddr> detected = orvanta_sp::filter_interface_addresses(example_host(), {});
  struct Case {
    std::string listen;
    std::vector<IpAddr> detected;
    std::string expected;  // list, or the error's debug form
  };
  const std::vector<Case> cases = {
      {"[::]:8443", detected, "[10.1.2.3, 100.64.1.1, 3fff::10]"},
      {"0.0.0.0:8443", detected, "[10.1.2.3, 100.64.1.1]"},
      // A specific listen IP is advertised as it is, even one the filter would reject.
      {"192.0.2.10:8443", detected, "[192.0.2.10]"},
      {"[2001:db8::1]:443", {}, "[2001:db8::1]"},
      {"[::]:8443", {ip("3fff::1"), ip("8.8.8.8"), ip("1.2.3.4"), ip("3fff::1")}, "[1.2.3.4, 8.8.8.8, 3fff::1]"},
      {"[::]:8443", {},
       "failed to auto-detect proxy public addresses for listen address ::; set ORVANTA_SP_PROXY_PUBLIC_ADDRESSES explicitly"},
      {"0.0.0.0:8443", {ip("3fff::10")},
       "failed to auto-detect proxy public addresses for listen address 0.0.0.0; set "
       "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES explicitly"},
  };
  for (const auto& c : cases) {
    auto r = orvanta_sp::select_proxy_addresses(sa(c.listen), c.detected);
    if (r) {
      // Holds for a specific listen IP too: the flag tells that no list was configured, not that
      // interfaces supplied the address.
      EXPECT_TRUE(r->auto_detected);
      EXPECT_EQ(list(r->addresses), c.expected) << c.listen;
    } else {
      // Both outcomes compare with the same string, so a success where an error was due, or the
      // reverse, fails on the text.
      EXPECT_EQ(r.error().debug(), c.expected) << c.listen;
    }
  }
}

TEST(ProxyAddresses, ConfiguredListIsReturnedUnchangedWithoutReadingInterfaces) {
  bool called = false;
  // A repeated address from a documentation range: filtering, sorting or removing duplicates would
  // each change the result.
  std::vector<IpAddr> configured = {ip("203.0.113.9"), ip("203.0.113.9")};
  auto r = orvanta_sp::resolve_proxy_public_addresses(configured, sa("[::]:8443"), [&] {
    called = true;
    return std::expected<std::vector<IpAddr>, int>(std::unexpected(EIO));
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->auto_detected);
  EXPECT_EQ(list(r->addresses), "[203.0.113.9, 203.0.113.9]");
  EXPECT_FALSE(called);
}

TEST(ProxyAddresses, EnumerationFailureEndsResolutionEvenForSpecificListenIp) {
  auto failing = [] { return std::expected<std::vector<IpAddr>, int>(std::unexpected(ENOMEM)); };
  // The second address needs nothing from the interfaces, yet the enumeration still runs first and
  // its failure is final. This message carries the whole listen address with its port, where the
  // selection error names the IP alone.
  for (std::string listen : {"[::]:8443", "192.0.2.10:8443"}) {
    auto r = orvanta_sp::resolve_proxy_public_addresses({}, sa(listen), failing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug(), "failed to enumerate local interfaces for listen address " + listen +
                                     "\n\nCaused by:\n    Cannot allocate memory (os error 12)");
  }
  auto ok = [] { return std::expected<std::vector<IpAddr>, int>(std::vector<IpAddr>{ip("8.8.8.8")}); };
  auto r = orvanta_sp::resolve_proxy_public_addresses({}, sa("[::]:8443"), ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->auto_detected);
  EXPECT_EQ(list(r->addresses), "[8.8.8.8]");
}

TEST(ProxyAddresses, TemporaryIpv6FromIfInet6Text) {
  // Fields are the address, interface index, prefix length, scope, flags and name, all numbers in
  // hex. Flag bit 0x01 marks a temporary address, so 81 counts and 80 doesn't. 100000001 is 2^32 +
  // 1: cut to 32 bits it would read as 1 and wrongly pass. A malformed line is skipped without
  // losing those after it.
  const std::string text =
      "2a0104f8000000000000000000000001 02 40 00 00     eth0\n"   // stable, no flags
      "2a0104f800000000000000000000abcd 02 40 00 01     eth0\n"   // temporary
      "2a0104f800000000000000000000beef 02 40 00 81     eth0\r\n"  // temporary + permanent bit, CRLF
      "2a0104f800000000000000000000cafe 02 40 00 80     eth0\n"   // permanent only
      "2a0104f800000000000000000000f00d 02 40 00 zz     eth0\n"   // flags do not parse
      "2a0104f800000000000000000000f00e 02 40 00 100000001 eth0\n"  // flags beyond 32 bits
      "2a0104f80000000000000000000f00f 02 40 00 01     eth0\n"    // 31 digits: no address
      "2a0104f80000000000000000000g00f0 02 40 00 01     eth0\n"   // not hex
      "2a0104f800000000000000000000aaaa 02 40 00\n"                // too few fields
      "\n"
      "2a0104f800000000000000000000bbbb\t02\t40\t00\t01\n";        // tabs, no name
  auto set = orvanta_p2p::util::parse_temporary_ipv6(text);
  EXPECT_EQ(common::debug_list(set), "[2a01:4f8::abcd, 2a01:4f8::bbbb, 2a01:4f8::beef]");
  EXPECT_TRUE(orvanta_p2p::util::parse_temporary_ipv6("").empty());
}

TEST(ProxyAddresses, LiveInterfaceListHasNoLinkLocalAddresses) {
  auto ifs = orvanta_sp::list_interfaces();
  ASSERT_TRUE(ifs.has_value());
  bool loopback = false;
  for (const auto& i : *ifs) {
    // Only IPv6 link-local addresses are barred at this stage; IPv4 ones are left to the range
    // check.
    EXPECT_FALSE(i.ip.is_v6() && i.ip.is_link_local()) << i.name;
    if (i.ip == ip("127.0.0.1")) loopback = true;
  }
  EXPECT_TRUE(loopback);
  auto detected = orvanta_sp::detect_public_addresses();
  ASSERT_TRUE(detected.has_value());
  for (const auto& a : *detected) EXPECT_FALSE(a.is_loopback()) << a.to_string();
}

// The real enumeration in a fresh network namespace: first with only a loopback that is down,
// then with the example host built from veth pairs (names eth0, eth1, docker0, orvanta0).
TEST(ProxyAddresses, DetectionInNetworkNamespace) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  // The child reports through the pipe, since gtest failures recorded in its copy of the process
  // would never reach the parent. It leaves by _exit, which keeps it from running the remaining
  // tests or flushing inherited buffers.
  if (child == 0) {
    ::close(fds[0]);
    auto report = [&](const std::string& s) { (void)!::write(fds[1], s.data(), s.size()); };
    // Exit code 77 tells the parent to skip: creating a namespace needs privileges the test may
    // lack.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    // Enumeration succeeds here but yields nothing usable, so the selection error is expected, not
    // the enumeration one.
    auto empty = orvanta_sp::resolve_proxy_public_addresses({}, sa("[::]:8443"));
    report(empty ? list(empty->addresses) : empty.error().debug());
    report("\n");
    // The shell inherits the child's namespace, so the host's links stay untouched. nodad skips
    // duplicate address detection, which would otherwise leave the IPv6 addresses tentative. The
    // veth links are never brought up, and their addresses must be found all the same.
    const char* setup =
        "ip link set lo up && "
        "ip link add eth0 type veth peer name docker0 && ip link add eth1 type veth peer name orvanta0 && "
        "ip addr add 192.0.2.10/24 dev eth0 && ip addr add 100.64.1.1/10 dev eth0 && "
        "ip addr add 10.1.2.3/8 dev eth1 && ip addr add 172.17.0.1/16 dev docker0 && "
        "ip addr add 8.8.8.8/32 dev orvanta0 && "
        "ip -6 addr add 2001:db8::5/64 dev eth0 nodad && ip -6 addr add 3fff::10/64 dev eth0 nodad && "
        // The edges of fe80::/10: link-local, which the enumeration leaves out, and the next network.
        "ip -6 addr add fe80::7/64 dev eth1 nodad && ip -6 addr add febf:ffff::7/64 dev eth1 nodad && "
        "ip -6 addr add fec0::7/64 dev eth1 nodad";
    if (std::system(setup) != 0) ::_exit(77);
    if (auto ifs = orvanta_sp::list_interfaces()) {
      std::vector<IpAddr> v6;
      for (const auto& i : *ifs)
        if (i.ip.is_v6()) v6.push_back(i.ip);
      // Sorted so the report doesn't hang on the order in which the system lists interfaces.
      std::ranges::sort(v6);
      report(list(v6));
      report("\n");
    }
    for (std::string listen : {"[::]:8443", "0.0.0.0:8443"}) {
      auto r = orvanta_sp::resolve_proxy_public_addresses({}, sa(listen));
      report(r ? list(r->addresses) : r.error().debug());
      report("\n");
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads to end of file, which comes only once every write end is closed, the parent's own
  // included. Draining before waitpid keeps a child with a full pipe from blocking forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces or veth links here";
  EXPECT_EQ(out,
            "failed to auto-detect proxy public addresses for listen address ::; set "
            "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES explicitly\n"
            "[::1, 2001:db8::5, 3fff::10, fec0::7]\n"
            "[10.1.2.3, 100.64.1.1, 3fff::10, fec0::7]\n"
            "[10.1.2.3, 100.64.1.1]\n");
}

}  // namespace

}  // namespace proxy_addresses_test_file
