#include "velk-proto/crypto/key_schedule.hpp"

#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include "common/fatal.hpp"

namespace velk_proto::crypto {
namespace {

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

gnutls_datum_t datum(std::span<const uint8_t> s) {
  return gnutls_datum_t{const_cast<unsigned char*>(s.data()), static_cast<unsigned>(s.size())};
}

// Computes the Retry tag; `prefix` is the odcid length byte and the odcid.
std::array<uint8_t, 16> compute_retry_tag(VersionFamily family, std::span<const uint8_t> orig_dst_cid,
                                          std::span<const uint8_t> packet) {
  if (orig_dst_cid.size() > 20) common::fatal("connection ID longer than 20 bytes");
  const auto& key = family == VersionFamily::V1 ? kRetryKeyV1 : kRetryKeyDraft29;
  const auto& nonce = family == VersionFamily::V1 ? kRetryNonceV1 : kRetryNonceDraft29;
  uint8_t prefix[21];
  prefix[0] = static_cast<uint8_t>(orig_dst_cid.size());
  if (!orig_dst_cid.empty()) std::memcpy(prefix + 1, orig_dst_cid.data(), orig_dst_cid.size());

  gnutls_aead_cipher_hd_t hd;
  gnutls_datum_t k = datum(key);
  if (gnutls_aead_cipher_init(&hd, GNUTLS_CIPHER_AES_128_GCM, &k) < 0) common::fatal("AES-128-GCM setup failed");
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

Secret::Secret(std::span<const uint8_t> bytes) {
  if (bytes.size() > bytes_.size()) common::fatal("traffic secret longer than 48 bytes");
  std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  len_ = static_cast<uint8_t>(bytes.size());
}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    gnutls_memset(bytes_.data(), 0, bytes_.size());
    std::memcpy(bytes_.data(), o.bytes_.data(), o.len_);
    len_ = o.len_;
  }
  return *this;
}

Secret::~Secret() { gnutls_memset(bytes_.data(), 0, bytes_.size()); }

bool Secret::operator==(const Secret& o) const { return len_ == o.len_ && constant_time_eq(span(), o.span()); }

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

// HKDF-Expand-Label under one secret for several labels: the HMAC key (two hash blocks) is set
// once, and nettle's digest leaves the context keyed for the next label. nettle's HKDF over its
// HMAC: GnuTLS's own expand costs several times as much per call, and a handshake derives a dozen
// keys and IVs this way.
class LabelExpander {
 public:
  LabelExpander(HashAlg hash, std::span<const uint8_t> secret) : hash_(hash) {
    if (hash_ == HashAlg::Sha256) hmac_sha256_set_key(&ctx_.sha256, secret.size(), secret.data());
    else hmac_sha384_set_key(&ctx_.sha384, secret.size(), secret.data());
  }
  ~LabelExpander() { gnutls_memset(&ctx_, 0, sizeof ctx_); }
  LabelExpander(const LabelExpander&) = delete;
  LabelExpander& operator=(const LabelExpander&) = delete;

  void expand(std::string_view label, std::span<uint8_t> out) {
    // HkdfLabel: u16 length, u8 len + "tls13 " + label, u8 0 (empty context).
    uint8_t info[2 + 1 + 6 + 255 + 1];
    std::size_t full = 6 + label.size();
    if (full > 255 || out.size() > 0xffff) common::fatal("HKDF label too long");
    std::size_t n = 0;
    info[n++] = static_cast<uint8_t>(out.size() >> 8);
    info[n++] = static_cast<uint8_t>(out.size());
    info[n++] = static_cast<uint8_t>(full);
    std::memcpy(info + n, "tls13 ", 6);
    n += 6;
    std::memcpy(info + n, label.data(), label.size());
    n += label.size();
    info[n++] = 0;
    if (hash_ == HashAlg::Sha256) {
      hkdf_expand(&ctx_.sha256, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                  reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, n, info,
                  out.size(), out.data());
    } else {
      hkdf_expand(&ctx_.sha384, reinterpret_cast<nettle_hash_update_func*>(hmac_sha384_update),
                  reinterpret_cast<nettle_hash_digest_func*>(hmac_sha384_digest), SHA384_DIGEST_SIZE, n, info,
                  out.size(), out.data());
    }
  }

