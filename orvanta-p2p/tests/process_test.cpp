// Runs the real program as a child process: exit status, the error line, `.env` handling and
// the shutdown signals.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../masque/tests/loopback_udp.hpp"
#include "test_certs.hpp"

namespace process_test_file {

namespace fs = std::filesystem;

namespace {

// Only a safety net so that a broken program cannot hang the test run; nothing is timed.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

// The user and group id of nobody, as Debian assigns them.
constexpr uid_t kNobody = 65534;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-sp-process-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class Child {
 public:
  // `soft_nofile`: the soft descriptor limit the program starts with; `as_nobody`: the program
  // runs as the user nobody (the test must run as root), from `program`; `address_space`: the
  // limit of its virtual memory.
  Child(std::vector<std::string> env, const fs::path& cwd, std::optional<rlim_t> soft_nofile = std::nullopt,
        bool as_nobody = false, std::string program = ORVANTA_SP_BINARY,
        std::optional<rlim_t> address_space = std::nullopt) {
    int out[2], err[2], exec[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // Closed by the exec; a byte in it says the exec failed.
    EXPECT_EQ(::pipe2(exec, O_CLOEXEC), 0);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (soft_nofile) {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = *soft_nofile;
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (address_space) {
        const rlimit lim{*address_space, *address_space};
        ::setrlimit(RLIMIT_AS, &lim);
      }
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv, envp.data());
      (void)!::write(exec[1], "x", 1);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(exec[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    exec_fd_ = exec[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    ::close(err_fd_);
    ::close(exec_fd_);
  }

  // Reads standard output until `text` appeared `times` times; false when the output ended first
  // (the test then also shows what the program wrote, its errors included).
  bool wait_for_output(std::string_view text, std::size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    auto seen = [&] {
      std::size_t n = 0;
      for (auto at = out_.find(text); at != std::string::npos && n < times; at = out_.find(text, at + 1)) ++n;
      return n == times;
    };
    while (!seen()) {
      if (std::chrono::steady_clock::now() > deadline) return missing(text);
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) return missing(text);
      out_.append(buf, std::size_t(n));
    }
    return true;
  }

  // Waits until the program catches SIGINT and SIGTERM instead of dying by them.
  bool wait_signals_caught() { return wait_caught((uint64_t(1) << (SIGINT - 1)) | (uint64_t(1) << (SIGTERM - 1))); }
  bool wait_signal_caught(int sig) { return wait_caught(uint64_t(1) << (sig - 1)); }

  // Until the kernel reports every signal of the mask as caught by the child.
  bool wait_caught(uint64_t want) { return wait_status(want, {"SigCgt:"}, std::chrono::milliseconds(5)); }

  // Until the program runs its own code and has taken SIGHUP, SIGINT and SIGTERM over (blocked
  // or caught); before that, while the system loads it, they would end it. Only the program's
  // own masks count: until the exec they are this test's child's, which ThreadSanitizer's fork
  // blocks wholly for a moment.
  bool wait_signals_taken_over() {
    if (!wait_exec()) return false;
    const uint64_t want = (uint64_t(1) << (SIGHUP - 1)) | (uint64_t(1) << (SIGINT - 1)) | (uint64_t(1) << (SIGTERM - 1));
    return wait_status(want, {"SigBlk:", "SigCgt:"}, std::chrono::microseconds(200));
  }

  // Until the child has replaced itself with the program; false when the exec failed.
  bool wait_exec() {
    pollfd p{exec_fd_, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(kSafetyLimit).count())) != 1) {
      ADD_FAILURE() << "the child did not run the program";
      return false;
    }
    char failed = 0;
    if (::read(exec_fd_, &failed, 1) == 0) return true;
    ADD_FAILURE() << "the exec failed";
    return false;
  }

  // Standard output as far as the program has written it by now, without waiting for more.
  const std::string& out_so_far() {
    read_available(out_fd_, out_);
    return out_;
  }

  void signal(int sig) { ASSERT_EQ(::kill(pid_, sig), 0); }
  pid_t pid() const { return pid_; }
  // The smallest pipe the kernel allows behind standard output: a reader that stops reading
  // leaves the program almost no room.
  void shrink_stdout() { ::fcntl(out_fd_, F_SETPIPE_SZ, 4096); }
  // Nobody reads standard output any more: each write fails (and would raise SIGPIPE).
  void close_stdout() {
    ::close(out_fd_);
    out_fd_ = -1;
  }

  // Waits for the exit and collects the rest of both outputs. Returns the exit status, or
  // 128 + the signal number when a signal ended the process.
  int wait() {
    if (out_fd_ >= 0) out_ += drain(out_fd_);
    err_ += drain(err_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool missing(std::string_view text) {
    // Only what standard error holds now: the program may still be running.
    read_available(err_fd_, err_);
    ADD_FAILURE() << "no output line with \"" << text << "\"; standard output:\n"
                  << out_ << "standard error:\n" << err_;
    return false;
  }

  // Until each signal of `want` is set in one of the /proc status masks `fields`.
  bool wait_status(uint64_t want, std::initializer_list<std::string_view> fields, std::chrono::microseconds pause) {
    auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      uint64_t seen = 0;
      while (std::getline(status, line))
        for (auto f : fields)
          if (line.starts_with(f)) seen |= std::stoull(line.substr(f.size()), nullptr, 16);
      if ((seen & want) == want) return true;
      std::this_thread::sleep_for(pause);
    }
    return false;
  }

  static void read_available(int fd, std::string& into) {
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, std::size_t(n));
    }
  }

  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, std::size_t(n));
    }
    return s;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1, err_fd_ = -1, exec_fd_ = -1;
  std::string out_, err_;
};

std::vector<std::string> with_path(std::vector<std::string> env) {
  env.insert(env.begin(), "PATH=/usr/bin:/bin");
  return env;
}

