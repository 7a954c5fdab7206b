#pragma once
// The streams of one HTTP/2 server connection as it keeps them: what each received and has to
// send, and its receive window's books.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/ring_queue.hpp"
#include "h2/message.hpp"

namespace h2 {

// A request head while it is received and until it is accepted.
struct RequestHead {
  H2Request request;
  std::size_t header_list_size = 0;  // as SETTINGS_MAX_HEADER_LIST_SIZE counts it
};

struct Stream {
  // Boxed: a stream that lasts (a /signal or tunnel stream) keeps none of it once accepted.
  std::unique_ptr<RequestHead> head;
  bool head_done = false;
  // receive side (the queues keep their blocks while the stream is busy and give them back when
  // the owner reports the connection idle)
  common::RingQueue<common::Bytes> recv;
  // Small DATA chunks gather here before they join `recv`: a peer sending one-byte frames would
  // otherwise cost a buffer and a queue entry per byte of its window.
  common::BytesMut recv_tail;
  // Its receive window: DATA delivered to the stream and not yet released by the owner, and how
  // far the window grew beyond kInitialStreamWindow (the connection's window grew as much).
  std::size_t unreleased = 0;
  std::size_t growth = 0;
  bool remote_ended = false;
  bool closed = false;
  uint32_t close_code = 0;
  // send side
  common::RingQueue<common::Bytes> send;
  std::size_t send_offset = 0;  // into send.front()
  std::size_t send_buffered = 0;
  std::size_t reserved = 0;
  bool provider = false;
  bool deferred = false;
  bool local_ended = false;
  bool dropped = false;  // the owner gave the stream up
  bool rst_after_response = false;
  bool end_after_data = false;  // given up after the client's end: END_STREAM once the buffer is out
  bool wants_capacity = false;  // the owner waits for send room on this stream

  static constexpr std::size_t kSmallChunk = 1024;
  static constexpr std::size_t kTailLimit = 16384;
  void receive(std::span<const uint8_t> data) {
    if (data.size() >= kSmallChunk || recv_tail.size() + data.size() > kTailLimit) flush_tail();
    if (data.size() >= kSmallChunk) {
      recv.push_back(common::Bytes::copy_from(data));
    } else {
      // A fresh tail starts at a size that takes a few small frames, rather than growing (and
      // copying) from the first frame's size while a burst of them arrives.
      if (recv_tail.capacity() == 0) recv_tail.reserve(kSmallChunk);
      recv_tail.extend(data);
    }
  }
  void flush_tail() {
    if (!recv_tail.empty()) recv.push_back(std::exchange(recv_tail, common::BytesMut{}).freeze());
  }
};

// The streams by id, in one vector ordered by id (client stream ids only grow, so a new one goes
// at the end): a connection of one or two lasting streams keeps no hash buckets or nodes. Only
// the session's callbacks add or remove streams, and no caller keeps a stream's address across
// a call into the session.
class StreamTable {
 public:
  Stream* find(int32_t id) {
    auto it = lower(id);
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
  }
  const Stream* find(int32_t id) const { return const_cast<StreamTable*>(this)->find(id); }
  // A new stream under `id`, replacing one that had it.
  Stream& open(int32_t id) {
    auto it = lower(id);
    if (it != entries_.end() && it->first == id) {
      it->second = Stream{};
      return it->second;
    }
    return entries_.emplace(it, id, Stream{})->second;
  }
  // The stream's send buffer, or 0 when there was none.
  std::size_t erase(int32_t id) {
    auto it = lower(id);
    if (it == entries_.end() || it->first != id) return 0;
    const std::size_t buffered = it->second.send_buffered;
    entries_.erase(it);
    return buffered;
  }
  std::size_t size() const { return entries_.size(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  // Room left by streams that went is given back.
  void release_idle() {
    if (entries_.capacity() > entries_.size()) entries_.shrink_to_fit();
  }

 private:
  using Entry = std::pair<int32_t, Stream>;
  std::vector<Entry>::iterator lower(int32_t id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id, [](const Entry& e, int32_t k) { return e.first < k; });
  }
  std::vector<Entry> entries_;
};

}  // namespace h2
