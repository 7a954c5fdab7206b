// Packet protection against the RFC 9001 Appendix A vectors, draft 29, Retry tags and the
// multipath nonce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "common/testing/hex.hpp"
#include "tls13/hkdf.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace crypto_keys_test_file {

using namespace velk_proto::crypto;

namespace {

using common::testing::hex;
using common::testing::to_hex;
// Returns the expansion as hex text. The output length is itself an input to HKDF-Expand-Label, so
// asking for 12 bytes does not give the first 12 of a 16-byte result.
std::string expand(tls13::HashAlg h, const tls13::Secret& s, std::string_view label, std::size_t n) {
  std::vector<uint8_t> out(n);
  tls13::hkdf_expand_label(h, s.span(), label, out);
  return to_hex(out);
}

// The client's first destination connection ID in the RFC examples. Both directions' Initial
// secrets derive from it, so every Initial test here must use the same one.
const auto kDcid = hex("8394c8f03e515708");

// Expected values are compared as text, so they must use the same letter case as to_hex. Secrets
// are 32 bytes, keys and header protection keys 16, and IVs 12.
struct InitialVector {
  const char* name;
  uint32_t version;
  const char* client_secret;
  const char* client_key;
  const char* client_iv;
  const char* client_hp;
  const char* server_secret;
  const char* server_key;
  const char* server_iv;
  const char* server_hp;
};

// Checks the two secrets first and then what expands from them, so a wrong salt shows up as a
// secret mismatch and a wrong label only in the key, IV or hp lines.
void check_initial(const InitialVector& v) {
  SCOPED_TRACE(v.name);
  auto fam = version_family(v.version);
  // Must be an ASSERT because fam is dereferenced next. It returns from this helper only, not from
  // the calling test.
  ASSERT_TRUE(fam);
  auto s = initial_secrets(*fam, kDcid);
  EXPECT_EQ(to_hex(s.client.span()), v.client_secret);
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, s.client, "quic key", 16), v.client_key);
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, s.client, "quic iv", 12), v.client_iv);
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, s.client, "quic hp", 16), v.client_hp);
  EXPECT_EQ(to_hex(s.server.span()), v.server_secret);
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, s.server, "quic key", 16), v.server_key);
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, s.server, "quic iv", 12), v.server_iv);
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, s.server, "quic hp", 16), v.server_hp);
}

}  // namespace

TEST(Rfc9001, InitialSecretsAndKeys) {
  check_initial({"v1", 1, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
                 "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2",
                 "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
                 "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"});
}

// Draft versions are 0xff000000 plus the draft number, and 0x1d is 29. The labels are the same as
// in version 1; the different salt is what changes every value.
TEST(Draft29, InitialSecretsAndKeys) {
  check_initial({"draft-29", 0xff00001d, "0088119288f1d866733ceeed15ff9d50902cf82952eee27e9d4d4918ea371d87",
                 "175257a31eb09dea9366d8bb79ad80ba", "6b26114b9cba2b63a9e8dd4f", "9ddd12c994c0698b89374a9c077a3077",
                 "006f881359244dd9ad1acf85f595bad67c13f9f5586f5e64e1acae1d9ea8f616",
                 "149d0b1662ab871fbe63c49b5e655a5d", "bab2b12a4c76016ace47856d", "c0c499a65a60024a18a250974ea01dfa"});
}

TEST(Draft29, VersionFamilies) {
  // Dereferences the family unchecked, so it may only be called with versions that version_family
  // knows.
  auto secret = [](uint32_t v) { return to_hex(initial_secrets(*version_family(v), kDcid).client.span()); };
  // Drafts 33 and 34 (0x21 and 0x22) already use the final version 1 salt, so they must give the
  // version 1 secret.
  EXPECT_EQ(secret(0xff000021), secret(1));
  EXPECT_EQ(secret(0xff000022), secret(1));
  EXPECT_NE(secret(0xff00001d), secret(1));
  // Covers drafts 29 to 32, both ends included. Draft 28 (0x1c), just below the range, must be
  // refused, as the last check shows.
  for (uint32_t v = 0xff00001d; v <= 0xff000020; ++v) EXPECT_EQ(version_family(v), VersionFamily::Draft29);
  EXPECT_FALSE(version_family(2));
  EXPECT_FALSE(version_family(0x6b3343cf));
  EXPECT_FALSE(version_family(0xff00001c));
}

