/*
 * Judges the head of a bind request and builds the headers of the answer to an accepted one.
 * classify_bind_request checks the method, the path, the protocol and then two boolean headers,
 * and the first failed check decides the refusal.
 */
#include "masque-proto/proxy/request.hpp"

namespace masque_proto::proxy {

std::string_view debug_name(TunnelRefusal r) {
  switch (r) {
    case TunnelRefusal::NotFound:
      return "NotFound";
    case TunnelRefusal::BadRequest:
      return "BadRequest";
    case TunnelRefusal::NotImplemented:
      return "NotImplemented";
    case TunnelRefusal::Unavailable:
      return "Unavailable";
  }
  return "Unavailable";
}

std::string_view request_path(std::string_view uri) {
  const auto q = uri.find('?');
  std::string_view path = q == std::string_view::npos ? uri : uri.substr(0, q);
  // A URI that is empty or starts with its query, such as "?x", has the path "/".
  return path.empty() ? std::string_view("/") : path;
}

namespace {

bool is_wildcard(std::string_view seg) {
  if (seg == "*") return true;
  // The percent-encoded asterisk counts too, with either case of its hex digit.
  if (seg.size() != 3 || seg[0] != '%' || seg[1] != '2') return false;
  return seg[2] == 'a' || seg[2] == 'A';
}

}  // namespace

MasquePathMatch classify_masque_path(std::string_view path) {
  const std::size_t p = MASQUE_UDP_PATH_PREFIX.size();
  // The size test also keeps the length computed below from going under zero when the prefix
  // itself ends in the slash.
  if (path.size() <= p || !path.starts_with(MASQUE_UDP_PATH_PREFIX) || path.back() != '/') return MasquePathMatch::NoMatch;
  const std::string_view rest = path.substr(p, path.size() - p - 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return MasquePathMatch::NoMatch;
  const std::string_view host = rest.substr(0, slash);
  const std::string_view port = rest.substr(slash + 1);
  if (host.empty() || port.empty() || port.find('/') != std::string_view::npos) return MasquePathMatch::NoMatch;
  const int wild = int(is_wildcard(host)) + int(is_wildcard(port));
  if (wild == 2) return MasquePathMatch::BothWildcards;
  // A path naming both a host and a port is no bind request and counts as no match; a single
  // wildcard is kept apart so that it can be answered as a bad request.
  return wild == 1 ? MasquePathMatch::OneWildcard : MasquePathMatch::NoMatch;
}

bool header_is_sf_true(const common::HeaderMap& headers, std::string_view name) {
  auto v = headers.first(name);
  if (!v) return false;
  for (unsigned char c : *v) {
    // A control character or non-ASCII byte anywhere makes the value false, even within the
    // parameters cut off below.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  // Parameters are ignored, so "?1;a=b" is true, while "?1, ?1" is not.
  std::string_view s = v->substr(0, v->find(';'));
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s == "?1";
}

std::expected<void, TunnelRefusal> classify_bind_request(const BindRequestHead& head, bool protocol_mismatch) {
  // Method and path come first, so a request meant for something else gets NotFound and not a
  // complaint about headers.
  if (head.method != "CONNECT") return std::unexpected(TunnelRefusal::NotFound);
  switch (classify_masque_path(request_path(head.uri))) {
    case MasquePathMatch::NoMatch:
      return std::unexpected(TunnelRefusal::NotFound);
    case MasquePathMatch::OneWildcard:
      return std::unexpected(TunnelRefusal::BadRequest);
    case MasquePathMatch::BothWildcards:
      break;
  }
  if (protocol_mismatch) return std::unexpected(TunnelRefusal::BadRequest);
  if (!header_is_sf_true(head.headers, "connect-udp-bind")) return std::unexpected(TunnelRefusal::BadRequest);
  if (!header_is_sf_true(head.headers, "capsule-protocol")) return std::unexpected(TunnelRefusal::BadRequest);
  return {};
}

BindResponse bind_response_headers(std::vector<common::SocketAddr> public_addrs, bool structured_fields) {
  BindResponse r;
  r.headers.append("connect-udp-bind", "?1");
  r.headers.append("capsule-protocol", "?1");
  for (const auto& a : public_addrs) {
    std::string text = a.to_string();
    if (structured_fields) text = '"' + text + '"';
    r.headers.append("proxy-public-address", text);
  }
  return r;
}

}  // namespace masque_proto::proxy
