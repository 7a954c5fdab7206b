/*
 * Lays out a batch of datagrams one after another in a single buffer: starting one marks the
 * buffer's end as its beginning and sets its capacity limit, and clipping pulls the segment size
 * and that limit back to what was written.
 */
#include "velk-proto/connection/transmit_buf.hpp"

#include "common/log.hpp"

namespace velk_proto::connection {

void TransmitBuf::start_new_datagram() { start(segment_size_, true); }

void TransmitBuf::start_new_datagram_with_size(std::size_t size) { start(size, false); }

void TransmitBuf::start(std::size_t size, bool reserve_batch) {
  // When the second datagram starts, the segment size becomes the bytes the first one really took.
  if (num_datagrams_ == 1) segment_size_ = buf_.size();
  // A datagram smaller than the batch's segment size can only be the batch's last one.
  if (num_datagrams_ >= 1 && size < segment_size_) max_datagrams_ = num_datagrams_ + 1;
  datagram_start_ = buf_.size();
  buf_capacity_ = datagram_start_ + size;
  if (buf_capacity_ > buf_.capacity()) {
    std::size_t batch = max_datagrams_ * segment_size_;
    buf_.reserve(reserve_batch && batch > buf_capacity_ ? batch : buf_capacity_);
  }
  num_datagrams_ += 1;
}

void TransmitBuf::clip_datagram_size() {
  if (buf_.size() < segment_size_)
    ORV_TRACE("velk_proto::connection::transmit_buf", "clipped datagram size",
              common::log::kv("segment_size", buf_.size()), common::log::kv("prev_segment_size", segment_size_));
  segment_size_ = buf_.size();
  buf_capacity_ = buf_.size();
}

}  // namespace velk_proto::connection
