/*
 * Loads or generates a private key, derives its public half and packs both into GnuTLS credentials
 * as a raw public key. Credentials::make and ed25519_public_key share load_or_generate for the
 * private key and ed25519_of for the 32 public bytes. GnuTLS handles are released by hand on the
 * way out until the credentials take them over. The hex functions convert those 32 bytes to text
 * and back.
 */
#include "keys.hpp"

#include <gnutls/abstract.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quic_test_peer {

namespace {

// On success the caller owns the handle and must deinitialize it or pass it on; on failure it is
// released here. Kind::None would yield an initialized but empty key, which is why make returns
// before calling this.
std::expected<gnutls_privkey_t, std::string> load_or_generate(const KeyChoice& key) {
  gnutls_privkey_t priv;
  gnutls_privkey_init(&priv);
  int rv = 0;
  switch (key.kind) {
    case KeyChoice::Kind::GeneratedEd25519:
      rv = gnutls_privkey_generate(priv, GNUTLS_PK_EDDSA_ED25519, 0, 0);
      break;
    case KeyChoice::Kind::GeneratedEcdsa:
      // For ECDSA the bits argument can carry a curve, which this macro encodes, so the key is
      // certain to be on P-256.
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
      // The datum only borrows the bytes of `pem`, which therefore has to outlive the import call.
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

std::optional<PublicKey> ed25519_of(gnutls_pubkey_t pub) {
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  // An Ed25519 key has a single coordinate, so y is not asked for. A key that is not of an
  // elliptic-curve type fails here and gives none.
  if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) < 0) return std::nullopt;
  std::optional<PublicKey> out;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    out.emplace();
    std::copy(x.data, x.data + 32, out->begin());
  }
  // The export allocated x.data, so it is freed whether or not the curve matched.
  gnutls_free(x.data);
  return out;
}

}  // namespace

std::expected<PublicKey, std::string> ed25519_public_key(const std::string& path) {
  auto priv = load_or_generate(KeyChoice{KeyChoice::Kind::File, path});
  if (!priv) return std::unexpected(priv.error());
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  int rv = gnutls_pubkey_import_privkey(pub, *priv, 0, 0);
  std::optional<PublicKey> key;
  if (rv >= 0) key = ed25519_of(pub);
  // Both handles are released before the results are checked, so neither error return below needs
  // its own cleanup.
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(*priv);
  if (rv < 0) return std::unexpected(std::string("public key: ") + gnutls_strerror(rv));
  if (!key) return std::unexpected("not an Ed25519 key: " + path);
  return *key;
}

// Writes two lowercase digits per byte, high half first, so 0x0a becomes "0a" and the text is 64
// characters, as parse_hex_key requires.
std::string to_hex(const PublicKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<PublicKey> parse_hex_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  PublicKey k{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 and 15, and 4 << 4 | 15 is 79, or 0x4f.
    k[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

std::expected<Credentials, std::string> Credentials::make(const KeyChoice& key) {
  Credentials c;
  gnutls_certificate_allocate_credentials(&c.cred_);
  // Credentials without a key are still allocated and valid to return; ed25519_key() is then
  // empty.
  if (key.kind == KeyChoice::Kind::None) return c;
  auto priv = load_or_generate(key);
  if (!priv) return std::unexpected(priv.error());
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  int rv = gnutls_pubkey_import_privkey(pub, *priv, 0, 0);
  // Another key type leaves ed25519_ empty but is no error: the key is presented all the same.
  if (rv >= 0) c.ed25519_ = ed25519_of(pub);
  gnutls_pcert_st pcert;
  if (rv >= 0) rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  // The handles are still ours at this point, while c's destructor frees the credentials on the
  // early returns.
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
  // A moved-from object holds null, so each credentials handle is freed once.
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

}  // namespace quic_test_peer
