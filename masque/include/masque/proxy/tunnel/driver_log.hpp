#pragma once
// Where a connection driver's tunnel events go: the admission, the end of a tunnel. Each driver
// has its own log target and writes a stream id its own way.
#include <cstdint>
#include <string>
#include <string_view>

namespace masque::proxy::tunnel {

struct DriverLog {
  std::string_view target;
  std::string (*stream_id)(uint64_t);  // formats only when the event is enabled
};

}  // namespace masque::proxy::tunnel
