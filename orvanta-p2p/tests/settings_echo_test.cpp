// The start-up echo against the sources: every `ORVANTA_SP_` setting the program's code names is
// echoed as an INFO line "option ORVANTA_SP_…", so that a new setting cannot be left out of it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "common/testing/log_capture.hpp"
#include "orvanta-p2p/server/config.hpp"
#include "source_scan.hpp"

namespace settings_echo_test_file {

namespace {

using namespace orvanta_p2p::server;

// Every setting name that a string literal of the program's sources holds, alone or within a
// message ("raise ORVANTA_SP_MAX_CONNECTIONS").
std::set<std::string> settings_in_sources() {
  const std::regex name("ORVANTA_SP_[A-Z0-9_]*[A-Z0-9]");
  std::set<std::string> names;
  for (const auto& source : orv_test::program_sources(ORV_SOURCE_DIR))
    for (const auto& literal : source.literals)
      for (std::sregex_iterator it(literal.begin(), literal.end(), name), end; it != end; ++it) names.insert(it->str());
  return names;
}

// The setting each echo line names: "INFO orvanta_sp: option ORVANTA_SP_LISTEN listen=…".
std::set<std::string> echoed(const std::vector<std::string>& events) {
  const std::regex line("^INFO orvanta_sp: option (ORVANTA_SP_[A-Z0-9_]+) .*");
  std::set<std::string> names;
  std::smatch m;
  for (const auto& e : events)
    if (std::regex_match(e, m, line)) names.insert(m[1]);
  return names;
}

}  // namespace

TEST(SettingsEcho, NamesEverySettingTheSourcesRead) {
  const std::set<std::string> read = settings_in_sources();
  // A check of the scan itself: settings read in each place are found.
  for (const char* known : {"ORVANTA_SP_CERT_PATH", "ORVANTA_SP_PID_FILE", "ORVANTA_SP_PROMETHEUS_TOKEN",
                            "ORVANTA_SP_LOG", "ORVANTA_SP_WORKER_THREADS", "ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT"})
    EXPECT_TRUE(read.contains(known)) << known;

  auto& log = common::testing::LogCapture::start("info");
  auto options = ServerOptions::from_env({{"ORVANTA_SP_CERT_PATH", "/c"}, {"ORVANTA_SP_KEY_PATH", "/k"}});
  ASSERT_TRUE(options) << options.error().debug();
  // What start-up echoes: the options, then the two settings read before the runtime exists.
  log_options(*options, "/run/sp.pid", std::nullopt, std::nullopt);
  log_process_options("info", 2);
  const std::set<std::string> echo = echoed(log.events());
  for (const auto& name : read) EXPECT_TRUE(echo.contains(name)) << "read but not echoed: " << name;
  EXPECT_EQ(log.count("INFO orvanta_sp: option ORVANTA_SP_"), echo.size()) << "one line per setting";
}

}  // namespace settings_echo_test_file
