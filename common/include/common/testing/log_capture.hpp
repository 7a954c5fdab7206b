#pragma once
// Captures log lines in tests.
//
//   auto& logs = common::testing::LogCapture::start("debug");
//   ... code under test ...
//   EXPECT_EQ(logs.count("dropping a datagram"), 1u);
//
// The writer is installed by the first `start()` of a test, and again after a test replaced it.
// Each `start()` clears the lines and sets which events are kept (a filter in the usual
// directive form), so a test sees exactly the lines its filter would have let through. Lines are echoed to standard error
// as well when ORVANTA_SP_LOG is set, so that a run can be inspected from outside.
// A capture ends with the test that started it: its lines go, and logging is off again (as in a
// test program that never started one) until the next `start()` installs the writer anew. With
// several tests in one process, the lines of every later test would otherwise pile up (a flood of
// debug lines holds a hundred megabytes) and count as that test's memory, and every event of a later
// test would be formatted, which a test that counts allocations sees. A writer installed anew keeps
// the old one alive: one small record per test that captured, in a run of many tests.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.hpp"
#include "common/log.hpp"

namespace common::testing {

class LogCapture {
 public:
  // Starts a fresh capture of the events `filter` enables; installs the writer where ours is not in use.
  static LogCapture& start(std::string_view filter = "trace") {
    // Lives as long as the writer that points at it.
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithTheTest(c));
      return c;
    }();
    // A test that installed a writer of its own (to see raw output) left ours out of use.
    if (capture->installed_ != common::log::test_writer_installs()) capture->install();
    auto parsed = common::log::Filter::parse(filter);
    if (!parsed) common::fatal("LogCapture: invalid log filter");
    std::lock_guard g(capture->mu_);
    capture->filter_ = std::move(*parsed);
    capture->lines_.clear();
    capture->active_ = true;
    return *capture;
  }

  void clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }
  // A copy: other threads may still be logging.
  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // The lines without their time stamp: "WARN orvanta_sp: message a=b".
  std::vector<std::string> events() const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (std::string_view l : lines_) {
      l.remove_prefix(std::min(l.find(' '), l.size()));
      l.remove_prefix(std::min(l.find_first_not_of(' '), l.size()));
      out.emplace_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view needle) const {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool contains(std::string_view needle) const { return count(needle) != 0; }
  std::vector<std::string> matching(std::string_view needle) const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  LogCapture() : filter_(common::log::Filter::info()) {}

  struct EndWithTheTest : ::testing::EmptyTestEventListener {
    explicit EndWithTheTest(LogCapture* c) : capture(c) {}
    void OnTestEnd(const ::testing::TestInfo&) override { capture->finish(); }
    LogCapture* capture;
  };
  void finish() {
    {
      std::lock_guard g(mu_);
      if (!active_) return;
      active_ = false;
      std::vector<std::string>().swap(lines_);
    }
    // Unless the test put a writer of its own in our place.
    if (installed_ == common::log::test_writer_installs()) common::log::set_test_writer(common::log::Filter::info(), nullptr);
  }

  void install() {
    common::log::set_test_writer(*common::log::Filter::parse("trace"),
                                 [this, echo = std::getenv("ORVANTA_SP_LOG") != nullptr](std::string_view l) {
                                   record(l);
                                   if (echo) std::fprintf(stderr, "%.*s\n", int(l.size()), l.data());
                                 });
    installed_ = common::log::test_writer_installs();
  }

  struct Head {
    common::log::Level level;
    std::string_view target;
  };
  // A test line reads "<timestamp> <LEVEL> <target>: <message> <fields>".
  static std::optional<Head> head_of(std::string_view line) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(sp);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    auto level_end = rest.find(' ');
    if (level_end == std::string_view::npos) return std::nullopt;
    auto name = rest.substr(0, level_end);
    rest.remove_prefix(level_end + 1);
    auto colon = rest.find(": ");
    if (colon == std::string_view::npos) colon = rest.size() && rest.back() == ':' ? rest.size() - 1 : rest.size();
    for (auto l : {common::log::Level::Trace, common::log::Level::Debug, common::log::Level::Info,
                   common::log::Level::Warn, common::log::Level::Error})
      if (common::log::level_name(l) == name) return Head{l, rest.substr(0, colon)};
    return std::nullopt;
  }

  void record(std::string_view line) {
    std::lock_guard g(mu_);
    if (!active_) return;
    auto head = head_of(line);
    if (head && !filter_.enabled(head->level, head->target)) return;
    lines_.emplace_back(line);
  }

  mutable std::mutex mu_;
  common::log::Filter filter_;
  std::vector<std::string> lines_;
  bool active_ = false;  // between a start() and the end of its test
  uint64_t installed_ = UINT64_MAX;  // test_writer_installs() right after our installation
};

}  // namespace common::testing
