#include "keys.hpp"

#include <gnutls/abstract.h>

#include <fstream>
#include <sstream>

namespace quic_test_peer {

namespace {

std::expected<gnutls_privkey_t, std::string> load_or_generate(const KeyChoice& key) {
  gnutls_privkey_t priv;
  gnutls_privkey_init(&priv);
  int rv = 0;
  switch (key.kind) {
    case KeyChoice::Kind::GeneratedEd25519:
      rv = gnutls_privkey_generate(priv, GNUTLS_PK_EDDSA_ED25519, 0, 0);
      break;
    case KeyChoice::Kind::GeneratedEcdsa:
      rv = gnutls_privkey_generate(priv, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      break;
    case KeyChoice::Kind::File: {
      std::ifstream in(key.path, std::ios::binary);
      if (!in) {
        gnutls_privkey_deinit(priv);
        return std::unexpected("cannot read " + key.path);
      }
      std::stringstream ss;
      ss << in.rdbuf();
      std::string pem = ss.str();
      gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem.data()), unsigned(pem.size())};
      rv = gnutls_privkey_import_x509_raw(priv, &d, GNUTLS_X509_FMT_PEM, nullptr, 0);
      break;
    }
    case KeyChoice::Kind::None:
      break;
  }
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(std::string("key: ") + gnutls_strerror(rv));
  }
  return priv;
}

}  // namespace

std::expected<Credentials, std::string> Credentials::make(const KeyChoice& key) {
  Credentials c;
  gnutls_certificate_allocate_credentials(&c.cred_);
  if (key.kind == KeyChoice::Kind::None) return c;
  auto priv = load_or_generate(key);
  if (!priv) return std::unexpected(priv.error());
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  int rv = gnutls_pubkey_import_privkey(pub, *priv, 0, 0);
  gnutls_pcert_st pcert;
  if (rv >= 0) rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  if (rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(*priv);
    return std::unexpected(std::string("raw public key: ") + gnutls_strerror(rv));
  }
  // The credentials own the certificate and the key from here on.
  rv = gnutls_certificate_set_key(c.cred_, nullptr, 0, &pcert, 1, *priv);
  if (rv < 0) return std::unexpected(std::string("credentials: ") + gnutls_strerror(rv));
  return c;
}

Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

}  // namespace quic_test_peer