// A.2: the client Initial's header protection (sample -> mask) removed and applied.
TEST(Rfc9001, ClientInitialHeaderProtection) {
  // The last argument selects the server's side. Local keys protect what that side sends and
  // remote keys open what it receives, so the server's remote key undoes the client's local one.
  auto server = initial_keys(VersionFamily::V1, kDcid, true);
  auto client = initial_keys(VersionFamily::V1, kDcid, false);
  auto protected_hdr = hex("c000000001088394c8f03e5157080000449e7b9aec34");
  auto plain_hdr = hex("c300000001088394c8f03e5157080000449e00000002");
  auto sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  // 1 flags byte, 4 of version, 1 + 8 for the destination ID, 1 for the empty source ID, 1 for the
  // empty token's length and 2 of length make 18.
  std::size_t pn_offset = 18;
  // Packet: header, then bytes up to the sample position, then the sample.
  std::vector<uint8_t> pkt = protected_hdr;
  // The sample always starts 4 bytes after the packet number's start, as if that number were 4
  // bytes long. Here it is, so the header already has 22 bytes and the resize changes nothing.
  pkt.resize(pn_offset + 4);
  pkt.insert(pkt.end(), sample.begin(), sample.end());
  // Unmasking turns the first byte from c0 into c3, whose low two bits (3) mean a 4-byte packet
  // number, and 7b9aec34 into 00000002.
  server.header.remote->decrypt(pn_offset, pkt);
  EXPECT_EQ(to_hex(std::span(pkt).first(plain_hdr.size())), to_hex(plain_hdr));
  client.header.local->encrypt(pn_offset, pkt);
  EXPECT_EQ(to_hex(std::span(pkt).first(protected_hdr.size())), to_hex(protected_hdr));
  EXPECT_EQ(server.header.remote->sample_size(), 16u);
}

// A.3: the server Initial sealed and protected byte for byte, then opened again.
TEST(Rfc9001, ServerInitialSealAndOpen) {
  auto server = initial_keys(VersionFamily::V1, kDcid, true);
  auto client = initial_keys(VersionFamily::V1, kDcid, false);
  // 20 bytes, ending in the 2-byte packet number 0001. The length field 4075 is the varint for
  // 117: 2 packet number bytes, 99 of payload and 16 of tag.
  auto header = hex("c1000000010008f067a5502a4262b50040750001");
  auto payload = hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e00"
      "330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304");
  const std::string expected =
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede4c"
      "f73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb"
      "7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";
  std::vector<uint8_t> pkt = header;
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  // Sealing works in place, so room for the tag has to exist before encrypt is called.
  pkt.resize(pkt.size() + 16);
  // The payload is sealed before the header is masked, because the header enters the seal in its
  // plain form and the mask is computed from a sample of the ciphertext.
  server.packet.local->encrypt(velk_proto::PathId(0), 1, pkt, header.size());
  // The packet number starts at 20 - 2 = 18, so the sample starts at 22, two bytes into the
  // ciphertext.
  server.header.local->encrypt(header.size() - 2, pkt);
  EXPECT_EQ(to_hex(pkt), expected);

  // Opening runs in the reverse order: the plain header must be restored first, since it is the
  // associated data that the tag covers.
  client.header.remote->decrypt(header.size() - 2, pkt);
  EXPECT_EQ(to_hex(std::span(pkt).first(header.size())), to_hex(header));
  std::span<uint8_t> body = std::span(pkt).subspan(header.size());
  // Returns the plaintext length without the tag: 115 bytes go in and 99 come out.
  auto n = client.packet.remote->decrypt(velk_proto::PathId(0), 1, std::span(pkt).first(header.size()), body);
  ASSERT_TRUE(n);
  EXPECT_EQ(to_hex(body.first(*n)), to_hex(payload));
}