// What a full run needs besides the options under test: the PID file in the scratch directory
// and configured proxy addresses (detection depends on the host's interfaces).
// A free port on loopback and a real certificate, so that the listener binds.
// The program listens on `listen_port` of 127.0.0.1: the kernel's choice for TCP alone by default,
// a port the test chose where QUIC has to find the same number on UDP.
std::vector<std::string> run_env(const fs::path& dir, std::vector<std::string> env, uint16_t listen_port = 0) {
  env.push_back("ORVANTA_SP_PID_FILE=" + (dir / "orvanta-sp.pid").string());
  env.push_back("ORVANTA_SP_PROXY_PUBLIC_ADDRESSES=127.0.0.1");
  env.push_back("ORVANTA_SP_LISTEN=127.0.0.1:" + std::to_string(listen_port));
  return with_path(std::move(env));
}

std::string cert_path() { return orv_test::certs().file("server.pem").string(); }
std::string key_path() { return orv_test::certs().file("server.key").string(); }
std::string cert_var() { return "ORVANTA_SP_CERT_PATH=" + cert_path(); }
std::string key_var() { return "ORVANTA_SP_KEY_PATH=" + key_path(); }

// The text without colour sequences.
std::string plain(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(Process, StartUpErrorsPrintOneLineAndExitOne) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{}, R"(Error: MissingEnvVar { key: "ORVANTA_SP_CERT_PATH" })"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_ALLOWED_TARGETS=10.0.0.0/8:53,1.2.3.4"},
       R"(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_ALLOWED_TARGETS", value: "10.0.0.0/8:53", reason: "not an address, endpoint or network" })"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_DENIED_TARGETS=10.0.0.0/8:53"},
       R"(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_DENIED_TARGETS", value: "10.0.0.0/8:53", reason: "not an address, endpoint or network" })"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_PROMETHEUS_LISTEN=:9090"},
       R"(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_PROMETHEUS_LISTEN", value: ":9090", reason: "invalid socket address syntax" })"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_WORKER_THREADS=0"},
       R"(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "0", reason: "at least 1" })"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_WORKER_THREADS= 1000000000 "},
       R"x(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "1000000000", reason: "at most 4096 (more threads than processors only cost memory)" })x"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_WORKER_THREADS=2x"},
       R"(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_WORKER_THREADS", value: "2x", reason: "invalid digit found in string" })"},
      // Values that parse but would start a server unable to do its job.
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_QUIC_RECV_BUFFER=0"},
       R"x(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_QUIC_RECV_BUFFER", value: "0", reason: "at least 65536 (smaller drops datagrams that arrive together)" })x"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_PROXY_PORT_RANGE=0-0"},
       R"x(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_PROXY_PORT_RANGE", value: "0-0", reason: "no port a tunnel can be given (0 is none)" })x"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES=1.2.3.4,abc"},
       R"(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", value: "abc", reason: "not an IP address" })"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES=0.0.0.0"},
       R"x(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", value: "0.0.0.0", reason: "not an address peers can reach (unspecified, multicast or broadcast)" })x"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "ORVANTA_SP_ALT_SVC_PORT=0"},
       R"(Error: InvalidEnvVarWithReason { key: "ORVANTA_SP_ALT_SVC_PORT", value: "0", reason: "not a port peers can connect to" })"},
      {{"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "SOMETHING=\xff"},
       R"(Error: NotUnicodeEnvVar { key: "SOMETHING" })"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Child child(with_path(c.env), dir.path);
    EXPECT_EQ(child.wait(), 1) << c.line;
    EXPECT_EQ(child.err(), c.line + "\n");
    EXPECT_EQ(child.out(), "") << "no log event for a start-up error";
  }
}

// More worker threads than the system lets the process start (here: their stacks do not fit in
// its address space) stop start-up with one line naming the setting.
TEST(Process, WorkerThreadsTheSystemRefusesNameTheSetting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  TempDir dir;
  Child child(run_env(dir.path, {cert_var(), key_var(), "ORVANTA_SP_WORKER_THREADS=4096"}), dir.path, std::nullopt, false,
              ORVANTA_SP_BINARY, rlim_t(1) << 30);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.err(), "Error: cannot start 4096 worker threads ORVANTA_SP_WORKER_THREADS=4096: Resource temporarily "
                         "unavailable (os error 11)\n");
  EXPECT_FALSE(fs::exists(dir.path / "orvanta-sp.pid"));
}

// Blank or padded, the worker count reads as every other setting: blank is unset (one thread per
// processor), a padded number is the number.
TEST(Process, WorkerThreadsBlankOrPaddedReadAsEveryOption) {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    std::string value;
    unsigned threads;
  };
  for (const Case& c : {Case{"", processors}, Case{" \t", processors}, Case{" 2 ", 2}}) {
    TempDir dir;
    Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "ORVANTA_SP_WORKER_THREADS=" + c.value}), dir.path);
    EXPECT_TRUE(child.wait_for_output("option ORVANTA_SP_WORKER_THREADS worker_threads=" + std::to_string(c.threads) + "\n"))
        << "'" << c.value << "'";
    ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
    ASSERT_TRUE(child.wait_signals_caught());
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(child.err(), "");
  }
}

