#pragma once
// Server configuration: the `ORVANTA_SP_` options read from an environment snapshot, their
// errors, their echo in the log, and the settings the server endpoint is built from.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/peer_probe.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "masque-proto/proxy/target_policy.hpp"
#include "orvanta-p2p-proto/port_range.hpp"

namespace orvanta_p2p::server {

// Every variable of the process environment at one moment, name to value.
using EnvMap = std::unordered_map<std::string, std::string>;

// An environment entry whose name or value is not valid UTF-8.
struct NotUnicodeEnvVar {
  std::string key;  // the name, ill-formed bytes replaced by U+FFFD
  // `NotUnicodeEnvVar { key: "…" }`
  std::string debug() const;
};

// Copies `environ`-style entries ("NAME=VALUE") into a map; every entry must be valid UTF-8.
std::expected<EnvMap, NotUnicodeEnvVar> snapshot_environment(char** entries);

// The value of `key`, trimmed of Unicode white space; absent when missing or blank.
std::optional<std::string> env_lookup(const EnvMap& env, std::string_view key);

struct ConfigError {
  struct MissingEnvVar {
    std::string key;
  };
  struct InvalidEnvVar {
    std::string key;
    std::string value;
  };
  struct InvalidEnvVarWithReason {
    std::string key;
    std::string value;
    std::string reason;
  };
  std::variant<MissingEnvVar, InvalidEnvVar, InvalidEnvVarWithReason> kind;

  static ConfigError missing(std::string key) { return {MissingEnvVar{std::move(key)}}; }
  static ConfigError invalid(std::string key, std::string value) {
    return {InvalidEnvVar{std::move(key), std::move(value)}};
  }
  static ConfigError invalid_with_reason(std::string key, std::string value, std::string reason) {
    return {InvalidEnvVarWithReason{std::move(key), std::move(value), std::move(reason)}};
  }

  // "environment variable K must be set", "K is invalid: V", "K is invalid: V: R"
  std::string display() const;
  // `MissingEnvVar { key: "K" }`, `InvalidEnvVar { key: "K", value: "V" }`, ... with escaped quotes.
  std::string debug() const;
};

enum class TransportMode : uint8_t { Both, H2Only, H3Only };
std::string_view debug_name(TransportMode m);  // "Both", "H2Only", "H3Only"

enum class ProxyPublicAddressFormat : uint8_t { Auto, Legacy, StructuredFields };
std::string_view debug_name(ProxyPublicAddressFormat f);  // "Auto", "Legacy", "StructuredFields"
// Case-insensitive: auto; legacy or unquoted; sf, quoted or structured-fields.
std::expected<ProxyPublicAddressFormat, std::string> parse_proxy_public_address_format(std::string_view text);

inline constexpr uint64_t kDefaultQuicRecvBuffer = 8 * 1024 * 1024;
// The least `ORVANTA_SP_QUIC_RECV_BUFFER` accepted: one receive of the server takes up to 32
// datagrams, and a socket that cannot queue such a batch of full-size (1,500-byte) datagrams drops
// what peers send together before the server reads it (the kernel's own minimum, what 0 gives,
// lost some of 300 peers' simultaneous Offers outright and held others for half a minute).
inline constexpr uint64_t kMinQuicRecvBuffer = 64 * 1024;
// Connections over both transports together, each from its admission (its first QUIC packet taken
// on, its TCP connection accepted) to its end: an idle one holds about 10 KiB (QUIC) or 20 KiB
// (HTTP/2), so the default bounds idle peers at about 100-200 MB.
inline constexpr uint64_t kDefaultMaxConnections = 10000;

// The most `ORVANTA_SP_WORKER_THREADS` accepted: far beyond the processors of any host this runs
// on (the pool gains nothing past them), while each thread reserves a stack, so a typo's extra
// digits cost memory, not speed.
inline constexpr uint64_t kMaxWorkerThreads = 4096;

// How long a response head may wait for an HTTP/3 peer to take it (stream credit) before its
// stream is reset: a peer that never reads would otherwise hold its own requests back.
inline constexpr common::Duration kResponseSendTimeout = std::chrono::seconds(5);

struct ServerSettings {
  std::string cert;
  std::string key;
  std::vector<common::IpAddr> proxy_public_addresses;
  orvanta_p2p_proto::ProxyPorts proxy_ports;
  common::SocketAddr listen;
  // Also the default of settings built by hand (tests, benchmarks): a socket left at the kernel's
  // minimum drops datagrams as soon as a few connections send at once.
  uint64_t quic_recv_buffer = kDefaultQuicRecvBuffer;
  uint64_t max_connections = kDefaultMaxConnections;
  // Absent: no rule exists; tunnels still refuse this host's own addresses, unspecified and
  // loopback, and link-local ones (see `permits_target`). Shared by every connection and tunnel.
  std::shared_ptr<const masque_proto::proxy::TargetPolicy> target_policy;
  std::optional<uint16_t> alt_svc_port;
  bool disable_masque_tunneling = false;
  bool local_delivery = true;
  ProxyPublicAddressFormat proxy_public_address_format = ProxyPublicAddressFormat::Auto;
  TransportMode transport_mode = TransportMode::Both;
  // Not an option: settings built by hand (tests) may shorten it.
  common::Duration response_send_timeout = kResponseSendTimeout;
  // The probes of peers whose capsules connections wait for (common/peer_probe.hpp); not an
  // option either.
  common::PeerProbeTimes peer_probes;
};

// The settings a connection was accepted under, shared by every connection accepted under the
// same ones (a reload makes new ones for the connections after it): a pointer per connection, not
// a copy of the settings' strings and lists.
class SharedSettings {
 public:
  SharedSettings() : p_(std::make_shared<const ServerSettings>()) {}
  SharedSettings(ServerSettings s) : p_(std::make_shared<const ServerSettings>(std::move(s))) {}
  SharedSettings(std::shared_ptr<const ServerSettings> p) : p_(std::move(p)) {}
  const ServerSettings* operator->() const { return p_.get(); }
  const ServerSettings& operator*() const { return *p_; }

