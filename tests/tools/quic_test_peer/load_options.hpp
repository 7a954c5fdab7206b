#pragma once
// The command lines of the load tools: `--name value` pairs, one of them `--target ADDR:PORT`.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "udp.hpp"

// The value of a numeric option: a plain non-negative number, none for anything else.
inline std::optional<double> number_option(const std::string& v) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !(d >= 0)) return std::nullopt;
  return d;
}

// Reads the pairs into `target` and, for every other name, `take(name, value)`, which says whether
// it knew the name and could read the value. False for an odd word out, an unknown name or a bad
// value, and without --target.
template <class Take>
bool read_load_options(int argc, char** argv, quic_test_peer::Address& target, Take&& take) {
  bool have_target = false;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--target") {
      auto t = quic_test_peer::Address::parse(value);
      if (!t) return false;
      target = *t;
      have_target = true;
    } else if (!take(name, value)) {
      return false;
    }
  }
  return have_target;
}

// A socket per peer: thousands of them need the open-file limit as high as it may go.
inline void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The start of a load tool that opens a socket per peer: its options as `parse` reads them (or its
// usage on stderr and exit status 2), stdout written by lines, and the open-file limit raised.
template <class Parse>
auto start_load_tool(int argc, char** argv, Parse&& parse, const char* usage) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto parsed = parse(argc, argv);
  if (!parsed) {
    std::fputs(usage, stderr);
    std::exit(2);
  }
  raise_open_file_limit();
  return *parsed;
}
