/*
 * Logs a warning when the certificate chain at a path has expired or will expire within
 * kCertificateExpiryNotice, and stays silent otherwise.
 */
#include "orvanta-p2p/server/certificate_expiry.hpp"

#include <ctime>
#include <string>

#include "common/log.hpp"
#include "orvanta-p2p/tls/server_config.hpp"

namespace orvanta_p2p::server {

namespace {

// "2025-01-31T12:00:00Z"
std::string utc_text(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  // The text takes 20 characters and a terminator for a four-digit year, so it fits; strftime
  // returns 0 if it does not, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

void warn_certificate_expiry(std::string_view cert_path, std::chrono::system_clock::time_point now) {
  using common::log::kv;
  auto not_after = tls::certificate_chain_not_after(cert_path);
  // Without an expiry date there is nothing to compare, so no warning is logged here.
  if (!not_after) return;
  // A certificate whose end equals now already counts as expired.
  if (*not_after <= now) {
    ORV_WARN("orvanta_sp", "certificate expired", kv("cert", cert_path), kv("not_after", utc_text(*not_after)));
  } else if (*not_after - now <= kCertificateExpiryNotice) {
    // Rounded down to whole days: 36 hours left gives 1, and less than 24 hours gives 0.
    const auto days_left = std::chrono::floor<std::chrono::days>(*not_after - now).count();
    ORV_WARN("orvanta_sp", "certificate expires soon", kv("cert", cert_path), kv("not_after", utc_text(*not_after)),
             kv("days_left", days_left));
  }
}

}  // namespace orvanta_p2p::server
