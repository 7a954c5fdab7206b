/*
 * Derives the QUIC packet and header protection keys from TLS secrets and computes the integrity
 * tag of Retry packets. A version number is first mapped to a family, which selects the salt for
 * Initial secrets and the key and nonce for Retry tags. Initial keys start from the destination
 * connection ID: extract, expand into a client and a server secret, then go through the same
 * secret-to-key path as later keys. Temporary key buffers are wiped before each function returns.
 */
#include "velk-proto/crypto/key_schedule.hpp"

#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "common/fatal.hpp"
#include "tls13/hkdf.hpp"

namespace velk_proto::crypto {
namespace {

// Both ends must use identical values here and in the Retry constants below: one changed byte
// gives other Initial keys or tags, and the peer's packets no longer verify.
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                  0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::array<uint8_t, 16> kRetryKeyV1 = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<uint8_t, 12> kRetryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                   0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::array<uint8_t, 16> kRetryKeyDraft29 = {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                                      0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr std::array<uint8_t, 12> kRetryNonceDraft29 = {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                                        0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

// Borrows the bytes without copying them, so they must outlive the datum. The cast is there
// because gnutls_datum_t has no const pointer; the key is only read.
gnutls_datum_t datum(std::span<const uint8_t> s) {
  return gnutls_datum_t{const_cast<unsigned char*>(s.data()), static_cast<unsigned>(s.size())};
}

// Computes the Retry tag; `prefix` is the odcid length byte and the odcid.
std::array<uint8_t, 16> compute_retry_tag(VersionFamily family, std::span<const uint8_t> orig_dst_cid,
                                          std::span<const uint8_t> packet) {
  // Keeps the copy below within prefix, whose 21 bytes are one for the length and at most 20 for
  // the ID.
  if (orig_dst_cid.size() > 20) common::fatal("connection ID longer than 20 bytes");
  const auto& key = family == VersionFamily::V1 ? kRetryKeyV1 : kRetryKeyDraft29;
  const auto& nonce = family == VersionFamily::V1 ? kRetryNonceV1 : kRetryNonceDraft29;
  uint8_t prefix[21];
  prefix[0] = static_cast<uint8_t>(orig_dst_cid.size());
  if (!orig_dst_cid.empty()) std::memcpy(prefix + 1, orig_dst_cid.data(), orig_dst_cid.size());

  gnutls_aead_cipher_hd_t hd;
  gnutls_datum_t k = datum(key);
  if (gnutls_aead_cipher_init(&hd, GNUTLS_CIPHER_AES_128_GCM, &k) < 0) common::fatal("AES-128-GCM setup failed");
  // Everything is passed as associated data and nothing as plaintext, so the cipher's only output
  // is the tag. With an 8-byte ID the first piece is 9 bytes long; an empty packet leaves the
  // second piece out.
  giovec_t aad[2] = {{prefix, orig_dst_cid.size() + 1}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  std::array<uint8_t, 16> tag{};
  std::size_t tag_len = tag.size();
  int rc = gnutls_aead_cipher_encryptv2(hd, nonce.data(), nonce.size(), aad, packet.empty() ? 1 : 2, nullptr, 0,
                                        tag.data(), &tag_len);
  gnutls_aead_cipher_deinit(hd);
  if (rc < 0 || tag_len != 16) common::fatal("Retry integrity tag computation failed");
  return tag;
}

}  // namespace

// The low byte of the 0xff0000xx values is the draft number: 0x1d to 0x20 are drafts 29 to 32,
// while 0x21 and 0x22, drafts 33 and 34, share the constants of version 1. Any other version gives
// nullopt, so callers must handle an unsupported one.
std::optional<VersionFamily> version_family(uint32_t version) {
  switch (version) {
    case 0x00000001:
    case 0xff000021:
    case 0xff000022:
      return VersionFamily::V1;
    case 0xff00001d:
    case 0xff00001e:
    case 0xff00001f:
    case 0xff000020:
      return VersionFamily::Draft29;
    default:
      return std::nullopt;
  }
}

namespace {

// The buffer has room for the longest key, 32 bytes, but only the suite's key length is filled and
// handed on; the wipe covers all of it. Taking the expander from outside lets one serve both the
// packet key and the header key of a secret.
std::unique_ptr<PacketKey> packet_key_with(tls13::CipherSuite suite, tls13::LabelExpander& e) {
  uint8_t key[32];
  std::array<uint8_t, 12> iv;
  e.expand("quic key", {key, suite.key_len()});
  e.expand("quic iv", iv);
  auto k = make_packet_key(suite.aead, {key, suite.key_len()}, iv);
  gnutls_memset(key, 0, sizeof key);
  gnutls_memset(iv.data(), 0, iv.size());
  return k;
}

std::unique_ptr<HeaderKey> header_key_with(tls13::CipherSuite suite, tls13::LabelExpander& e) {
  uint8_t hp[32];
  e.expand("quic hp", {hp, suite.key_len()});
  auto k = make_header_key(suite.aead, {hp, suite.key_len()});
  gnutls_memset(hp, 0, sizeof hp);
  return k;
}

}  // namespace

// The input is an ID carried in the clear, so these secrets can be computed by whoever sees the
// packet; they tie the keys to the connection attempt rather than hide anything. An ID over 20
// bytes is fatal, so its length must be checked earlier.
InitialSecrets initial_secrets(VersionFamily family, std::span<const uint8_t> dcid) {
  if (dcid.size() > 20) common::fatal("connection ID longer than 20 bytes");
  const auto& salt = family == VersionFamily::V1 ? kSaltV1 : kSaltDraft29;
  uint8_t prk[32];
  tls13::hkdf_sha256_extract(salt, dcid, prk);
  uint8_t c[32], sv[32];
  {
    // The inner scope ends the expander before prk, from which it was built, is wiped.
    tls13::LabelExpander e(tls13::HashAlg::Sha256, prk);
    e.expand("client in", c);
    e.expand("server in", sv);
  }
  InitialSecrets out{tls13::Secret(c), tls13::Secret(sv)};
  gnutls_memset(prk, 0, sizeof prk);
  gnutls_memset(c, 0, sizeof c);
  gnutls_memset(sv, 0, sizeof sv);
  return out;
}

Keys initial_keys(VersionFamily family, std::span<const uint8_t> dcid, bool server_side) {
  InitialSecrets s = initial_secrets(family, dcid);
  // Each side writes with its own secret and reads with the other's, so the server's local keys
  // equal the client's remote keys.
  const tls13::Secret& write = server_side ? s.server : s.client;
  const tls13::Secret& read = server_side ? s.client : s.server;
  return keys_from_secrets(tls13::CipherSuite::initial(), write, read);
}

// Steps a secret to the next key generation. The new one is as long as the hash output, 32 bytes
// for SHA-256 and 48 otherwise, so it can be fed in again for the step after.
tls13::Secret next_secret(tls13::HashAlg hash, const tls13::Secret& secret) {
  uint8_t out[48];
  std::size_t n = hash == tls13::HashAlg::Sha256 ? 32 : 48;
  tls13::hkdf_expand_label(hash, secret.span(), "quic ku", {out, n});
  tls13::Secret s({out, n});
  gnutls_memset(out, 0, sizeof out);
  return s;
}

std::unique_ptr<PacketKey> packet_key_from_secret(tls13::CipherSuite suite, const tls13::Secret& secret) {
  tls13::LabelExpander e(suite.hash, secret.span());
  return packet_key_with(suite, e);
}

std::unique_ptr<HeaderKey> header_key_from_secret(tls13::CipherSuite suite, const tls13::Secret& secret) {
  tls13::LabelExpander e(suite.hash, secret.span());
  return header_key_with(suite, e);
}

// One expander per direction serves both its header key and its packet key, instead of setting one
// up for each as the two functions above do.
Keys keys_from_secrets(tls13::CipherSuite suite, const tls13::Secret& write, const tls13::Secret& read) {
  Keys k;
  tls13::LabelExpander w(suite.hash, write.span());
  tls13::LabelExpander r(suite.hash, read.span());
  k.header.local = header_key_with(suite, w);
  k.header.remote = header_key_with(suite, r);
  k.packet.local = packet_key_with(suite, w);
  k.packet.remote = packet_key_with(suite, r);
  return k;
}

std::array<uint8_t, 16> retry_tag(VersionFamily family, std::span<const uint8_t> orig_dst_cid,
                                  std::span<const uint8_t> packet) {
  return compute_retry_tag(family, orig_dst_cid, packet);
}

bool is_valid_retry(VersionFamily family, std::span<const uint8_t> orig_dst_cid, std::span<const uint8_t> header,
                    std::span<const uint8_t> payload) {
  // Input too short for a tag, or an ID too long, is simply invalid here; passed on, the long ID
  // would be fatal in compute_retry_tag.
  if (payload.size() < 16 || orig_dst_cid.size() > 20) return false;
  // The tag covers header and token as one contiguous packet; rebuild it.
  std::vector<uint8_t> packet;
  // The last 16 payload bytes are the tag and stay out: a 30-byte header and a 66-byte payload
  // give 80 bytes to authenticate.
  packet.reserve(header.size() + payload.size() - 16);
  packet.insert(packet.end(), header.begin(), header.end());
  packet.insert(packet.end(), payload.begin(), payload.end() - 16);
  auto expected = compute_retry_tag(family, orig_dst_cid, packet);
  return tls13::constant_time_eq(expected, payload.last(16));
}

}  // namespace velk_proto::crypto
