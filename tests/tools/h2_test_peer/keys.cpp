/*
 * Makes key and certificate files by running certtool, and reads raw Ed25519 public keys back
 * through GnuTLS. The makers return the file paths, or nothing when a certtool run fails. The two
 * readers load a PEM file into memory, import it, and export the curve point, accepting 32 bytes
 * on Ed25519 and nothing else. hex turns such bytes into text.
 */
#include "h2_test_peer/keys.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace h2_test_peer {

namespace {
// Goes through the shell with the output discarded, so the exit status is all that is known; a
// missing certtool also comes back as false.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened gives an empty string, which the PEM import in the callers then
// refuses.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::optional<KeyFiles> make_ed25519_key(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  KeyFiles f{dir + "/" + name + ".key", dir + "/" + name + ".pub"};
  if (!run("certtool --generate-privkey --key-type=ed25519 --outfile " + f.key)) return std::nullopt;
  // The public file is derived from the private one just written, so the order matters.
  if (!run("certtool --load-privkey " + f.key + " --pubkey-info --outfile " + f.pub)) return std::nullopt;
  return f;
}

std::optional<std::vector<KeyFiles>> ed25519_keys(const std::string& dir, const std::string& prefix, unsigned count) {
  std::vector<KeyFiles> keys;
  for (unsigned k = 0; k < count; ++k) {
    const std::string name = prefix + std::to_string(k);
    KeyFiles f{dir + "/" + name + ".key", dir + "/" + name + ".pub"};
    // Half a pair is not reused: if either file is missing both are made again, so the two always
    // match.
    if (!std::filesystem::exists(f.key) || !std::filesystem::exists(f.pub)) {
      auto made = make_ed25519_key(dir, name);
      if (!made) return std::nullopt;
      f = std::move(*made);
    }
    keys.push_back(std::move(f));
  }
  return keys;
}

std::optional<KeyFiles> make_server_cert(const std::string& dir) {
  std::filesystem::create_directories(dir);
  KeyFiles f{dir + "/server.key", dir + "/server.pem"};
  // The stream is a temporary, closed at the end of this statement, so the template is fully on
  // disk before certtool reads it.
  std::ofstream(dir + "/server.tmpl") << "cn = \"orvanta test\"\nexpiration_days = 30\n";
  if (!run("certtool --generate-privkey --key-type=ecdsa --outfile " + f.key)) return std::nullopt;
  if (!run("certtool --generate-self-signed --load-privkey " + f.key + " --template " + dir +
           "/server.tmpl --outfile " + f.pub))
    return std::nullopt;
  return f;
}

std::optional<std::array<uint8_t, 32>> read_ed25519_pub(const std::string& pub_file) {
  std::string pem = read_text(pub_file);
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return std::nullopt;
  // d only points into pem, which must stay alive and unchanged until the import is done.
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
  std::optional<std::array<uint8_t, 32>> out;
  if (gnutls_pubkey_import(pub, &d, GNUTLS_X509_FMT_PEM) == 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, 0) == 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        out.emplace();
        std::copy(x.data, x.data + 32, out->begin());
      }
      // A successful export allocates these buffers for the caller, so they are freed even when
      // the curve is refused. For Ed25519 y comes back null, which gnutls_free accepts.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

// Needs no .pub file: GnuTLS exports the public point x along with the private part k, and x alone
// is returned.
std::optional<std::array<uint8_t, 32>> ed25519_pub_of_key(const std::string& key_file) {
  std::string pem = read_text(key_file);
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) != 0) return std::nullopt;
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
  std::optional<std::array<uint8_t, 32>> out;
  if (gnutls_privkey_import_x509_raw(key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0) == 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{}, k{};
    if (gnutls_privkey_export_ecc_raw2(key, &curve, &x, &y, &k, 0) == 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        out.emplace();
        std::copy(x.data, x.data + 32, out->begin());
      }
      gnutls_free(x.data);
      gnutls_free(y.data);
      gnutls_free(k.data);
    }
  }
  gnutls_privkey_deinit(key);
  return out;
}

std::string hex(const uint8_t* data, std::size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    // High four bits first: 0x5a gives '5', then 'a'.
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

}  // namespace h2_test_peer
