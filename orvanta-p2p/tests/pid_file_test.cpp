/*
 * Tests how PidFile claims, refuses and releases a PID file, using real files and processes. Each
 * test gets its own temporary directory and log capture from the fixture, puts some content at the
 * path, calls PidFile::create, and then compares the file, the error text and the captured
 * warnings. The guard's destructor is under test too, so guards live in inner blocks and the
 * checks on removal come after the block closes. Cases that need an unprivileged user run in a
 * forked child, which reports back through its exit status.
 */
#include "orvanta-p2p/pid_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"

namespace pid_file_test_file {

namespace {

using orvanta_sp::PidFile;

// A file that cannot be opened also reads as an empty string, so the tests check absence with
// exists() instead.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orv-pidfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/orvanta-sp.pid";
    clear_log();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void clear_log() { logs_ = &common::testing::LogCapture::start("info"); }
  // Log lines without the time stamp: "WARN orvanta_sp: message a=b".
  std::vector<std::string> events() const { return logs_->events(); }

  // A child that dropped to the user nobody fails to create the PID file with `expected`.
  void expect_refused_to_nobody(const std::string& expected) {
    // The outcome travels in the exit status: 0 for the expected error, 1 for any other result, 3
    // when the switch of user failed. The child leaves with _exit so that it never returns into
    // the test runner or runs TearDown on the directory it shares with the parent.
    pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: once the user id is no longer root, setgid would be refused.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto guard = PidFile::create(path_);
      ::_exit(!guard.has_value() && guard.error().display() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::string dir_, path_;
  common::testing::LogCapture* logs_ = nullptr;
};

// Computed once, before any test forks, so in a forked child this still names the test process and
// not the child.
const std::string kOwnPid = std::to_string(::getpid());
// A process that runs as long as the test does: the one that started it.
const std::string kLivePid = std::to_string(::getppid());

// Returns the PID of a process that has ended. The wait matters: until it is reaped, a zombie
// still exists for signal 0 and would look alive.
pid_t reaped_child_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(PidFileTest, CreatesFileWithOwnPidAndRemovesItOnDrop) {
  {
    auto guard = PidFile::create(path_);
    ASSERT_TRUE(guard.has_value()) << guard.error().display();
    EXPECT_EQ(read_file(path_), kOwnPid + "\n");
    EXPECT_EQ(guard->pid(), static_cast<uint32_t>(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The umask can only be read by setting it, so the lambda sets 0 and puts the old value
    // straight back. With a umask of 022 the expected mode is 0666 & ~022 = 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    // Moving the guard hands over the duty to remove the file.
    PidFile moved = std::move(*guard);
    EXPECT_TRUE(std::filesystem::exists(path_));
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(events().empty());
}

TEST_F(PidFileTest, ReplacesEmptyAndStaleFiles) {
  const pid_t dead = reaped_child_pid();
  struct Case {
    std::string content;
    std::optional<std::string> warning;
  };
  // Zero and numbers above 2147483647 fit an unsigned 32-bit value but name no single process.
  // Handed to kill, 0 would mean the caller's own process group and 4294967295 would turn into -1,
  // every process the caller may signal, so they have to count as stale without looking alive.
  const std::vector<Case> cases = {
      {"", "WARN orvanta_sp: removing empty PID file (treating as missing) pid_file=" + path_},
      {"  \n\n\t", "WARN orvanta_sp: removing empty PID file (treating as missing) pid_file=" + path_},
      {fmt::format("{}\n", dead),
       fmt::format("WARN orvanta_sp: removing stale PID file pid_file={} stale_pid={}", path_, dead)},
      {"0\n", "WARN orvanta_sp: removing stale PID file pid_file=" + path_ + " stale_pid=0"},
      {"4294967295", "WARN orvanta_sp: removing stale PID file pid_file=" + path_ + " stale_pid=4294967295"},
      {"2147483648\n", "WARN orvanta_sp: removing stale PID file pid_file=" + path_ + " stale_pid=2147483648"},
      // Left by an earlier run that had the PID this one has (PID 1 of a container restarted after
      // a SIGKILL): this process runs, but the run the file names is over.
      {kOwnPid + "\n", "WARN orvanta_sp: removing stale PID file pid_file=" + path_ + " stale_pid=" + kOwnPid},
      {"+" + kOwnPid + "  ", "WARN orvanta_sp: removing stale PID file pid_file=" + path_ + " stale_pid=" + kOwnPid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    clear_log();
    write_file(path_, c.content);
    {
      auto guard = PidFile::create(path_);
      ASSERT_TRUE(guard.has_value()) << guard.error().display();
      EXPECT_EQ(read_file(path_), kOwnPid + "\n");
    }
    // Compared after the guard is gone, so the single warning covers creation and removal
    // together: removing our own file logs nothing.
    EXPECT_EQ(events(), std::vector<std::string>{*c.warning});
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(PidFileTest, RefusesInvalidContentAndLiveProcesses) {
  struct Case {
    std::string content;
    std::string message;
  };
  const std::string p = "the PID file ORVANTA_SP_PID_FILE=" + path_;
  // Only blanks at the ends are dropped before parsing: "abc\n" is reported as 'abc', while the
  // inner blank makes '12 34' invalid. 99999999999 is all digits but exceeds 4294967295, hence the
  // different reason.
  const std::vector<Case> cases = {
      {"abc\n", p + " contains invalid PID 'abc': invalid digit found in string"},
      {"-5", p + " contains invalid PID '-5': invalid digit found in string"},
      {"12 34", p + " contains invalid PID '12 34': invalid digit found in string"},
      {"+", p + " contains invalid PID '+': invalid digit found in string"},
      {"99999999999", p + " contains invalid PID '99999999999': number too large to fit in target type"},
      {std::string("\xff\xfe", 2), "cannot read " + p + ": stream did not contain valid UTF-8"},
      {kLivePid + "\n", p + " already exists and process " + kLivePid + " is still running"},
      // An explicit plus sign and trailing blanks still read as the number.
      {"+" + kLivePid + "  ", p + " already exists and process " + kLivePid + " is still running"},
      {"1", p + " already exists and process 1 is still running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path_, c.content);
    auto guard = PidFile::create(path_);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().display(), c.message);
    EXPECT_EQ(read_file(path_), c.content) << "the file is left as it was";
  }
  EXPECT_TRUE(events().empty());
}

// mkdtemp creates the directory with mode 0700, so it is opened to 0755 and the file to 0644;
// otherwise nobody would fail on permissions before the process check is reached.
TEST_F(PidFileTest, ProcessOfAnotherUserCountsAsRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // The child drops to nobody; signal 0 to our (root) process then fails with EPERM.
  write_file(path_, kOwnPid + "\n");
  ::chmod(dir_.c_str(), 0755);
  ::chmod(path_.c_str(), 0644);
  const std::string expected =
      "the PID file ORVANTA_SP_PID_FILE=" + path_ + " already exists and process " + kOwnPid + " is still running";
  expect_refused_to_nobody(expected);
}

TEST_F(PidFileTest, CreateAndReadFailuresCarryTheSystemError) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string p = "the PID file ORVANTA_SP_PID_FILE=" + dir_;
  const std::vector<Case> cases = {
      {dir_ + "/missing/orvanta-sp.pid",
       "cannot create " + p + "/missing/orvanta-sp.pid: No such file or directory (os error 2)"},
      {dir_, "cannot read " + p + ": Is a directory (os error 21)"},
      // Neither can hold a PID; reading the first could block start-up for good.
      {dir_ + "/fifo", "cannot read " + p + "/fifo: not a regular file"},
      {dir_ + "/big", "cannot read " + p + "/big: larger than 64 bytes: not a PID file"},
  };
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // The first 64 bytes are all blanks. A reader that stopped there and ignored the rest would take
  // the file for an empty one and replace it, instead of refusing it as too large.
  write_file(dir_ + "/big", std::string(64, ' ') + "1\n" + std::string(1 << 20, 'x'));
  for (const auto& c : cases) {
    auto guard = PidFile::create(c.path);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().display(), c.message);
  }
}

// With mode 0755 and root as owner, nobody can enter the directory but cannot create a file in it.
TEST_F(PidFileTest, DirectoryWithoutWritePermission) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ::chmod(dir_.c_str(), 0755);
  const std::string expected =
      "cannot create the PID file ORVANTA_SP_PID_FILE=" + path_ + ": Permission denied (os error 13)";
  expect_refused_to_nobody(expected);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PidFileTest, RemovalOnlyWhileTheFileHoldsOurPid) {
  {
    auto guard = PidFile::create(path_);
    ASSERT_TRUE(guard.has_value());
    write_file(path_, "12345\n");  // another instance took over
  }
  EXPECT_EQ(read_file(path_), "12345\n");
  // The guard left the foreign file in place, so it is cleared by hand; otherwise the next create
  // would have to judge PID 12345.
  std::filesystem::remove(path_);
  {
    auto guard = PidFile::create(path_);
    ASSERT_TRUE(guard.has_value());
    std::filesystem::remove(path_);  // already gone at exit: no warning
  }
  {
    auto guard = PidFile::create(path_);
    ASSERT_TRUE(guard.has_value());
    write_file(path_, " " + kOwnPid + " \n");  // blanks around our id still count as ours
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The log is not cleared between the three blocks, so this covers all of them: a foreign PID, a
  // missing file and a padded own PID each pass without a warning.
  EXPECT_TRUE(events().empty());
}

TEST_F(PidFileTest, UnreadableFileAtExitIsWarned) {
  {
    auto guard = PidFile::create(path_);
    ASSERT_TRUE(guard.has_value());
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);  // reading now fails with EISDIR
  }
  // The destructor reads the file before removing it, so a failed read ends in this warning; the
  // directory now at the path is left for TearDown.
  EXPECT_EQ(events(), std::vector<std::string>{fmt::format(
                          "WARN orvanta_sp: failed to remove PID file pid_file={} pid={} error=Is a directory (os error 21)",
                          path_, kOwnPid)});
}

}  // namespace

}  // namespace pid_file_test_file