TEST(Process, DotenvInAParentDirectoryCompletesTheEnvironment) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "b");
  std::ofstream(dir.path / ".env") << "# development settings\n"
                                      "ORVANTA_SP_CERT_PATH=/from-dotenv.crt\n"
                                      "export ORVANTA_SP_KEY_PATH=\"" + key_path() + "\"\n"
                                      "ORVANTA_SP_LOG=info,orvanta_sp=debug\n"
                                      "NO_COLOR=1\n"
                                      "ORVANTA_SP_WORKER_THREADS=not-a-number\n"
                                      "ORVANTA_SP_ALT_SVC_PORT=443\n"
                                      "this line stops the loading\n"
                                      "ORVANTA_SP_TRANSPORT_MODE=bogus\n";
  // The environment's own value wins over the file's.
  Child child(run_env(dir.path, {cert_var()}), dir.path / "a" / "b");
  ASSERT_TRUE(child.wait_for_output("listening for SIGINT and SIGTERM")) << child.out();
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  const std::string& out = child.out();
  EXPECT_NE(out.find("option ORVANTA_SP_CERT_PATH cert=" + cert_path() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("option ORVANTA_SP_KEY_PATH key=" + key_path() + "\n"), std::string::npos);
  EXPECT_NE(out.find("alt_svc_port=443\n"), std::string::npos);
  EXPECT_NE(out.find("transport_mode=Both\n"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "NO_COLOR from the file turns colours off";
  EXPECT_EQ(child.err(), "warning: " + (dir.path / ".env").string() +
                             ":8: not a KEY=VALUE line; the rest of the file is not applied\n");
}

TEST(Process, AVanishedOutputReaderDoesNotEndTheServer) {
  TempDir dir;
  Child child(run_env(dir.path, {cert_var(), key_var(), "ORVANTA_SP_LOG=debug"}), dir.path);
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  child.close_stdout();
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_FALSE(fs::exists(dir.path / "orvanta-sp.pid"));
}

TEST(Process, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  TempDir dir;
  Child child(run_env(dir.path, {cert_var(), key_var()}), dir.path, 256);
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  std::ifstream limits("/proc/" + std::to_string(child.pid()) + "/limits");
  std::string line;
  std::optional<std::string> soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    fields >> soft.emplace() >> hard.emplace();
  }
  EXPECT_TRUE(soft && hard && *soft == *hard) << soft.value_or("?") << " " << hard.value_or("?");
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// True when a socket of `type` can bind 127.0.0.1:`port` right now.
bool bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A port on 127.0.0.1 free for both TCP and UDP, since the program in mode both binds the one
// port twice. It lies below the kernel's ephemeral range (which starts at 32768 here and
// holds every client socket and the relay's proxy ports of the tests running beside this
// one), so no other test can take it between this check and the program's bind.
uint16_t free_port() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u};
  for (int tries = 0; tries < 4096; ++tries) {
    const auto port = static_cast<uint16_t>(20000 + next.fetch_add(613) % 12000);
    if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
  }
  ADD_FAILURE() << "no port below 32000 is free for both TCP and UDP";
  return 0;
}

TEST(Process, ATunnelOpenedRightAfterTheStartRelays) {
  UdpEcho echo;  // listening before anything else starts
  TempDir dir;
  const uint16_t port = free_port();
  // The echo is on loopback, which the proxy reaches only through an allow rule written for it.
  auto env = run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "ORVANTA_SP_ALLOWED_TARGETS=127.0.0.1"}, port);
  Child child(env, dir.path);
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  const auto& c = orv_test::certs();
  const std::string peer = (fs::path(ORVANTA_SP_BINARY).parent_path() / "h2-test-peer").string();
  const std::string cmd = peer + " --connect 127.0.0.1:" + std::to_string(port) + " --key " + c.file("ed.key").string() +
                          " --pub " + c.file("ed.pub").string() + " masque --target 127.0.0.1:" +
                          std::to_string(echo.port) + " --send hi --recv 1 --timeout 10";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  EXPECT_EQ(::pclose(out), 0) << text;
  EXPECT_NE(text.find("recv from=127.0.0.1:" + std::to_string(echo.port) + " data=hi\n"), std::string::npos) << text;
  EXPECT_NE(text.find("received=1\n"), std::string::npos) << text;
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

