#pragma once
// An I/O error: an operating-system error (with its number), or an error of a given kind with
// its own message (for example an invalid file, or an error of a library carried along).
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  AddrNotAvailable,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Unsupported,
  Other,
  Uncategorized,
};
std::string_view debug_name(IoErrorKind k);  // "AddrInUse", "InvalidData", ...

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;  // non-zero: an operating-system error
  std::string message;

  static IoError from_errno(int errnum);
  static IoError make(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }
  static IoError other(std::string message) { return make(IoErrorKind::Other, std::move(message)); }
  static IoError invalid_data(std::string message) { return make(IoErrorKind::InvalidData, std::move(message)); }

  // Puts what failed in front of the reason, kind and number kept: "cannot read the key file
  // ORVANTA_SP_KEY_PATH=/k.pem: No such file or directory (os error 2)" once displayed.
  IoError context(std::string_view what) &&;

  // OS errors: "Address already in use (os error 98)"; others: the message.
  std::string display() const;
  // `Os { code: 98, kind: AddrInUse, message: "Address already in use" }` or
  // `Custom { kind: InvalidData, error: "…" }`.
  std::string debug() const;
};

}  // namespace common

template <>
struct fmt::formatter<common::IoError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
