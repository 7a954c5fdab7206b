#pragma once
// A small PEM reader: the sections of a text file, each with its label and decoded bytes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta_p2p::tls {

struct PemSection {
  std::string label;  // e.g. "CERTIFICATE", "PRIVATE KEY"
  std::vector<uint8_t> der;
};

// Every section in file order; text outside sections is skipped. A section without its end
// line, with a mismatched end label or with bad base64 is an error (the text says which).
std::expected<std::vector<PemSection>, std::string> parse_pem(std::string_view text);

}  // namespace orvanta_p2p::tls
