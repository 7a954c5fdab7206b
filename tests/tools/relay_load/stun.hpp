#pragma once
// STUN messages as a TURN client needs them: requests with the long-term credential mechanism,
// the attributes of Allocate, CreatePermission, ChannelBind and Refresh, responses, and
// ChannelData framing. Nothing here does I/O.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay_load/udp.hpp"

namespace relay_load::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderLen = 20;

enum Method : uint16_t { kAllocate = 0x003, kRefresh = 0x004, kCreatePermission = 0x008, kChannelBind = 0x009 };
enum class Class : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

enum Attr : uint16_t {
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kChannelNumber = 0x000C,
  kLifetime = 0x000D,
  kXorPeerAddress = 0x0012,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kRequestedTransport = 0x0019,
  kXorMappedAddress = 0x0020,
};

inline constexpr uint8_t kTransportUdp = 17;

using TxId = std::array<uint8_t, 12>;

uint16_t message_type(uint16_t method, Class c);
uint16_t method_of(uint16_t type);
Class class_of(uint16_t type);

// The long-term credential key: MD5 of "username:realm:password".
std::array<uint8_t, 16> long_term_key(std::string_view user, std::string_view realm, std::string_view password);

class Writer {
 public:
  Writer(uint16_t type, const TxId& id);
  void add(uint16_t type, std::span<const uint8_t> value);
  void add(uint16_t type, std::string_view value);
  void add_u32(uint16_t type, uint32_t value);
  void add_xor_address(uint16_t type, const Endpoint& e);
  // MESSAGE-INTEGRITY (HMAC-SHA1) over everything before it; the last attribute added.
  void add_integrity(std::span<const uint8_t> key);
  const std::vector<uint8_t>& bytes() const { return buf_; }

 private:
  void set_length(std::size_t body);
  std::vector<uint8_t> buf_;
};

struct Message {
  uint16_t type = 0;
  TxId id{};
  std::span<const uint8_t> wire;
  // The value of the first attribute of `type`.
  std::optional<std::span<const uint8_t>> find(uint16_t type) const;
};

// A STUN message (magic cookie, length within the datagram, attributes well formed), or none.
std::optional<Message> parse(std::span<const uint8_t> datagram);
std::optional<Endpoint> xor_address(std::span<const uint8_t> value, const TxId& id);
// The error code of an ERROR-CODE value (class * 100 + number).
std::optional<int> error_code(std::span<const uint8_t> value);
// True when MESSAGE-INTEGRITY is present and matches `key`.
bool integrity_ok(const Message& m, std::span<const uint8_t> key);

// ChannelData: channel number, length, data (no padding over UDP).
inline constexpr std::size_t kChannelHeaderLen = 4;
inline bool is_channel_data(std::span<const uint8_t> d) { return d.size() >= kChannelHeaderLen && (d[0] & 0xC0) == 0x40; }
void channel_header(uint16_t channel, std::size_t len, uint8_t out[kChannelHeaderLen]);
// The data of a ChannelData message on `channel`, or none.
std::optional<std::span<const uint8_t>> channel_data(std::span<const uint8_t> d, uint16_t channel);

}  // namespace relay_load::stun
