#include "orvanta-p2p/tls/record_layer.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include <gnutls/gnutls.h>

namespace orvanta_p2p::tls {

namespace crypto = velk_proto::crypto;

namespace {

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlertType = 21;
constexpr uint8_t kHandshakeType = 22;
constexpr uint8_t kApplicationData = 23;
constexpr uint8_t kKeyUpdate = 24;

// The packet key forms its nonce from the low 62 bits of the record number: a direction ends
// (ours with a KeyUpdate, the peer's with the connection) before they would repeat.
constexpr uint64_t kSeqLimit = uint64_t{1} << 62;

std::unexpected<RecordFailure> fail(Alert a) { return std::unexpected(RecordFailure{a, false}); }

}  // namespace

const char* RecordFailure::text() const {
  if (library_error != 0) return gnutls_strerror(library_error);
  if (from_peer) return gnutls_strerror(GNUTLS_E_FATAL_ALERT_RECEIVED);
  switch (alert) {
    case Alert::BadRecordMac:
      return gnutls_strerror(GNUTLS_E_DECRYPTION_FAILED);
    case Alert::RecordOverflow:
      return gnutls_strerror(GNUTLS_E_RECORD_OVERFLOW);
    case Alert::UnexpectedMessage:
      return gnutls_strerror(GNUTLS_E_UNEXPECTED_PACKET);
    case Alert::IllegalParameter:
      return gnutls_strerror(GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER);
    case Alert::DecodeError:
      return gnutls_strerror(GNUTLS_E_UNEXPECTED_PACKET_LENGTH);
    default:
      return gnutls_strerror(GNUTLS_E_INTERNAL_ERROR);
  }
}

std::string RecordFailure::describe() const {
  return fmt::format("{} (alert {}: {})", text(), from_peer ? "received" : "sent", alert_name(static_cast<uint8_t>(alert)));
}

std::string alert_name(uint8_t description) {
  // The library names them GNUTLS_A_BAD_RECORD_MAC and so on.
  constexpr std::string_view kPrefix = "GNUTLS_A_";
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(description));
  std::string_view n = name ? name : "";
  if (!n.starts_with(kPrefix)) return fmt::format("alert {}", description);
  std::string out(n.substr(kPrefix.size()));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

RecordLayer::Direction RecordLayer::direction(crypto::CipherSuite suite, const crypto::Secret& secret, uint64_t seq) {
  uint8_t key[32];
  std::array<uint8_t, 12> iv;
  crypto::hkdf_expand_label(suite.hash, secret.span(), "key", {key, suite.key_len()});
  crypto::hkdf_expand_label(suite.hash, secret.span(), "iv", iv);
  Direction d{secret, crypto::make_packet_key(suite.aead, {key, suite.key_len()}, iv), seq};
  gnutls_memset(key, 0, sizeof key);
  gnutls_memset(iv.data(), 0, iv.size());
  return d;
}

std::optional<RecordLayer> RecordLayer::create(crypto::CipherSuite suite, const crypto::Secret& read, uint64_t read_seq,
                                               const crypto::Secret& write, uint64_t write_seq) {
  if (read.size() != suite.hash_len() || write.size() != suite.hash_len()) return std::nullopt;
  if (read_seq >= kSeqLimit || write_seq >= kSeqLimit) return std::nullopt;
  return RecordLayer(suite, direction(suite, read, read_seq), direction(suite, write, write_seq));
}

void RecordLayer::update(Direction& d) {
  uint8_t next[48];
  crypto::hkdf_expand_label(suite_.hash, d.secret.span(), "traffic upd", {next, suite_.hash_len()});
  d = direction(suite_, crypto::Secret({next, suite_.hash_len()}), 0);
  gnutls_memset(next, 0, sizeof next);
}

std::expected<std::optional<std::size_t>, RecordFailure> RecordLayer::record_size(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return std::nullopt;
  // Every protected record is application_data outside; change_cipher_spec is over with the
  // handshake, and plaintext alerts or handshake records come no more.
  if (bytes[0] != kApplicationData) return fail(Alert::UnexpectedMessage);
  const std::size_t len = std::size_t{bytes[3]} << 8 | bytes[4];
  if (len > kMaxCiphertext) return fail(Alert::RecordOverflow);
  return kHeaderLen + len;
}

std::expected<RecordLayer::Opened, RecordFailure> RecordLayer::open(std::span<uint8_t> record) {
  const std::span<const uint8_t> header = record.first(kHeaderLen);
  const std::span<uint8_t> payload = record.subspan(kHeaderLen);
  if (payload.size() < kTagLen) return fail(Alert::BadRecordMac);
  if (read_.seq >= kSeqLimit) return fail(Alert::InternalError);
  auto n = read_.key->decrypt(velk_proto::PathId::ZERO, read_.seq, header, payload);
  if (!n) return fail(Alert::BadRecordMac);
  ++read_.seq;
  if (*n > kMaxPlaintext + 1) return fail(Alert::RecordOverflow);
  // The content type is the last non-zero byte; the zeros after it are padding.
  std::size_t end = *n;
  while (end > 0 && payload[end - 1] == 0) --end;
  if (end == 0) return fail(Alert::UnexpectedMessage);
  const uint8_t type = payload[end - 1];
  const std::span<uint8_t> content = payload.first(end - 1);
  // A handshake message in pieces must not be interleaved with other records.
  if (handshake_len_ != 0 && type != kHandshakeType) return fail(Alert::UnexpectedMessage);
  switch (type) {
    case kApplicationData:
      if (content.empty()) return Opened{};
      return Opened{Opened::Kind::Data, content};
    case kAlertType: {
      if (content.size() != 2) return fail(Alert::DecodeError);
      const auto desc = static_cast<Alert>(content[1]);
      if (desc == Alert::CloseNotify) return Opened{Opened::Kind::End, {}};
      if (desc == Alert::UserCanceled) return Opened{};  // a close_notify follows
      return std::unexpected(RecordFailure{desc, true});
    }
    case kHandshakeType:
      return handshake_bytes(content);
    case kChangeCipherSpec:
    default:
      return fail(Alert::UnexpectedMessage);
  }
}

std::expected<RecordLayer::Opened, RecordFailure> RecordLayer::handshake_bytes(std::span<const uint8_t> content) {
  if (content.empty()) return fail(Alert::UnexpectedMessage);
  const std::size_t room = handshake_.size() - handshake_len_;
  const std::size_t take = std::min(room, content.size());
  std::memcpy(handshake_.data() + handshake_len_, content.data(), take);
  handshake_len_ = static_cast<uint8_t>(handshake_len_ + take);
  // Only KeyUpdate is expected: a client's NewSessionTicket, a Certificate for post-handshake
  // authentication or anything else is not.
  if (handshake_[0] != kKeyUpdate) return fail(Alert::UnexpectedMessage);
  if (handshake_len_ >= 4 && (handshake_[1] != 0 || handshake_[2] != 0 || handshake_[3] != 1)) {
    return fail(Alert::DecodeError);
  }
  // A KeyUpdate changes the key after it, so it must end its record: no second message follows.
  if (content.size() > room) return fail(Alert::UnexpectedMessage);
  if (handshake_len_ < handshake_.size()) return Opened{};
  handshake_len_ = 0;
  const uint8_t request = handshake_[4];
  if (request > 1) return fail(Alert::IllegalParameter);
  update(read_);
  // However many requests arrive while we send nothing, one KeyUpdate of ours answers them.
  if (request == 1) answer_update_ = true;
  return Opened{Opened::Kind::KeyUpdate, {}};
}

std::size_t RecordLayer::seal_record(uint8_t type, std::span<const uint8_t> content, uint8_t* out) {
  const std::size_t len = content.size() + 1 + kTagLen;
  out[0] = kApplicationData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<uint8_t>(len >> 8);
  out[4] = static_cast<uint8_t>(len);
  if (!content.empty()) std::memcpy(out + kHeaderLen, content.data(), content.size());
  out[kHeaderLen + content.size()] = type;
  write_.key->encrypt(velk_proto::PathId::ZERO, write_.seq, {out, kHeaderLen + len}, kHeaderLen);
  ++write_.seq;
  return kHeaderLen + len;
}

std::size_t RecordLayer::seal(std::span<const uint8_t> data, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  // Before the AEAD's limit on records under one key, or when the peer asked: our KeyUpdate
  // (not asking for the peer's) goes before the next application data.
  const uint64_t limit = std::min(write_.key->confidentiality_limit(), kSeqLimit - 1);
  do {
    if (answer_update_ || write_.seq >= limit) {
      static constexpr uint8_t kMsg[5] = {kKeyUpdate, 0, 0, 1, 0};
      p += seal_record(kHandshakeType, kMsg, p);
      update(write_);
      answer_update_ = false;
    }
    const std::size_t n = std::min(data.size(), kMaxPlaintext);
    if (n == 0) break;
    p += seal_record(kApplicationData, data.first(n), p);
    data = data.subspan(n);
  } while (!data.empty());
  return static_cast<std::size_t>(p - out.data());
}

std::size_t RecordLayer::seal_alert(Alert alert, std::span<uint8_t> out) {
  // close_notify is a warning, as the library sends it; every other alert is fatal.
  const uint8_t msg[2] = {static_cast<uint8_t>(alert == Alert::CloseNotify ? 1 : 2), static_cast<uint8_t>(alert)};
  return seal_record(kAlertType, msg, out.data());
}

}  // namespace orvanta_p2p::tls
