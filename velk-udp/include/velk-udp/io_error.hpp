#pragma once
// The I/O error of the UDP layer: the project's I/O error (an operating-system error, or one of
// the layer's own with a text).
#include <cerrno>

#include "common/io_error.hpp"

namespace velk_udp {

using IoError = common::IoError;

inline bool is_would_block(const IoError& e) { return e.os_code == EAGAIN || e.os_code == EWOULDBLOCK; }

}  // namespace velk_udp