// A variable set but empty (or blank) in the environment counts as unset there too: the `.env`
// value applies, instead of neither (a server on the default address, which no source names).
// One with a value keeps it.
TEST(Process, AnEmptyVariableTakesTheDotenvValue) {
  TempDir dir;
  const uint16_t port = free_port();
  std::ofstream(dir.path / ".env") << "ORVANTA_SP_KEY_PATH=" << key_path() << "\n"
                                   << "ORVANTA_SP_LISTEN=127.0.0.1:" << port << "\n"
                                   << "ORVANTA_SP_ALT_SVC_PORT=443\n"
                                   << "NO_COLOR=1\n"
                                   << "ORVANTA_SP_TRANSPORT_MODE=h3-only\n";
  Child child(with_path({cert_var(), "ORVANTA_SP_KEY_PATH=", "ORVANTA_SP_LISTEN=", "ORVANTA_SP_ALT_SVC_PORT= \t",
                         "NO_COLOR=", "ORVANTA_SP_TRANSPORT_MODE=h2-only",
                         "ORVANTA_SP_PID_FILE=" + (dir.path / "orvanta-sp.pid").string(),
                         "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES=127.0.0.1"}),
              dir.path);
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out() << child.err();
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  const std::string& out = child.out();
  EXPECT_NE(out.find("option ORVANTA_SP_KEY_PATH key=" + key_path() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("option ORVANTA_SP_LISTEN listen=127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_NE(out.find("listening for HTTP/2 on TCP listen=127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_NE(out.find("option ORVANTA_SP_ALT_SVC_PORT alt_svc_port=443\n"), std::string::npos);
  EXPECT_NE(out.find("transport_mode=H2Only\n"), std::string::npos) << "a value that is set keeps it";
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "NO_COLOR from the file turns colours off";
  EXPECT_EQ(child.err(), "");
}

// Waits until the file holds `text` (what a peer running in the background printed so far).
bool wait_for_file(const fs::path& file, std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs a command and collects its standard output and exit status.
struct Ran {
  std::string out;
  int status = -1;
};
Ran run(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A reader of standard output that stops reading (a stuck pager, Ctrl+S in a terminal) while the
// server logs every packet: peers still connect over both transports and tunnels still relay;
// the lines that found no room are counted once the reader reads again.
TEST(Process, AStalledOutputReaderHoldsUpNoPeer) {
  UdpEcho echo;
  TempDir dir;
  const uint16_t port = free_port();
  Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "ORVANTA_SP_LOG=trace", "ORVANTA_SP_ALLOWED_TARGETS=127.0.0.1"},
                      port),
              dir.path);
  child.shrink_stdout();
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  // From here on nothing reads standard output until the end of the run. A tunnel relays a few
  // thousand datagrams, which at this level fills the log's queue many times over.
  const auto& c = orv_test::certs();
  const std::string bin = fs::path(ORVANTA_SP_BINARY).parent_path().string();
  const std::string h3 = bin + "/quic-test-peer --connect 127.0.0.1:" + std::to_string(port) + " --timeout 10 --key " +
                         c.file("ed2.key").string();
  const std::string echo_at = " --udp-echo-target 127.0.0.1:" + std::to_string(free_port());
  auto busy = run(h3 + " --masque" + echo_at + " --count 3000 --size 500");
  EXPECT_NE(busy.out.find("status=200\n"), std::string::npos) << busy.out;

  // Peers are still served on both transports, and tunnels still relay.
  auto h2 = run(bin + "/h2-test-peer --connect 127.0.0.1:" + std::to_string(port) + " --key " + c.file("ed.key").string() +
                " --pub " + c.file("ed.pub").string() + " masque --target 127.0.0.1:" + std::to_string(echo.port) +
                " --count 20 --size 100 --recv 10 --timeout 10");
  EXPECT_EQ(h2.status, 0) << h2.out;
  auto signal = run(h3 + " --signal");
  EXPECT_TRUE(signal.out.starts_with("status=200\n")) << signal.out;
  auto tunnel = run(h3 + " --masque" + echo_at + " --send hi");
  EXPECT_EQ(tunnel.status, 0) << tunnel.out;
  EXPECT_NE(tunnel.out.find(": hi\n"), std::string::npos) << tunnel.out;

  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  const std::string& out = child.out();
  EXPECT_NE(out.find("WARN common::log: log lines dropped: standard output too slow dropped="), std::string::npos);
}

// The checks an operator runs from outside with the QUIC test peer, against the program in mode
// both: signalling over HTTP/3, refusals, the reload, and the drain that closes QUIC
// connections with code 0.
TEST(Process, QuicPeersAreServedBesideHttp2) {
  TempDir dir;
  const uint16_t port = free_port();
  auto env = run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "ORVANTA_SP_QUIC_RECV_BUFFER=1073741824",
                                "ORVANTA_SP_LOG=info,orvanta_p2p::server::connection::h3=debug"}, port);
  Child child(env, dir.path);
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  int rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  if (rmem_max < (1 << 30)) {
    EXPECT_NE(child.out().find("the kernel capped the QUIC receive buffer; raise net.core.rmem_max to lift it "
                               "wanted=1073741824"),
              std::string::npos);
  }
  const auto& c = orv_test::certs();
  const std::string h = (fs::path(ORVANTA_SP_BINARY).parent_path() / "quic-test-peer").string() + " --connect 127.0.0.1:" +
                        std::to_string(port) + " --timeout 10";
  const std::string p1 = " --key " + c.file("ed.key").string(), p2 = " --key " + c.file("ed2.key").string();

  auto a = run(h + p1 + " --signal --print-capsules --hold 1");
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_TRUE(a.out.starts_with("status=200\n")) << a.out;
  EXPECT_NE(a.out.find("capsule type=0x22529 observed=[::ffff:127.0.0.1]:"), std::string::npos) << a.out;
  EXPECT_TRUE(child.wait_for_output("Connection created and registered")) << child.out();
  EXPECT_TRUE(child.wait_for_output("connection closed (gracefully)")) << child.out();
  EXPECT_EQ(run(h + p1 + " --signal --no-capsule-protocol").out, "status=400\n");
  EXPECT_NE(run(h + p1 + " --request GET /").out.find("status=404\n"), std::string::npos);
  EXPECT_NE(run(h + " --key " + c.file("rsa.key").string() + " --hold 1").status, 0);
  EXPECT_TRUE(child.wait_for_output("incoming connection failed during setup (QUIC transport)")) << child.out();

  // Offer from the first peer to the second, across the server.
  const std::string pk2 = run(h + p2 + " --print-pk").out;
  ASSERT_EQ(pk2.size(), 65u) << pk2;
  const std::string b_out = (dir.path / "b.txt").string();
  // The second peer stays until the offer came (its ObservedAddress and the offer), however long
  // the first one takes to start on a loaded machine; the hold only bounds a failure.
  FILE* b = ::popen((h + p2 + " --signal --print-capsules --hold 60 --until-capsules 2 > " + b_out).c_str(), "r");
  ASSERT_TRUE(wait_for_file(b_out, "capsule type=0x22529"));
  auto sent = run(h + p1 + " --signal --send-offer " + pk2.substr(0, 64) + " --hold 1");
  EXPECT_NE(sent.out.find("sent offer session=1 dst=" + pk2.substr(0, 64)), std::string::npos) << sent.out;
  ::pclose(b);
  std::ifstream in(b_out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(got.find("capsule type=0x22527 session=1 src="), std::string::npos) << got;

  // A reload rebuilds the QUIC configuration too; new connections are served with it.
  ASSERT_TRUE(child.wait_signal_caught(SIGHUP));
  child.signal(SIGHUP);
  ASSERT_TRUE(child.wait_for_output("TLS server config reloaded\n")) << child.out();
  EXPECT_NE(run(h + p1 + " --request GET /").out.find("status=404\n"), std::string::npos);

  // The drain closes a held connection with code 0, and the program exits 0.
  const std::string hold_out = (dir.path / "hold.txt").string();
  FILE* held = ::popen((h + p2 + " --signal --hold 20 > " + hold_out).c_str(), "r");
  ASSERT_TRUE(wait_for_file(hold_out, "status=200"));
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  ::pclose(held);
  std::ifstream hin(hold_out);
  std::string held_text((std::istreambuf_iterator<char>(hin)), std::istreambuf_iterator<char>());
  EXPECT_NE(held_text.find("close app=0 reason=\n"), std::string::npos) << held_text;
}

TEST(Process, ShutdownSignalsEndTheRunWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    Child child(run_env(dir.path, {cert_var(), key_var(), "ORVANTA_SP_PROMETHEUS_TOKEN=s3cret",
                                   "ORVANTA_SP_WORKER_THREADS=2"}),
                dir.path);
    ASSERT_TRUE(child.wait_for_output("Press Ctrl+C to exit, or SIGTERM to gracefully shutdown\n")) << child.out();
    ASSERT_TRUE(child.wait_signals_caught());
    EXPECT_TRUE(fs::exists(dir.path / "orvanta-sp.pid"));
    // Further signals during the drain are absorbed.
    child.signal(sig);
    child.signal(SIGTERM);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_FALSE(fs::exists(dir.path / "orvanta-sp.pid")) << "the drain removes the PID file";
    const std::string out = plain(child.out());
    EXPECT_EQ(count(out, "  INFO orvanta_sp: option ORVANTA_SP_"), 18u) << out;
    EXPECT_EQ(count(out, "  INFO orvanta_sp: option ORVANTA_SP_QUIC_RECV_BUFFER quic_recv_buffer=8388608\n"), 1u);
    EXPECT_EQ(count(out, "  INFO orvanta_sp: option ORVANTA_SP_LOG log_filter=info\n"), 1u);
    EXPECT_EQ(count(out, "  INFO orvanta_sp: option ORVANTA_SP_WORKER_THREADS worker_threads=2\n"), 1u);
    EXPECT_EQ(count(out, "  INFO orvanta_sp: option proxy_public_addresses=[127.0.0.1]\n"), 1u) << out;
    EXPECT_EQ(count(out, "  INFO orvanta_sp: Server started\n"), 1u);
    EXPECT_EQ(count(out, "  INFO orvanta_sp: Shutdown signal received, starting graceful shutdown\n"), 1u) << out;
    EXPECT_LT(out.find("Shutdown signal received"), out.find("all connections drained, exit"));
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out.find("DEBUG"), std::string::npos) << "the default filter is info";
    EXPECT_NE(child.out().find('\x1b'), std::string::npos) << "colours are on without NO_COLOR";
    EXPECT_EQ(child.err(), "");
  }
}