 private:
  HashAlg hash_;
  union Ctx {
    hmac_sha256_ctx sha256;
    hmac_sha384_ctx sha384;
  } ctx_;
};

std::unique_ptr<PacketKey> packet_key_with(CipherSuite suite, LabelExpander& e) {
  uint8_t key[32];
  std::array<uint8_t, 12> iv;
  e.expand("quic key", {key, suite.key_len()});
  e.expand("quic iv", iv);
  auto k = make_packet_key(suite.aead, {key, suite.key_len()}, iv);
  gnutls_memset(key, 0, sizeof key);
  gnutls_memset(iv.data(), 0, iv.size());
  return k;
}

std::unique_ptr<HeaderKey> header_key_with(CipherSuite suite, LabelExpander& e) {
  uint8_t hp[32];
  e.expand("quic hp", {hp, suite.key_len()});
  auto k = make_header_key(suite.aead, {hp, suite.key_len()});
  gnutls_memset(hp, 0, sizeof hp);
  return k;
}

}  // namespace

void hkdf_expand_label(HashAlg hash, std::span<const uint8_t> secret, std::string_view label, std::span<uint8_t> out) {
  LabelExpander(hash, secret).expand(label, out);
}

// With nettle, as the expansions (GnuTLS's HKDF sets up and wipes a large context per call,
// several times the cost of the hashing for these short inputs).
void hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<uint8_t, 32> prk) {
  static constexpr uint8_t kZeros[SHA256_DIGEST_SIZE] = {};
  if (salt.empty()) salt = kZeros;
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, salt.size(), salt.data());
  hkdf_extract(&ctx, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, ikm.size(),
               ikm.data(), prk.data());
  gnutls_memset(&ctx, 0, sizeof ctx);
}

InitialSecrets initial_secrets(VersionFamily family, std::span<const uint8_t> dcid) {
  if (dcid.size() > 20) common::fatal("connection ID longer than 20 bytes");
  const auto& salt = family == VersionFamily::V1 ? kSaltV1 : kSaltDraft29;
  uint8_t prk[32];
  hkdf_sha256_extract(salt, dcid, prk);
  uint8_t c[32], sv[32];
  {
    LabelExpander e(HashAlg::Sha256, prk);
    e.expand("client in", c);
    e.expand("server in", sv);
  }
  InitialSecrets out{Secret(c), Secret(sv)};
  gnutls_memset(prk, 0, sizeof prk);
  gnutls_memset(c, 0, sizeof c);
  gnutls_memset(sv, 0, sizeof sv);
  return out;
}

Keys initial_keys(VersionFamily family, std::span<const uint8_t> dcid, bool server_side) {
  InitialSecrets s = initial_secrets(family, dcid);
  const Secret& write = server_side ? s.server : s.client;
  const Secret& read = server_side ? s.client : s.server;
  return keys_from_secrets(CipherSuite::initial(), write, read);
}

Secret next_secret(HashAlg hash, const Secret& secret) {
  uint8_t out[48];
  std::size_t n = hash == HashAlg::Sha256 ? 32 : 48;
  hkdf_expand_label(hash, secret.span(), "quic ku", {out, n});
  Secret s({out, n});
  gnutls_memset(out, 0, sizeof out);
  return s;
}

std::unique_ptr<PacketKey> packet_key_from_secret(CipherSuite suite, const Secret& secret) {
  LabelExpander e(suite.hash, secret.span());
  return packet_key_with(suite, e);
}

std::unique_ptr<HeaderKey> header_key_from_secret(CipherSuite suite, const Secret& secret) {
  LabelExpander e(suite.hash, secret.span());
  return header_key_with(suite, e);
}

Keys keys_from_secrets(CipherSuite suite, const Secret& write, const Secret& read) {
  Keys k;
  LabelExpander w(suite.hash, write.span());
  LabelExpander r(suite.hash, read.span());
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
  if (payload.size() < 16 || orig_dst_cid.size() > 20) return false;
  // The tag covers header and token as one contiguous packet; rebuild it.
  std::vector<uint8_t> packet;
  packet.reserve(header.size() + payload.size() - 16);
  packet.insert(packet.end(), header.begin(), header.end());
  packet.insert(packet.end(), payload.begin(), payload.end() - 16);
  auto expected = compute_retry_tag(family, orig_dst_cid, packet);
  return constant_time_eq(expected, payload.last(16));
}

bool constant_time_eq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return nettle_memeql_sec(a.data(), b.data(), a.size()) != 0;
}

}  // namespace velk_proto::crypto
