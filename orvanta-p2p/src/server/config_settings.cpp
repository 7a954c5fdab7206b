/*
 * Turns the parsed options into the settings the server runs on: most fields are copied, and the
 * two target lists become one shared policy.
 */
#include "common/log.hpp"
#include "orvanta-p2p/server/config.hpp"

namespace orvanta_p2p::server {

ServerSettings ServerOptions::to_settings() const {
  ServerSettings s;
  s.cert = cert;
  s.key = key;
  s.proxy_public_addresses = proxy_public_addresses;
  s.proxy_ports = proxy_ports;
  s.listen = listen;
  s.quic_recv_buffer = quic_recv_buffer;
  s.max_connections = max_connections;
  s.alt_svc_port = alt_svc_port;
  s.disable_masque_tunneling = disable_masque_tunneling;
  // No option feeds this: it is on whatever the environment says.
  s.local_delivery = true;
  s.proxy_public_address_format = proxy_public_address_format;
  s.transport_mode = transport_mode;

  auto parsed = masque_proto::proxy::TargetPolicy::create(allowed_targets.value_or(std::string()),
                                                          denied_targets.value_or(std::string()));
  // With no rules the pointer stays unset, so users of target_policy must expect null.
  if (!parsed.policy.empty())
    s.target_policy = std::make_shared<const masque_proto::proxy::TargetPolicy>(std::move(parsed.policy));
  // from_env() refuses such entries, so this concerns options filled in some other way.
  for (const auto& entry : parsed.rejected)
    ORV_WARN("orvanta_p2p::server::config",
             fmt::format("ignoring target rule '{}': not an address, endpoint or network", entry));
  return s;
}

}  // namespace orvanta_p2p::server