// SIGHUP, from the moment the program runs until long after the start: none ends it, and those
// that came while it started are reloaded once it serves (the files may have changed after
// start-up read them).
TEST(Process, SighupDuringStartUpLeavesTheServerRunning) {
  TempDir dir;
  Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1"}), dir.path);
  ASSERT_TRUE(child.wait_signals_taken_over());
  child.signal(SIGHUP);
  // The first one came during start-up (which takes tens of milliseconds from there): a program
  // that took the signals over only once it served would have said so by now.
  EXPECT_EQ(child.out_so_far().find("Server started"), std::string::npos) << child.out();
  // Then a SIGHUP every few milliseconds until the start-up lines are out, so that the whole
  // start-up is covered, wherever its steps fall.
  std::atomic<bool> started{false};
  std::atomic<int> sent{1};
  std::thread hups([&] {
    while (!started) {
      ::kill(child.pid(), SIGHUP);
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool up = child.wait_for_output("Press Ctrl+C");
  started = true;
  hups.join();
  ASSERT_TRUE(up) << child.out();
  ASSERT_TRUE(child.wait_for_output("TLS server config reloaded\n")) << child.out();
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  const std::string& out = child.out();
  EXPECT_LT(out.find("Server started"), out.find("SIGHUP received, reloading TLS server config")) << out;
  EXPECT_GE(count(out, "SIGHUP received"), 1u);
  EXPECT_LE(count(out, "SIGHUP received"), std::size_t(sent.load()));
  EXPECT_EQ(out.find("failed to reload"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.path / "orvanta-sp.pid"));
}

// SIGTERM or SIGINT as soon as the program runs, during its start-up: the run ends as a shutdown
// does, with status 0 and without the PID file.
TEST(Process, ShutdownSignalDuringStartUpExitsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1"}), dir.path);
    ASSERT_TRUE(child.wait_signals_taken_over());
    child.signal(sig);
    // It came during start-up: a program that took the signals over only once it served would
    // have said so by now.
    EXPECT_EQ(child.out_so_far().find("Server started"), std::string::npos) << child.out();
    EXPECT_EQ(child.wait(), 0) << sig << " " << child.err();
    EXPECT_EQ(child.err(), "");
    EXPECT_NE(child.out().find("Shutdown signal received, starting graceful shutdown"), std::string::npos) << child.out();
    EXPECT_FALSE(fs::exists(dir.path / "orvanta-sp.pid")) << sig;
  }
}

// The program leaves with _exit, which skips the exit handlers and the leak check a sanitized
// build runs among them: such a build checks at the end of a run and of a failed start all the
// same (the check's log of the threads it scans shows that it ran).
TEST(Process, ASanitizedBuildChecksForLeaksAtItsExit) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only a build with AddressSanitizer checks for leaks";
#else
  const std::string log_threads = "LSAN_OPTIONS=log_threads=1";
  {
    TempDir dir;
    Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", log_threads}), dir.path);
    ASSERT_TRUE(child.wait_for_output("Press Ctrl+C")) << child.out();
    ASSERT_TRUE(child.wait_signals_caught());
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_NE(child.err().find("Processing thread"), std::string::npos) << child.err();
  }
  {
    TempDir dir;
    Child child(with_path({log_threads}), dir.path);
    EXPECT_EQ(child.wait(), 1) << child.err();
    EXPECT_NE(child.err().find("Processing thread"), std::string::npos) << child.err();
  }
#endif
}

// Under a service manager that waits for it (systemd's Type=notify), the server says when it
// runs: the manager holds reloads back until then.
TEST(Process, TheServiceManagerIsToldWhenTheServerRuns) {
  TempDir dir;
  const fs::path socket_path = dir.path / "notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "NOTIFY_SOCKET=" + socket_path.string()}), dir.path);
  char buf[64] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, int(std::chrono::milliseconds(kSafetyLimit).count())), 1);
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? std::size_t(n) : 0), "READY=1");
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.out().find("could not tell the service manager"), std::string::npos) << child.out();
}

