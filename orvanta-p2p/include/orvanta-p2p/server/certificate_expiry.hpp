#pragma once
// A warning, at start and after each reload, while the server's certificate chain has expired or
// is about to: peers refuse an expired chain, and the log is where an operator looks first.
#include <chrono>
#include <string_view>

namespace orvanta_p2p::server {

inline constexpr auto kCertificateExpiryNotice = std::chrono::days(30);

// WARN "certificate expired" or "certificate expires soon" (within 30 days of `now`) with the
// file and its earliest "not after" date; nothing for a later date or a file that cannot be read
// (loading it reports that).
void warn_certificate_expiry(std::string_view cert_path, std::chrono::system_clock::time_point now);

}  // namespace orvanta_p2p::server
