#pragma once
// Builds a request head from decoded field lines and checks the rules of a well-formed request.
// A malformed request is refused with H3_MESSAGE_ERROR; one whose field section outgrows the cap
// with H3_EXCESSIVE_LOAD (both on its stream).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http3/message.hpp"

namespace http3::detail {

// What one field adds to the size of a field section: its name and value and 32 bytes.
constexpr std::size_t field_size(std::size_t name, std::size_t value) { return name + value + 32; }

struct Refusal {
  uint64_t code = 0;
  std::string reason;
};

class RequestHeadBuilder {
 public:
  // False once the request is refused (see refusal()).
  bool add(std::string_view name, std::string_view value);
  std::expected<RequestHead, Refusal> finish() &&;
  const std::optional<Refusal>& refusal() const { return refusal_; }
  // The size of the field section so far, as the cap counts it.
  std::size_t size() const { return size_; }

 private:
  bool refuse(uint64_t code, std::string reason);
  RequestHead head_;
  std::optional<Refusal> refusal_;
  std::size_t size_ = 0;
  bool regular_seen_ = false;
  bool has_method_ = false, has_scheme_ = false, has_authority_ = false, has_path_ = false;
};

// The size of the field section a head was built from, as the cap counts it.
std::size_t field_section_size(const RequestHead& head);

}  // namespace http3::detail