// A service manager that does not read its socket, whose queue is full, holds nothing up: the
// server serves peers, says that the manager was not told, and drains on SIGTERM.
TEST(Process, AFullNotificationSocketHoldsNeitherTheStartNorTheDrain) {
  TempDir dir;
  // The manager's socket and the senders that fill it, open to the end of the test.
  struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
      for (int fd : fds) ::close(fd);
    }
    int open(int type) { return fds.emplace_back(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)); }
  } sockets;
  const fs::path socket_path = dir.path / "notify";
  const int fd = sockets.open(SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Filled until a fresh sender finds no room: the queue holds so many datagrams
  // (net.unix.max_dgram_qlen), and each sender may have only so many bytes queued.
  bool full = false;
  while (!full && sockets.fds.size() < 1000) {
    const int s = sockets.open(SOCK_DGRAM | SOCK_NONBLOCK);
    ASSERT_GE(s, 0);
    for (int sent = 0;; ++sent) {
      if (::sendto(s, "X", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1) continue;
      ASSERT_EQ(errno, EAGAIN);
      full = sent == 0;
      break;
    }
  }
  ASSERT_TRUE(full);

  const uint16_t port = free_port();
  Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "NOTIFY_SOCKET=" + socket_path.string()}, port),
              dir.path);
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  ASSERT_TRUE(child.wait_for_output("could not tell the service manager that the server runs notify_socket=" +
                                    socket_path.string() + " error=Resource temporarily unavailable (os error 11)\n"));
  const auto& c = orv_test::certs();
  const std::string bin = fs::path(ORVANTA_SP_BINARY).parent_path().string();
  const auto h3 = run(bin + "/quic-test-peer --connect 127.0.0.1:" + std::to_string(port) + " --timeout 10 --key " +
                      c.file("ed2.key").string() + " --signal");
  ASSERT_TRUE(h3.out.starts_with("status=200\n")) << h3.out;
  const auto h2 = run(bin + "/h2-test-peer --connect 127.0.0.1:" + std::to_string(port) + " --key " +
                      c.file("ed.key").string() + " --pub " + c.file("ed.pub").string() + " signal --timeout 10");
  ASSERT_EQ(h2.status, 0) << h2.out;
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  // Bounded by the output's own wait: a drain held by the manager fails here instead of hanging.
  ASSERT_TRUE(child.wait_for_output("all connections drained, exit")) << child.out();
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_FALSE(fs::exists(dir.path / "orvanta-sp.pid"));
}

TEST(Process, InvalidLogFilterFallsBackToInfo) {
  TempDir dir;
  // The first directive alone would turn INFO off; the invalid second one voids the whole filter.
  Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "ORVANTA_SP_LOG=error,orvanta_sp=loud"}),
              dir.path);
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_NE(child.out().find("INFO orvanta_sp: option ORVANTA_SP_CERT_PATH cert=" + cert_path() + "\n"),
            std::string::npos);
  EXPECT_EQ(child.err(), "warning: ORVANTA_SP_LOG is not a log filter (comma-separated level, target or "
                         "target=level), so the log filter is info\n");
}

TEST(Process, ALivePidFileRefusesTheStartAndIsLeftAlone) {
  TempDir dir;
  const fs::path pid_file = dir.path / "orvanta-sp.pid";
  const std::string ours = std::to_string(::getpid()) + "\n";
  std::ofstream(pid_file) << ours;
  Child child(run_env(dir.path, {"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "NO_COLOR=1"}), dir.path);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.err(), "Error: the PID file ORVANTA_SP_PID_FILE=" + pid_file.string() + " already exists and process " +
                             std::to_string(::getpid()) + " is still running\n");
  std::ifstream in(pid_file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, ours);
}

// A PID file that cannot be taken: one line naming the setting, the path and the system's reason.
TEST(Process, APidFileThatCannotBeCreatedIsOneLine) {
  TempDir dir;
  const fs::path pid_file = dir.path / "missing" / "orvanta-sp.pid";
  auto env = run_env(dir.path, {"ORVANTA_SP_CERT_PATH=/c", "ORVANTA_SP_KEY_PATH=/k", "NO_COLOR=1"});
  std::erase_if(env, [](const std::string& e) { return e.starts_with("ORVANTA_SP_PID_FILE="); });
  env.push_back("ORVANTA_SP_PID_FILE=" + pid_file.string());
  Child child(env, dir.path);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.err(), "Error: cannot create the PID file ORVANTA_SP_PID_FILE=" + pid_file.string() +
                             ": No such file or directory (os error 2)\n");
}

// A socket of `type` on 127.0.0.1 holding a port free for both TCP and UDP (listening, for TCP)
// while the test runs. The program binds UDP first: a port that only TCP held, such as one of the
// kernel's choice, could be held for UDP by anything on the host.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  explicit HeldPort(int type) : port(free_port()) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << port;
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
  }
  ~HeldPort() { ::close(fd); }
};

// A filter is applied whole or not at all: one with a word that names neither a level nor a
// target of this program (a misspelt level would otherwise silence every line, ERROR included)
// is "info", and standard error says why. "warning" is the level warn.
TEST(Process, AFilterWordThatNamesNothingLeavesTheFilterAtInfo) {
  auto warning = [](std::string_view names) {
    return "warning: ORVANTA_SP_LOG names " + std::string(names) + " neither a log level nor a target this program " +
           "logs under, so the log filter is info\n";
  };
  struct Case {
    std::string filter, err;
    bool logs_info;  // whether INFO lines of orvanta_sp ("Server started") are written
  };
  const Case cases[] = {
      {"abc", warning("\"abc\", which is"), true},
      {"0", warning("\"0\", which is"), true},
      {"verbose,orvanta_sp=info", warning("\"verbose\", which is"), true},
      {"error,loud,velk_protoo=debug", "warning: ORVANTA_SP_LOG names \"loud\" and \"velk_protoo\", which are neither log "
                                       "levels nor targets this program logs under, so the log filter is info\n", true},
      {"warning", "", false},
      {"WARN,orvanta_p2p::server=debug,orvanta_sp", "", true},
  };
  // A metrics address already taken: the listener's ERROR line is one every filter above keeps.
  const HeldPort metrics(SOCK_STREAM);
  for (const auto& c : cases) {
    TempDir dir;
    Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "ORVANTA_SP_LOG=" + c.filter,
                                   "ORVANTA_SP_PROMETHEUS_LISTEN=127.0.0.1:" + std::to_string(metrics.port)}),
                dir.path);
    ASSERT_TRUE(child.wait_for_output("ERROR orvanta_p2p::server::prometheus: Prometheus bind failed")) << c.filter;
    ASSERT_TRUE(child.wait_signals_caught());
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << c.filter;
    EXPECT_EQ(child.err(), c.err) << c.filter;
    EXPECT_EQ(child.out().find("INFO orvanta_sp: Server started") != std::string::npos, c.logs_info)
        << c.filter << "\n" << child.out();
    // The echo shows the filter in effect.
    if (c.logs_info)
      EXPECT_EQ(count(child.out(), "option ORVANTA_SP_LOG log_filter=" + (c.err.empty() ? c.filter : "info") + "\n"), 1u)
          << child.out();
  }
}