// A.5: ChaCha20-Poly1305 short header packet, with the key update secret.
TEST(Rfc9001, ChaCha20ShortHeader) {
  tls13::Secret secret(hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1"));
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, secret, "quic key", 32),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, secret, "quic iv", 12), "e0ced4afefa21ec8b28dc81f");
  EXPECT_EQ(expand(tls13::HashAlg::Sha256, secret, "quic hp", 32),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  // One key update step, which derives the next secret from the current one. The header protection
  // key is not changed by an update.
  EXPECT_EQ(to_hex(next_secret(tls13::HashAlg::Sha256, secret).span()),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  tls13::CipherSuite suite{tls13::Aead::ChaCha20Poly1305, tls13::HashAlg::Sha256};
  auto pk = packet_key_from_secret(suite, secret);
  auto hk = header_key_from_secret(suite, secret);
  // The low bits of 0x42 (2) mean a 3-byte packet number, 00bff4. The last byte, 01, is the whole
  // payload.
  std::vector<uint8_t> pkt = hex("4200bff401");
  // Gives 21 bytes. The sample starts at 1 + 4 = 5 and takes 16 bytes, so it ends exactly at the
  // packet's end; a shorter packet could not be sampled.
  pkt.resize(pkt.size() + 16);
  // 654360564 is 0x2700bff4. The nonce needs the full number, although the packet carries only its
  // low three bytes.
  pk->encrypt(velk_proto::PathId(0), 654360564, pkt, 4);
  hk->encrypt(1, pkt);
  EXPECT_EQ(to_hex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  hk->decrypt(1, pkt);
  EXPECT_EQ(to_hex(std::span(pkt).first(4)), "4200bff4");
  std::span<uint8_t> body = std::span(pkt).subspan(4);
  auto n = pk->decrypt(velk_proto::PathId(0), 654360564, std::span(pkt).first(4), body);
  ASSERT_TRUE(n);
  EXPECT_EQ(to_hex(body.first(*n)), "01");
  // The maximum value means no practical limit: QUIC packet numbers stop below 2^62, so a count of
  // sealed packets cannot reach it.
  EXPECT_EQ(pk->confidentiality_limit(), UINT64_MAX);
  EXPECT_EQ(pk->integrity_limit(), uint64_t{1} << 36);
}

TEST(Rfc9001, KeyUpdateChainAndLimits) {
  tls13::Secret s0(hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1"));
  tls13::Secret s1 = next_secret(tls13::HashAlg::Sha256, s0);
  tls13::Secret s2 = next_secret(tls13::HashAlg::Sha256, s1);
  EXPECT_NE(s1, s0);
  EXPECT_NE(s2, s1);
  // The secret keeps the hash's length, so a SHA-384 suite must go on with 48 bytes after an
  // update, not 32.
  tls13::Secret s48(std::vector<uint8_t>(48, 7));
  EXPECT_EQ(next_secret(tls13::HashAlg::Sha384, s48).size(), 48u);
  // The Initial suite is AES-128-GCM, whose limits differ from those of ChaCha20-Poly1305 in the
  // test above.
  auto k = packet_key_from_secret(tls13::CipherSuite::initial(), s0);
  EXPECT_EQ(k->tag_len(), 16u);
  EXPECT_EQ(k->confidentiality_limit(), uint64_t{1} << 23);
  EXPECT_EQ(k->integrity_limit(), uint64_t{1} << 52);
}

TEST(Rfc9001, TamperedPacketsFailToOpen) {
  for (tls13::Aead aead : {tls13::Aead::Aes128Gcm, tls13::Aead::Aes256Gcm, tls13::Aead::ChaCha20Poly1305}) {
    tls13::CipherSuite suite{aead, tls13::HashAlg::Sha256};
    tls13::Secret s(std::vector<uint8_t>(32, 0x42));
    auto k = packet_key_from_secret(suite, s);
    // An 8-byte header, 16 bytes of plaintext and 16 reserved for the tag.
    std::vector<uint8_t> sealed(40, 0x11);
    k->encrypt(velk_proto::PathId(0), 9, sealed, 8);
    for (std::size_t pos : {std::size_t{3}, std::size_t{10}, sealed.size() - 1}) {
      SCOPED_TRACE(pos);
      // Decryption works in place, so each case starts from a fresh copy of the sealed packet.
      auto pkt = sealed;
      pkt[pos] ^= 1;  // header (AAD), ciphertext, tag
      auto body = std::span(pkt).subspan(8);
      EXPECT_FALSE(k->decrypt(velk_proto::PathId(0), 9, std::span(pkt).first(8), body));
    }
    auto pkt = sealed;
    auto body = std::span(pkt).subspan(8);
    EXPECT_FALSE(k->decrypt(velk_proto::PathId(0), 10, std::span(pkt).first(8), body));  // wrong packet number
    // Only 8 bytes follow the 2-byte header, fewer than the 16-byte tag. This must come back as an
    // error, not as a plaintext length that wraps below zero.
    std::vector<uint8_t> short_pkt(10, 0);
    EXPECT_FALSE(k->decrypt(velk_proto::PathId(0), 9, std::span(short_pkt).first(2), std::span(short_pkt).subspan(2)));
  }
}

// A quiet connection's keys give back their expanded cipher state; the next use expands the same
// key again, byte for byte.
TEST(IdleRelease, KeysProtectAlikeAfterReleasingTheirCipherState) {
  for (tls13::Aead aead : {tls13::Aead::Aes128Gcm, tls13::Aead::Aes256Gcm, tls13::Aead::ChaCha20Poly1305}) {
    SCOPED_TRACE(int(aead));
    tls13::CipherSuite suite{aead, tls13::HashAlg::Sha256};
    tls13::Secret s(std::vector<uint8_t>(32, 0x5a));
    auto pk = packet_key_from_secret(suite, s);
    auto hk = header_key_from_secret(suite, s);
    // Builds 5 header bytes, 27 of plaintext and 16 of tag. The low bits of 0x43 (3) mean a 4-byte
    // packet number at offset 1. Those bytes hold 0x41 rather than pn, which does no harm because
    // pn is passed separately.
    auto seal = [&](uint64_t pn) {
      std::vector<uint8_t> pkt(48, 0x41);
      pkt[0] = 0x43;
      pk->encrypt(velk_proto::PathId(0), pn, pkt, 5);
      hk->encrypt(1, pkt);
      return pkt;
    };
    // Sealed before any release, as the reference that the later packet must match.
    const auto before = seal(7);
    pk->release_idle();
    hk->release_idle();
    pk->release_idle();  // twice is harmless
    auto pkt = seal(7);
    EXPECT_EQ(to_hex(pkt), to_hex(before));
    // Released again so that opening, too, has to start from keys without expanded state.
    hk->release_idle();
    pk->release_idle();
    hk->decrypt(1, pkt);
    // Only the first byte is compared, but the successful open below vouches for all 5 header
    // bytes, which are its associated data.
    EXPECT_EQ(pkt[0], 0x43);
    auto body = std::span(pkt).subspan(5);
    auto n = pk->decrypt(velk_proto::PathId(0), 7, std::span(pkt).first(5), body);
    ASSERT_TRUE(n);
    EXPECT_EQ(to_hex(body.first(*n)), to_hex(std::vector<uint8_t>(27, 0x41)));
  }
}

// Packet numbers are counted per path while the paths share one key. Without the path ID in the
// nonce, packet 77 on two paths would reuse a nonce, which breaks AEAD protection.
TEST(MultipathNonce, PathIdEntersTheNonce) {
  tls13::Secret s(std::vector<uint8_t>(32, 0x24));
  auto k = packet_key_from_secret(tls13::CipherSuite::initial(), s);
  std::vector<uint8_t> p0(60, 0x33), p1(60, 0x33);
  // Key, packet number, header and plaintext are identical for both packets, so any difference in
  // the output comes from the path ID.
  k->encrypt(velk_proto::PathId(0), 77, p0, 10);
  k->encrypt(velk_proto::PathId(1), 77, p1, 10);
  EXPECT_NE(p0, p1);
  // A packet sealed on path 1 opens on path 1 only.
  auto a = p1;
  EXPECT_FALSE(k->decrypt(velk_proto::PathId(0), 77, std::span(a).first(10), std::span(a).subspan(10)));
  // Taken again from p1, because the failed attempt was given a writable buffer and may have
  // changed it.
  auto b = p1;
  auto n = k->decrypt(velk_proto::PathId(1), 77, std::span(b).first(10), std::span(b).subspan(10));
  ASSERT_TRUE(n);
  // 60 bytes less the 10-byte header and the 16-byte tag.
  EXPECT_EQ(*n, 34u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 10, b.begin() + 44), std::vector<uint8_t>(34, 0x33));
  // Path 0 is the single-path nonce: it reproduces the RFC's sealed server Initial above.
}

TEST(RetryTag, Rfc9001Vector) {
  auto odcid = hex("8394c8f03e515708");
  auto retry = hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  auto without_tag = std::span(retry).first(retry.size() - 16);
  // The tag also covers the original destination ID, which the Retry packet itself does not carry,
  // so the caller has to supply it.
  EXPECT_EQ(to_hex(retry_tag(VersionFamily::V1, odcid, without_tag)), "04a265ba2eff4d829058fb3f0f2496ba");
  // Header up to and including the source CID; the payload is the token and the tag.
  std::size_t hdr = 1 + 4 + 1 + 0 + 1 + 8;
  auto header = std::span(retry).first(hdr);
  auto payload = std::span(retry).subspan(hdr);
  EXPECT_TRUE(is_valid_retry(VersionFamily::V1, odcid, header, payload));
  // The packet is unchanged, but the Retry key and nonce belong to the version family, so the tag
  // no longer matches.
  EXPECT_FALSE(is_valid_retry(VersionFamily::Draft29, odcid, header, payload));
  auto other = hex("8394c8f03e515709");
  EXPECT_FALSE(is_valid_retry(VersionFamily::V1, other, header, payload));
  // 15 bytes cannot hold a tag, so the answer must be false instead of a read before the start of
  // the payload.
  EXPECT_FALSE(is_valid_retry(VersionFamily::V1, odcid, header, payload.last(15)));
  auto tampered = retry;
  // Flips one bit in the tag's last byte; the header and token stay intact.
  tampered.back() ^= 0x80;
  EXPECT_FALSE(is_valid_retry(VersionFamily::V1, odcid, header, std::span(tampered).subspan(hdr)));
}

TEST(RetryTag, Draft29RoundTrip) {
  auto odcid = hex("0102030405060708");
  std::vector<uint8_t> pkt = hex("ffff00001d0008f067a5502a4262b5746f6b656e");
  // The family comes from the argument, not from the version bytes in the packet, which is why the
  // same bytes can be tagged for V1 in the next check.
  auto tag = retry_tag(VersionFamily::Draft29, odcid, pkt);
  EXPECT_NE(tag, retry_tag(VersionFamily::V1, odcid, pkt));
  std::vector<uint8_t> payload = {'t', 'o', 'k'};
  // Splits the 20 bytes into a 15-byte header and the 5-byte token. The tag then follows the
  // token, so header and body joined are the tagged packet in its original order.
  std::vector<uint8_t> header(pkt.begin(), pkt.end() - 5);
  std::vector<uint8_t> body(pkt.end() - 5, pkt.end());
  body.insert(body.end(), tag.begin(), tag.end());
  EXPECT_TRUE(is_valid_retry(VersionFamily::Draft29, odcid, header, body));
}

// An independent HKDF-Expand-Label (ngtcp2's crypto helper over GnuTLS) agrees with ours.
TEST(Rfc9001, HkdfExpandLabelMatchesNgtcp2) {
  ngtcp2_crypto_md md;
  for (auto [alg, ours] : {std::pair{GNUTLS_MAC_SHA256, tls13::HashAlg::Sha256}, std::pair{GNUTLS_MAC_SHA384, tls13::HashAlg::Sha384}}) {
    // With the GnuTLS backend the native handle is the MAC number itself carried in a pointer, not
    // the address of anything.
    ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(static_cast<intptr_t>(alg)));
    // As long as the hash output, the size a real traffic secret has: 32 bytes for SHA-256 and 48
    // for SHA-384.
    std::vector<uint8_t> secret(ours == tls13::HashAlg::Sha256 ? 32 : 48, 0x5a);
    // Labels go in without the "tls13 " prefix. The ngtcp2 helper adds it, so the results agree
    // only if ours does the same.
    for (std::string_view label : {"quic key", "quic iv", "quic hp", "quic ku", "client in"}) {
      for (std::size_t n : {12u, 16u, 32u}) {
        std::vector<uint8_t> a(n), b(n);
        tls13::hkdf_expand_label(ours, secret, label, a);
        // Zero means success. The test stops on failure, since b would then hold nothing worth
        // comparing.
        ASSERT_EQ(ngtcp2_crypto_hkdf_expand_label(b.data(), n, &md, secret.data(), secret.size(),
                                                  reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                  0);
        EXPECT_EQ(a, b) << label << " " << n;
      }
    }
  }
}

}  // namespace crypto_keys_test_file
