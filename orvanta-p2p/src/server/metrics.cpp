/*
 * Keeps named counters and gauges in a registry and writes them out in the Prometheus text format.
 * Registration gives back a family's index, which callers use as its id with label values in the
 * order of the family's label names; one mutex guards families and series. PeerMetrics and
 * LimitMetrics register their families when built, then turn each reading of the server into
 * series. Values that belong together are swapped in under one lock, while peer message counters
 * are raised by the difference from the previous reading.
 */
#include "orvanta-p2p/server/metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/fatal.hpp"

namespace orvanta_p2p::server::metrics {

namespace {

// A digit may stand anywhere but first: "h3_total" passes, "3h_total" and the empty name fail. The
// ranges are spelled out, so the result does not depend on the locale.
bool valid_metric_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Stricter than a metric name: no colon, and no leading "__", which Prometheus reserves for its
// own labels.
bool valid_label_name(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Works one character at a time, so a backslash it adds is never escaped again. `quote` is set for
// label values, which stand between double quotes; help text runs to the end of its line and keeps
// its quotes as they are.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

// Whole numbers are written as integers, 3.0 as "3", and others as fmt gives them, 0.5 as "0.5".
// The bound of 9.0e18 lies below the int64_t maximum of about 9.22e18, so the cast can't overflow;
// larger values take the last branch.
void append_value(std::string& out, double v) {
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "+Inf" : "-Inf";
  else if (v == std::trunc(v) && std::fabs(v) < 9.0e18) fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  else fmt::format_to(std::back_inserter(out), "{}", v);
}

}  // namespace

std::string_view display(RegistryError e) {
  switch (e) {
    case RegistryError::InvalidName: return "invalid metric name";
    case RegistryError::InvalidLabelName: return "invalid label name";
    case RegistryError::AlreadyRegistered: return "duplicate metrics collector registration attempted";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "?";
}

Registry& Registry::global() {
  // Never destroyed: the listener may read it until the process exits.
  static Registry* r = new Registry();
  return *r;
}

// Checks the names before taking the lock, then refuses a name already taken whatever its kind or
// labels. The id returned is the family's index, so families may only be appended: removing or
// reordering one would make ids already handed out point at another.
std::expected<std::size_t, RegistryError> Registry::register_family(std::string name, std::string help,
                                                                    MetricKind kind,
                                                                    std::vector<std::string> label_names) {
  if (!valid_metric_name(name)) return std::unexpected(RegistryError::InvalidName);
  for (const auto& l : label_names)
    if (!valid_label_name(l)) return std::unexpected(RegistryError::InvalidLabelName);
  std::lock_guard lock(mu_);
  for (const auto& f : families_)
    if (f.name == name) return std::unexpected(RegistryError::AlreadyRegistered);
  Family f{std::move(name), std::move(help), kind, std::move(label_names), {}};
  // A family without labels has exactly one possible series, under the empty key. It starts at 0,
  // so it is exported before anything sets it; a labelled family stays out of the output until its
  // first series.
  if (f.label_names.empty()) f.series.emplace(std::vector<std::string>{}, 0.0);
  families_.push_back(std::move(f));
  return families_.size() - 1;
}

// Find or register: a family of the same name, kind and label names is shared by its callers, and
// one that differs in kind or labels gives AlreadyRegistered.
std::expected<std::size_t, RegistryError> Registry::family(std::string name, std::string help, MetricKind kind,
                                                           std::vector<std::string> label_names) {
  {
    // Held for this block only, because register_family below takes the same mutex itself.
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < families_.size(); ++i) {
      const Family& f = families_[i];
      if (f.name != name) continue;
      if (f.kind != kind || f.label_names != label_names) return std::unexpected(RegistryError::AlreadyRegistered);
      return i;
    }
  }
  // Two first askers at once: one registers, the other finds it.
  auto id = register_family(name, std::move(help), kind, std::move(label_names));
  // A new id or an invalid name is final. Only AlreadyRegistered leads to a second search, since
  // another thread may have registered the name after the first search let go of the lock.
  if (id || id.error() != RegistryError::AlreadyRegistered) return id;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < families_.size(); ++i)
    if (families_[i].name == name) return i;
  return id;
}

// The caller must hold mu_, and may use the reference only while it does. The id is tested first,
// so the index in the second test is in range. A wrong id or label count is a programming error
// and goes to common::fatal.
Registry::Family& Registry::family_locked(std::size_t id, std::span<const std::string> labels) {
  if (id >= families_.size() || labels.size() != families_[id].label_names.size())
    common::fatal("a metric family unknown or given the wrong number of labels");
  return families_[id];
}

// Creates the series when it is new, otherwise overwrites it. Unlike add, it does not look at the
// kind, so a counter set this way is not held to rising.
void Registry::set(std::size_t family, std::span<const std::string> labels, double value) {
  std::lock_guard lock(mu_);
  family_locked(family, labels).series[{labels.begin(), labels.end()}] = value;
}

void Registry::add(std::size_t family, std::span<const std::string> labels, double delta) {
  std::lock_guard lock(mu_);
  Family& f = family_locked(family, labels);
  // Counters only go up.
  if (f.kind == MetricKind::Counter && !(delta >= 0)) common::fatal("a counter decreased");
  // A series not seen before starts at 0.0, so the first add gives it the value of the delta; a
  // delta of 0 creates it too.
  f.series[{labels.begin(), labels.end()}] += delta;
}

// Tells whether the series existed. Removing a missing one changes nothing, but a wrong number of
// labels is still fatal.
bool Registry::remove(std::size_t family, std::span<const std::string> labels) {
  std::lock_guard lock(mu_);
  return family_locked(family, labels).series.erase({labels.begin(), labels.end()}) > 0;
}

// Drops every series, including the single one of a family without labels; encode_text then leaves
// the family out until a series is set again.
void Registry::reset(std::size_t family) {
  std::lock_guard lock(mu_);
  if (family >= families_.size()) common::fatal("unknown metric family");
  families_[family].series.clear();
}

// Replaces whole families under one lock: a series absent from the new set disappears. Afterwards
// the caller's span holds the old series, so their memory is freed by the caller, outside the
// lock.
void Registry::replace(std::span<std::pair<std::size_t, Series>> families) {
  std::lock_guard lock(mu_);
  // Every id and label count is checked before the first swap, so no family is exchanged ahead of
  // a failed check. family_locked is called here only for its checks.
  for (auto& [family, series] : families) {
    if (family >= families_.size()) common::fatal("unknown metric family");
    for (const auto& [labels, value] : series) (void)family_locked(family, labels);
  }
  for (auto& [family, series] : families) families_[family].series.swap(series);
}

// A lookup that never ends the process: an unknown family, a missing series and a wrong number of
// labels, which matches no key, all give nullopt.
std::optional<double> Registry::value(std::size_t family, std::span<const std::string> labels) const {
  std::lock_guard lock(mu_);
  if (family >= families_.size()) return std::nullopt;
  const auto& s = families_[family].series;
  auto it = s.find({labels.begin(), labels.end()});
  if (it == s.end()) return std::nullopt;
  return it->second;
}

// Holds the lock throughout, so the text is one consistent state and the pointers collected below
// stay valid. Other users of the registry wait meanwhile.
std::string Registry::encode_text() const {
  std::lock_guard lock(mu_);
  std::vector<const Family*> order;
  for (const auto& f : families_)
    if (!f.series.empty()) order.push_back(&f);
  // Sorts pointers by name for the output only; sorting families_ itself would change the ids.
  std::ranges::sort(order, [](const Family* a, const Family* b) { return a->name < b->name; });
  std::string out;
  for (const Family* f : order) {
    out += "# HELP ";
    out += f->name;
    out += ' ';
    append_escaped(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out += f->kind == MetricKind::Counter ? " counter\n" : " gauge\n";
    // One line per series, such as name{peer="k",direction="rx"} 12. Without labels the braces are
    // left out: name 12.
    for (const auto& [labels, value] : f->series) {
      out += f->name;
      if (!labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
          if (i) out += ',';
          // Label values are matched to names by position alone, which is why the number of labels
          // is checked whenever a series is stored.
          out += f->label_names[i];
          out += "=\"";
          append_escaped(out, labels[i], true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      append_value(out, value);
      out += '\n';
    }
  }
  return out;
}

namespace {
// For families built into the server, where a bad or repeated name is a mistake in the code and
// not something to recover from.
std::size_t must_register(Registry& r, std::string name, std::string help, MetricKind kind,
                          std::vector<std::string> labels) {
  auto id = r.register_family(std::move(name), std::move(help), kind, std::move(labels));
  if (!id) common::fatal("a built-in metric family failed to register");
  return *id;
}
}  // namespace

Gauge Gauge::create(Registry& r, std::string name, std::string help) {
  return Gauge(&r, must_register(r, std::move(name), std::move(help), MetricKind::Gauge, {}));
}
GaugeVec GaugeVec::create(Registry& r, std::string name, std::string help, std::vector<std::string> labels) {
  return GaugeVec(&r, must_register(r, std::move(name), std::move(help), MetricKind::Gauge, std::move(labels)));
}
CounterVec CounterVec::create(Registry& r, std::string name, std::string help, std::vector<std::string> labels) {
  return CounterVec(&r, must_register(r, std::move(name), std::move(help), MetricKind::Counter, std::move(labels)));
}
// Unlike create, accepts a family that already exists with the same kind and labels, so several
// owners can count into one. A mismatch is fatal.
CounterVec CounterVec::shared(Registry& r, std::string name, std::string help, std::vector<std::string> labels) {
  auto id = r.family(std::move(name), std::move(help), MetricKind::Counter, std::move(labels));
  if (!id) common::fatal("a built-in metric family failed to register");
  return CounterVec(&r, *id);
}

std::string_view ip_version_label(const common::IpAddr& ip) {
  if (ip.is_v4()) return "ipv4";
  for (std::size_t i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return "ipv6";
  if ((ip.bytes[10] == 0 && ip.bytes[11] == 0) || (ip.bytes[10] == 0xff && ip.bytes[11] == 0xff)) return "ipv4";
  return "ipv6";
}

// Registers its families through create, so a second instance on the same registry would be fatal.
PeerMetrics::PeerMetrics(Registry& registry)
    : registry_(registry),
      peers_(Gauge::create(registry, "orvanta_sp_peers", "Number of peers.")),
      messages_(CounterVec::create(registry, "orvanta_sp_messages", "Number of QUIC datagrams received/sent.",
                                   {"peer", "direction"})),
      peer_paths_(GaugeVec::create(registry, "orvanta_sp_peer_paths", "Number of paths.",
                                   {"peer", "ip_version", "transport"})) {}

// Takes the complete list of current connections, since a peer missing from it is treated as gone.
// mu_ is held to the end so that two updates can't both count growth from the same earlier totals.
void PeerMetrics::update(std::span<const PeerMetricsSample> samples) {
  std::lock_guard lock(mu_);
  auto previous = std::exchange(exported_, {});
  std::unordered_map<orvanta_p2p_proto::PubKey, Totals, orvanta_p2p_proto::PubKeyHash> current;
  current.reserve(samples.size());
  // A key may have two connections over one transport (one replaced or unclaimed beside its
  // successor, listed while it holds a tunnel): its series counts both, so that the series add up
  // to the peer count.
  Registry::Series paths;
  for (const auto& s : samples) {
    paths[{s.pk.to_string(), std::string(ip_version_label(s.remote_address.ip)),
           s.transport == Transport::Udp ? "udp" : "tcp"}] += 1;
    // Received and sent are each the largest value among the key's connections, not the sum: 500
    // and 30 received give 500.
    auto& t = current[s.pk];
    t.first = std::max(t.first, s.received);
    t.second = std::max(t.second, s.sent);
  }

  // Peers and paths in one step, so that a scrape never sees them half refreshed.
  Registry::Series peers;
  // Counts connections, not distinct keys: a key listed twice adds 2, in step with the paths
  // above.
  peers[{}] = static_cast<double>(samples.size());
  std::pair<std::size_t, Registry::Series> refreshed[] = {{peers_.family(), std::move(peers)},
                                                          {peer_paths_.family(), std::move(paths)}};
  registry_.replace(refreshed);

  // A total below the previous one means the connection started over: all of it is new.
  auto growth = [](uint64_t now, uint64_t before) { return now >= before ? now - before : now; };
  // These counters are raised after the swap, each call under its own lock. A peer not in the
  // previous reading starts from 0, so its whole total is added. With 100 before, a total of 130
  // adds 30, and a total of 20 adds 20. Zero growth adds nothing, so a peer without traffic gets
  // no series.
  for (const auto& [pk, totals] : current) {
    Totals before{0, 0};
    if (auto it = previous.find(pk); it != previous.end()) before = it->second;
    std::string peer = pk.to_string();
    if (uint64_t g = growth(totals.first, before.first); g > 0)
      messages_.add(std::array<std::string, 2>{peer, "rx"}, static_cast<double>(g));
    if (uint64_t g = growth(totals.second, before.second); g > 0)
      messages_.add(std::array<std::string, 2>{peer, "tx"}, static_cast<double>(g));
  }
  // Peers that left lose their message series, which would otherwise pile up with every key ever
  // seen. A series that was never created makes remove return false, which is ignored here.
  for (const auto& [pk, totals] : previous) {
    if (current.contains(pk)) continue;
    std::string peer = pk.to_string();
    messages_.remove(std::array<std::string, 2>{peer, "rx"});
    messages_.remove(std::array<std::string, 2>{peer, "tx"});
  }
  // Becomes the base for the next update's growth, and for finding the peers that have left by
  // then.
  exported_ = std::move(current);
}

// The instance is built on the first call, which is also when the peer families appear in the
// global registry. It is never destroyed, like the registry it refers to.
void update_metrics(std::span<const PeerMetricsSample> samples) {
  static PeerMetrics* metrics = new PeerMetrics(Registry::global());
  metrics->update(samples);
}

// Keeps bare family ids, since update writes everything through Registry::replace. The families
// without labels read 0 from here on; the labelled ones appear with the first update.
LimitMetrics::LimitMetrics(Registry& registry)
    : registry_(registry),
      limit_(must_register(registry, "orvanta_sp_connection_limit",
                           "Connections the server takes over both transports (ORVANTA_SP_MAX_CONNECTIONS).",
                           MetricKind::Gauge, {})),
      in_use_(must_register(registry, "orvanta_sp_connections_in_use",
                            "Places of the connection limit in use: connections whose peer proved its key, until "
                            "they end.",
                            MetricKind::Gauge, {})),
      tls_handshakes_(must_register(registry, "orvanta_sp_tls_handshakes_in_progress",
                                    "TCP connections in their TLS handshake, each holding one of the places for "
                                    "TLS handshakes.",
                                    MetricKind::Gauge, {})),
      quic_handshakes_(must_register(registry, "orvanta_sp_quic_handshakes_in_progress",
                                     "QUIC handshakes in progress (attempts taken on, connections not yet "
                                     "established), each holding one of the places for QUIC handshakes.",
                                     MetricKind::Gauge, {})),
      refused_(must_register(registry, "orvanta_sp_connections_refused_total",
                             "New connections refused: at the connection limit (limit), from a source at its share "
                             "of it (source_share), or every place for a QUIC handshake taken and the attempt's "
                             "address not proven (quic_handshakes); a new TCP connection always takes a place for "
                             "its TLS handshake, so tls_handshakes stays 0.",
                             MetricKind::Counter, {"reason"})),
      evicted_(must_register(registry, "orvanta_sp_handshakes_evicted_total",
                             "Handshakes closed to give their place to a new connection, every place being taken, by "
                             "transport (tls, quic) and why: the peer had sent nothing (sent_nothing), had stopped "
                             "(stopped), or had been silent longest (longest_silent).",
                             MetricKind::Counter, {"transport", "reason"})),
      budget_bytes_(must_register(registry, "orvanta_sp_budget_bytes",
                                  "Bytes a budget holds for peers beyond what each connection always has: QUIC "
                                  "receive windows (quic_receive), datagrams kept for QUIC handshake attempts (quic_attempts), "
                                  "unfinished capsules (capsules), HTTP/2 windows "
                                  "and output (h2_buffers), signalling queued to peers that do not read (signals).",
                                  MetricKind::Gauge, {"budget"})),
      budget_capacity_(must_register(registry, "orvanta_sp_budget_capacity_bytes", "The size of a budget in bytes.",
                                     MetricKind::Gauge, {"budget"})),
      held_back_(must_register(registry, "orvanta_sp_budget_held_back_total",
                               "Times a budget held something back, because it was full (full) or the source held "
                               "its share (source_share): a stream that waits for room for a large capsule "
                               "(capsules), a signalling capsule dropped (signals).",
                               MetricKind::Counter, {"budget", "reason"})),
      streams_held_back_(must_register(registry, "orvanta_sp_streams_held_back",
                                       "Streams waiting for room in the budget for unfinished capsules.",
                                       MetricKind::Gauge, {})) {}

// Each reading carries full totals, not differences, so the counters are replaced outright. That
// passes by the check in add that counters only rise: the totals in the reading must do so
// themselves.
void LimitMetrics::update(const LimitsReading& r) {
  // Builds the content of a family without labels: one series under the empty key, which matches
  // its zero label names. The conversion to double is exact up to 2^53.
  auto one = [](uint64_t v) {
    Registry::Series s;
    s[{}] = static_cast<double>(v);
    return s;
  };
  Registry::Series refused;
  refused[{"limit"}] = static_cast<double>(r.connections.refused.full);
  refused[{"source_share"}] = static_cast<double>(r.connections.refused.source_share);
  refused[{"tls_handshakes"}] = static_cast<double>(r.tls_handshakes.refused);
  refused[{"quic_handshakes"}] = static_cast<double>(r.quic_handshakes.refused);
  Registry::Series evicted;
  // Eviction values are made from the index, so they must run from 0 to kEvictionKinds - 1 without
  // gaps. Kinds with a count of 0 are exported too.
  for (std::size_t i = 0; i < common::kEvictionKinds; ++i) {
    const std::string why(common::eviction_label(common::Eviction(i)));
    evicted[{"tls", why}] = static_cast<double>(r.tls_handshakes.evicted[i]);
    evicted[{"quic", why}] = static_cast<double>(r.quic_handshakes.evicted[i]);
  }
  Registry::Series bytes, capacity, held_back;
  for (const BudgetReading& b : r.budgets) {
    const std::string name(b.name);
    bytes[{name}] = static_cast<double>(b.held);
    capacity[{name}] = static_cast<double>(b.capacity);
    // Only budgets that report such counts get held_back series; for the others the series are
    // absent rather than 0.
    if (b.held_back) {
      held_back[{name, "full"}] = static_cast<double>(b.held_back->full);
      held_back[{name, "source_share"}] = static_cast<double>(b.held_back->source_share);
    }
  }
  // In one step, so that a scrape never sees them half refreshed.
  std::pair<std::size_t, Registry::Series> refreshed[] = {
      {limit_, one(r.connections.max)},   {in_use_, one(r.connections.in_use)},
      {tls_handshakes_, one(r.tls_handshakes.in_use)}, {quic_handshakes_, one(r.quic_handshakes.in_use)},
      {refused_, std::move(refused)},
      {evicted_, std::move(evicted)},
      {budget_bytes_, std::move(bytes)}, {budget_capacity_, std::move(capacity)},
      {held_back_, std::move(held_back)}, {streams_held_back_, one(r.streams_held_back)},
  };
  // The order of the entries doesn't matter, but each id must be paired with series of its own
  // label count, or replace ends in common::fatal.
  registry_.replace(refreshed);
}

// Registers the limit families on its first call and keeps the instance until the process exits.
void update_limit_metrics(const LimitsReading& reading) {
  static LimitMetrics* metrics = new LimitMetrics(Registry::global());
  metrics->update(reading);
}

}  // namespace orvanta_p2p::server::metrics