// A metrics address that cannot be bound costs the metrics, not the server; the line names the
// setting, the address and the reason.
TEST(Process, AMetricsAddressThatCannotBeBoundLeavesTheServerRunning) {
  TempDir dir;
  const HeldPort metrics(SOCK_STREAM);
  const std::string at = "127.0.0.1:" + std::to_string(metrics.port);
  Child child(run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "ORVANTA_SP_PROMETHEUS_LISTEN=" + at}), dir.path);
  ASSERT_TRUE(child.wait_for_output("ERROR orvanta_p2p::server::prometheus: Prometheus bind failed: cannot listen on TCP "
                                    "ORVANTA_SP_PROMETHEUS_LISTEN=" + at + ": Address already in use (os error 98); the "
                                    "server runs without metrics\n"))
      << child.out();
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

// Start-up errors after the PID file was taken: each names the setting and the file or address
// that failed with the system's reason, on one line, and the PID file is removed.
TEST(Process, FailuresAfterThePidFileNameWhatFailedAndRemoveIt) {
  const auto& c = orv_test::certs();
  const HeldPort tcp(SOCK_STREAM), udp(SOCK_DGRAM);
  const std::string tcp_at = "127.0.0.1:" + std::to_string(tcp.port), udp_at = "127.0.0.1:" + std::to_string(udp.port);
  struct Case {
    std::string cert, key;
    uint16_t port;
    std::string line;
  };
  const Case cases[] = {
      {"/nonexistent/server.pem", key_path(), 0,
       "Error: cannot read the certificate file ORVANTA_SP_CERT_PATH=/nonexistent/server.pem: No such file or "
       "directory (os error 2)"},
      {cert_path(), "/nonexistent/missing.key", 0,
       "Error: cannot read the key file ORVANTA_SP_KEY_PATH=/nonexistent/missing.key: No such file or directory (os "
       "error 2)"},
      // A key that does not belong to the certificate would fail every handshake.
      {c.file("ed.crt").string(), c.file("ed2.key").string(), 0,
       "Error: the key file ORVANTA_SP_KEY_PATH=" + c.file("ed2.key").string() +
           " does not belong to the certificate file ORVANTA_SP_CERT_PATH=" + c.file("ed.crt").string() +
           ": The certificate and the given key do not match."},
      {cert_path(), key_path(), tcp.port,
       "Error: cannot listen on TCP ORVANTA_SP_LISTEN=" + tcp_at + ": Address already in use (os error 98)"},
      {cert_path(), key_path(), udp.port,
       "Error: cannot listen on UDP ORVANTA_SP_LISTEN=" + udp_at + ": Address already in use (os error 98)"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    Child child(run_env(dir.path, {"ORVANTA_SP_CERT_PATH=" + k.cert, "ORVANTA_SP_KEY_PATH=" + k.key, "NO_COLOR=1"},
                        k.port),
                dir.path);
    EXPECT_EQ(child.wait(), 1) << k.line;
    EXPECT_EQ(child.err(), k.line + "\n");
    EXPECT_NE(child.out().find("option ORVANTA_SP_PID_FILE"), std::string::npos);
    EXPECT_EQ(child.out().find("Server started"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "orvanta-sp.pid"));
  }
}

// What a server started without root meets: a key file only root may read, and a port below the
// kernel's first unprivileged one. Run as nobody when the test runs as root.
TEST(Process, FailuresWithoutPrivilegesNameWhatFailed) {
  const bool root = ::geteuid() == 0;
  TempDir dir;
  // nobody writes its PID file here.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  const fs::path key = dir.path / "private.key";
  fs::copy_file(orv_test::certs().file("server.key"), key);
  ASSERT_EQ(::chmod(key.c_str(), 0), 0);
  // A copy nobody may run: the build directory may lie where only root can enter.
  const fs::path program = dir.path / "orvanta-sp";
  fs::copy_file(ORVANTA_SP_BINARY, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  int first_unprivileged = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> first_unprivileged;
  const bool low_port_refused = first_unprivileged > 443;
  struct Case {
    std::string key;
    uint16_t port;
    std::string line;
  };
  std::vector<Case> cases = {
      {key.string(), 0,
       "Error: cannot read the key file ORVANTA_SP_KEY_PATH=" + key.string() + ": Permission denied (os error 13)"},
  };
  if (low_port_refused) {
    cases.push_back({key_path(), 443,
                     "Error: cannot listen on UDP ORVANTA_SP_LISTEN=127.0.0.1:443: Permission denied (os error 13)"});
  }
  for (const auto& k : cases) {
    Child child(run_env(dir.path, {cert_var(), "ORVANTA_SP_KEY_PATH=" + k.key, "NO_COLOR=1"}, k.port), dir.path,
                std::nullopt, root, program.string());
    EXPECT_EQ(child.wait(), 1) << k.line;
    EXPECT_EQ(child.err(), k.line + "\n");
    EXPECT_FALSE(fs::exists(dir.path / "orvanta-sp.pid"));
  }
  if (!low_port_refused) {
    GTEST_SKIP() << "ports from " << first_unprivileged
                 << " up need no privilege on this host (net.ipv4.ip_unprivileged_port_start), so port 443 binds";
  }
}

// The start-up lines tell the version, where each transport listens (the port the kernel gave for
// 0), and warn about a certificate that has expired or soon will, again at each reload.
TEST(Process, StartUpLinesTellVersionListenersAndCertificateExpiry) {
  const auto& c = orv_test::certs();
  struct Case {
    std::string dates;  // certtool template lines
    std::string warning;
  };
  const Case cases[] = {
      {"expiration_days=10\n", "WARN orvanta_sp: certificate expires soon cert={} not_after=20"},
      {"activation_date=\"2001-01-01 00:00:00 UTC\"\nexpiration_date=\"2002-01-01 00:00:00 UTC\"\n",
       "WARN orvanta_sp: certificate expired cert={} not_after=2002-01-01T00:00:00Z\n"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const fs::path cert = dir.path / "server.crt", tmpl = dir.path / "server.tmpl";
    std::ofstream(tmpl) << "cn=localhost\n" << k.dates << "tls_www_server\nsigning_key\n";
    orv_test::run_tool("certtool --generate-self-signed --load-privkey " + c.file("ed.key").string() + " --template " +
                       tmpl.string() + " --outfile " + cert.string());
    Child child(run_env(dir.path, {"ORVANTA_SP_CERT_PATH=" + cert.string(), "ORVANTA_SP_KEY_PATH=" + c.file("ed.key").string(),
                                   "NO_COLOR=1"}),
                dir.path);
    ASSERT_TRUE(child.wait_for_output("Server started\n")) << child.out();
    std::string warning = k.warning;
    warning.replace(warning.find("{}"), 2, cert.string());
    EXPECT_EQ(count(child.out(), warning), 1u) << child.out();
    std::smatch udp, tcp;
    const std::string started = child.out();
    ASSERT_TRUE(std::regex_search(started, udp, std::regex("INFO orvanta_sp: listening for HTTP/3 on UDP "
                                                           "listen=127\\.0\\.0\\.1:([0-9]+)\n")))
        << started;
    ASSERT_TRUE(std::regex_search(started, tcp, std::regex("INFO orvanta_sp: listening for HTTP/2 on TCP "
                                                           "listen=127\\.0\\.0\\.1:([0-9]+)\n")))
        << started;
    EXPECT_NE(udp[1], "0");
    EXPECT_EQ(udp[1], tcp[1]) << "both transports share the port";
    EXPECT_TRUE(std::regex_search(started, std::regex("INFO orvanta_sp: orvanta-sp version=[0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << started;
    EXPECT_LT(started.find("listening for HTTP/2"), started.find("Server started"));
    ASSERT_TRUE(child.wait_signal_caught(SIGHUP));
    child.signal(SIGHUP);
    ASSERT_TRUE(child.wait_for_output("TLS server config reloaded\n")) << child.out();
    ASSERT_TRUE(child.wait_for_output(warning, 2)) << child.out();
    ASSERT_TRUE(child.wait_signals_caught());
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.err();
  }
}

TEST(Process, SighupReloadsTheCertificateAndSurvivesABadKey) {
  TempDir dir;
  const auto& c = orv_test::certs();
  const fs::path key = dir.path / "server.key";
  fs::copy_file(c.file("ed.key"), key);
  Child child(run_env(dir.path, {"ORVANTA_SP_CERT_PATH=" + c.file("ed.crt").string(),
                                 "ORVANTA_SP_KEY_PATH=" + key.string(), "NO_COLOR=1"}),
              dir.path);
  ASSERT_TRUE(child.wait_for_output("Press Ctrl+C")) << child.out();
  ASSERT_TRUE(child.wait_signals_caught());
  // The reload task installs its handler right after start-up; a SIGHUP before that would end
  // the process, so wait until the kernel reports it caught.
  ASSERT_TRUE(child.wait_signal_caught(SIGHUP));
  child.signal(SIGHUP);
  ASSERT_TRUE(child.wait_for_output("TLS server config reloaded\n")) << child.out();
  // The key of another pair: refused, the old configuration stays.
  fs::copy_file(c.file("ed2.key"), key, fs::copy_options::overwrite_existing);
  child.signal(SIGHUP);
  ASSERT_TRUE(child.wait_for_output("do not match.\n")) << child.out();
  fs::remove(key);
  child.signal(SIGHUP);
  ASSERT_TRUE(child.wait_for_output("(os error 2)\n")) << child.out();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  const std::string& out = child.out();
  EXPECT_EQ(count(out, "INFO orvanta_sp: SIGHUP received, reloading TLS server config\n"), 3u) << out;
  EXPECT_EQ(count(out, "TLS server config reloaded\n"), 1u) << out;
  EXPECT_NE(out.find("ERROR orvanta_sp: failed to reload TLS server config error=the key file ORVANTA_SP_KEY_PATH=" +
                     key.string() + " does not belong to the certificate file ORVANTA_SP_CERT_PATH=" +
                     c.file("ed.crt").string() + ": The certificate and the given key do not match.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR orvanta_sp: failed to reload TLS server config error=cannot read the key file "
                     "ORVANTA_SP_KEY_PATH=" + key.string() + ": No such file or directory (os error 2)\n"),
            std::string::npos)
      << out;
}

// The operator's MASQUE checks over HTTP/3 with the QUIC test peer, which runs the UDP echo
// itself: the round trip, the mount in the log, and a denied target that gets nothing back.
TEST(Process, QuicPeerRelaysThroughATunnelOverHttp3) {
  TempDir dir;
  const uint16_t port = free_port();
  const uint16_t echo_port = free_port();
  auto env = run_env(dir.path, {cert_var(), key_var(), "NO_COLOR=1", "ORVANTA_SP_ALLOWED_TARGETS=127.0.0.0/8",
                                "ORVANTA_SP_DENIED_TARGETS=127.0.0.2/32",
                                "ORVANTA_SP_LOG=info,orvanta_p2p::server::connection::h3=debug"}, port);
  Child child(env, dir.path);
  ASSERT_TRUE(child.wait_for_output("Server started")) << child.out();
  const std::string h = (fs::path(ORVANTA_SP_BINARY).parent_path() / "quic-test-peer").string() + " --connect 127.0.0.1:" +
                        std::to_string(port) + " --key " + orv_test::certs().file("ed.key").string() + " --masque";
  const std::string target = ":" + std::to_string(echo_port);

  auto ok = run(h + " --udp-echo-target 127.0.0.1" + target + " --send hi --timeout 10");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("datagram from 127.0.0.1" + target + ": hi\n"), std::string::npos) << ok.out;
  EXPECT_TRUE(child.wait_for_output("MASQUE tunnel mounted")) << child.out();

  auto denied = run(h + " --udp-echo-target 127.0.0.2" + target + " --send hi --timeout 2");
  EXPECT_NE(denied.status, 0) << denied.out;
  EXPECT_NE(denied.out.find("status=200\n"), std::string::npos) << denied.out;
  EXPECT_EQ(denied.out.find("datagram from"), std::string::npos) << denied.out;

  ASSERT_TRUE(child.wait_signals_caught());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

}  // namespace process_test_file
