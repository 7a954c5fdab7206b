#include "common/log_output_queue.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace common::log {

namespace {

// Writes all of `text`, waiting as long as the descriptor makes it. A descriptor that fails
// (a reader that went away: EPIPE) costs the rest of the text, nothing else.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the shared file description non-blocking: wait for room instead.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

}  // namespace

OutputQueue::OutputQueue(int fd, std::size_t capacity, DroppedLine dropped_line)
    : fd_(fd), capacity_(capacity), dropped_line_(std::move(dropped_line)) {
  // Reserved once: the pages are touched only as far as a burst fills them, and no line
  // reallocates later.
  pending_.reserve(capacity_);
  writer_ = std::thread([this] { run(); });
}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_one();
  writer_.join();
}

bool OutputQueue::push(std::string_view block, std::size_t lines) {
  bool wake = false;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (dropping_ || pending_.size() + block.size() > capacity_) {
      // From the first line dropped until the writer has caught up, every line is dropped, so
      // that the gap is one and its report stands where it is.
      dropping_ = true;
      dropped_ += lines;
    } else {
      pending_.append(block);
      taken = true;
    }
    wake = waiting_;
  }
  if (wake) work_cv_.notify_one();
  return taken;
}

bool OutputQueue::flush(std::chrono::steady_clock::time_point deadline) {
  if (std::this_thread::get_id() == writer_.get_id()) return false;
  std::unique_lock lock(mu_);
  return idle_cv_.wait_until(lock, deadline, [&] { return idle(); });
}

uint64_t OutputQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void OutputQueue::run() {
  std::string writing;
  writing.reserve(capacity_);
  std::unique_lock lock(mu_);
  while (true) {
    while (pending_.empty() && dropped_ == 0 && !stop_) {
      waiting_ = true;
      work_cv_.wait(lock);
      waiting_ = false;
    }
    if (pending_.empty() && dropped_ == 0) return;  // stopped with nothing left
    if (pending_.empty()) {
      // Caught up: all that came before the gap is written. The report goes first, then lines
      // are taken again.
      pending_.append(dropped_line_(std::exchange(dropped_, 0)));
      dropping_ = false;
      if (pending_.empty()) {
        idle_cv_.notify_all();
        continue;
      }
    }
    std::swap(pending_, writing);
    busy_ = true;
    lock.unlock();
    write_all(fd_, writing);
    writing.clear();
    lock.lock();
    busy_ = false;
    if (idle()) idle_cv_.notify_all();
  }
}

}  // namespace common::log
