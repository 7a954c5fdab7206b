/*
 * Answers queries about one path of a connection and ends a handle's hold on that path. Each query
 * takes the connection's lock and looks the path up by id. Addresses and status are none once the
 * connection has no data for it, while statistics fall back to the retained ones.
 */
#include "velk/path.hpp"

#include <utility>

#include "common/fatal.hpp"
#include "connection_state.hpp"

namespace velk {

std::optional<common::SocketAddr> Path::remote_address() const {
  ConnectionState& s = conn_.state();
  StateLock lk(s);
  const auto* data = std::as_const(*s.conn).path_data_find(id_);
  if (!data) return std::nullopt;
  return data->network_path.remote;
}

std::optional<common::IpAddr> Path::local_ip() const {
  ConnectionState& s = conn_.state();
  StateLock lk(s);
  const auto* data = std::as_const(*s.conn).path_data_find(id_);
  if (!data) return std::nullopt;
  return data->network_path.local_ip;
}

std::optional<PathStatus> Path::status() const {
  ConnectionState& s = conn_.state();
  StateLock lk(s);
  const auto* data = std::as_const(*s.conn).path_data_find(id_);
  if (!data) return std::nullopt;
  return data->local_status;
}

PathStats Path::stats() const {
  ConnectionState& s = conn_.state();
  StateLock lk(s);
  if (auto live = s.conn->path_stats(id_)) return *live;
  if (s.path_handles) {
    auto it = s.path_handles->retained_stats.find(id_);
    if (it != s.path_handles->retained_stats.end()) return it->second;
  }
  common::fatal("either path stats or discarded path stats are always set as long as Path is not dropped");
}

void Path::release() {
  if (!conn_) return;
  // `fetch_sub` returns the count before the decrement: with two handles the first release sees 2
  // and leaves the entry, the second sees 1 and goes on to lock.
  if (counter_->fetch_sub(1, std::memory_order_acq_rel) <= 1) {
    ConnectionState& s = conn_.state();
    StateLock lk(s);
    // A handle made between the decrement and this lock keeps the entry.
    if (counter_->load(std::memory_order_acquire) == 0) s.unregister_path(id_);
  }
  counter_.reset();
  // Moved out last, because the block above reaches the state through `conn_`; the reference is
  // dropped only after the lock is released.
  QuicConnection done = std::move(conn_);
}

}  // namespace velk
