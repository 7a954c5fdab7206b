#pragma once
// The connection IDs the peer issued to us for one path: a ring of five slots, one of them active
// (the destination CID of what we send on the path).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "velk-proto/connection_id.hpp"
#include "velk-proto/frame.hpp"
#include "velk-proto/reset_token.hpp"

namespace velk_proto::connection {

class CidQueue {
 public:
  static constexpr std::size_t LEN = 5;

  enum class InsertError : uint8_t {
    Retired,       // the sequence number was already retired: ignore the frame
    ExceedsLimit,  // storing it would need more than five slots: close the connection
    Conflict,      // the sequence number is stored with another CID or reset token: close it
  };
  // Sequence numbers [start, end) retired by a frame, and the reset token of the new active CID.
  struct Retired {
    uint64_t start = 0;
    uint64_t end = 0;
    ResetToken token;
    bool operator==(const Retired&) const = default;
  };

  // Holds the handshake CID (sequence 0, without a reset token).
  explicit CidQueue(const ConnectionId& initial);

  // Applies a NEW_CONNECTION_ID frame (the decoder guarantees retire_prior_to <= sequence).
  std::expected<std::optional<Retired>, InsertError> insert(const frame::NewConnectionId& frame);
  // Moves to the next stored CID, retiring the active one and any empty slots passed over; none
  // when no further CID is stored.
  std::optional<Retired> next();

  ConnectionId active() const;
  std::optional<ResetToken> active_reset_token() const;
  uint64_t active_seq() const { return offset_; }
  std::size_t cursor() const { return cursor_; }
  std::size_t reserved_cursor() const { return cursor_reserved_; }
  // Whether a CID after the active one is stored.
  bool has_next() const;

 private:
  struct Slot {
    ConnectionId id;
    ResetToken token;
  };
  bool filled(std::size_t i) const { return (filled_ >> i) & 1; }
  bool has_token(std::size_t i) const { return (tokened_ >> i) & 1; }
  void put(std::size_t i, const ConnectionId& id, std::optional<ResetToken> token) {
    slots_[i] = Slot{id, token.value_or(ResetToken{})};
    filled_ = uint8_t(filled_ | (1u << i));
    tokened_ = token ? uint8_t(tokened_ | (1u << i)) : uint8_t(tokened_ & ~(1u << i));
  }
  void clear(std::size_t i) {
    filled_ = uint8_t(filled_ & ~(1u << i));
    tokened_ = uint8_t(tokened_ & ~(1u << i));
  }
  // Which slots hold a CID and which of those a reset token, as bits beside the cursors rather
  // than a flag in each slot and another in its token, which padded the array by a word.
  std::array<Slot, LEN> slots_{};
  // Positions below LEN, in the bytes after the slots rather than a padded word each.
  uint8_t cursor_ = 0;
  uint8_t cursor_reserved_ = 0;
  uint8_t filled_ = 0;
  uint8_t tokened_ = 0;
  uint64_t offset_ = 0;
};

std::string_view display(CidQueue::InsertError e);

}  // namespace velk_proto::connection
