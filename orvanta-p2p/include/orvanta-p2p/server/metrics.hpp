#pragma once
// The process's metrics: a small registry of gauges and counters with label vectors, encoded in
// the Prometheus text exposition format 0.0.4, and the peer metrics refreshed from every status
// report's snapshot.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/handshake_places.hpp"
#include "common/socket_addr.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"

namespace orvanta_p2p::server::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4";

enum class MetricKind : uint8_t { Counter, Gauge };

enum class RegistryError : uint8_t { InvalidName, InvalidLabelName, AlreadyRegistered };
std::string_view display(RegistryError e);

// Metric families behind one mutex; readers (the listener) and the writer (the status tick)
// may meet at any time. Families are only ever added.
class Registry {
 public:
  // The process-wide registry the listener serves.
  static Registry& global();

  // A family's series by label values (in label-name order).
  using Series = std::map<std::vector<std::string>, double>;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A family without labels starts with its one series at 0; a vector starts without series.
  std::expected<std::size_t, RegistryError> register_family(std::string name, std::string help, MetricKind kind,
                                                            std::vector<std::string> label_names);
  // The family `name` as registered before with the same kind and labels (by whatever shares the
  // registry, e.g. two listeners), else registered now.
  std::expected<std::size_t, RegistryError> family(std::string name, std::string help, MetricKind kind,
                                                   std::vector<std::string> label_names);

  // Label values come in label-name order; a wrong count is a programming error (fatal).
  void set(std::size_t family, std::span<const std::string> labels, double value);
  void add(std::size_t family, std::span<const std::string> labels, double delta);
  bool remove(std::size_t family, std::span<const std::string> labels);  // false: no such series
  void reset(std::size_t family);                                         // drops every series
  // Puts each family's new series in place of all its old ones, every family in one step: a
  // reader sees them all before or all after, never half refreshed.
  void replace(std::span<std::pair<std::size_t, Series>> families);
  std::optional<double> value(std::size_t family, std::span<const std::string> labels) const;

  // All families with at least one series, by name; series by label values.
  std::string encode_text() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    MetricKind kind;
    std::vector<std::string> label_names;
    Series series;
  };
  Family& family_locked(std::size_t id, std::span<const std::string> labels);

  mutable std::mutex mu_;
  std::vector<Family> families_;
};

// Thin handles on one family of a registry.
class Gauge {
 public:
  static Gauge create(Registry& r, std::string name, std::string help);
  void set(double v) { r_->set(id_, {}, v); }
  double get() const { return r_->value(id_, {}).value_or(0); }
  std::size_t family() const { return id_; }

 private:
  Gauge(Registry* r, std::size_t id) : r_(r), id_(id) {}
  Registry* r_;
  std::size_t id_;
};

class GaugeVec {
 public:
  static GaugeVec create(Registry& r, std::string name, std::string help, std::vector<std::string> labels);
  void set(std::span<const std::string> labels, double v) { r_->set(id_, labels, v); }
  bool remove(std::span<const std::string> labels) { return r_->remove(id_, labels); }
  void reset() { r_->reset(id_); }
  std::optional<double> get(std::span<const std::string> labels) const { return r_->value(id_, labels); }
  std::size_t family() const { return id_; }

 private:
  GaugeVec(Registry* r, std::size_t id) : r_(r), id_(id) {}
  Registry* r_;
  std::size_t id_;
};

class CounterVec {
 public:
  static CounterVec create(Registry& r, std::string name, std::string help, std::vector<std::string> labels);
  // The family as registered before in `r`, or registered now (Registry::family).
  static CounterVec shared(Registry& r, std::string name, std::string help, std::vector<std::string> labels);
  void add(std::span<const std::string> labels, double delta) { r_->add(id_, labels, delta); }
  bool remove(std::span<const std::string> labels) { return r_->remove(id_, labels); }
  std::optional<double> get(std::span<const std::string> labels) const { return r_->value(id_, labels); }

 private:
  CounterVec(Registry* r, std::size_t id) : r_(r), id_(id) {}
  Registry* r_;
  std::size_t id_;
};

