#pragma once
// The hand-off between the threads that log and the one thread that writes the log to a file
// descriptor (standard output). A reader that stops reading blocks only the writer: the lines
// that do not fit meanwhile are dropped and counted, and once the writer has caught up one line
// reports the count, where the gap is.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace common::log {

class OutputQueue {
 public:
  // Formats the line that reports `dropped` lost lines (ending in a newline), or nothing.
  using DroppedLine = std::function<std::string(uint64_t dropped)>;

  // Starts the writer thread on `fd`. At most `capacity` bytes wait for it, and as many again
  // are in its hands while it writes.
  OutputQueue(int fd, std::size_t capacity, DroppedLine dropped_line);
  // Waits for the writer thread: only once the descriptor takes what it still holds.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `block`, whole lines (`lines` of them), as one piece: it is written whole and never
  // interleaves with other blocks. Never waits for the writer. False when the block was dropped:
  // it did not fit, or lines are being dropped until the writer has caught up.
  bool push(std::string_view block, std::size_t lines);

  // Waits until everything queued so far, the report of dropped lines included, is written (or
  // given up on a failed descriptor), or until `deadline`; true when it was. Returns false at
  // once on the writer thread.
  bool flush(std::chrono::steady_clock::time_point deadline);

  // Lines dropped and not yet reported.
  uint64_t dropped() const;

 private:
  void run();
  bool idle() const { return pending_.empty() && !busy_ && dropped_ == 0; }

  const int fd_;
  const std::size_t capacity_;
  const DroppedLine dropped_line_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // the writer waits here for lines
  std::condition_variable idle_cv_;  // flush waits here for the writer
  std::string pending_;              // at most capacity_ bytes of whole lines
  uint64_t dropped_ = 0;
  bool dropping_ = false;  // a line was dropped: drop all until the writer has caught up
  bool busy_ = false;      // the writer holds a batch
  bool waiting_ = false;   // the writer sleeps on work_cv_
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace common::log
