// The server's options read from an environment: every typed reader over every value, the whole
// option set (from the first missing or bad value to the settings and their log echo), and the
// environment snapshot's checks of names and values.
#include <string>
#include <vector>

#include "common/log.hpp"
#include "fuzz_input.hpp"
#include "orvanta-p2p/server/config.hpp"

using namespace orvanta_p2p::server;

namespace {

// An input line is one option: its first byte picks the name, the rest is the value.
constexpr std::string_view kNames[] = {
    "ORVANTA_SP_CERT_PATH",          "ORVANTA_SP_KEY_PATH",
    "ORVANTA_SP_LISTEN",             "ORVANTA_SP_ALT_SVC_PORT",
    "ORVANTA_SP_PROXY_PUBLIC_ADDRESSES", "ORVANTA_SP_PROXY_PORT_RANGE",
    "ORVANTA_SP_DISABLE_MASQUE_TUNNELING", "ORVANTA_SP_PROXY_PUBLIC_ADDRESS_FORMAT",
    "ORVANTA_SP_TRANSPORT_MODE",     "ORVANTA_SP_QUIC_RECV_BUFFER",
    "ORVANTA_SP_ALLOWED_TARGETS",    "ORVANTA_SP_DENIED_TARGETS",
    "ORVANTA_SP_PROMETHEUS_LISTEN",
};
constexpr std::size_t kNameCount = std::size(kNames);

void read_each(const EnvMap& env, std::string_view key, std::string_view value) {
  (void)env_socket_addr(key, value);
  (void)env_u16(key, value);
  (void)env_usize(key, value);
  if (auto r = env_port_ranges(key, value)) {
    FUZZ_CHECK(!r->ranges.empty());
    for (const auto& p : r->ranges) FUZZ_CHECK(p.low <= p.high);
  } else {
    (void)r.error().display();
    (void)r.error().debug();
  }
  if (auto l = env_ip_list(key, value)) FUZZ_CHECK(!l->empty());
  (void)parse_proxy_public_address_format(value);
  if (auto v = env_lookup(env, key)) FUZZ_CHECK(!v->empty());
  (void)env_bool(env, key, false);
  (void)env_transport_mode(env, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    common::log::set_test_writer(common::log::Filter::info(), [](std::string_view) {});
    return true;
  }();
  (void)quiet;
  orv_fuzz::Input in(data, size);
  EnvMap env{{"ORVANTA_SP_CERT_PATH", "/c"}, {"ORVANTA_SP_KEY_PATH", "/k"}};
  std::vector<std::string> entries;
  while (!in.empty()) {
    std::string_view line = in.text_until('\n');
    if (line.empty()) continue;
    std::string_view name = kNames[uint8_t(line[0]) % kNameCount];
    std::string_view value = line.substr(1);
    env[std::string(name)] = std::string(value);
    entries.push_back(std::string(name) + "=" + std::string(value));
    read_each(env, name, value);
  }

  if (auto o = ServerOptions::from_env(env)) {
    auto s = o->to_settings();
    FUZZ_CHECK(!s.proxy_ports.ranges.empty());
    auto prom = env_prometheus_listen(env);
    log_options(*o, kDefaultPidFile, prom ? *prom : std::nullopt, std::nullopt);
  } else {
    (void)o.error().display();
    (void)o.error().debug();
  }

  std::vector<char*> ptrs;
  for (auto& e : entries) ptrs.push_back(e.data());
  ptrs.push_back(nullptr);
  if (auto snap = snapshot_environment(ptrs.data())) {
    FUZZ_CHECK(snap->size() <= entries.size());
  } else {
    (void)snap.error().debug();
  }
  return 0;
}
