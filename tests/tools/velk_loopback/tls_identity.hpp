#pragma once
// The servers' TLS identity: a self-signed Ed25519 certificate for "localhost", fresh per run.
// Ed25519 signatures have one size, so the handshake's flights (and with them everything after)
// are the same size in every run of a seed; ECDSA's DER signatures vary by a byte or two.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>

namespace velk_loopback {

// Credentials holding a new self-signed certificate and its key; the credentials own copies and
// the caller owns the credentials.
inline gnutls_certificate_credentials_t self_signed_credentials() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 0, 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
  gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 86400);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
  gnutls_certificate_credentials_t c;
  gnutls_certificate_allocate_credentials(&c);
  gnutls_certificate_set_x509_key(c, &crt, 1, key);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return c;
}

}  // namespace velk_loopback
