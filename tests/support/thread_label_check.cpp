// Keeps the CTest label "threads" honest. The ThreadSanitizer build runs only the tests that carry
// it, so a test executable that starts threads without it would escape that run unnoticed. Linked
// into every test executable of the plain build: it counts the threads the process starts (through
// pthread_create, which std::thread, Asio and everything else end in), and a test run by CTest
// without the label (ORV_THREAD_LABEL=none:<where the list is>:<test file>) that started any
// fails at exit, naming the list to add the file to. In an executable built from several test files
// the label leaves the file out (none:<where the list is>:), and the file of the test that ran is
// taken from GoogleTest.
//
// Not linked into sanitizer builds: their runtimes intercept pthread_create themselves.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

std::atomic<unsigned> started{0};

// The stem of the file of the last test started in this process ("" before any).
char test_file[256];

struct TestFileListener : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    std::string stem = info.file() ? info.file() : "";
    if (const auto slash = stem.rfind('/'); slash != std::string::npos) stem.erase(0, slash + 1);
    if (const auto dot = stem.rfind('.'); dot != std::string::npos) stem.erase(dot);
    std::snprintf(test_file, sizeof test_file, "%s", stem.c_str());
  }
};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

void check_at_exit() {
  const unsigned n = started.load();
  const char* label = std::getenv("ORV_THREAD_LABEL");
  if (n == 0 || !label || std::strncmp(label, "none:", 5) != 0) return;
  // "none:<CMakeLists.txt>:<test file stem>"
  const char* where = label + 5;
  const char* stem = std::strrchr(where, ':');
  const int where_len = stem ? int(stem - where) : int(std::strlen(where));
  const char* file = stem && stem[1] != '\0' ? stem + 1 : test_file[0] != '\0' ? test_file : "the test file";
  std::fprintf(stderr,
               "\nthis test started %u thread(s), but its executable does not carry the CTest label \"threads\", so the "
               "ThreadSanitizer build (make test-tsan) would skip it: add %s to THREAD_TESTS in %.*s\n",
               n, file, where_len, where);
  std::fflush(stderr);
  _exit(1);
}

const bool registered = [] {
  std::atexit(check_at_exit);
  testing::UnitTest::GetInstance()->listeners().Append(new TestFileListener);
  return true;
}();

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  (void)registered;
  if (!real) std::abort();
  started.fetch_add(1, std::memory_order_relaxed);
  return real(thread, attr, fn, arg);
}