 private:
  std::shared_ptr<const ServerSettings> p_;
};

inline constexpr std::string_view kDefaultPidFile = "/run/orvanta-sp.pid";
inline const common::SocketAddr kDefaultListen{common::IpAddr::unspecified_v6(), 8443};

struct ServerOptions {
  std::string cert;
  std::string key;
  common::SocketAddr listen = kDefaultListen;
  std::optional<uint16_t> alt_svc_port;
  std::vector<common::IpAddr> proxy_public_addresses;  // empty: not configured
  orvanta_p2p_proto::ProxyPorts proxy_ports;
  bool disable_masque_tunneling = false;
  ProxyPublicAddressFormat proxy_public_address_format = ProxyPublicAddressFormat::Auto;
  TransportMode transport_mode = TransportMode::Both;
  uint64_t quic_recv_buffer = kDefaultQuicRecvBuffer;
  uint64_t max_connections = kDefaultMaxConnections;
  std::optional<std::string> allowed_targets;  // as configured, trimmed; validated
  std::optional<std::string> denied_targets;

  // Reads the options in a fixed order and stops at the first missing or bad value.
  static std::expected<ServerOptions, ConfigError> from_env(EnvMap env);
  // Cannot fail; builds a fresh target policy on every call.
  ServerSettings to_settings() const;
};

// The typed readers: `value` is the looked-up (trimmed) text, errors name `key`.
std::expected<common::SocketAddr, ConfigError> env_socket_addr(std::string_view key, std::string_view value);
std::expected<uint16_t, ConfigError> env_u16(std::string_view key, std::string_view value);
std::expected<uint64_t, ConfigError> env_usize(std::string_view key, std::string_view value);
std::expected<bool, ConfigError> env_bool(const EnvMap& env, std::string_view key, bool default_value);
std::expected<TransportMode, ConfigError> env_transport_mode(const EnvMap& env, std::string_view key);
std::expected<orvanta_p2p_proto::ProxyPorts, ConfigError> env_port_ranges(std::string_view key, std::string_view value);

inline constexpr const char* kWorkerThreadsVar = "ORVANTA_SP_WORKER_THREADS";
// `ORVANTA_SP_WORKER_THREADS`, 1 to kMaxWorkerThreads; absent: one per processor. The program
// reads it from the real environment before the `.env` file is applied, so `env` holds at most
// that one variable there.
std::expected<std::optional<unsigned>, ConfigError> env_worker_threads(const EnvMap& env);
// `ORVANTA_SP_PROMETHEUS_LISTEN`: absent is no listener.
std::expected<std::optional<common::SocketAddr>, ConfigError> env_prometheus_listen(const EnvMap& env);

// `ORVANTA_SP_PROXY_PUBLIC_ADDRESSES`: comma-separated IP addresses, blank pieces skipped. Entries
// that are no address, or that no peer can reach (unspecified, multicast, broadcast), refuse the
// list, named all at once (joined by ","); a list of blank pieces only is `InvalidEnvVar`.
std::expected<std::vector<common::IpAddr>, ConfigError> env_ip_list(std::string_view key, std::string_view value);

// One INFO event per option on target `orvanta_sp`; the token itself is never logged.
void log_options(const ServerOptions& options, std::string_view pid_file,
                 const std::optional<common::SocketAddr>& prometheus_listen,
                 const std::optional<std::string>& prometheus_token);
// The same for the two settings the process reads before the runtime exists: the log filter in
// effect (`ORVANTA_SP_LOG`, "info" when it was not applied) and `ORVANTA_SP_WORKER_THREADS`.
void log_process_options(std::string_view log_filter, unsigned worker_threads);

}  // namespace orvanta_p2p::server
