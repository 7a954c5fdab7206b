/*
 * Receives UDP datagrams in batches into one buffer and hands them out one at a time. prepare
 * sizes the buffer and polls the socket; next_datagram then walks the filled slices with the
 * caller's cursor and splits coalesced ones by their stride. What it returns are views into the
 * buffer, so they have to be used before the next prepare on the same batch.
 */
#include "masque/proxy/recv_batch.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace masque::proxy {

namespace {
constexpr std::string_view kRecvBatchTarget = "masque::proxy::io";
using common::log::kv;
}  // namespace

velk_udp::Poll<std::size_t> UdpRecvBatch::prepare(velk_udp::DatagramSocket& socket, const velk_udp::Waker& waker) {
  const std::size_t g = std::max<std::size_t>(socket.max_receive_segments(), 1);
  if (g * kRecvSegmentBytes != slice_ || !buf_) {
    slice_ = g * kRecvSegmentBytes;
    len_ = slice_ * UDP_BATCH_SIZE;
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(len_);
    for (std::size_t i = 0; i < UDP_BATCH_SIZE; ++i) slices_[i] = std::span(buf_.get() + i * slice_, slice_);
  }
  return socket.poll_recv(slices_, meta_, waker);
}

UdpRecvBatch& thread_recv_batch() {
  thread_local UdpRecvBatch batch;
  return batch;
}

std::optional<UdpRecvBatch::Datagram> UdpRecvBatch::next_datagram(Cursor& c) const {
  while (c.msg < c.count && c.msg < UDP_BATCH_SIZE) {
    const velk_udp::ReceiveMeta& m = meta_[c.msg];
    const uint8_t* slice = buf_.get() + c.msg * slice_;
    if (m.len > slice_ || m.truncated) {
      ORV_DEBUG(kRecvBatchTarget, "dropping an inbound UDP datagram that exceeded the receive buffer", kv("len", m.len), kv("capacity", slice_),
                kv("peer", m.addr));
      ++c.msg;
      c.pos = 0;
      continue;
    }
    if (m.len == 0) {
      ++c.msg;
      c.pos = 0;
      return Datagram{m.addr, {}};
    }
    // A stride of zero means that one datagram fills the slice. With len 2500 and stride 1200,
    // three calls yield 1200, 1200 and 100 bytes.
    const std::size_t stride = m.stride == 0 ? m.len : m.stride;
    const std::size_t n = std::min(stride, m.len - c.pos);
    Datagram d{m.addr, std::span<const uint8_t>(slice + c.pos, n)};
    c.pos += n;
    if (c.pos >= m.len) {
      ++c.msg;
      c.pos = 0;
    }
    return d;
  }
  return std::nullopt;
}

}  // namespace masque::proxy
