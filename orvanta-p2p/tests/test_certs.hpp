#pragma once
// Keys and certificates for tests, made once per test program with certtool into a temporary
// directory that is removed at exit.
#include <unistd.h>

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

// server.key/.pem/.der (ECDSA), serverkey.der, other.key (ECDSA), ed.key/.pub/.crt and ed2.key (Ed25519),
// ec.key/.pub (ECDSA), rsa.key/.pub (RSA 2048).
inline const Certs& certs() {
  static Certs c = [] {
    Certs c{certs_dir()};
    fs::create_directories(c.dir);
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
    // Removed at exit by the process that made it (also after std::exit in a death test).
    static const pid_t creator = ::getpid();
    std::atexit([] {
      if (::getpid() != creator) return;
      std::error_code ec;
      fs::remove_all(certs_dir(), ec);
    });
    return c;
  }();
  return c;
}

}  // namespace orv_test
