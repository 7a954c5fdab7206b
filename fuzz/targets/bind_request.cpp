// The classification of CONNECT-UDP requests: method, target, protocol and header fields as a
// peer sends them. An accepted request is exactly the bind form with both wildcards.
#include <optional>
#include <string>

#include "common/header_map.hpp"
#include "fuzz_input.hpp"
#include "masque-proto/proxy/request.hpp"

using namespace masque_proto::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  // Lines: method, target, protocol ("-" for none), then "name:value" header fields.
  std::string_view method = in.text_until('\n');
  std::string_view uri = in.text_until('\n');
  std::string_view protocol_line = in.text_until('\n');
  std::optional<std::string_view> protocol;
  if (protocol_line != "-") protocol = protocol_line;
  common::HeaderMap headers;
  while (!in.empty()) {
    std::string_view line = in.text_until('\n');
    auto colon = line.find(':');
    if (colon == std::string_view::npos) headers.append(line, "");
    else headers.append(line.substr(0, colon), line.substr(colon + 1));
  }

  bool mismatch = protocol_mismatch(protocol);
  std::string_view path = request_path(uri);
  FUZZ_CHECK(!path.empty());
  auto match = classify_masque_path(path);
  bool bind = header_is_sf_true(headers, "connect-udp-bind");
  bool capsules = header_is_sf_true(headers, "capsule-protocol");
  auto r = classify_bind_request(BindRequestHead{method, uri, headers}, mismatch);
  if (r) {
    FUZZ_CHECK(method == "CONNECT");
    FUZZ_CHECK(!mismatch);
    FUZZ_CHECK(match == MasquePathMatch::BothWildcards);
    FUZZ_CHECK(bind && capsules);
  } else {
    FUZZ_CHECK(r.error() == TunnelRefusal::NotFound || r.error() == TunnelRefusal::BadRequest);
    (void)debug_name(r.error());
  }
  return 0;
}
