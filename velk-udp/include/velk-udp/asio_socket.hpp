#pragma once
// The Asio-backed implementation of the socket interfaces. The heavy Asio headers stay in the
// source file.
#include <expected>
#include <memory>

#include "velk-udp/datagram_socket.hpp"

namespace boost::asio {
class io_context;
}

namespace velk_udp {

// Takes ownership of the bound UDP socket `fd`: sets it up with `UdpSocketState::create` and
// registers it with the runtime. On failure the descriptor is closed and the error returned.
// `ops` (which must outlive the socket) makes the system calls; tests inject failures through it.
IoResult<std::unique_ptr<DatagramSocket>> adopt_socket(boost::asio::io_context& io, int fd, const SysOps& ops = SysOps::libc());

}  // namespace velk_udp
