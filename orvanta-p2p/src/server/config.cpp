/*
 * Reads the server's configuration from environment variables and checks it before anything runs.
 * snapshot_environment() copies the process environment into a map, env_lookup() fetches trimmed
 * values from it, and the env_ parsers turn text into typed values or a ConfigError that names the
 * variable. ServerOptions::from_env() runs these in a fixed order and returns the first error, so
 * an operator with several bad variables sees them one at a time. Optional variables that are
 * unset or blank leave the defaults of ServerOptions standing.
 */
#include "orvanta-p2p/server/config.hpp"

#include <algorithm>

#include "common/debug_fmt.hpp"
#include "common/fatal.hpp"
#include "common/text.hpp"

namespace orvanta_p2p::server {

namespace {

constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kNotTargetList = "not an address, endpoint or network";
// Values that parse but leave the server unable to do its job.
constexpr std::string_view kNoPortPeersReach = "not a port peers can connect to";
constexpr std::string_view kNoTunnelPort = "no port a tunnel can be given (0 is none)";
constexpr std::string_view kNotIpAddress = "not an IP address";
constexpr std::string_view kNotReachable = "not an address peers can reach (unspecified, multicast or broadcast)";

// Decimal digits with an optional leading "+"; the error is the reason text. Characters are
// checked in order, so an overflow before a bad character reports the overflow.
std::expected<uint64_t, std::string_view> parse_unsigned(std::string_view s, uint64_t max) {
  // Only one sign is dropped: "+" alone is then empty and "++5" fails at the second sign, both as
  // an invalid digit.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::unexpected(kInvalidDigit);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    uint64_t d = uint64_t(c - '0');
    // Checked before multiplying, so v * 10 + d can neither pass max nor wrap around. With max
    // 65535 and v 6553, the digit 5 passes (65530 / 10 is 6553) but 6 does not (65529 / 10 is
    // 6552). max must be at least 9, or max - d would wrap.
    if (v > (max - d) / 10) return std::unexpected(kTooLarge);
    v = v * 10 + d;
  }
  return v;
}

// Addresses no peer can send to, whatever the network: announced as a tunnel's address, they
// would send every peer nowhere. Loopback and private ranges stay allowed: development and
// private deployments use them.
bool unreachable_by_peers(const common::IpAddr& address) {
  // Tested in canonical form, so that an IPv4 address written as IPv6 meets the IPv4 rules below.
  const common::IpAddr ip = address.to_canonical();
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    // The mask keeps the top four bits, which matches 224 to 239, the multicast range; 240 and
    // above pass, except for the broadcast address. The whole 0.x.x.x block is refused, not just
    // 0.0.0.0.
    return o[0] == 0 || (o[0] & 0xf0) == 224 || ip == common::IpAddr::v4(255, 255, 255, 255);
  }
  // IPv6 multicast addresses all start with the byte 0xff.
  return ip.is_unspecified() || ip.bytes[0] == 0xff;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string NotUnicodeEnvVar::debug() const { return fmt::format("NotUnicodeEnvVar {{ key: {} }}", common::debug_str(key)); }

// Expects an array of C strings that ends with a null pointer, as environ does; a null array gives
// an empty map. One entry that is not UTF-8 fails the whole snapshot, even if the server does not
// use that variable.
std::expected<EnvMap, NotUnicodeEnvVar> snapshot_environment(char** entries) {
  EnvMap env;
  for (char** e = entries; e && *e; ++e) {
    std::string_view entry(*e);
    // Only the first "=" after that position splits the entry: "A=B=C" gives the name "A" and the
    // value "B=C". An entry without one becomes a name with an empty value.
    auto eq = entry.find('=', entry.empty() ? 0 : 1);  // a name never starts with "="
    std::string_view name = entry.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    if (!common::is_valid_utf8(name) || !common::is_valid_utf8(value))
      return std::unexpected(NotUnicodeEnvVar{common::utf8_lossy(name)});
    // try_emplace keeps what is already there, so the first of two entries with the same name
    // wins.
    env.try_emplace(std::string(name), std::string(value));
  }
  return env;
}

// A value of nothing but white space counts as unset. A blank optional variable therefore falls
// back to its default, and a blank required one is reported as missing.
std::optional<std::string> env_lookup(const EnvMap& env, std::string_view key) {
  auto it = env.find(std::string(key));
  if (it == env.end()) return std::nullopt;
  std::string_view v = common::trim_unicode(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// The text meant for operators. A new kind of error needs an overload here and in debug(), or
// std::visit does not compile.
std::string ConfigError::display() const {
  struct V {
    std::string operator()(const MissingEnvVar& e) const { return fmt::format("environment variable {} must be set", e.key); }
    std::string operator()(const InvalidEnvVar& e) const { return fmt::format("{} is invalid: {}", e.key, e.value); }
    std::string operator()(const InvalidEnvVarWithReason& e) const {
      return fmt::format("{} is invalid: {}: {}", e.key, e.value, e.reason);
    }
  };
  return std::visit(V{}, kind);
}

std::string ConfigError::debug() const {
  using common::debug_str;
  struct V {
    std::string operator()(const MissingEnvVar& e) const { return fmt::format("MissingEnvVar {{ key: {} }}", debug_str(e.key)); }
    std::string operator()(const InvalidEnvVar& e) const {
      return fmt::format("InvalidEnvVar {{ key: {}, value: {} }}", debug_str(e.key), debug_str(e.value));
    }
    std::string operator()(const InvalidEnvVarWithReason& e) const {
      return fmt::format("InvalidEnvVarWithReason {{ key: {}, value: {}, reason: {} }}", debug_str(e.key),
                         debug_str(e.value), debug_str(e.reason));
    }
  };
  return std::visit(V{}, kind);
}

std::string_view debug_name(TransportMode m) {
  switch (m) {
    case TransportMode::Both: return "Both";
    case TransportMode::H2Only: return "H2Only";
    case TransportMode::H3Only: return "H3Only";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Both";
}

std::string_view debug_name(ProxyPublicAddressFormat f) {
  switch (f) {
    case ProxyPublicAddressFormat::Auto: return "Auto";
    case ProxyPublicAddressFormat::Legacy: return "Legacy";
    case ProxyPublicAddressFormat::StructuredFields: return "StructuredFields";
  }
  return "Auto";
}

std::expected<ProxyPublicAddressFormat, std::string> parse_proxy_public_address_format(std::string_view text) {
  // Matching ignores case and outer white space, and the error below quotes the lowered text;
  // from_env() puts the value as it was set next to it.
  std::string v = ascii_lower(common::trim_unicode(text));
  if (v == "auto") return ProxyPublicAddressFormat::Auto;
  if (v == "legacy" || v == "unquoted") return ProxyPublicAddressFormat::Legacy;
  if (v == "sf" || v == "quoted" || v == "structured-fields") return ProxyPublicAddressFormat::StructuredFields;
  return std::unexpected(fmt::format("invalid proxy-public-address format {} (auto, legacy or sf)", v));
}

std::expected<common::SocketAddr, ConfigError> env_socket_addr(std::string_view key, std::string_view value) {
  if (auto a = common::SocketAddr::parse(value)) return *a;
  return std::unexpected(
      ConfigError::invalid_with_reason(std::string(key), std::string(value), "invalid socket address syntax"));
}

std::expected<uint16_t, ConfigError> env_u16(std::string_view key, std::string_view value) {
  auto v = parse_unsigned(value, UINT16_MAX);
  if (!v) return std::unexpected(ConfigError::invalid_with_reason(std::string(key), std::string(value), std::string(v.error())));
  // The cast loses nothing: parse_unsigned() was given UINT16_MAX as its bound.
  return uint16_t(*v);
}

std::expected<uint64_t, ConfigError> env_usize(std::string_view key, std::string_view value) {
  auto v = parse_unsigned(value, UINT64_MAX);
  if (!v) return std::unexpected(ConfigError::invalid_with_reason(std::string(key), std::string(value), std::string(v.error())));
  return *v;
}

// The default applies only when the variable is unset or blank. Matching is exact, so "TRUE" and
// "1" are errors rather than a silent false.
std::expected<bool, ConfigError> env_bool(const EnvMap& env, std::string_view key, bool default_value) {
  auto v = env_lookup(env, key);
  if (!v) return default_value;
  if (*v == "true") return true;
  if (*v == "false") return false;
  return std::unexpected(ConfigError::invalid(std::string(key), *v));
}

std::expected<TransportMode, ConfigError> env_transport_mode(const EnvMap& env, std::string_view key) {
  auto v = env_lookup(env, key);
  if (!v) return TransportMode::Both;
  if (*v == "both") return TransportMode::Both;
  if (*v == "h2-only") return TransportMode::H2Only;
  if (*v == "h3-only") return TransportMode::H3Only;
  return std::unexpected(ConfigError::invalid(std::string(key), *v));
}

std::expected<orvanta_p2p_proto::ProxyPorts, ConfigError> env_port_ranges(std::string_view key, std::string_view value) {
  // The ranges are returned as parsed, port 0 included. The check below wants one range that
  // reaches above 0: "0" alone is refused, while a range from 0 to 5 passes.
  auto r = orvanta_p2p_proto::parse_port_ranges(value);
  if (!r) return std::unexpected(ConfigError::invalid_with_reason(std::string(key), std::string(value), r.error()));
  // The proxy leaves port 0 out (the kernel would pick the port); nothing else left is no proxy.
  if (std::none_of(r->ranges.begin(), r->ranges.end(), [](const auto& range) { return range.high > 0; }))
    return std::unexpected(ConfigError::invalid_with_reason(std::string(key), std::string(value), std::string(kNoTunnelPort)));
  return *r;
}

// Two layers of result: the error is a bad value, and an empty optional means the variable is
// unset, which leaves the number of threads to the caller.
std::expected<std::optional<unsigned>, ConfigError> env_worker_threads(const EnvMap& env) {
  constexpr std::string_view key = kWorkerThreadsVar;
  auto v = env_lookup(env, key);
  if (!v) return std::optional<unsigned>();
  auto n = env_usize(key, *v);
  if (!n) return std::unexpected(n.error());
  // No thread would run the server.
  if (*n == 0) return std::unexpected(ConfigError::invalid_with_reason(std::string(key), *v, "at least 1"));
  // This bound has to be checked before the cast to unsigned below, which would cut a large 64-bit
  // value down to a small one.
  if (*n > kMaxWorkerThreads)
    return std::unexpected(ConfigError::invalid_with_reason(
        std::string(key), *v,
        fmt::format("at most {} (more threads than processors only cost memory)", kMaxWorkerThreads)));
  return std::optional<unsigned>(unsigned(*n));
}

// As in env_worker_threads(), an empty optional means unset and is not an error.
std::expected<std::optional<common::SocketAddr>, ConfigError> env_prometheus_listen(const EnvMap& env) {
  constexpr std::string_view key = "ORVANTA_SP_PROMETHEUS_LISTEN";
  auto v = env_lookup(env, key);
  if (!v) return std::optional<common::SocketAddr>();
  auto a = env_socket_addr(key, *v);
  if (!a) return std::unexpected(a.error());
  return std::optional<common::SocketAddr>(*a);
}

std::expected<std::vector<common::IpAddr>, ConfigError> env_ip_list(std::string_view key, std::string_view value) {
  std::vector<common::IpAddr> out;
  std::vector<std::string> not_addresses, unreachable;
  for (std::string_view text = value;;) {
    auto comma = text.find(',');
    std::string_view piece = common::trim_unicode(text.substr(0, comma));
    // Blank pieces are skipped, so a doubled or trailing comma does no harm.
    if (!piece.empty()) {
      auto ip = common::IpAddr::parse(piece);
      if (!ip) not_addresses.emplace_back(piece);
      else if (unreachable_by_peers(*ip)) unreachable.emplace_back(piece);
      else out.push_back(*ip);
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is empty; the next pass finds no comma in it and ends the
    // loop.
    text.remove_prefix(comma + 1);
  }
  auto refuse = [&](const std::vector<std::string>& entries, std::string_view reason) {
    return std::unexpected(ConfigError::invalid_with_reason(std::string(key), join(entries), std::string(reason)));
  };
  if (!not_addresses.empty()) return refuse(not_addresses, kNotIpAddress);
  if (!unreachable.empty()) return refuse(unreachable, kNotReachable);
  // Reached when the list holds only commas and white space. An empty result would otherwise look
  // like an unset variable, and the addresses would be detected instead.
  if (out.empty()) return std::unexpected(ConfigError::invalid(std::string(key), std::string(value)));
  return out;
}

std::expected<ServerOptions, ConfigError> ServerOptions::from_env(EnvMap env) {
  ServerOptions o;
  auto cert = env_lookup(env, "ORVANTA_SP_CERT_PATH");
  if (!cert) return std::unexpected(ConfigError::missing("ORVANTA_SP_CERT_PATH"));
  o.cert = std::move(*cert);
  auto key = env_lookup(env, "ORVANTA_SP_KEY_PATH");
  if (!key) return std::unexpected(ConfigError::missing("ORVANTA_SP_KEY_PATH"));
  o.key = std::move(*key);

  // The default is set first and replaced only if the variable below is given. It is a constant of
  // the program, so a failure to parse it is no fault of the operator and ends the process instead
  // of returning a ConfigError.
  auto ports = orvanta_p2p_proto::parse_port_ranges(orvanta_p2p_proto::kDefaultProxyPortRange);
  if (!ports) common::fatal("default proxy port range is valid");
  o.proxy_ports = std::move(*ports);

  if (auto v = env_lookup(env, "ORVANTA_SP_LISTEN")) {
    auto a = env_socket_addr("ORVANTA_SP_LISTEN", *v);
    if (!a) return std::unexpected(a.error());
    o.listen = *a;
  }
  if (auto v = env_lookup(env, "ORVANTA_SP_ALT_SVC_PORT")) {
    auto p = env_u16("ORVANTA_SP_ALT_SVC_PORT", *v);
    if (!p) return std::unexpected(p.error());
    if (*p == 0)
      return std::unexpected(ConfigError::invalid_with_reason("ORVANTA_SP_ALT_SVC_PORT", *v, std::string(kNoPortPeersReach)));
    o.alt_svc_port = *p;
  }
  if (auto v = env_lookup(env, "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES")) {
    auto list = env_ip_list("ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", *v);
    if (!list) return std::unexpected(list.error());
    o.proxy_public_addresses = std::move(*list);
  }
  if (auto v = env_lookup(env, "ORVANTA_SP_PROXY_PORT_RANGE")) {
    auto r = env_port_ranges("ORVANTA_SP_PROXY_PORT_RANGE", *v);
    if (!r) return std::unexpected(r.error());
    o.proxy_ports = std::move(*r);
  }
  // No test for unset is needed here: env_bool() returns the false passed to it.
  auto masque = env_bool(env, "ORVANTA_SP_DISABLE_MASQUE_TUNNELING", false);
  if (!masque) return std::unexpected(masque.error());
  o.disable_masque_tunneling = *masque;
  if (auto v = env_lookup(env, "ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT")) {
    auto f = parse_proxy_public_address_format(*v);
    if (!f)
      return std::unexpected(ConfigError::invalid_with_reason("ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT", *v, f.error()));
    o.proxy_public_address_format = *f;
  }
  auto mode = env_transport_mode(env, "ORVANTA_SP_TRANSPORT_MODE");
  if (!mode) return std::unexpected(mode.error());
  o.transport_mode = *mode;
  if (auto v = env_lookup(env, "ORVANTA_SP_QUIC_RECV_BUFFER")) {
    auto n = env_usize("ORVANTA_SP_QUIC_RECV_BUFFER", *v);
    if (!n) return std::unexpected(n.error());
    if (*n < kMinQuicRecvBuffer)
      return std::unexpected(ConfigError::invalid_with_reason(
          "ORVANTA_SP_QUIC_RECV_BUFFER", *v,
          fmt::format("at least {} (smaller drops datagrams that arrive together)", kMinQuicRecvBuffer)));
    o.quic_recv_buffer = *n;
  }
  if (auto v = env_lookup(env, "ORVANTA_SP_MAX_CONNECTIONS")) {
    auto n = env_usize("ORVANTA_SP_MAX_CONNECTIONS", *v);
    if (!n) return std::unexpected(n.error());
    // A server that takes no connection serves nobody.
    if (*n == 0)
      return std::unexpected(ConfigError::invalid_with_reason("ORVANTA_SP_MAX_CONNECTIONS", *v, "at least 1"));
    o.max_connections = *n;
  }
  // Both lists are kept as text and parsed again in to_settings(); the loop below only checks
  // them, so that a mistyped rule stops the start instead of being dropped.
  o.allowed_targets = env_lookup(env, "ORVANTA_SP_ALLOWED_TARGETS");
  o.denied_targets = env_lookup(env, "ORVANTA_SP_DENIED_TARGETS");

  // Each list is checked on its own; any entry that is not a rule refuses the whole list.
  for (auto [key, list] : {std::pair{"ORVANTA_SP_ALLOWED_TARGETS", &o.allowed_targets},
                           std::pair{"ORVANTA_SP_DENIED_TARGETS", &o.denied_targets}}) {
    // An unset list has nothing to check.
    if (!*list) continue;
    // Either list goes in as the first argument, the denied one too: only the rejected entries
    // matter here, and the policy built is thrown away.
    auto parsed = masque_proto::proxy::TargetPolicy::create(**list, std::nullopt);
    if (parsed.rejected.empty()) continue;
    return std::unexpected(ConfigError::invalid_with_reason(key, join(parsed.rejected), std::string(kNotTargetList)));
  }
  return o;
}

}  // namespace orvanta_p2p::server
