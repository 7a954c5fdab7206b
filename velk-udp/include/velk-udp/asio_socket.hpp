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

// What the poll after a receive that returned fewer datagrams than it had room for (which found
// the queue empty) does.
enum class AfterShortBatch {
  // Receives again. Pays for an owner that spends a while on each batch, during which more
  // datagrams tend to arrive (a QUIC endpoint): it takes them without another wake-up.
  receive,
  // Waits for readability at once: the runtime re-arms the descriptor for the wait, which reports
  // readiness already there, so the receive that would mostly find the queue still empty is left
  // out. Pays for an owner that polls again right after a batch (a relay).
  wait,
};

// Takes ownership of the bound UDP socket `fd`: sets it up with `UdpSocketState::create` and
// registers it with the runtime. On failure the descriptor is closed and the error returned.
// `ops` (which must outlive the socket) makes the system calls; tests inject failures through it.
IoResult<std::unique_ptr<DatagramSocket>> adopt_socket(boost::asio::io_context& io, int fd, const SysOps& ops = SysOps::libc(),
                                                       AfterShortBatch after_short = AfterShortBatch::receive);

}  // namespace velk_udp
