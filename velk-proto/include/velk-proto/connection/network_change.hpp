#pragma once
// What the connection driver may know about a change of the local network: whether a path can
// keep working afterwards. Where the knowledge comes from is up to the driver.
#include "velk-proto/connection/paths.hpp"
#include "velk-proto/path_id.hpp"

namespace velk_proto::connection {

class PathRecoveryHint {
 public:
  virtual ~PathRecoveryHint() = default;
  // `before`: the path's network path as it was before the change.
  virtual bool is_recoverable(PathId path_id, const NetworkPath& before) const = 0;
};

}  // namespace velk_proto::connection
