/*
 * Tests RecordLayer, which protects TLS 1.3 records once the handshake is over, against a sender
 * that derives its keys from the key schedule alone. Small builders make the inner plaintexts,
 * PeerSealer encrypts them, and `run` feeds the records to a fresh server layer until one is
 * refused or the peer closes. The other tests call `seal` and `open` directly, to check key
 * changes, record splitting and the limits on record numbers. Throughout, sender and receiver must
 * hold the same secret and the same record number, so a key change on one side has to be matched
 * on the other.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "orvanta-p2p/tls/record_layer.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace record_layer_test_file {

using namespace orvanta_p2p::tls;
namespace crypto = velk_proto::crypto;

namespace {

using Bytes = std::vector<uint8_t>;

// The hash sets the secret's length, 32 bytes for SHA-256 and 48 for SHA-384. The AES-GCM limit
// test takes entry 0, so an AES-GCM suite must stay first.
const crypto::CipherSuite kSuites[] = {
    {crypto::Aead::Aes128Gcm, crypto::HashAlg::Sha256},
    {crypto::Aead::Aes256Gcm, crypto::HashAlg::Sha384},
    {crypto::Aead::ChaCha20Poly1305, crypto::HashAlg::Sha256},
};

// The tests use fill 1 for what the client sends and fill 2 for what the server sends.
// RecordLayer::create takes the reading secret and its first record number, then the writing pair.
crypto::Secret secret(crypto::CipherSuite suite, uint8_t fill) {
  Bytes b(suite.hash_len(), fill);
  return crypto::Secret(b);
}

// One step of the TLS 1.3 traffic secret chain. The buffer fits the longest hash, and only the
// first hash_len() bytes are used.
crypto::Secret next(crypto::CipherSuite suite, const crypto::Secret& s) {
  uint8_t out[48];
  crypto::hkdf_expand_label(suite.hash, s.span(), "traffic upd", {out, suite.hash_len()});
  return crypto::Secret({out, suite.hash_len()});
}

// The peer's side, built from the key schedule alone: seals any inner plaintext (content, type
// byte and padding as given) under the secret of a key epoch.
struct PeerSealer {
  crypto::CipherSuite suite;
  crypto::Secret secret;
  std::unique_ptr<crypto::PacketKey> key;
  uint64_t seq = 0;

  PeerSealer(crypto::CipherSuite s, crypto::Secret sec) : suite(s), secret(std::move(sec)) { rekey(); }
  // Derives key and IV from the current secret. The 32-byte buffer fits the longest key; AES-128
  // uses 16 bytes of it. Record numbers restart at 0 with each key, as the receiver's do.
  void rekey() {
    uint8_t k[32];
    std::array<uint8_t, 12> iv;
    crypto::hkdf_expand_label(suite.hash, secret.span(), "key", {k, suite.key_len()});
    crypto::hkdf_expand_label(suite.hash, secret.span(), "iv", iv);
    key = crypto::make_packet_key(suite.aead, {k, suite.key_len()}, iv);
    seq = 0;
  }
  // The secret must move on before rekey() runs: the other way round, the old key would be derived
  // again and its record numbers reused from 0.
  void update() {
    secret = next(suite, secret);
    rekey();
  }
  // The length field counts the inner plaintext plus the 16-byte tag. For app("z"), inner is 2
  // bytes, so len is 18, the record is 23 bytes and the header reads 23, 3, 3, 0, 18.
  Bytes seal(const Bytes& inner) {
    const std::size_t len = inner.size() + 16;
    Bytes rec(5 + len);
    rec[0] = 23;
    rec[1] = rec[2] = 3;
    rec[3] = static_cast<uint8_t>(len >> 8);
    rec[4] = static_cast<uint8_t>(len);
    std::copy(inner.begin(), inner.end(), rec.begin() + 5);
    // Encrypts in place after the 5 header bytes, which are authenticated with the record and so
    // must be filled in first. The last 16 bytes of `rec` are left for the tag.
    key->encrypt(velk_proto::PathId::ZERO, seq++, rec, 5);
    return rec;
  }
};

// The content type follows the content and zero padding follows the type, so a reader finds the
// type as the last non-zero byte. app("hello", 10) is 5 + 1 + 10 = 16 bytes.
Bytes app(const std::string& s, std::size_t padding = 0) {
  Bytes b(s.begin(), s.end());
  b.push_back(23);
  b.resize(b.size() + padding, 0);
  return b;
}
Bytes alert(uint8_t level, uint8_t desc) { return {level, desc, 21}; }
Bytes hs(Bytes msg) {
  msg.push_back(22);
  return msg;
}
// Message type 24, a three-byte length of 1, then 0: no update is asked for in return. A final 1
// would ask for one.
const Bytes kKeyUpdate = {24, 0, 0, 1, 0};

// One record the peer sends: sealed from `inner` (with `tamper` flipping a ciphertext bit, and
// `update_after` moving the sealer to the next key), or `raw` bytes as they are.
struct Rec {
  Bytes inner;
  bool tamper = false;
  bool update_after = false;
  // When this is not empty, `inner` is ignored and the peer's record number does not advance.
  Bytes raw;
};

// Opens the records in turn; the delivered data and how it ended: "open", "end" or the alert.
struct Outcome {
  std::string data;
  std::string end = "open";
};

// Stops at the first refusal or close, so later records are not opened, while data delivered
// before that stays in the outcome. Checks here are EXPECT, since ASSERT needs a function
// returning void.
Outcome run(crypto::CipherSuite suite, const std::vector<Rec>& recs) {
  auto server = RecordLayer::create(suite, secret(suite, 1), 0, secret(suite, 2), 0);
  EXPECT_TRUE(server.has_value());
  PeerSealer peer(suite, secret(suite, 1));
  Outcome out;
  for (const Rec& r : recs) {
    Bytes rec = r.raw.empty() ? peer.seal(r.inner) : r.raw;
    if (r.tamper) rec[5] ^= 1;  // the first ciphertext byte
    // Comes after sealing: a KeyUpdate itself still travels under the old key, and only the next
    // record uses the new one.
    if (r.update_after) peer.update();
    auto size = RecordLayer::record_size(rec);
    if (!size) {
      out.end = "alert " + std::to_string(static_cast<int>(size.error().alert));
      return out;
    }
    // An incomplete record has no size yet; it counts as 0 here and fails the comparison.
    EXPECT_EQ(size->value_or(0), rec.size());
    auto opened = server->open(rec);
    if (!opened) {
      out.end = std::string(opened.error().from_peer ? "peer " : "") + "alert " +
                std::to_string(static_cast<int>(opened.error().alert));
      return out;
    }
    if (opened->kind == RecordLayer::Opened::Kind::Data) out.data.append(opened->data.begin(), opened->data.end());
    if (opened->kind == RecordLayer::Opened::Kind::End) {
      out.end = "end";
      return out;
    }
  }
  return out;
}

// The length is big-endian: 16641 becomes 65, 1.
Bytes header(uint8_t type, std::size_t len) { return {type, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}; }

}  // namespace

TEST(RecordLayer, ReceivedRecordsAreOpenedOrRefusedWithTheirAlert) {
  Bytes oversize = header(23, RecordLayer::kMaxCiphertext + 1);
  oversize.resize(oversize.size() + RecordLayer::kMaxCiphertext + 1);
  Bytes ccs = header(20, 1);
  ccs.push_back(1);
  // The header's length matches the 5 body bytes, so the size check passes; the refusal comes from
  // `open`, as 5 bytes cannot hold a 16-byte tag.
  Bytes short_record = header(23, 5);
  short_record.resize(10, 7);
  const std::string full(RecordLayer::kMaxPlaintext, 'f');
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    std::string data;
    std::string end;
  };
  // The numbers are TLS alert codes: 10 unexpected_message, 20 bad_record_mac, 22 record_overflow,
  // 47 illegal_parameter, 50 decode_error. The overlong plaintext makes a body of 16385 + 1 + 16 =
  // 16402 bytes, under the 16640 allowed for ciphertext, so it is caught only after decryption.
  const Case cases[] = {
      {"data with padding", {{app("hello", 10)}}, "hello", "open"},
      {"a full record", {{app(full)}}, full, "open"},
      {"empty application data", {{app("")}, {app("z")}}, "z", "open"},
      {"tampered ciphertext", {{app("a")}, {app("x"), true}}, "a", "alert 20"},
      {"record too short for its tag", {{.raw = short_record}}, "", "alert 20"},
      {"record longer than 2^14+256", {{.raw = oversize}}, "", "alert 22"},
      {"plaintext longer than 2^14", {{app(full + "x")}}, "", "alert 22"},
      {"all-zero inner plaintext", {{Bytes{0, 0, 0}}}, "", "alert 10"},
      {"change_cipher_spec after the handshake", {{.raw = ccs}}, "", "alert 10"},
      {"protected change_cipher_spec", {{Bytes{1, 20}}}, "", "alert 10"},
      {"unknown content type", {{Bytes{1, 99}}}, "", "alert 10"},
      {"close_notify", {{app("a")}, {alert(1, 0)}, {app("late")}}, "a", "end"},
      {"user_canceled then close_notify", {{alert(1, 90)}, {alert(1, 0)}}, "", "end"},
      {"fatal alert from the peer", {{alert(2, 40)}}, "", "peer alert 40"},
      {"alert of three bytes", {{Bytes{1, 0, 0, 21}}}, "", "alert 50"},
      {"KeyUpdate", {{hs(kKeyUpdate), false, true}, {app("new")}}, "new", "open"},
      {"KeyUpdate in two records", {{hs({24, 0})}, {hs({0, 1, 0}), false, true}, {app("new")}}, "new", "open"},
      {"record under the old key after KeyUpdate", {{hs(kKeyUpdate)}, {app("old")}}, "", "alert 20"},
      {"two KeyUpdates in one record", {{hs({24, 0, 0, 1, 0, 24, 0, 0, 1, 0})}}, "", "alert 10"},
      {"KeyUpdate with an unknown request", {{hs({24, 0, 0, 1, 2})}}, "", "alert 47"},
      {"KeyUpdate of the wrong length", {{hs({24, 0, 0, 2, 0, 0})}}, "", "alert 50"},
      {"NewSessionTicket from the client", {{hs({4, 0, 0, 1, 0})}}, "", "alert 10"},
      {"Certificate after the handshake", {{hs({11, 0, 0, 0})}}, "", "alert 10"},
      {"empty handshake fragment", {{hs({})}}, "", "alert 10"},
      {"data inside a handshake message", {{hs({24, 0})}, {app("x")}}, "", "alert 10"},
  };
  for (crypto::CipherSuite suite : kSuites) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " aead " + std::to_string(static_cast<int>(suite.aead)));
      Outcome o = run(suite, c.recs);
      EXPECT_EQ(o.data, c.data);
      EXPECT_EQ(o.end, c.end);
    }
  }
}

// A failure's text names the alert that went with it and which way it went, so that a log
// tells a forged record from a peer's own end.
TEST(RecordLayer, FailuresNameTheirAlertAndItsDirection) {
  struct Case {
    RecordFailure failure;
    const char* text;
  };
  // Two cases share an alert but differ in text, because the third field gives a more exact GnuTLS
  // error. A code without a known name, such as 200, is printed as a number.
  const Case cases[] = {
      {{Alert::BadRecordMac, false}, "Decryption has failed. (alert sent: bad_record_mac)"},
      {{Alert::RecordOverflow, false}, "A TLS record packet with invalid length was received. (alert sent: record_overflow)"},
      {{Alert::UnexpectedMessage, false},
       "An unexpected TLS packet was received. (alert sent: unexpected_message)"},
      {{Alert::UnexpectedMessage, false, GNUTLS_E_TOO_MANY_HANDSHAKE_PACKETS},
       "Too many handshake packets have been received. (alert sent: unexpected_message)"},
      {{static_cast<Alert>(40), true}, "A TLS fatal alert has been received. (alert received: handshake_failure)"},
      {{static_cast<Alert>(200), true}, "A TLS fatal alert has been received. (alert received: alert 200)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure.describe(), c.text);
}

// However many KeyUpdates ask for ours while we send nothing, one answers them, before the next
// data; our records split at 2^14 bytes and the peer's side opens them.
TEST(RecordLayer, RequestedKeyUpdatesAreAnsweredOnceBeforeTheNextData) {
  for (crypto::CipherSuite suite : kSuites) {
    auto server = RecordLayer::create(suite, secret(suite, 1), 0, secret(suite, 2), 0);
    // Mirrors the server's secrets, so it can read what the server seals. The requests come from
    // PeerSealer instead, under the client's sending secret.
    auto client = RecordLayer::create(suite, secret(suite, 2), 0, secret(suite, 1), 0);
    ASSERT_TRUE(server && client);
    PeerSealer peer(suite, secret(suite, 1));
    for (int i = 0; i < 3; ++i) {
      Bytes rec = peer.seal(hs({24, 0, 0, 1, 1}));
      // Each request also changes the peer's own key, so the next one must be sealed under the
      // following secret.
      peer.update();
      ASSERT_TRUE(server->open(rec).has_value());
    }
    const std::string text(40000, 'q');
    Bytes out(RecordLayer::sealed_size(text.size()));
    const std::size_t n = server->seal({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out);
    // 40000 bytes split into 16384 + 16384 + 7232, three data records after the KeyUpdate, which
    // makes the four records counted below.
    EXPECT_EQ(n, RecordLayer::kKeyUpdateRecord + text.size() + 3 * RecordLayer::kOverhead);
    std::string got;
    int records = 0;
    for (std::size_t pos = 0; pos < n; ++records) {
      auto size = RecordLayer::record_size(std::span(out).subspan(pos, n - pos));
      ASSERT_TRUE(size && *size);
      auto opened = client->open(std::span(out).subspan(pos, **size));
      ASSERT_TRUE(opened.has_value());
      // The KeyUpdate has to be opened first, since it moves the client to the key that the data
      // records are sealed under.
      if (records == 0) {
        EXPECT_EQ(opened->kind, RecordLayer::Opened::Kind::KeyUpdate);
      }
      if (opened->kind == RecordLayer::Opened::Kind::Data) got.append(opened->data.begin(), opened->data.end());
      pos += **size;
    }
    EXPECT_EQ(records, 4);
    EXPECT_EQ(got, text);
    // Only one KeyUpdate was sent: the next record needs no second.
    Bytes more(RecordLayer::sealed_size(1));
    EXPECT_EQ(server->seal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1), more),
              RecordLayer::kOverhead + 1);
  }
}

// Before AES-GCM's limit of records under one key our own KeyUpdate goes out; the peer's record
// numbers end the connection before they would repeat.
TEST(RecordLayer, KeysChangeBeforeTheirLimitAndRecordNumbersNeverRepeat) {
  const crypto::CipherSuite suite = kSuites[0];
  const uint64_t limit = uint64_t{1} << 23;
  // Starts the server's sending count one below the limit, and the client's reading count with it,
  // instead of sealing millions of records.
  auto server = RecordLayer::create(suite, secret(suite, 1), 0, secret(suite, 2), limit - 1);
  auto client = RecordLayer::create(suite, secret(suite, 2), limit - 1, secret(suite, 1), 0);
  ASSERT_TRUE(server && client);
  const uint8_t byte = 'b';
  Bytes out(RecordLayer::sealed_size(1));
  EXPECT_EQ(server->seal({&byte, 1}, out), RecordLayer::kOverhead + 1);
  ASSERT_TRUE(client->open(std::span(out).first(RecordLayer::kOverhead + 1)).has_value());
  // The count has now reached 2^23, so this call puts a KeyUpdate before the data. sealed_size(1)
  // leaves room for both records.
  const std::size_t n = server->seal({&byte, 1}, out);
  ASSERT_EQ(n, RecordLayer::kKeyUpdateRecord + RecordLayer::kOverhead + 1);
  auto ku = client->open(std::span(out).first(RecordLayer::kKeyUpdateRecord));
  ASSERT_TRUE(ku.has_value());
  auto data = client->open(std::span(out).subspan(RecordLayer::kKeyUpdateRecord, n - RecordLayer::kKeyUpdateRecord));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->kind, RecordLayer::Opened::Kind::Data);

  // The highest record number accepted, 2^62 - 1; create refuses to start beyond it.
  const uint64_t last = (uint64_t{1} << 62) - 1;
  EXPECT_FALSE(RecordLayer::create(suite, secret(suite, 1), last + 1, secret(suite, 2), 0).has_value());
  auto reader = RecordLayer::create(suite, secret(suite, 1), last, secret(suite, 2), 0);
  ASSERT_TRUE(reader.has_value());
  PeerSealer peer(suite, secret(suite, 1));
  // Set after construction, because the constructor's rekey() puts it back to 0.
  peer.seq = last;
  Bytes rec = peer.seal(app("a"));
  EXPECT_TRUE(reader->open(rec).has_value());
  // Sealed as number 2^62. It is correctly encrypted, yet the reader must refuse it, having used
  // its last number on the record before.
  rec = peer.seal(app("b"));
  auto wrapped = reader->open(rec);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().alert, Alert::InternalError);
}

}  // namespace record_layer_test_file
