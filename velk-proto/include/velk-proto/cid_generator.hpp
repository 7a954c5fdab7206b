#pragma once
// Local connection IDs: the interface the endpoint uses and its default, which makes 8-byte IDs
// whose last five bytes are a keyed hash of the first three, so that a routed ID can be told
// from a random one without a table look-up.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/time.hpp"
#include "velk-proto/connection_id.hpp"

namespace velk_proto {

class ConnectionIdGenerator {
 public:
  virtual ~ConnectionIdGenerator() = default;
  virtual ConnectionId generate_cid() = 0;
  // Whether this generator could have made `cid`. Never fails hard on foreign input.
  virtual bool validate(const ConnectionId& cid) const = 0;
  virtual std::size_t cid_len() const = 0;
  // After this long an issued ID is retired; none keeps IDs for the connection's life.
  virtual std::optional<common::Duration> cid_lifetime() const = 0;
};

using ConnectionIdGeneratorFactory = std::function<std::unique_ptr<ConnectionIdGenerator>()>;

class HashedConnectionIdGenerator final : public ConnectionIdGenerator {
 public:
  static constexpr std::size_t kCidLen = 8;
  // A random key.
  HashedConnectionIdGenerator();
  explicit HashedConnectionIdGenerator(uint64_t key) : key_(key) {}

  ConnectionId generate_cid() override;
  bool validate(const ConnectionId& cid) const override;
  std::size_t cid_len() const override { return kCidLen; }
  std::optional<common::Duration> cid_lifetime() const override { return lifetime_; }

  HashedConnectionIdGenerator& set_lifetime(std::optional<common::Duration> d) {
    lifetime_ = d;
    return *this;
  }

  // The default factory: a new generator with a fresh key per call.
  static ConnectionIdGeneratorFactory factory();

 private:
  uint64_t hash(const uint8_t* first3) const;
  uint64_t key_;
  std::optional<common::Duration> lifetime_;
};

}  // namespace velk_proto