enum class Transport : uint8_t { Udp, Tcp };  // HTTP/3 over QUIC, HTTP/2 over TCP

// What the status report hands over for one connection that has a remote address.
struct PeerMetricsSample {
  common::SocketAddr remote_address;
  orvanta_p2p_proto::PubKey pk;
  uint64_t received = 0;  // datagrams from the peer (the whole HTTP/3 connection; 0 for HTTP/2)
  uint64_t sent = 0;      // datagrams to the peer
  Transport transport = Transport::Udp;
};

// "ipv4" for IPv4 and for IPv6 in the IPv4-compatible (::a.b.c.d) or -mapped form, else "ipv6".
std::string_view ip_version_label(const common::IpAddr& ip);

// orvanta_sp_peers, orvanta_sp_messages{peer,direction} and orvanta_sp_peer_paths{peer,ip_version,
// transport}, with the per-peer totals of the previous refresh so that counters only grow by
// what is new. Both gauges count connections with a remote address: the peer count all of them,
// a paths series those of its key, IP version and transport, so the series sum to the count.
class PeerMetrics {
 public:
  explicit PeerMetrics(Registry& registry);
  void update(std::span<const PeerMetricsSample> samples);

 private:
  using Totals = std::pair<uint64_t, uint64_t>;  // received, sent
  Registry& registry_;
  Gauge peers_;
  CounterVec messages_;
  GaugeVec peer_paths_;
  std::mutex mu_;
  std::unordered_map<orvanta_p2p_proto::PubKey, Totals, orvanta_p2p_proto::PubKeyHash> exported_;
};

// Refreshes the process-wide peer metrics (created in the global registry on first use).
void update_metrics(std::span<const PeerMetricsSample> samples);

// What a limit or budget held back since the server started, by reason.
struct HeldBackReading {
  uint64_t full = 0;          // it was full (a limit: reached)
  uint64_t source_share = 0;  // the source held its share
};
// A limit on connections as a status tick reads it: its places, those in use, the refusals.
struct LimitReading {
  uint64_t max = 0;
  uint64_t in_use = 0;
  HeldBackReading refused;
};
// A budget as a status tick reads it.
struct BudgetReading {
  std::string_view name;  // the `budget` label
  uint64_t held = 0;
  uint64_t capacity = 0;
  // None for a budget that never holds anything back (it grants what it has room for).
  std::optional<HeldBackReading> held_back;
};
// The places of handshakes in progress over one transport: their number, those taken, the
// newcomers refused, and the places taken from handshakes by why (common::Eviction).
struct HandshakesReading {
  uint64_t max = 0;
  uint64_t in_use = 0;
  uint64_t refused = 0;
  std::array<uint64_t, common::kEvictionKinds> evicted{};
};
struct LimitsReading {
  LimitReading connections;
  HandshakesReading tls_handshakes;
  HandshakesReading quic_handshakes;
  std::vector<BudgetReading> budgets;
  uint64_t streams_held_back = 0;  // claims waiting for the capsule budget
};

// The server's limits and budgets: orvanta_sp_connection_limit, orvanta_sp_connections_in_use,
// orvanta_sp_tls_handshakes_in_progress, orvanta_sp_quic_handshakes_in_progress,
// orvanta_sp_connections_refused_total{reason},
// orvanta_sp_handshakes_evicted_total{transport,reason},
// orvanta_sp_budget_bytes{budget}, orvanta_sp_budget_capacity_bytes{budget},
// orvanta_sp_budget_held_back_total{budget,reason} and orvanta_sp_streams_held_back, refreshed from
// counters the limits and budgets keep (a tick takes each budget's lock once, never per
// connection).
class LimitMetrics {
 public:
  explicit LimitMetrics(Registry& registry);
  void update(const LimitsReading& reading);

 private:
  Registry& registry_;
  std::size_t limit_, in_use_, tls_handshakes_, quic_handshakes_, refused_, evicted_, budget_bytes_, budget_capacity_,
      held_back_, streams_held_back_;
};

// Refreshes the process-wide limit metrics (created in the global registry on first use).
void update_limit_metrics(const LimitsReading& reading);

}  // namespace orvanta_p2p::server::metrics
