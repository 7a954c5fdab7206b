#pragma once
// A handle on one network path of a connection. It answers for the path's statistics even after
// the connection discarded the path's state, for as long as the handle lives.
#include <atomic>
#include <memory>
#include <optional>

#include "common/socket_addr.hpp"
#include "velk/connection.hpp"

namespace velk {

class Path {
 public:
  Path(QuicConnection conn, std::shared_ptr<std::atomic<std::size_t>> counter, PathId id)
      : conn_(std::move(conn)), counter_(std::move(counter)), id_(id) {}
  Path(const Path&) = delete;
  Path(Path&& o) noexcept = default;
  ~Path() { release(); }

  PathId id() const { return id_; }
  // None once the path's state was discarded.
  std::optional<common::SocketAddr> remote_address() const;
  std::optional<common::IpAddr> local_ip() const;
  std::optional<PathStatus> status() const;
  // Live statistics, or the final ones of a discarded path.
  PathStats stats() const;

 private:
  void release();

  QuicConnection conn_;
  std::shared_ptr<std::atomic<std::size_t>> counter_;
  PathId id_;
};

}  // namespace velk
