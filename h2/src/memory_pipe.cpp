/*
 * Joins an H2Transport to a handle in memory, with no socket between them. Both ends share one
 * mutex-guarded state: the handle appends input that poll_read hands out, and poll_write appends
 * output that the handle collects. A poll that cannot progress leaves its waker in a single slot,
 * so a later waiting poll, read or write, replaces the earlier waker. The handle wakes it after
 * adding input, ending it or opening write room.
 */
#include "h2/testing/memory_pipe.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

namespace h2 {

struct MemoryPipe::Shared {
  mutable std::mutex mu;
  std::vector<uint8_t> in;
  std::size_t in_pos = 0;
  bool in_end = false;
  std::vector<uint8_t> out;
  std::size_t room = std::numeric_limits<std::size_t>::max();
  std::size_t written = 0;
  uint64_t arrived = 0;  // what the client wrote
  bool closed = false;
  int write_error = 0;
  common::async::Waker waker;

  // Call with mu held. The slot is left empty, so a stored waker is woken at most once.
  common::async::Waker take_waker() { return std::exchange(waker, common::async::Waker{}); }
};

// The server's end of the pipe.
class MemoryPipeEnd final : public H2Transport {
 public:
  explicit MemoryPipeEnd(std::shared_ptr<MemoryPipe::Shared> s) : s_(std::move(s)) {}
  ~MemoryPipeEnd() override { close(); }

  TransportPoll poll_read(std::span<uint8_t> buf, const common::async::Waker& w) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return std::unexpected(common::IoError::from_errno(EBADF));
    const std::size_t avail = s_->in.size() - s_->in_pos;
    if (avail == 0) {
      if (s_->in_end) return std::size_t{0};
      s_->waker = w;
      return std::nullopt;
    }
    const std::size_t n = std::min(avail, buf.size());
    std::copy_n(s_->in.begin() + static_cast<std::ptrdiff_t>(s_->in_pos), n, buf.begin());
    s_->in_pos += n;
    // Reading only moves in_pos; the storage is cleared once all of it was read, so unread bytes
    // never shift.
    if (s_->in_pos == s_->in.size()) {
      s_->in.clear();
      s_->in_pos = 0;
    }
    return n;
  }
  TransportPoll poll_write(std::span<const uint8_t> data, const common::async::Waker& w) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return std::unexpected(common::IoError::from_errno(EBADF));
    if (s_->write_error) return std::unexpected(common::IoError::from_errno(s_->write_error));
    // With room 10 and 16 bytes offered, 10 are taken and room falls to 0; the next non-empty
    // write waits.
    const std::size_t n = std::min(data.size(), s_->room);
    if (n == 0 && !data.empty()) {
      s_->waker = w;
      return std::nullopt;
    }
    s_->out.insert(s_->out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    s_->room -= n;
    s_->written += n;
    return n;
  }
  void close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->waker = common::async::Waker{};
  }
  uint64_t bytes_arrived() const override {
    std::lock_guard lock(s_->mu);
    return s_->arrived;
  }

 private:
  std::shared_ptr<MemoryPipe::Shared> s_;
};

std::pair<std::unique_ptr<H2Transport>, MemoryPipe> MemoryPipe::create() {
  auto s = std::make_shared<Shared>();
  return {std::make_unique<MemoryPipeEnd>(s), MemoryPipe(s)};
}

void MemoryPipe::write(std::span<const uint8_t> bytes) {
  common::async::Waker w;
  {
    std::lock_guard lock(s_->mu);
    // Bytes written after the end or the close are dropped and do not count as arrived.
    if (s_->closed || s_->in_end) return;
    s_->in.insert(s_->in.end(), bytes.begin(), bytes.end());
    s_->arrived += bytes.size();
    w = s_->take_waker();
  }
  // Woken outside the lock: a waker that polls the transport at once needs mu itself.
  w.wake();
}

void MemoryPipe::end() {
  common::async::Waker w;
  {
    std::lock_guard lock(s_->mu);
    s_->in_end = true;
    w = s_->take_waker();
  }
  w.wake();
}

std::vector<uint8_t> MemoryPipe::take_output() {
  std::lock_guard lock(s_->mu);
  return std::exchange(s_->out, {});
}

void MemoryPipe::set_write_room(std::size_t n) {
  common::async::Waker w;
  {
    std::lock_guard lock(s_->mu);
    // Replaces what room is left instead of adding to it; take_output gives none back.
    s_->room = n;
    if (n > 0) w = s_->take_waker();
  }
  w.wake();
}

void MemoryPipe::fail_writes(int errnum) {
  std::lock_guard lock(s_->mu);
  // Zero lets writes through again.
  s_->write_error = errnum;
}

std::size_t MemoryPipe::written_total() const {
  std::lock_guard lock(s_->mu);
  return s_->written;
}

bool MemoryPipe::closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

}  // namespace h2
