#pragma once
// Which form of the proxy-public-address headers a client understands: clients that announce an
// "orvanta-..." product below version 1.0.0-rc.3 want the legacy plain-text form.
#include <optional>
#include <string_view>

namespace orvanta_p2p::server {

// True for a legacy client: no description, or an orvanta-* version below 1.0.0-rc.3. A
// description that is not such a product token, or whose version does not parse, is not legacy.
bool is_legacy_client(std::optional<std::string_view> client_description);

}  // namespace orvanta_p2p::server
