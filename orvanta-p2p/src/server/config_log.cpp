/*
 * Writes the options the server runs with to the log, one line for each environment variable, so
 * that an operator can check what took effect. log_options() covers the server's settings, the PID
 * file and the metrics endpoint, and log_process_options() the log filter and the worker threads.
 */
#include "common/debug_fmt.hpp"
#include "common/log.hpp"
#include "orvanta-p2p/server/config.hpp"

namespace orvanta_p2p::server {

// Converting the options to settings logs a warning for each target rule it has to ignore, so
// those warnings come before the echo.
void log_options(const ServerOptions& options, std::string_view pid_file,
                 const std::optional<common::SocketAddr>& prometheus_listen,
                 const std::optional<std::string>& prometheus_token) {
  using common::log::kv;
  // The echo shows what the server will run with, so it is taken from the settings.
  const ServerSettings s = options.to_settings();
  constexpr std::string_view t = "orvanta_sp";
  ORV_INFO(t, "option ORVANTA_SP_CERT_PATH", kv("cert", s.cert));
  // The path of the key file is logged, not what is in it.
  ORV_INFO(t, "option ORVANTA_SP_KEY_PATH", kv("key", s.key));
  ORV_INFO(t, "option ORVANTA_SP_PID_FILE", kv("pid_file", pid_file));
  ORV_INFO(t, "option ORVANTA_SP_LISTEN", kv("listen", s.listen));
  ORV_INFO(t, "option ORVANTA_SP_ALT_SVC_PORT", kv("alt_svc_port", s.alt_svc_port));
  // Unset, the addresses are detected from the interfaces after the PID file is taken; the line
  // "auto-detected proxy public addresses" then gives them.
  ORV_INFO(t, "option ORVANTA_SP_PROXY_PUBLIC_ADDRESSES",
           kv("proxy_public_addresses", s.proxy_public_addresses.empty() ? std::string("<auto-detected>")
                                                                          : common::debug_list(s.proxy_public_addresses)));
  ORV_INFO(t, "option ORVANTA_SP_PROXY_PORT_RANGE", kv("proxy_ports", s.proxy_ports));
  ORV_INFO(t, "option ORVANTA_SP_DISABLE_MASQUE_TUNNELING", kv("disable_masque_tunneling", s.disable_masque_tunneling),
           kv("proxy_public_address_format", debug_name(s.proxy_public_address_format)));
  ORV_INFO(t, "option ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT",
           kv("proxy_public_address_format", debug_name(s.proxy_public_address_format)));
  // The mode is printed by its enumerator, so "h2-only" in the environment shows as "H2Only" here.
  ORV_INFO(t, "option ORVANTA_SP_TRANSPORT_MODE", kv("transport_mode", debug_name(s.transport_mode)));
  ORV_INFO(t, "option ORVANTA_SP_QUIC_RECV_BUFFER", kv("quic_recv_buffer", s.quic_recv_buffer));
  ORV_INFO(t, "option ORVANTA_SP_MAX_CONNECTIONS", kv("max_connections", s.max_connections));
  ORV_INFO(t, "option ORVANTA_SP_ALLOWED_TARGETS",
           kv("allowed_targets", options.allowed_targets.value_or(std::string("<none>"))));
  ORV_INFO(t, "option ORVANTA_SP_DENIED_TARGETS",
           kv("denied_targets", options.denied_targets.value_or(std::string("<none>"))));
  ORV_INFO(t, "option ORVANTA_SP_PROMETHEUS_LISTEN", kv("prometheus_listen", prometheus_listen));
  // Only whether a token is set is logged. The token is a secret and must not reach the log.
  ORV_INFO(t, "option ORVANTA_SP_PROMETHEUS_TOKEN", kv("prometheus_token_configured", prometheus_token.has_value()));
}

// These two values are not part of ServerOptions, so the caller passes in the ones in use.
void log_process_options(std::string_view log_filter, unsigned worker_threads) {
  using common::log::kv;
  constexpr std::string_view t = "orvanta_sp";
  ORV_INFO(t, "option ORVANTA_SP_LOG", kv("log_filter", log_filter));
  ORV_INFO(t, "option ORVANTA_SP_WORKER_THREADS", kv("worker_threads", worker_threads));
}

}  // namespace orvanta_p2p::server
