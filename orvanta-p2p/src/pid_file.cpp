#include "orvanta-p2p/pid_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/io_error.hpp"

namespace orvanta_sp {

namespace {

constexpr std::string_view kTarget = "orvanta_sp";

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += n + 1;
  }
  return true;
}

enum class ReadStatus { Ok, Missing, Failed };
struct ReadResult {
  ReadStatus status;
  std::string text;        // content when Ok
  common::IoError error;   // why, when Failed
};

// A PID with blanks around it; anything longer is no PID file.
constexpr std::size_t kMaxPidFileBytes = 64;

ReadResult read_text(const std::string& path) {
  // Non-blocking, so that opening a FIFO put in the file's place cannot hang start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return {ReadStatus::Missing, {}, {}};
    return {ReadStatus::Failed, {}, common::IoError::from_errno(e)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return {ReadStatus::Failed, {}, common::IoError::from_errno(e)};
  }
  // A directory fails below with the system's own error.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return {ReadStatus::Failed, {}, common::IoError::invalid_data("not a regular file")};
  }
  std::string out;
  char buf[kMaxPidFileBytes + 1];
  while (out.size() <= kMaxPidFileBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf - out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {ReadStatus::Failed, {}, common::IoError::from_errno(e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > kMaxPidFileBytes)
    return {ReadStatus::Failed, {},
            common::IoError::invalid_data(fmt::format("larger than {} bytes: not a PID file", kMaxPidFileBytes))};
  if (!valid_utf8(out)) return {ReadStatus::Failed, {}, common::IoError::invalid_data("stream did not contain valid UTF-8")};
  return {ReadStatus::Ok, std::move(out), {}};
}

// Unsigned 32-bit decimal with an optional leading '+', nothing else; the error texts are the
// ones operators already know from integer parsing.
std::expected<uint32_t, std::string> parse_pid(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected("invalid digit found in string");
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    if (!overflow) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > UINT32_MAX) overflow = true;
    }
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return static_cast<uint32_t>(v);
}

// Signal 0 checks existence; EPERM means it exists under another user. PIDs outside the positive
// pid_t range name no single process (0 and -1 would address groups), so they count as dead.
bool process_running(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// What start-up names when the file fails it: the setting and its value, as the other settings'
// errors do.
std::string setting(const std::string& path) { return fmt::format("ORVANTA_SP_PID_FILE={}", path); }

// "cannot <what> the PID file ORVANTA_SP_PID_FILE=<path>: <the system error of the call that just
// failed>"
common::IoError os_failure(std::string_view what, const std::string& path) {
  return common::IoError::from_errno(errno).context(fmt::format("cannot {} the PID file {}", what, setting(path)));
}

}  // namespace

std::expected<PidFile, common::IoError> PidFile::create(std::string path) {
  const auto pid = static_cast<uint32_t>(::getpid());

  ReadResult existing = read_text(path);
  if (existing.status == ReadStatus::Failed)
    return std::unexpected(std::move(existing.error).context(fmt::format("cannot read the PID file {}", setting(path))));

  if (existing.status == ReadStatus::Ok) {
    std::string_view content = trim(existing.text);
    if (content.empty()) {
      ORV_WARN(kTarget, "removing empty PID file (treating as missing)", common::log::kv("pid_file", path));
      if (::unlink(path.c_str()) != 0) return std::unexpected(os_failure("remove the empty", path));
    } else {
      auto old = parse_pid(content);
      if (!old)
        return std::unexpected(common::IoError::invalid_data(
            fmt::format("the PID file {} contains invalid PID '{}': {}", setting(path), content, old.error())));
      // The file names this very process when it was left by an earlier run that got the same
      // PID: PID 1 of a container restarted after a SIGKILL, a file kept across a reboot. That
      // run is over, whatever signal 0 says about the PID.
      if (*old != pid && process_running(*old))
        return std::unexpected(common::IoError::other(
            fmt::format("the PID file {} already exists and process {} is still running", setting(path), *old)));
      ORV_WARN(kTarget, "removing stale PID file", common::log::kv("pid_file", path),
               common::log::kv("stale_pid", *old));
      if (::unlink(path.c_str()) != 0) return std::unexpected(os_failure("remove the stale", path));
    }
  }

  // Exclusive creation: of two instances starting together only one gets past here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_failure("create", path));
  std::string text = fmt::format("{}\n", pid);
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = os_failure("write", path);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return PidFile(std::move(path), pid);
}

PidFile::PidFile(PidFile&& other) noexcept
    : path_(std::move(other.path_)), pid_(other.pid_), armed_(std::exchange(other.armed_, false)) {}

PidFile& PidFile::operator=(PidFile&& other) noexcept {
  if (this != &other) {
    if (armed_) remove_if_ours();
    path_ = std::move(other.path_);
    pid_ = other.pid_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

PidFile::~PidFile() {
  if (armed_) remove_if_ours();
}

void PidFile::remove_if_ours() const {
  auto warn = [&](const common::IoError& error) {
    ORV_WARN(kTarget, "failed to remove PID file", common::log::kv("pid_file", path_), common::log::kv("pid", pid_),
             common::log::kv("error", error));
  };
  ReadResult current = read_text(path_);
  if (current.status == ReadStatus::Missing) return;
  if (current.status == ReadStatus::Failed) {
    warn(current.error);
    return;
  }
  // Another instance has taken the file over: it is theirs now.
  if (trim(current.text) != fmt::format("{}", pid_)) return;
  if (::unlink(path_.c_str()) != 0) {
    int e = errno;
    if (e != ENOENT) warn(common::IoError::from_errno(e));
  }
}

}  // namespace orvanta_sp
