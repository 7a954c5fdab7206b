#pragma once
// The buffer in which one transmit assembles a batch of UDP datagrams of equal size (all but the
// last), for segmentation offload.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk_proto::connection {

class TransmitBuf {
 public:
  TransmitBuf(std::vector<uint8_t>& buf, std::size_t max_datagrams, std::size_t segment_size)
      : buf_(buf), max_datagrams_(max_datagrams), segment_size_(segment_size) {}

  // Starts the next datagram with room for one segment. The second datagram fixes the segment
  // size to the first datagram's length.
  void start_new_datagram();
  // The same with an explicit size; a size below the segment size makes this the last datagram.
  void start_new_datagram_with_size(std::size_t size);
  // While the first datagram is open: it becomes the segment size, and its end the capacity.
  void clip_datagram_size();

  std::vector<uint8_t>& buf() { return buf_; }
  const std::vector<uint8_t>& buf() const { return buf_; }
  std::size_t len() const { return buf_.size(); }
  std::size_t max_datagrams() const { return max_datagrams_; }
  void set_max_datagrams(std::size_t n) { max_datagrams_ = n; }
  std::size_t datagram_start() const { return datagram_start_; }
  std::size_t buf_capacity() const { return buf_capacity_; }
  void set_buf_capacity(std::size_t c) { buf_capacity_ = c; }
  std::size_t num_datagrams() const { return num_datagrams_; }
  std::size_t segment_size() const { return segment_size_; }
  // Room left in the current datagram.
  std::size_t datagram_remaining() const { return buf_capacity_ > buf_.size() ? buf_capacity_ - buf_.size() : 0; }

 private:
  void start(std::size_t size, bool reserve_batch);

  std::vector<uint8_t>& buf_;
  std::size_t max_datagrams_;
  std::size_t datagram_start_ = 0;
  std::size_t buf_capacity_ = 0;
  std::size_t num_datagrams_ = 0;
  std::size_t segment_size_;
};

}  // namespace velk_proto::connection
