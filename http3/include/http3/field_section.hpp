#pragma once
// Whole QPACK field sections without a dynamic table, for peers that speak HTTP/3 to us (test
// peers) and for tests: the server itself encodes and decodes through its connection.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"

namespace http3 {

using FieldLine = std::pair<std::string_view, std::string_view>;
using OwnedFieldLine = std::pair<std::string, std::string>;

// Encoded from the static table and literals, in the given order; an error is nghttp3's text.
std::expected<common::Bytes, std::string> encode_field_section(std::span<const FieldLine> fields);
// Decoded fields in order; an error is a text.
std::expected<std::vector<OwnedFieldLine>, std::string> decode_field_section(std::span<const uint8_t> section);

}  // namespace http3
