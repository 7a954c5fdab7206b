/*
 * Filters log events, formats each as a single line and passes it to a queue for standard output
 * or to a test writer. init() and set_test_writer() publish an Output through g_output and set
 * max_level after it, so a thread that sees the new level also finds the output. Replaced outputs
 * are kept, which lets readers use the pointer without a lock. emit() does not consult the filter
 * itself: its callers do that first. flush() waits a limited time for the queue and is also
 * registered to run at exit.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/fatal.hpp"
#include "common/log_output_queue.hpp"
#include "common/text.hpp"

namespace common::log {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string low(s);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (low == "trace") return Level::Trace;
  if (low == "debug") return Level::Debug;
  if (low == "info") return Level::Info;
  // "warning" is how many other programs spell the level; taken as what it means.
  if (low == "warn" || low == "warning") return Level::Warn;
  if (low == "error") return Level::Error;
  if (low == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A prefix has to end at a :: boundary: `net` matches `net` and `net::tcp`, but not `network`.
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

// A bare level sets the default, a bare target opens that target down to Trace, and target=level
// sets its threshold. `info,net=debug,db` gives Info by default, Debug for net and Trace for db.
// Empty pieces are skipped, but one malformed piece, or no piece at all, rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view d = trim_ascii(text.substr(0, comma));
    if (!d.empty()) {
      any = true;
      auto eq = d.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(d)) {
          f.default_ = *lvl;
        } else if (valid_target(d)) {
          f.directives_.push_back({std::string(d), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view t = trim_ascii(d.substr(0, eq));
        auto lvl = parse_level(trim_ascii(d.substr(eq + 1)));
        if (!lvl || !valid_target(t)) return std::nullopt;
        f.directives_.push_back({std::string(t), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest targets go first so that enabled() can stop at its first match, the most specific one.
  // The stable sort keeps duplicates in order: with `net=info,net=debug` the first applies.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The lowest threshold anywhere, which lets enabled() refuse an event before it compares
  // targets. It is a bound, not the answer: with `warn,net=debug`, an Info event for db passes it
  // and is then refused by the default.
  f.max_ = f.default_;
  for (auto& d : f.directives_) f.max_ = std::min(f.max_, d.level);
  return f;
}

// Reports the filter's targets that cover none of the known ones. With `info,net,nett=debug` and
// the known target `net::tcp`, it returns `nett`. Malformed pieces are not rejected here; that is
// left to Filter::parse.
std::vector<std::string> unknown_filter_targets(std::string_view text, std::span<const std::string_view> targets) {
  std::vector<std::string> unknown;
  while (true) {
    auto comma = text.find(',');
    std::string_view d = trim_ascii(text.substr(0, comma));
    std::string_view target = trim_ascii(d.substr(0, d.find('=')));
    const bool level = d.find('=') == std::string_view::npos && parse_level(d).has_value();
    if (!target.empty() && !level &&
        std::none_of(targets.begin(), targets.end(), [&](std::string_view t) { return target_matches(target, t); }))
      unknown.emplace_back(target);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return unknown;
}

Filter Filter::info() {
  Filter f;
  f.default_ = f.max_ = Level::Info;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level < max_) return false;
  // The first match decides even when it refuses, so a directive can be stricter than the default.
  for (auto& d : directives_)
    if (target_matches(d.target, target)) return level >= d.level;
  return level >= default_;
}

std::atomic<uint8_t> detail::max_level{uint8_t(Level::Off)};

namespace {

struct Output {
  Output(Filter f, bool c, std::function<void(std::string_view)> w) : filter(std::move(f)), color(c), writer(std::move(w)) {}
  Filter filter;
  bool color = false;
  std::function<void(std::string_view)> writer;  // empty: standard output, through `queue`
  std::mutex write_mutex;                        // around `writer`
  std::unique_ptr<OutputQueue> queue;
};

constexpr std::size_t kLineBufferKeep = 16 * 1024;

// Installed once and never freed: events may be emitted until the process exits.
std::atomic<Output*> g_output{nullptr};

void append_timestamp(std::string& line) {
  // Seconds and microseconds come from one clock reading; two readings could straddle a second and
  // print a time that never was.
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    default: return "";
  }
}

// The event as one line without its newline; the message and every value escaped, so that no
// text of a peer's choosing starts a line of its own or reaches the terminal as a command.
void format_line(std::string& line, const Output& out, Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) {
  const bool c = out.color;
  if (c) line += "\x1b[2m";
  append_timestamp(line);
  if (c) line += "\x1b[0m";
  line += ' ';
  if (c) line += level_color(level);
  fmt::format_to(std::back_inserter(line), "{:>5}", level_name(level));
  if (c) line += "\x1b[0m";
  line += ' ';
  if (c) line += "\x1b[2m";
  line += target;
  line += ':';
  if (c) line += "\x1b[0m";
  line += ' ';
  append_escaped(line, message);
  for (auto& f : fields) {
    line += ' ';
    if (c) line += "\x1b[3m";
    line += f.name;
    if (c) line += "\x1b[0m";
    line += '=';
    append_escaped(line, f.value);
  }
}

}  // namespace

void init(Filter filter, bool color) {
  // This early test spares building an Output in vain; the exchange below settles a race between
  // two callers.
  if (g_output.load(std::memory_order_acquire)) fatal("Unable to install global subscriber");
  auto* out = new Output(std::move(filter), color, {});
  // Builds the notice of lost lines, or an empty string when the filter refuses it. It holds the
  // raw pointer, so the Output has to outlive its queue's use of it.
  out->queue = std::make_unique<OutputQueue>(STDOUT_FILENO, kOutputQueueBytes, [out](uint64_t dropped) {
    std::string line;
    if (!out->filter.enabled(Level::Warn, kOutputTarget)) return line;
    const Field fields[] = {kv("dropped", dropped)};
    format_line(line, *out, Level::Warn, kOutputTarget, "log lines dropped: standard output too slow", fields);
    line += '\n';
    return line;
  });
  Output* expected = nullptr;
  // The queue has to exist by now: once the pointer is visible, emit() uses the queue without a
  // null check.
  if (!g_output.compare_exchange_strong(expected, out)) fatal("Unable to install global subscriber");
  detail::max_level.store(uint8_t(out->filter.max_level()), std::memory_order_release);
  // A program that ends with exit() still writes what is queued; one that ends with _exit()
  // calls flush() itself.
  std::atexit([] { flush(kExitFlushLimit); });
}

namespace {
std::atomic<uint64_t> g_test_writer_installs{0};
}  // namespace

uint64_t test_writer_installs() { return g_test_writer_installs.load(std::memory_order_acquire); }

void set_test_writer(Filter filter, std::function<void(std::string_view)> writer) {
  // Counts calls with an empty writer too, so removing a writer also changes the number.
  g_test_writer_installs.fetch_add(1, std::memory_order_acq_rel);
  // Removal just closes the level. The last output stays in g_output, and a thread already inside
  // emit() may still call its writer.
  if (!writer) {
    detail::max_level.store(uint8_t(Level::Off), std::memory_order_release);
    return;
  }
  // Replaced outputs stay alive (a reader may still hold one) and reachable, so that leak
  // checkers do not count them.
  static std::mutex retired_mutex;
  static std::vector<std::unique_ptr<Output>> retired;
  auto owned = std::make_unique<Output>(std::move(filter), false, std::move(writer));
  Output* out = owned.get();
  {
    std::lock_guard lock(retired_mutex);
    retired.push_back(std::move(owned));
  }
  g_output.store(out, std::memory_order_release);
  detail::max_level.store(uint8_t(out->filter.max_level()), std::memory_order_release);
}

void write_raw(std::string_view text) {
  Output* out = g_output.load(std::memory_order_acquire);
  if (out && out->queue) {
    // Lines are counted by their newlines: two terminated lines count as 2, and an unterminated
    // rest adds nothing.
    out->queue->push(text, std::size_t(std::count(text.begin(), text.end(), '\n')));
    return;
  }
  // Before the output is installed, or beside a test writer: written here, under the lock the
  // test writer takes.
  static std::mutex no_output_mutex;
  std::lock_guard lock(out ? out->write_mutex : no_output_mutex);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // output closed or failing: the rest is skipped
    // write may accept just a part, so the loop continues behind it.
    p += n;
    left -= std::size_t(n);
  }
}

bool detail::enabled_slow(Level level, std::string_view target) {
  Output* out = g_output.load(std::memory_order_acquire);
  return out && out->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Output* out = g_output.load(std::memory_order_acquire);
  if (!out) return;
  // One buffer per thread, reused: a line costs no allocation of its own. An unusually long
  // line does not keep its room.
  thread_local std::string line;
  line.clear();
  // The order matters: shrinking after the clear can release the room, while before it the old
  // text would hold on to it.
  if (line.capacity() > kLineBufferKeep) line.shrink_to_fit();
  format_line(line, *out, level, target, message, fields);
  // The writer gets the line without a newline, one call at a time. It must not log itself, as
  // that would reuse this thread's buffer and lock write_mutex twice.
  if (out->writer) {
    std::lock_guard lock(out->write_mutex);
    out->writer(line);
    return;
  }
  line += '\n';
  out->queue->push(line, 1);
}

bool flush(std::chrono::milliseconds limit) {
  Output* out = g_output.load(std::memory_order_acquire);
  // Without a queue nothing waits to be written, so this counts as success; fatal() can therefore
  // call it before init().
  if (!out || !out->queue) return true;
  // The limit becomes a steady-clock deadline, which changes of the wall clock do not move.
  return out->queue->flush(std::chrono::steady_clock::now() + limit);
}

}  // namespace common::log
