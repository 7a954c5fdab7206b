#pragma once
// The test peers of a benchmark in a child process of their own, so that the benchmark's process
// holds the server alone (its threads' CPU time, its system calls, its resident memory). The
// child is forked before the server starts any thread; the two talk in lines over pipes.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace bench {

// A directory of the benchmark's own for certificates and keys, removed with its contents.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& prefix)
      : path((std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))).string()) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One line per message.
struct Line {
  int fd = -1;
  std::string pending;

  void send(const std::string& s) {
    std::string l = s + "\n";
    const char* p = l.data();
    std::size_t left = l.size();
    while (left) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  std::optional<std::string> recv() {
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// The child runs `body(from_parent, to_parent)` and exits with its result. The parent's ends
// are `to` and `from`; dropping the handle sends "quit" and reaps the child.
class PeerProcess {
 public:
  static std::optional<PeerProcess> fork(const std::function<int(Line&, Line&)>& body) {
    int down[2], up[2];
    if (::pipe(down) != 0) return std::nullopt;
    if (::pipe(up) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return std::nullopt;
    }
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      Line in{down[0], {}}, out{up[1], {}};
      ::_exit(body(in, out));
    }
    ::close(down[0]);
    ::close(up[1]);
    return PeerProcess(pid, down[1], up[0]);
  }
  PeerProcess(PeerProcess&& o) noexcept : pid_(o.pid_), to(std::move(o.to)), from(std::move(o.from)) { o.pid_ = -1; }
  PeerProcess(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ < 0) return;
    to.send("quit");
    ::close(to.fd);
    ::close(from.fd);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }

 private:
  PeerProcess(pid_t pid, int to_fd, int from_fd) : pid_(pid), to{to_fd, {}}, from{from_fd, {}} {}
  pid_t pid_;

 public:
  Line to, from;
};

}  // namespace bench
