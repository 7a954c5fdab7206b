/*
 * Turns decoded field lines, fed one at a time, into a request head. Rules that a line and those
 * before it can settle are checked as it arrives; which pseudo-headers must or must not come
 * together is judged when the section is finished. The first refusal sticks: later lines are
 * turned away and finishing returns it. A separate function recomputes a section's size from the
 * finished head.
 */
#include "request_head.hpp"

#include <fmt/format.h>

#include "http3/codes.hpp"

namespace http3::detail {

namespace {

bool is_tchar_lower(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool has_uppercase(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// Refuses just NUL, CR and LF, which could break a field line apart if the value were written out
// as text; other control characters pass.
bool valid_value(std::string_view v) {
  for (char c : v)
    if (c == '\0' || c == '\r' || c == '\n') return false;
  return true;
}

bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

}  // namespace

// Returns false so that a check can leave add() with it; an earlier refusal is kept over a later
// one.
bool RequestHeadBuilder::refuse(uint64_t code, std::string reason) {
  if (!refusal_) refusal_ = Refusal{code, std::move(reason)};
  return false;
}

bool RequestHeadBuilder::add(std::string_view name, std::string_view value) {
  if (refusal_) return false;
  // Counted before the checks, so a refused line is in the size too: `:method` with `GET` adds 7 +
  // 3 + 32 = 42. A section of exactly the cap passes.
  size_ += field_size(name.size(), value.size());
  if (size_ > limits::kFieldSectionCap)
    return refuse(code::H3_EXCESSIVE_LOAD, fmt::format("request field section larger than {} bytes", limits::kFieldSectionCap));
  // Has to come before name.front(), which is undefined on an empty name.
  if (name.empty()) return refuse(code::H3_MESSAGE_ERROR, "empty field name");
  if (!valid_value(value)) return refuse(code::H3_MESSAGE_ERROR, fmt::format("invalid value of field {}", name));
  if (name.front() == ':') {
    if (regular_seen_) return refuse(code::H3_MESSAGE_ERROR, fmt::format("pseudo-header {} after a regular field", name));
    // Presence has its own flag because a value may be empty: a second :path is a duplicate even
    // when the first was empty.
    auto set = [&](bool& has, std::string& field) {
      if (has) return refuse(code::H3_MESSAGE_ERROR, fmt::format("duplicate pseudo-header {}", name));
      has = true;
      field.assign(value);
      return true;
    };
    if (name == ":method") return set(has_method_, head_.method);
    if (name == ":scheme") return set(has_scheme_, head_.scheme);
    if (name == ":authority") return set(has_authority_, head_.authority);
    if (name == ":path") return set(has_path_, head_.path);
    if (name == ":protocol") {
      if (head_.protocol) return refuse(code::H3_MESSAGE_ERROR, "duplicate pseudo-header :protocol");
      head_.protocol.emplace(value);
      return true;
    }
    return refuse(code::H3_MESSAGE_ERROR, fmt::format("unknown pseudo-header {}", name));
  }
  regular_seen_ = true;
  if (has_uppercase(name)) return refuse(code::H3_MESSAGE_ERROR, fmt::format("field name {} is not lower case", name));
  for (char c : name)
    if (!is_tchar_lower(c)) return refuse(code::H3_MESSAGE_ERROR, "invalid field name");
  if (connection_specific(name)) return refuse(code::H3_MESSAGE_ERROR, fmt::format("connection-specific field {}", name));
  if (name == "te" && value != "trailers") return refuse(code::H3_MESSAGE_ERROR, "te other than trailers");
  head_.headers.append(name, value);
  return true;
}

std::expected<RequestHead, Refusal> RequestHeadBuilder::finish() && {
  if (refusal_) return std::unexpected(std::move(*refusal_));
  auto malformed = [](std::string reason) { return std::unexpected(Refusal{code::H3_MESSAGE_ERROR, std::move(reason)}); };
  if (!has_method_ || head_.method.empty()) return malformed("missing :method");
  // With :protocol, a CONNECT needs :scheme, :path and :authority, none of them empty; without it,
  // :authority alone, and a :path is refused even when empty.
  if (head_.method == "CONNECT") {
    if (head_.protocol) {
      if (!has_scheme_ || !has_path_ || !has_authority_ || head_.scheme.empty() || head_.path.empty() || head_.authority.empty())
        return malformed("extended CONNECT without :scheme, :path or :authority");
    } else {
      if (!has_authority_ || head_.authority.empty()) return malformed("CONNECT without :authority");
      if (has_scheme_ || has_path_) return malformed("CONNECT with :scheme or :path");
    }
  } else {
    if (head_.protocol) return malformed(":protocol in a request other than CONNECT");
    if (!has_scheme_ || !has_path_ || head_.scheme.empty() || head_.path.empty()) return malformed("missing :scheme or :path");
    if ((head_.scheme == "http" || head_.scheme == "https") && head_.authority.empty() && !head_.headers.contains("host"))
      return malformed("missing :authority and host");
  }
  return std::move(head_);
}

// The literal lengths are those of the pseudo-header names, such as 10 for `:authority`. GET,
// https, example.com and / give 42 + 44 + 53 + 38 = 177 before the headers. An empty scheme,
// authority or path counts as not sent, since the head keeps no presence flags.
std::size_t field_section_size(const RequestHead& head) {
  std::size_t n = field_size(7, head.method.size());
  if (!head.scheme.empty()) n += field_size(7, head.scheme.size());
  if (!head.authority.empty()) n += field_size(10, head.authority.size());
  if (!head.path.empty()) n += field_size(5, head.path.size());
  if (head.protocol) n += field_size(9, head.protocol->size());
  for (const auto& [name, value] : head.headers) n += field_size(name.size(), value.size());
  return n;
}

}  // namespace http3::detail
