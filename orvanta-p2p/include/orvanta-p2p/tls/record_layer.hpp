#pragma once
// The TLS 1.3 record layer for application traffic, taken over from the library once the
// handshake is done: the library's session holds several kilobytes per connection that an idle
// peer never needs. Knows no socket: it opens whole records the caller has gathered and seals
// records into a buffer the caller sends.
//
// Received records must be application_data records; inside them application data is delivered,
// close_notify ends the stream, other alerts fail it, and KeyUpdate is the only handshake message
// accepted (a requested update is answered before the next record sealed). Any other input is a
// fatal error with the alert to send; the caller then sends it and uses the layer no more.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velk-proto/crypto/key_schedule.hpp"

namespace orvanta_p2p::tls {

enum class Alert : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  IllegalParameter = 47,
  DecodeError = 50,
  InternalError = 80,
  UserCanceled = 90,
};

// Why a stream failed: the alert we send, or (`from_peer`) the one the peer sent.
struct RecordFailure {
  Alert alert = Alert::InternalError;
  bool from_peer = false;
  // The library's error code for a failure the alert alone does not name (0: none).
  int library_error = 0;
  // The library's text for the same failure, so that logs read as before.
  const char* text() const;
  // The text with the alert that went with the failure, sent or received ("Decryption has
  // failed. (alert sent: bad_record_mac)"): what tells a forged record from a peer's own end.
  std::string describe() const;
};

// An alert's name as TLS spells it ("bad_record_mac"), or "alert N" for a number it does not name.
std::string alert_name(uint8_t description);

class RecordLayer {
 public:
  static constexpr std::size_t kHeaderLen = 5;
  static constexpr std::size_t kMaxPlaintext = 16384;
  static constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
  static constexpr std::size_t kMaxRecord = kHeaderLen + kMaxCiphertext;
  static constexpr std::size_t kTagLen = 16;
  // Header, content type byte and tag around each record's content.
  static constexpr std::size_t kOverhead = kHeaderLen + 1 + kTagLen;
  // A KeyUpdate record of our own.
  static constexpr std::size_t kKeyUpdateRecord = kOverhead + 5;
  static constexpr std::size_t kAlertRecord = kOverhead + 2;

  // Keys from the application traffic secrets, with the records already sent and received under
  // them. None for a cipher suite it does not know.
  static std::optional<RecordLayer> create(velk_proto::crypto::CipherSuite suite, const velk_proto::crypto::Secret& read,
                                           uint64_t read_seq, const velk_proto::crypto::Secret& write,
                                           uint64_t write_seq);

  // The whole size of the record that `bytes` starts with, once its header is there (none before);
  // an alert for a header no valid record has.
  static std::expected<std::optional<std::size_t>, RecordFailure> record_size(std::span<const uint8_t> bytes);

  struct Opened {
    // KeyUpdate: the peer's key changed (the caller bounds how often that may happen).
    enum class Kind : uint8_t { Data, End, KeyUpdate, Nothing } kind = Kind::Nothing;
    std::span<uint8_t> data;  // Data: the plaintext, inside the record's buffer
  };
  // Opens one whole record (as record_size measured it) in place.
  std::expected<Opened, RecordFailure> open(std::span<uint8_t> record);

  // Room that sealing `plaintext` bytes needs, including a KeyUpdate that may have to go first.
  static constexpr std::size_t sealed_size(std::size_t plaintext) {
    const std::size_t records = plaintext == 0 ? 0 : (plaintext + kMaxPlaintext - 1) / kMaxPlaintext;
    return plaintext + records * kOverhead + kKeyUpdateRecord;
  }
  // Seals `data` as application data records into `out` (at least sealed_size(data.size()));
  // returns the bytes written.
  std::size_t seal(std::span<const uint8_t> data, std::span<uint8_t> out);
  // Seals one alert record into `out` (at least kAlertRecord bytes); returns its size.
  std::size_t seal_alert(Alert alert, std::span<uint8_t> out);

  // An idle connection gives back both ciphers' expanded state; the next record sets them up again.
  void release_idle() {
    read_.key->release_idle();
    write_.key->release_idle();
  }

 private:
  // One direction's traffic secret (for the next KeyUpdate), key and record count.
  struct Direction {
    velk_proto::crypto::Secret secret;
    std::unique_ptr<velk_proto::crypto::PacketKey> key;
    uint64_t seq = 0;
  };
  RecordLayer(velk_proto::crypto::CipherSuite suite, Direction read, Direction write)
      : suite_(suite), read_(std::move(read)), write_(std::move(write)) {}
  static Direction direction(velk_proto::crypto::CipherSuite suite, const velk_proto::crypto::Secret& secret,
                             uint64_t seq);
  void update(Direction& d);
  std::expected<Opened, RecordFailure> handshake_bytes(std::span<const uint8_t> content);
  std::size_t seal_record(uint8_t type, std::span<const uint8_t> content, uint8_t* out);

  velk_proto::crypto::CipherSuite suite_;
  Direction read_;
  Direction write_;
  bool answer_update_ = false;  // the peer asked for our KeyUpdate
  // A KeyUpdate message may reach us in pieces; no other handshake message is accepted.
  std::array<uint8_t, 5> handshake_{};
  uint8_t handshake_len_ = 0;
};

}  // namespace orvanta_p2p::tls
