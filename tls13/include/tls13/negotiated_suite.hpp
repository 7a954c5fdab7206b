#pragma once
#include <optional>

#include <gnutls/gnutls.h>

#include "tls13/suite.hpp"

namespace tls13 {

// The suite a TLS 1.3 session negotiated; nullopt for one we have no keys for.
std::optional<CipherSuite> negotiated_suite(gnutls_session_t session);

}  // namespace tls13
