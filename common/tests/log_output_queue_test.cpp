// The hand-off to the log's writer thread, against a real pipe whose reader stops reading.
#include "common/log_output_queue.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace log_output_queue_test_file {

namespace {

using common::log::OutputQueue;
using namespace std::chrono_literals;

// Only a safety net so that a broken queue cannot hang the test run; nothing is timed.
constexpr auto kSafetyLimit = 30s;

// A pipe with the smallest buffer the kernel allows: its reader stalls by not reading.
struct Pipe {
  int read_fd = -1, write_fd = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
    ::fcntl(write_fd, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    close_read();
    if (write_fd >= 0) ::close(write_fd);
  }
  // Fills the pipe: the next write blocks until the reader reads. Returns what was written.
  std::string fill() {
    int flags = ::fcntl(write_fd, F_GETFL);
    ::fcntl(write_fd, F_SETFL, flags | O_NONBLOCK);
    std::string filler;
    const std::string chunk(256, '#');
    while (::write(write_fd, chunk.data(), chunk.size()) == ssize_t(chunk.size())) filler += chunk;
    ::fcntl(write_fd, F_SETFL, flags);
    return filler;
  }
  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  // Reads until `text` has arrived; what came so far goes to `got`.
  bool read_until(std::string& got, std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    while (got.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{read_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, std::size_t(n));
    }
    return true;
  }
};

OutputQueue::DroppedLine dropped_line() {
  return [](uint64_t n) { return fmt::format("dropped={}\n", n); };
}

std::string numbered(int i) { return fmt::format("line {:04} {}\n", i, std::string(80, 'x')); }

TEST(LogOutputQueue, AStalledReaderCostsLinesAndTheCountFollowsOnceTheWriterCatchesUp) {
  Pipe pipe;
  const std::string filler = pipe.fill();
  std::string got;
  {
    OutputQueue queue(pipe.write_fd, 1024, dropped_line());
    // Far more than the writer's batch and the queue hold together: the first lines are taken,
    // then every line is dropped, and none of the pushes waits.
    int taken = 0;
    constexpr int kLines = 500;
    for (int i = 0; i < kLines; ++i) taken += queue.push(numbered(i), 1);
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, kLines);
    EXPECT_EQ(queue.dropped(), uint64_t(kLines - taken));
    EXPECT_FALSE(queue.flush(std::chrono::steady_clock::now() + 10ms)) << "the reader still stalls";

    // The reader comes back: the lines taken, in order, then the count where the gap is.
    const std::string report = fmt::format("dropped={}\n", kLines - taken);
    ASSERT_TRUE(pipe.read_until(got, report)) << got;
    std::string expected;
    for (int i = 0; i < taken; ++i) expected += numbered(i);
    EXPECT_EQ(got, filler + expected + report);
    EXPECT_EQ(queue.dropped(), 0u);

    // Lines are taken again after the report, and a flush sees them written.
    EXPECT_TRUE(queue.push("after\n", 1));
    ASSERT_TRUE(pipe.read_until(got, "after\n"));
    EXPECT_EQ(got, filler + expected + report + "after\n");
    EXPECT_TRUE(queue.flush(std::chrono::steady_clock::now() + kSafetyLimit));
  }
}

TEST(LogOutputQueue, ABlockIsWrittenWholeOrDroppedWhole) {
  Pipe pipe;
  std::string got;
  OutputQueue queue(pipe.write_fd, 64, dropped_line());
  EXPECT_TRUE(queue.push("a\nb\n", 2));
  ASSERT_TRUE(pipe.read_until(got, "a\nb\n"));
  ASSERT_TRUE(queue.flush(std::chrono::steady_clock::now() + kSafetyLimit));
  // Larger than the queue: none of its three lines is written, and all three are counted.
  EXPECT_FALSE(queue.push(std::string(30, 'x') + "\n" + std::string(30, 'y') + "\n" + std::string(30, 'z') + "\n", 3));
  ASSERT_TRUE(pipe.read_until(got, "dropped=3\n"));
  EXPECT_EQ(got, "a\nb\ndropped=3\n");
  pipe.close_read();
}

TEST(LogOutputQueue, AReaderThatWentAwayCostsTheLinesNotTheWriter) {
  // Without a handler the write would end the process.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  {
    Pipe pipe;
    pipe.close_read();
    OutputQueue queue(pipe.write_fd, 1024, dropped_line());
    for (int i = 0; i < 100; ++i) queue.push(numbered(i), 1);
    EXPECT_TRUE(queue.flush(std::chrono::steady_clock::now() + kSafetyLimit));
    EXPECT_TRUE(queue.push("more\n", 1));
    EXPECT_TRUE(queue.flush(std::chrono::steady_clock::now() + kSafetyLimit));
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace

}  // namespace log_output_queue_test_file
