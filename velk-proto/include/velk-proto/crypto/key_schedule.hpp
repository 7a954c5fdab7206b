#pragma once
// The QUIC key schedule over the TLS 1.3 HKDF of tls13/: Initial secrets per version family,
// packet and header-protection keys from a traffic secret, the "quic ku" key update and the Retry
// tag.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tls13/suite.hpp"
#include "velk-proto/crypto/keys.hpp"

namespace velk_proto::crypto {

// Key-derivation constants: v1 (1, 0xff000021, 0xff000022) or draft 29 (0xff00001d..0xff000020).
enum class VersionFamily : uint8_t { V1, Draft29 };
std::optional<VersionFamily> version_family(uint32_t version);

struct InitialSecrets {
  tls13::Secret client;
  tls13::Secret server;
};
// The client and server Initial secrets from the client's first destination CID.
InitialSecrets initial_secrets(VersionFamily family, std::span<const uint8_t> dcid);

// The Initial keys for one side (`server_side`: local = server). `dcid` is at most 20 bytes.
Keys initial_keys(VersionFamily family, std::span<const uint8_t> dcid, bool server_side);

// The next key phase's secret: HKDF-Expand-Label(secret, "quic ku").
tls13::Secret next_secret(tls13::HashAlg hash, const tls13::Secret& secret);

std::unique_ptr<PacketKey> make_packet_key(tls13::Aead aead, std::span<const uint8_t> key, std::span<const uint8_t, 12> iv);
std::unique_ptr<HeaderKey> make_header_key(tls13::Aead aead, std::span<const uint8_t> hp_key);
// "quic key"/"quic iv" and "quic hp" of a traffic secret.
std::unique_ptr<PacketKey> packet_key_from_secret(tls13::CipherSuite suite, const tls13::Secret& secret);
std::unique_ptr<HeaderKey> header_key_from_secret(tls13::CipherSuite suite, const tls13::Secret& secret);
// Both directions: `local` from the write secret, `remote` from the read secret.
Keys keys_from_secrets(tls13::CipherSuite suite, const tls13::Secret& write, const tls13::Secret& read);

// The Retry integrity tag over (odcid length, odcid, Retry packet without its tag).
std::array<uint8_t, 16> retry_tag(VersionFamily family, std::span<const uint8_t> orig_dst_cid,
                                  std::span<const uint8_t> packet);
// `header` is the Retry header, `payload` the token followed by the 16-byte tag.
bool is_valid_retry(VersionFamily family, std::span<const uint8_t> orig_dst_cid, std::span<const uint8_t> header,
                    std::span<const uint8_t> payload);

}  // namespace velk_proto::crypto
