#pragma once
// Keys and certificates for tests, made once per test program with certtool into a temporary
// directory that is removed at exit. CTest runs every test case as a program of its own, and a
// set costs about a second of certtool (an RSA key among them): where the build names a place for
// it (ORV_TEST_CERTS_CACHE), the first set made is kept there and later programs copy it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace orv_test {

namespace fs = std::filesystem;

struct Certs {
  fs::path dir;
  fs::path file(const std::string& name) const { return dir / name; }
};

inline fs::path certs_dir() { return fs::temp_directory_path() / ("orv-tls-test-" + std::to_string(::getpid())); }

inline void run_tool(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

// The kept set, copied into `dir`; false (and nothing to rely on in `dir`) when there is none.
inline bool copy_kept_certs([[maybe_unused]] const fs::path& dir) {
#ifdef ORV_TEST_CERTS_CACHE
  const fs::path kept = ORV_TEST_CERTS_CACHE;
  std::error_code ec;
  const auto made = fs::last_write_time(kept / "complete", ec);
  // The certificates are valid for 30 days; a set older than a day is made again.
  if (ec || fs::file_time_type::clock::now() - made > std::chrono::hours(24)) return false;
  for (const auto& e : fs::directory_iterator(kept, ec)) {
    if (e.path().filename() == "complete") continue;
    fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return !ec;
#else
  return false;
#endif
}

// Keeps the set just made in `dir` for later programs; the first of concurrent makers wins.
inline void keep_certs([[maybe_unused]] const fs::path& dir) {
#ifdef ORV_TEST_CERTS_CACHE
  const fs::path kept = ORV_TEST_CERTS_CACHE;
  std::error_code ec;
  const fs::path staging = kept.string() + ".new-" + std::to_string(::getpid());
  fs::remove_all(staging, ec);
  fs::copy(dir, staging, ec);
  if (!ec) std::ofstream(staging / "complete") << "made\n";
  if (!ec) {
    std::error_code stale;
    if (fs::exists(kept / "complete", stale) &&
        fs::file_time_type::clock::now() - fs::last_write_time(kept / "complete", stale) > std::chrono::hours(24))
      fs::remove_all(kept, stale);
    fs::rename(staging, kept, ec);
  }
  if (ec) fs::remove_all(staging, ec);
#endif
}

// server.key/.pem/.der (ECDSA), serverkey.der, other.key (ECDSA), ed.key/.pub/.crt and ed2.key (Ed25519),
// ec.key/.pub (ECDSA), rsa.key/.pub (RSA 2048).
inline const Certs& certs() {
  static Certs c = [] {
    Certs c{certs_dir()};
    fs::create_directories(c.dir);
    // Removed at exit by the process that made it (also after std::exit in a death test).
    static const pid_t creator = ::getpid();
    std::atexit([] {
      if (::getpid() != creator) return;
      std::error_code ec;
      fs::remove_all(certs_dir(), ec);
    });
    if (copy_kept_certs(c.dir)) return c;
    auto d = c.dir.string();
    std::ofstream(c.file("tmpl")) << "cn = \"orvanta test\"\nexpiration_days = 30\n";
    auto key = [&](const std::string& name, const std::string& type) {
      run_tool("certtool --generate-privkey --key-type=" + type + " --outfile " + d + "/" + name + ".key");
      run_tool("certtool --load-privkey " + d + "/" + name + ".key --pubkey-info --outfile " + d + "/" + name + ".pub");
    };
    key("server", "ecdsa");
    key("other", "ecdsa");
    key("ed", "ed25519");
    key("ed2", "ed25519");
    key("ec", "ecdsa");
    run_tool("certtool --generate-privkey --key-type=rsa --bits=2048 --outfile " + d + "/rsa.key");
    run_tool("certtool --load-privkey " + d + "/rsa.key --pubkey-info --outfile " + d + "/rsa.pub");
    run_tool("certtool --generate-self-signed --load-privkey " + d + "/server.key --template " + d + "/tmpl --outfile " + d + "/server.pem");
    run_tool("certtool --generate-self-signed --load-privkey " + d + "/ed.key --template " + d + "/tmpl --outfile " + d + "/ed.crt");
    run_tool("certtool --certificate-info --infile " + d + "/server.pem --outder --outfile " + d + "/server.der");
    run_tool("certtool --key-info --infile " + d + "/server.key --outder --outfile " + d + "/serverkey.der");
    if (!::testing::Test::HasFailure()) keep_certs(c.dir);
    return c;
  }();
  return c;
}

}  // namespace orv_test
