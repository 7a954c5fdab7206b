/*
 * Turns errno values into errors with a kind, a code and a message, adds context to them and
 * renders them for users or for diagnostics. An os_code of 0 means that there is no system code,
 * and selects the renderings without one.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "common/debug_fmt.hpp"

namespace common {

std::string_view debug_name(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Other";
}

namespace {
IoErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    // On Linux EWOULDBLOCK has the same value, so this case covers both; a second label would not
    // compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Uncategorized;
  }
}
}  // namespace

IoError IoError::from_errno(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is what counts. It may also point into buf, so the message has to own its text before this
  // function returns.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return IoError{kind_of_errno(errnum), errnum, text};
}

// Consumes the error and keeps its kind and code. Repeated calls put the newest context first:
// "open" and then "load" give "load: open: ...".
IoError IoError::context(std::string_view what) && {
  message = fmt::format("{}: {}", what, message);
  return std::move(*this);
}

std::string IoError::display() const {
  if (os_code != 0) return fmt::format("{} (os error {})", message, os_code);
  return message;
}

// For ENOENT this gives Os { code: 2, kind: NotFound, message: "No such file or directory" }, with
// the message quoted and escaped by debug_str.
std::string IoError::debug() const {
  if (os_code != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code, debug_name(kind), debug_str(message));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", debug_name(kind), debug_str(message));
}

}  // namespace common
