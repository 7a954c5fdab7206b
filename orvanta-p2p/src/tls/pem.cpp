/*
 * Splits PEM text into labelled sections and decodes each body from base64 to raw bytes. parse_pem
 * goes line by line with two states: outside a section it looks only for a BEGIN line and ignores
 * other text, inside one it gathers lines until END. The first error drops the sections already
 * found, while text with no section gives an empty list.
 */
#include "orvanta-p2p/tls/pem.hpp"

#include <fmt/format.h>

namespace orvanta_p2p::tls {

namespace {

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool decode_base64(std::string_view text, std::vector<uint8_t>& out) {
  uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    int v = b64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Up to 5 leftover bits are normal: "TQ==" carries 12 bits, which give the byte 0x4D and leave
  // 4. Six leftover bits mean a lone last character, too little for a byte.
  return pad <= 2 && bits < 6;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool marker(std::string_view line, std::string_view kind, std::string& label) {
  constexpr std::string_view dashes = "-----";
  // The size test keeps a line of five to nine dashes, which passes both other tests, from making
  // the length below wrap around.
  if (!line.starts_with(dashes) || !line.ends_with(dashes) || line.size() < 2 * dashes.size()) return false;
  std::string_view inner = line.substr(dashes.size(), line.size() - 2 * dashes.size());
  if (!inner.starts_with(kind)) return false;
  label = std::string(inner.substr(kind.size()));
  return true;
}

}  // namespace

std::expected<std::vector<PemSection>, std::string> parse_pem(std::string_view text) {
  std::vector<PemSection> sections;
  std::size_t pos = 0;
  bool in_section = false;
  std::string label;
  std::string body;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    std::string found;
    if (!in_section) {
      if (marker(line, "BEGIN ", found)) {
        in_section = true;
        label = std::move(found);
        body.clear();
      }
      continue;
    }
    if (marker(line, "END ", found)) {
      if (found != label) return std::unexpected(fmt::format("section end mismatch: expected {}, found {}", label, found));
      PemSection s{std::move(label), {}};
      if (!decode_base64(body, s.der)) return std::unexpected(fmt::format("invalid base64 in {} section", s.label));
      sections.push_back(std::move(s));
      in_section = false;
      continue;
    }
    // A BEGIN line inside an open section also lands here, and its dashes then make decode_base64
    // fail at the END line.
    body.append(line);
  }
  if (in_section) return std::unexpected(fmt::format("section end \"-----END {}-----\" missing", label));
  return sections;
}

}  // namespace orvanta_p2p::tls
