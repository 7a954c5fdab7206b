#pragma once
// Structured log events: level, target (a `::` module path), message and name=value fields,
// one line each on standard output.
//
//   ORV_INFO("orvanta_sp", "option ORVANTA_SP_LISTEN", common::log::kv("value", addr));
//
// Fields are only formatted when the event passes the filter. Lines are formatted on the calling
// thread and handed to one writer thread; a standard output that does not keep up costs lines
// (counted in a warning), never a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace common::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The target of the output's own events (lines dropped for a slow standard output).
inline constexpr std::string_view kOutputTarget = "common::log";
// Standard output's queue: what waits for the writer thread beyond the batch it is writing.
// A burst of debug lines or a status report fits many times over.
inline constexpr std::size_t kOutputQueueBytes = std::size_t(1) << 20;
// How long the end of the process waits for the queued lines to be written.
inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};

std::string_view level_name(Level l);  // "TRACE", "DEBUG", ...

// A filter of comma-separated directives: `level`, `target` or `target=level`, a level being trace,
// debug, info, warn (or warning), error or off, in any case. A target matches itself and every
// path below it (`a::b` matches `a::b::c`, not `a::bc`); the longest matching target decides, and
// directives without a target set the default.
class Filter {
 public:
  // Parses the whole text; any directive that does not parse makes the whole text invalid.
  static std::optional<Filter> parse(std::string_view text);
  static Filter info();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables: a fast first check.
  Level max_level() const { return max_; }

 private:
  struct Directive {
    std::string target;  // empty: default
    Level level;
  };
  std::vector<Directive> directives_;  // longest target first
  Level default_ = Level::Off;
  Level max_ = Level::Off;
};

// The targets named in the directives of `text` that are neither one of `targets` nor a `::`
// prefix of one (a level is no target): a filter that names them holds nothing back for them and,
// as a bare word, silences every other target. Most likely a misspelt level ("verbose", "0").
std::vector<std::string> unknown_filter_targets(std::string_view text, std::span<const std::string_view> targets);

struct Field {
  std::string_view name;
  std::string value;
};

template <typename T>
Field kv(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}
// An optional value as log lines show it: the value, or "<none>" (as the option echo writes an
// unset list), never a debug form.
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("<none>");
}
template <typename T>
Field kv(std::string_view name, const std::optional<T>& value) {
  return Field{name, optional_text(value)};
}

// Installs the process-wide output; a second call stops the process with
// "Unable to install global subscriber".
void init(Filter filter, bool color);
// Test hook: replaces the output (and the filter) for the rest of the process; lines arrive
// without colours. Pass nullptr to drop events again. Replaced outputs are kept alive, so tests
// capture through common/testing/log_capture.hpp, which installs one writer per process.
void set_test_writer(Filter filter, std::function<void(std::string_view line)> writer);
// How many times set_test_writer has run: a capture that installed its writer can tell whether a
// test replaced it since.
uint64_t test_writer_installs();

// Writes `text` as it is to standard output, queued with the log lines as one piece: a block of
// several lines (the status report) never interleaves with events from other threads. It is
// dropped whole when it does not fit.
void write_raw(std::string_view text);

// Waits until the lines queued for standard output are written, at most `limit`; true when they
// are. For the end of a process that leaves with _exit(), and before an abort.
bool flush(std::chrono::milliseconds limit);

namespace detail {
// The most verbose level any output wants; Off while none is installed.
extern std::atomic<uint8_t> max_level;
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail
// Checked at every log site, hot paths included: a level nobody wants costs a load and a compare.
inline bool enabled(Level level, std::string_view target) {
  if (uint8_t(level) < detail::max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace common::log

#define ORV_LOG(level_, target_, message_, ...)                                               \
  do {                                                                                        \
    if (::common::log::enabled(level_, target_))                                              \
      ::common::log::emit(level_, target_, message_, {__VA_ARGS__});                          \
  } while (0)
#define ORV_TRACE(target_, message_, ...) ORV_LOG(::common::log::Level::Trace, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define ORV_DEBUG(target_, message_, ...) ORV_LOG(::common::log::Level::Debug, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define ORV_INFO(target_, message_, ...) ORV_LOG(::common::log::Level::Info, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define ORV_WARN(target_, message_, ...) ORV_LOG(::common::log::Level::Warn, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define ORV_ERROR(target_, message_, ...) ORV_LOG(::common::log::Level::Error, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
