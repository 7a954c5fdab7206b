/*
 * Checks the key derivation, the secret type and the AEAD key against GnuTLS called directly. The
 * reference helpers build the HkdfLabel and the nonce byte by byte, apart from the code under
 * test, so a mistake in layout or byte order shows up as a mismatch. Other cases cover rejected
 * openings, reuse after a release and the per-AEAD limits.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "tls13/aead_key.hpp"
#include "tls13/hkdf.hpp"
#include "tls13/suite.hpp"

namespace tls13_test_file {

using Bytes = std::vector<uint8_t>;

// One entry for each Aead value. The AEAD tests use only the cipher and its key length from these,
// not the hash.
constexpr tls13::CipherSuite kSuites[] = {
    {tls13::Aead::Aes128Gcm, tls13::HashAlg::Sha256},
    {tls13::Aead::Aes256Gcm, tls13::HashAlg::Sha384},
    {tls13::Aead::ChaCha20Poly1305, tls13::HashAlg::Sha256},
};

// Borrows the vector's storage, so the vector must outlive the datum. The cast is needed because
// gnutls_datum_t has a non-const pointer even for inputs.
gnutls_datum_t datum(const Bytes& b) { return {const_cast<unsigned char*>(b.data()), unsigned(b.size())}; }

// HKDF-Expand-Label as GnuTLS computes it from an HkdfLabel built here.
Bytes reference_expand(tls13::HashAlg hash, const Bytes& secret, const std::string& label, std::size_t n) {
  // The narrowing keeps the low byte: n = 70 gives 0x00, 0x46.
  Bytes info = {uint8_t(n >> 8), uint8_t(n), uint8_t(6 + label.size())};
  for (char c : "tls13 " + label) info.push_back(uint8_t(c));
  info.push_back(0);
  Bytes out(n);
  gnutls_datum_t k = datum(secret), i = datum(info);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_EQ(gnutls_hkdf_expand(hash == tls13::HashAlg::Sha256 ? GNUTLS_MAC_SHA256 : GNUTLS_MAC_SHA384, &k, &i,
                               out.data(), n),
            0);
  return out;
}

TEST(Hkdf, ExpandLabelMatchesTheLibraryForEveryLabelUnderOneKey) {
  struct Case { std::string label; std::size_t n; };
  // The lengths cover partial, whole and multiple hash blocks: 70 bytes take three SHA-256 blocks
  // (32 + 32 + 6) or two SHA-384 blocks (48 + 22). "key" comes twice with different lengths, and
  // since the length is part of the HkdfLabel, the shorter output is not a prefix of the longer.
  const Case cases[] = {{"key", 16}, {"iv", 12}, {"key", 32}, {"traffic upd", 48}, {"quic hp", 32}, {"c hs traffic", 70}};
  for (tls13::HashAlg hash : {tls13::HashAlg::Sha256, tls13::HashAlg::Sha384}) {
    const Bytes secret(hash == tls13::HashAlg::Sha256 ? 32 : 48, 0x5a);
    // One expander for every label in turn: each must come out as if keyed afresh.
    tls13::LabelExpander e(hash, secret);
    for (const Case& c : cases) {
      Bytes once(c.n), kept(c.n);
      tls13::hkdf_expand_label(hash, secret, c.label, once);
      e.expand(c.label, kept);
      const Bytes want = reference_expand(hash, secret, c.label, c.n);
      EXPECT_EQ(once, want) << c.label;
      EXPECT_EQ(kept, want) << c.label;
    }
  }
}

TEST(Hkdf, ExtractMatchesTheLibrary) {
  const Bytes salt(20, 0x38), ikm = {1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, 32> prk{}, want{};
  tls13::hkdf_sha256_extract(salt, ikm, prk);
  // GnuTLS takes the input key material first and the salt second, the reverse of
  // hkdf_sha256_extract.
  gnutls_datum_t k = datum(ikm), s = datum(salt);
  ASSERT_EQ(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &k, &s, want.data()), 0);
  EXPECT_EQ(prk, want);
}

TEST(Secret, EqualityCopyAndLength) {
  // `d` starts with the same 32 bytes as `a`, so only the length tells them apart.
  const tls13::Secret a(Bytes(32, 1)), b(Bytes(32, 1)), c(Bytes(32, 2)), d(Bytes(48, 1));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  tls13::Secret e;
  e = d;
  EXPECT_EQ(e, d);
  EXPECT_EQ(e.size(), 48u);
  EXPECT_FALSE(tls13::constant_time_eq(Bytes(3, 0), Bytes(4, 0)));
  // Two empty spans are equal, decided before the pointers reach nettle.
  EXPECT_TRUE(tls13::constant_time_eq({}, {}));
}

gnutls_cipher_algorithm_t algorithm(tls13::Aead a) {
  return a == tls13::Aead::Aes128Gcm   ? GNUTLS_CIPHER_AES_128_GCM
         : a == tls13::Aead::Aes256Gcm ? GNUTLS_CIPHER_AES_256_GCM
                                       : GNUTLS_CIPHER_CHACHA20_POLY1305;
}

// The AEAD under the nonce IV xor (prefix | sequence), sealed by the library directly.
Bytes reference_seal(tls13::CipherSuite suite, const Bytes& key, const std::array<uint8_t, 12>& iv, uint32_t prefix,
                     uint64_t sequence, const Bytes& header, const Bytes& plain) {
  std::array<uint8_t, 12> nonce = iv;
  // The most significant byte goes first: i = 0 shifts by 24 and i = 3 by 0, so a prefix of 7
  // touches nonce[3] alone.
  for (int i = 0; i < 4; ++i) nonce[i] ^= uint8_t(prefix >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= uint8_t(sequence >> (56 - 8 * i));
  gnutls_aead_cipher_hd_t hd;
  gnutls_datum_t k = datum(key);
  EXPECT_EQ(gnutls_aead_cipher_init(&hd, algorithm(suite.aead), &k), 0);
  Bytes out(plain.size() + 16);
  std::size_t out_len = out.size();
  EXPECT_EQ(gnutls_aead_cipher_encrypt(hd, nonce.data(), nonce.size(), header.data(), header.size(), 16, plain.data(),
                                       plain.size(), out.data(), &out_len),
            0);
  gnutls_aead_cipher_deinit(hd);
  return out;
}

TEST(AeadKey, SealsUnderTheNonceOfPrefixAndSequenceAndOpensOnlyThat) {
  const Bytes header = {0x17, 3, 3, 0, 42};
  const Bytes plain = {'h', 'e', 'l', 'l', 'o', 0x17};
  std::array<uint8_t, 12> iv;
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = uint8_t(0xa0 + i);
  struct Nonce { uint32_t prefix; uint64_t sequence; };
  // The third sequence has eight different bytes, so a swapped byte order cannot pass; the last
  // pair flips every bit of the IV.
  const Nonce nonces[] = {{0, 0}, {0, 1}, {0, 0x0123456789abcdef}, {7, 3}, {0xffffffff, UINT64_MAX}};
  for (tls13::CipherSuite suite : kSuites) {
    const Bytes key(suite.key_len(), 0x42);
    tls13::AeadKey k(suite.aead, key, iv);
    for (const Nonce& n : nonces) {
      Bytes buf = header;
      buf.insert(buf.end(), plain.begin(), plain.end());
      // Makes room for the tag, which seal() expects inside the buffer: 5 + 6 + 16 = 27 bytes.
      buf.resize(buf.size() + tls13::AeadKey::kTagLen);
      k.seal(n.prefix, n.sequence, buf, header.size());
      EXPECT_EQ(Bytes(buf.begin() + 5, buf.end()), reference_seal(suite, key, iv, n.prefix, n.sequence, header, plain));

      // Opens under the same prefix and sequence only, with the same header only.
      for (Nonce other : {Nonce{n.prefix, n.sequence + 1}, Nonce{n.prefix ^ 1, n.sequence}}) {
        // open() works in place, so each attempt gets a fresh copy and `buf` keeps the sealed
        // bytes for the next one.
        Bytes copy(buf.begin() + 5, buf.end());
        EXPECT_EQ(k.open(other.prefix, other.sequence, header, copy), std::unexpected(tls13::OpenError{}));
      }
      Bytes copy(buf.begin() + 5, buf.end());
      const Bytes other_header = {0x17, 3, 3, 0, 43};
      EXPECT_EQ(k.open(n.prefix, n.sequence, other_header, copy), std::unexpected(tls13::OpenError{}));
      Bytes payload(buf.begin() + 5, buf.end());
      auto len = k.open(n.prefix, n.sequence, header, payload);
      ASSERT_TRUE(len);
      EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *len), plain);
    }
    // One byte less than a tag, which open() must turn down before it computes a ciphertext
    // length.
    Bytes short_payload(15);
    EXPECT_EQ(k.open(0, 0, header, short_payload), std::unexpected(tls13::OpenError{}));
  }
}

TEST(AeadKey, WorksAgainAfterGivingBackItsCipherState) {
  std::array<uint8_t, 12> iv{};
  for (tls13::CipherSuite suite : kSuites) {
    tls13::AeadKey k(suite.aead, Bytes(suite.key_len(), 9), iv);
    Bytes buf = {1, 2, 3, 4, 5, 6, 7, 8};
    buf.resize(buf.size() + tls13::AeadKey::kTagLen);
    // The constructor has already set up a handle; dropping it makes seal() open a new one from
    // the stored key.
    k.release_idle();
    k.seal(0, 5, buf, 2);
    k.release_idle();
    // The second release finds no handle and must do nothing.
    k.release_idle();
    // The first two bytes were sealed as the header, so the payload is 6 bytes of ciphertext and
    // the 16-byte tag.
    std::span<uint8_t> payload = std::span(buf).subspan(2);
    auto n = k.open(0, 5, std::span(buf).first(2), payload);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *n), Bytes({3, 4, 5, 6, 7, 8}));
  }
}

TEST(AeadKey, LimitsOfTheAead) {
  std::array<uint8_t, 12> iv{};
  // AES-128-GCM stands for both GCM variants here, as the limits only distinguish
  // ChaCha20-Poly1305 from the rest.
  tls13::AeadKey gcm(tls13::Aead::Aes128Gcm, Bytes(16, 1), iv);
  tls13::AeadKey chacha(tls13::Aead::ChaCha20Poly1305, Bytes(32, 1), iv);
  EXPECT_EQ(gcm.confidentiality_limit(), uint64_t{1} << 23);
  EXPECT_EQ(gcm.integrity_limit(), uint64_t{1} << 52);
  EXPECT_EQ(chacha.confidentiality_limit(), UINT64_MAX);
  EXPECT_EQ(chacha.integrity_limit(), uint64_t{1} << 36);
}

}  // namespace tls13_test_file
