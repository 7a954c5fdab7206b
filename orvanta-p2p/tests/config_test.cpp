/*
 * Tests how the server's settings are read from environment variables: which values are taken, how
 * the refused ones are reported, and what is logged. Most tests build an EnvMap, usually with
 * base_env, pass it to ServerOptions::from_env and compare the outcome with a table or field by
 * field. Some go on to to_settings, which turns the options into settings and builds the target
 * policy from the two rule lists. Errors and log lines are compared as exact text, so rewording a
 * message in the server means changing it here too.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "orvanta-p2p/server/config.hpp"

namespace config_test_file {

using namespace orvanta_p2p::server;

namespace {

// Holds the two paths from_env cannot do without, so a test names only the variables it is about.
// Extras are assigned afterwards: one with the same name replaces the path, and of two alike the
// later wins.
EnvMap base_env(std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
  EnvMap env{{"ORVANTA_SP_CERT_PATH", "/c"}, {"ORVANTA_SP_KEY_PATH", "/k"}};
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// Puts success and failure into one string, so a table can hold both kinds of row. "ok" says only
// that the options were accepted; the values read are checked in other tests.
std::string outcome(const EnvMap& env) {
  auto r = ServerOptions::from_env(env);
  return r ? std::string("ok") : r.error().debug();
}

using common::testing::LogCapture;

}  // namespace

// Only one error comes back however many options are bad, so the order in which from_env reads
// them is part of what is tested. Rows without base_env leave out a required path on purpose.
TEST(ServerOptions, ReportsTheFirstBadOption) {
  struct Case {
    EnvMap env;
    const char* expected;
  };
  const Case cases[] = {
      {{}, R"(MissingEnvVar { key: "ORVANTA_SP_CERT_PATH" })"},
      {{{"ORVANTA_SP_CERT_PATH", " \t\u00a0"}}, R"(MissingEnvVar { key: "ORVANTA_SP_CERT_PATH" })"},
      // The certificate path is read before the listen address.
      {{{"ORVANTA_SP_LISTEN", "bad"}}, R"(MissingEnvVar { key: "ORVANTA_SP_CERT_PATH" })"},
      {{{"ORVANTA_SP_CERT_PATH", "/c"}}, R"(MissingEnvVar { key: "ORVANTA_SP_KEY_PATH" })"},
      {base_env({{"ORVANTA_SP_LISTEN", "::1:80"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_LISTEN", value: "::1:80", reason: "invalid socket address syntax" })"},
      {base_env({{"ORVANTA_SP_LISTEN", " 1.2.3.4 "}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_LISTEN", value: "1.2.3.4", reason: "invalid socket address syntax" })"},
      {base_env({{"ORVANTA_SP_LISTEN", "[::1]"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_LISTEN", value: "[::1]", reason: "invalid socket address syntax" })"},
      {base_env({{"ORVANTA_SP_LISTEN", "01.2.3.4:80"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_LISTEN", value: "01.2.3.4:80", reason: "invalid socket address syntax" })"},
      {base_env({{"ORVANTA_SP_ALT_SVC_PORT", "65536"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_ALT_SVC_PORT", value: "65536", reason: "number too large to fit in target type" })"},
      {base_env({{"ORVANTA_SP_ALT_SVC_PORT", "+"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_ALT_SVC_PORT", value: "+", reason: "invalid digit found in string" })"},
      {base_env({{"ORVANTA_SP_ALT_SVC_PORT", "-1"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_ALT_SVC_PORT", value: "-1", reason: "invalid digit found in string" })"},
      {base_env({{"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "junk"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", value: "junk", reason: "not an IP address" })"},
      {base_env({{"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "[2001:db8::1]"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", value: "[2001:db8::1]", reason: "not an IP address" })"},
      {base_env({{"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", ",,"}}),
       R"(InvalidEnvVar { key: "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", value: ",," })"},
      {base_env({{"ORVANTA_SP_PROXY_PORT_RANGE", "60000-50000"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_PROXY_PORT_RANGE", value: "60000-50000", reason: "invalid range in PROXY_PORTS: low > high in 60000-50000" })"},
      {base_env({{"ORVANTA_SP_PROXY_PORT_RANGE", ",,,"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_PROXY_PORT_RANGE", value: ",,,", reason: "PROXY_PORTS: no valid port ranges parsed" })"},
      {base_env({{"ORVANTA_SP_DISABLE_MASQUE_TUNNELING", "True"}}),
       R"(InvalidEnvVar { key: "ORVANTA_SP_DISABLE_MASQUE_TUNNELING", value: "True" })"},
      {base_env({{"ORVANTA_SP_DISABLE_MASQUE_TUNNELING", "1"}}),
       R"(InvalidEnvVar { key: "ORVANTA_SP_DISABLE_MASQUE_TUNNELING", value: "1" })"},
      {base_env({{"ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT", " Bogus "}}),
       R"x(InvalidEnvVarWithReason { key: "ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT", value: "Bogus", reason: "invalid proxy-public-address format bogus (auto, legacy or sf)" })x"},
      {base_env({{"ORVANTA_SP_TRANSPORT_MODE", "H3-ONLY"}}),
       R"(InvalidEnvVar { key: "ORVANTA_SP_TRANSPORT_MODE", value: "H3-ONLY" })"},
      {base_env({{"ORVANTA_SP_QUIC_RECV_BUFFER", "18446744073709551616"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_QUIC_RECV_BUFFER", value: "18446744073709551616", reason: "number too large to fit in target type" })"},
      {base_env({{"ORVANTA_SP_QUIC_RECV_BUFFER", "8M"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_QUIC_RECV_BUFFER", value: "8M", reason: "invalid digit found in string" })"},
      {base_env({{"ORVANTA_SP_MAX_CONNECTIONS", "0"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_MAX_CONNECTIONS", value: "0", reason: "at least 1" })"},
      {base_env({{"ORVANTA_SP_MAX_CONNECTIONS", "10k"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_MAX_CONNECTIONS", value: "10k", reason: "invalid digit found in string" })"},
      {base_env({{"ORVANTA_SP_ALLOWED_TARGETS", "10.0.0.0/8:53,1.2.3.4, host ,[2001:db8::]/32"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_ALLOWED_TARGETS", value: "10.0.0.0/8:53,host,[2001:db8::]/32", reason: "not an address, endpoint or network" })"},
      // Both lists bad: the allowed list is reported.
      {base_env({{"ORVANTA_SP_ALLOWED_TARGETS", "a"}, {"ORVANTA_SP_DENIED_TARGETS", "b"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_ALLOWED_TARGETS", value: "a", reason: "not an address, endpoint or network" })"},
      {base_env({{"ORVANTA_SP_DENIED_TARGETS", "10.0.0.0/33"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_DENIED_TARGETS", value: "10.0.0.0/33", reason: "not an address, endpoint or network" })"},
      // Earlier options are reported before later ones.
      {base_env({{"ORVANTA_SP_TRANSPORT_MODE", "x"}, {"ORVANTA_SP_ALT_SVC_PORT", "y"}}),
       R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_ALT_SVC_PORT", value: "y", reason: "invalid digit found in string" })"},
      // Values that are fine.
      {base_env({{"ORVANTA_SP_LISTEN", "  "}, {"ORVANTA_SP_UNKNOWN", "x"}, {"ORVANTA_SP_ALLOWED_TARGETS", " , "}}), "ok"},
  };
  // EXPECT, not ASSERT, so one run shows every row that differs.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.env), c.expected);
}

// Values that parse but would start a server unable to do its job stop start-up, naming the
// setting and why; values close to them that work are taken.
TEST(ServerOptions, RefusesValuesThatStartABrokenServer) {
  struct Case {
    const char* key;
    const char* value;
    const char* refused;  // the error's value; null: the value is taken
    // The default lets a row for an accepted value end at nullptr; the reason is read only when
    // `refused` is set.
    const char* reason = "";
  };
  // Refused only when 0 is all the setting holds: "0-1" and "0,50000" each leave a port that can
  // be used.
  constexpr const char* kNoPort = "no port a tunnel can be given (0 is none)";
  constexpr const char* kNotIp = "not an IP address";
  constexpr const char* kUnreachable = "not an address peers can reach (unspecified, multicast or broadcast)";
  // The rows for 65535 and 65536 pin the limit from both sides.
  constexpr const char* kSmall = "at least 65536 (smaller drops datagrams that arrive together)";
  // The value is quoted as written, not as parsed: "+0" keeps its sign in the error.
  constexpr const char* kNoAltSvc = "not a port peers can connect to";
  const Case cases[] = {
      {"ORVANTA_SP_QUIC_RECV_BUFFER", "0", "0", kSmall},
      {"ORVANTA_SP_QUIC_RECV_BUFFER", "65535", "65535", kSmall},
      {"ORVANTA_SP_QUIC_RECV_BUFFER", "65536", nullptr},
      {"ORVANTA_SP_PROXY_PORT_RANGE", "0", "0", kNoPort},
      {"ORVANTA_SP_PROXY_PORT_RANGE", "0-0", "0-0", kNoPort},
      {"ORVANTA_SP_PROXY_PORT_RANGE", "0,+0", "0,+0", kNoPort},
      {"ORVANTA_SP_PROXY_PORT_RANGE", "0-1", nullptr},
      {"ORVANTA_SP_PROXY_PORT_RANGE", "0,50000", nullptr},
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "1.2.3.4,abc", "abc", kNotIp},
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "abc, 1.2.3.4,0.0.0.0, x y ", "abc,x y", kNotIp},
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "0.0.0.0", "0.0.0.0", kUnreachable},
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "203.0.113.7,::", "::", kUnreachable},
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "::ffff:0.0.0.0,0.1.2.3", "::ffff:0.0.0.0,0.1.2.3", kUnreachable},
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "224.0.0.1,255.255.255.255,ff02::1", "224.0.0.1,255.255.255.255,ff02::1",
       kUnreachable},
      // Loopback, private, link-local and documentation addresses: development and private
      // deployments use them.
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "127.0.0.1,::1,10.0.0.1,169.254.1.1,fe80::1,192.0.2.1,fd00::1", nullptr},
      {"ORVANTA_SP_ALT_SVC_PORT", "0", "0", kNoAltSvc},
      {"ORVANTA_SP_ALT_SVC_PORT", "+0", "+0", kNoAltSvc},
      {"ORVANTA_SP_ALT_SVC_PORT", "1", nullptr},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's way to write a single one. The values go in unescaped, which
    // matches debug() only while no row holds a quote, a backslash or a control character.
    const std::string expected =
        c.refused ? fmt::format(R"(InvalidEnvVarWithReason {{ key: "{}", value: "{}", reason: "{}" }})", c.key, c.refused,
                                c.reason)
                  : "ok";
    // The key and value are added to the message because "ok" against an error text would not say
    // which row failed.
    EXPECT_EQ(outcome(base_env({{c.key, c.value}})), expected) << c.key << "=" << c.value;
  }
}

TEST(ServerOptions, ReadsValidValues) {
  // Most values are written in an unusual but accepted way: a leading '+', blanks around the
  // value, an ideographic space (U+3000) after the mode, capitals in the format, an empty entry in
  // the address list.
  auto o = ServerOptions::from_env(base_env({
      {"ORVANTA_SP_LISTEN", "[fe80::1%2]:443"},
      {"ORVANTA_SP_ALT_SVC_PORT", "+443"},
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "203.0.113.7, 2001:db8::1 ,,203.0.113.7"},
      {"ORVANTA_SP_PROXY_PORT_RANGE", "50000-50010,50020"},
      {"ORVANTA_SP_DISABLE_MASQUE_TUNNELING", " true "},
      {"ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT", "QUOTED"},
      {"ORVANTA_SP_TRANSPORT_MODE", " h3-only\u3000"},
      {"ORVANTA_SP_QUIC_RECV_BUFFER", "18446744073709551615"},
      {"ORVANTA_SP_MAX_CONNECTIONS", " 250 "},
      {"ORVANTA_SP_ALLOWED_TARGETS", " 192.0.2.1:53 "},
  }));
  // ASSERT, because the lines below dereference `o`, which holds no options after an error.
  ASSERT_TRUE(o) << o.error().debug();
  EXPECT_EQ(o->cert, "/c");
  // The scope after '%' must survive parsing and printing.
  EXPECT_EQ(o->listen.to_string(), "[fe80::1%2]:443");
  EXPECT_EQ(o->alt_svc_port, std::optional<uint16_t>(443));
  // Four pieces between the commas, one of them empty and dropped, leave three.
  ASSERT_EQ(o->proxy_public_addresses.size(), 3u);  // duplicates kept
  EXPECT_EQ(o->proxy_public_addresses[1].to_string(), "2001:db8::1");
  EXPECT_EQ(o->proxy_ports.to_string(), "50000-50010,50020");
  EXPECT_TRUE(o->disable_masque_tunneling);
  // "quoted" is another word for the structured-fields format, matched in any case.
  EXPECT_EQ(o->proxy_public_address_format, ProxyPublicAddressFormat::StructuredFields);
  EXPECT_EQ(o->transport_mode, TransportMode::H3Only);
  // The largest 64-bit value is taken; one more is refused in the table of the first test.
  EXPECT_EQ(o->quic_recv_buffer, UINT64_MAX);
  EXPECT_EQ(o->max_connections, 250u);
  // Kept as trimmed text here; the rules are built from it in to_settings.
  EXPECT_EQ(o->allowed_targets, std::optional<std::string>("192.0.2.1:53"));
  // An unset list is an empty optional, not an empty string.
  EXPECT_FALSE(o->denied_targets);

  // With nothing but the two paths set, what remains are the defaults. Several of them appear
  // again in the expected log lines further down, so a changed default has to be changed in both
  // places.
  auto d = ServerOptions::from_env(base_env());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->listen.to_string(), "[::]:8443");
  EXPECT_EQ(d->proxy_ports.to_string(), "49152-65535");
  // 8 MiB, 8 * 1024 * 1024.
  EXPECT_EQ(d->quic_recv_buffer, 8388608u);
  EXPECT_EQ(d->max_connections, 10000u);
  EXPECT_EQ(d->transport_mode, TransportMode::Both);
  EXPECT_EQ(d->proxy_public_address_format, ProxyPublicAddressFormat::Auto);
  EXPECT_TRUE(d->proxy_public_addresses.empty());
  EXPECT_FALSE(d->alt_svc_port);
}

TEST(ServerOptions, ParsesAddressFormats) {
  struct Case {
    const char* in;
    ProxyPublicAddressFormat f;
  };
  // The parser is called directly with raw text, so it has to trim and ignore case itself, as "
  // Legacy " and "SF" show. "unquoted" and "structured-fields" are second names for formats that
  // also have a short one.
  for (auto c : {Case{"auto", ProxyPublicAddressFormat::Auto}, Case{" Legacy ", ProxyPublicAddressFormat::Legacy},
                 Case{"unquoted", ProxyPublicAddressFormat::Legacy}, Case{"SF", ProxyPublicAddressFormat::StructuredFields},
                 Case{"structured-fields", ProxyPublicAddressFormat::StructuredFields}})
    EXPECT_EQ(parse_proxy_public_address_format(c.in), c.f) << c.in;
}

TEST(ConfigError, DisplayAndEscapedDebugForms) {
  // A quote, a backslash, a newline and the ESC character: debug() must escape all four, display()
  // none.
  auto e = ConfigError::invalid_with_reason("K", "a\"b\\c\n\x1b", "r");
  EXPECT_EQ(e.debug(), R"(InvalidEnvVarWithReason { key: "K", value: "a\"b\\c\n\u{1b}", reason: "r" })");
  // An ordinary literal, so \n and \x1b stand for the real characters here: display() passes them
  // on unchanged. The ':' after \x1b ends the escape, which would otherwise take in any hex digit
  // that followed.
  EXPECT_EQ(e.display(), "K is invalid: a\"b\\c\n\x1b: r");
  EXPECT_EQ(ConfigError::missing("K").display(), "environment variable K must be set");
  EXPECT_EQ(ConfigError::invalid("K", "v").display(), "K is invalid: v");
  EXPECT_EQ(ConfigError::invalid("K", "v").debug(), R"(InvalidEnvVar { key: "K", value: "v" })");
}

TEST(EnvMap, SnapshotAndLookup) {
  // Writable arrays, since the entries are char* as in the process environment, and a string
  // literal does not convert to that.
  char a[] = "A=  x y\u00a0", b[] = "B=", c[] = "C==v=", d[] = "ORVANTA_SP_X=\t";
  // The null pointer ends the list, as it does in `environ`.
  char* entries[] = {a, b, c, d, nullptr};
  auto env = snapshot_environment(entries);
  ASSERT_TRUE(env);
  // The no-break space at the end is trimmed like the blanks in front; the one inside stays.
  EXPECT_EQ(env_lookup(*env, "A"), std::optional<std::string>("x y"));
  EXPECT_FALSE(env_lookup(*env, "B"));
  // The name ends at the first '='; later ones belong to the value, so "C==v=" gives "=v=".
  EXPECT_EQ(env_lookup(*env, "C"), std::optional<std::string>("=v="));
  // A value of blanks alone counts as unset, just like the empty B.
  EXPECT_FALSE(env_lookup(*env, "ORVANTA_SP_X"));
  EXPECT_FALSE(env_lookup(*env, "a"));  // names are case-sensitive

  // The byte 0xff occurs nowhere in valid UTF-8.
  char bad[] = "BAD=\xff";
  char* bad_entries[] = {a, bad, nullptr};
  auto err = snapshot_environment(bad_entries);
  // One bad entry fails the whole snapshot, although the entry before it is fine.
  ASSERT_FALSE(err);
  // The error carries the name only, not the bytes that could not be read as text.
  EXPECT_EQ(err.error().debug(), R"(NotUnicodeEnvVar { key: "BAD" })");
}

TEST(EnvMap, PrometheusListen) {
  // Two layers: the outer result tells success from error, the optional inside tells set from
  // unset. An unset variable is a success with nothing in it.
  EXPECT_EQ(env_prometheus_listen({}).value(), std::nullopt);
  EXPECT_EQ(env_prometheus_listen({{"ORVANTA_SP_PROMETHEUS_LISTEN", "127.0.0.1:9090"}}).value()->to_string(),
            "127.0.0.1:9090");
  // Host names are not looked up; the address must be a literal one, so even "localhost" is
  // refused.
  auto bad = env_prometheus_listen({{"ORVANTA_SP_PROMETHEUS_LISTEN", "localhost:9090"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().debug(),
            R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_PROMETHEUS_LISTEN", value: "localhost:9090", reason: "invalid socket address syntax" })");
}

TEST(ServerSettings, CopiesOptionsAndBuildsThePolicy) {
  // Each value set here differs from its default, so a field that to_settings failed to copy would
  // show up below.
  auto o = ServerOptions::from_env(base_env({{"ORVANTA_SP_ALT_SVC_PORT", "443"},
                                             {"ORVANTA_SP_TRANSPORT_MODE", "h2-only"},
                                             {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "203.0.113.7"},
                                             {"ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT", "legacy"},
                                             {"ORVANTA_SP_DISABLE_MASQUE_TUNNELING", "true"},
                                             {"ORVANTA_SP_QUIC_RECV_BUFFER", "100000"},
                                             {"ORVANTA_SP_MAX_CONNECTIONS", "50"},
                                             {"ORVANTA_SP_LISTEN", "127.0.0.1:1"},
                                             {"ORVANTA_SP_ALLOWED_TARGETS", "192.0.2.1:53"},
                                             {"ORVANTA_SP_DENIED_TARGETS", "192.0.2.0/24"}}));
  ASSERT_TRUE(o);
  ServerSettings s = o->to_settings();
  EXPECT_EQ(s.cert, "/c");
  EXPECT_EQ(s.key, "/k");
  EXPECT_EQ(s.listen.to_string(), "127.0.0.1:1");
  EXPECT_EQ(s.alt_svc_port, std::optional<uint16_t>(443));
  EXPECT_EQ(s.transport_mode, TransportMode::H2Only);
  EXPECT_EQ(s.proxy_public_address_format, ProxyPublicAddressFormat::Legacy);
  EXPECT_EQ(s.proxy_public_addresses, o->proxy_public_addresses);
  EXPECT_EQ(s.proxy_ports, o->proxy_ports);
  EXPECT_EQ(s.quic_recv_buffer, 100000u);
  EXPECT_EQ(s.max_connections, 50u);
  EXPECT_TRUE(s.disable_masque_tunneling);
  // No option sets this one: it is true here and also for the settings without rules at the end.
  EXPECT_TRUE(s.local_delivery);
  ASSERT_TRUE(s.target_policy);
  // One rule from each list.
  EXPECT_EQ(s.target_policy->rules().size(), 2u);
  EXPECT_TRUE(s.target_policy->permits(*common::SocketAddr::parse("192.0.2.1:53")));
  // On port 54 the allowed entry no longer matches, while the denied network still does.
  EXPECT_FALSE(s.target_policy->permits(*common::SocketAddr::parse("192.0.2.1:54")));
  // Every call builds its own policy.
  EXPECT_NE(o->to_settings().target_policy, s.target_policy);

  // No rules: no policy.
  for (auto env : {base_env(), base_env({{"ORVANTA_SP_ALLOWED_TARGETS", ","}, {"ORVANTA_SP_DENIED_TARGETS", " , ,"}})}) {
    auto plain = ServerOptions::from_env(env);
    ASSERT_TRUE(plain);
    // Lists of nothing but commas and blanks give a null policy, not one with zero rules, so
    // whoever uses the settings must allow for null.
    EXPECT_FALSE(plain->to_settings().target_policy);
    EXPECT_TRUE(plain->to_settings().local_delivery);
  }
}

// Read from the real environment before the `.env` file, but as every option is: trimmed, blank
// counts as unset, and a value out of range says why.
TEST(ServerOptions, WorkerThreadsReadAsEveryOption) {
  struct Case {
    // Empty means the variable is left out of the map, while "" puts it in with no text. Both must
    // end as "default".
    std::optional<std::string> value;
    std::string expected;  // "default", the number, or the error
  };
  // The limits are 1 and 4096, each with a row just outside. 1000000000 parses and then meets the
  // upper limit; the number of twenty digits already fails in parsing, so it gets the other
  // reason.
  const Case cases[] = {
      {std::nullopt, "default"},
      {"", "default"},
      {" \t\u00a0", "default"},
      {" 2 ", "2"},
      {"\t3\n", "3"},
      {"+4", "4"},
      {"1", "1"},
      {"4096", "4096"},
      {"0", R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "0", reason: "at least 1" })"},
      {" 0 ", R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "0", reason: "at least 1" })"},
      {"4097", R"x(InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "4097", reason: "at most 4096 (more threads than processors only cost memory)" })x"},
      {"1000000000", R"x(InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "1000000000", reason: "at most 4096 (more threads than processors only cost memory)" })x"},
      {"99999999999999999999", R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "99999999999999999999", reason: "number too large to fit in target type" })"},
      {"two", R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "two", reason: "invalid digit found in string" })"},
      {"-1", R"(InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "-1", reason: "invalid digit found in string" })"},
  };
  for (const auto& c : cases) {
    EnvMap env;
    if (c.value) env.emplace(kWorkerThreadsVar, *c.value);
    const auto n = env_worker_threads(env);
    // The order of the tests matters: the optional inside may be looked at only once `n` is known
    // to hold no error.
    const std::string got = !n ? n.error().debug() : *n ? std::to_string(**n) : "default";
    // Keeps the row without a variable apart from the one with an empty value.
    EXPECT_EQ(got, c.expected) << c.value.value_or("(unset)");
  }
}

TEST(ServerSettings, WarnsAboutRulesItCannotRead) {
  // Started before to_settings, because the warnings are logged inside that call.
  auto& log = LogCapture::start("info");
  // Filled in by hand: from_env refuses lists with unreadable entries, so they would not get as
  // far as to_settings.
  ServerOptions o;
  // Entries are split at commas only, so "bad one" is a single entry and is named whole in the
  // warning.
  o.allowed_targets = "bad one, 192.0.2.1";
  o.denied_targets = "x";
  ServerSettings s = o.to_settings();
  ASSERT_TRUE(s.target_policy);
  EXPECT_EQ(s.target_policy->rules().size(), 1u);
  // Compared as a whole list: the allowed entries are warned about before the denied ones, and any
  // further line at this level would fail the test.
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                           "WARN orvanta_p2p::server::config: ignoring target rule 'bad one': not an address, endpoint or network",
                           "WARN orvanta_p2p::server::config: ignoring target rule 'x': not an address, endpoint or network"}));
}

TEST(ServerOptions, LogOptionsEchoesEveryOptionInOrder) {
  auto& log = LogCapture::start("info");
  // Some options are set and others left out, so the expected lines show given values as well as
  // defaults.
  auto o = ServerOptions::from_env(base_env({{"ORVANTA_SP_ALT_SVC_PORT", "443"},
                                             {"ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "192.0.2.1, 2001:db8::1"},
                                             {"ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT", "quoted"},
                                             {"ORVANTA_SP_DENIED_TARGETS", "10.0.0.0/8"},
                                             {"ORVANTA_SP_PROXY_PORT_RANGE", "5000,6000-6010"}}));
  ASSERT_TRUE(o);
  // The PID file, the metrics address and the token are passed separately, as they are not taken
  // from `o`.
  log_options(*o, "/tmp/sp.pid", common::SocketAddr::parse("127.0.0.1:9090"), std::string("s3cret"));
  // The entry for ORVANTA_SP_DISABLE_MASQUE_TUNNELING is written as two literals with no comma
  // between them, which the compiler joins into one string: that line carries the address format
  // as a second field.
  const std::vector<std::string> want = {
      "INFO orvanta_sp: option ORVANTA_SP_CERT_PATH cert=/c",
      "INFO orvanta_sp: option ORVANTA_SP_KEY_PATH key=/k",
      "INFO orvanta_sp: option ORVANTA_SP_PID_FILE pid_file=/tmp/sp.pid",
      "INFO orvanta_sp: option ORVANTA_SP_LISTEN listen=[::]:8443",
      "INFO orvanta_sp: option ORVANTA_SP_ALT_SVC_PORT alt_svc_port=443",
      "INFO orvanta_sp: option ORVANTA_SP_PROXY_PUBLIC_ADDRESSES proxy_public_addresses=[192.0.2.1, 2001:db8::1]",
      "INFO orvanta_sp: option ORVANTA_SP_PROXY_PORT_RANGE proxy_ports=5000,6000-6010",
      "INFO orvanta_sp: option ORVANTA_SP_DISABLE_MASQUE_TUNNELING disable_masque_tunneling=false "
      "proxy_public_address_format=StructuredFields",
      "INFO orvanta_sp: option ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT proxy_public_address_format=StructuredFields",
      "INFO orvanta_sp: option ORVANTA_SP_TRANSPORT_MODE transport_mode=Both",
      "INFO orvanta_sp: option ORVANTA_SP_QUIC_RECV_BUFFER quic_recv_buffer=8388608",
      "INFO orvanta_sp: option ORVANTA_SP_MAX_CONNECTIONS max_connections=10000",
      "INFO orvanta_sp: option ORVANTA_SP_ALLOWED_TARGETS allowed_targets=<none>",
      "INFO orvanta_sp: option ORVANTA_SP_DENIED_TARGETS denied_targets=10.0.0.0/8",
      "INFO orvanta_sp: option ORVANTA_SP_PROMETHEUS_LISTEN prometheus_listen=127.0.0.1:9090",
      "INFO orvanta_sp: option ORVANTA_SP_PROMETHEUS_TOKEN prometheus_token_configured=true",
  };
  EXPECT_EQ(log.events(), want);
  // The log may say that a token is configured but must not show it. This holds on its own, even
  // if the list above were edited to match a line with the token in it.
  for (const auto& line : log.events()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST(ServerOptions, LogProcessOptionsEchoesTheFilterAndTheWorkers) {
  auto& log = LogCapture::start("info");
  // The filter contains a comma and must be logged as one piece, exactly as passed.
  log_process_options("info,velk_proto=debug", 6);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"INFO orvanta_sp: option ORVANTA_SP_LOG log_filter=info,velk_proto=debug",
                                                    "INFO orvanta_sp: option ORVANTA_SP_WORKER_THREADS worker_threads=6"}));
}

TEST(ServerOptions, LogOptionsShowsUnsetOptionalValuesPlainly) {
  auto& log = LogCapture::start("info");
  auto o = ServerOptions::from_env(base_env());
  ASSERT_TRUE(o);
  log_options(*o, "/tmp/sp.pid", std::nullopt, std::nullopt);
  // count() is given only part of each line, without the level and the source in front. Expecting
  // exactly 1 also catches an option logged twice.
  EXPECT_EQ(log.count("option ORVANTA_SP_ALT_SVC_PORT alt_svc_port=<none>"), 1u);
  EXPECT_EQ(log.count("option ORVANTA_SP_PROMETHEUS_LISTEN prometheus_listen=<none>"), 1u);
  // Unset, the addresses are detected later, and said so then.
  EXPECT_EQ(log.count("option ORVANTA_SP_PROXY_PUBLIC_ADDRESSES proxy_public_addresses=<auto-detected>"), 1u);
  EXPECT_EQ(log.count("option ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT proxy_public_address_format=Auto"), 1u);
  EXPECT_EQ(log.count("prometheus_token_configured=false"), 1u);
  for (const auto& line : log.events()) EXPECT_EQ(line.find("None"), std::string::npos) << line;
}

}  // namespace config_test_file
