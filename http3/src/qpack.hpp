#pragma once
// QPACK through nghttp3's encoder and decoder, both without a dynamic table: we announce no QPACK
// settings, so the peer may neither insert nor block, and we encode from the static table and
// literals only (the encoder stream stays empty).
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "http3/message.hpp"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;
struct nghttp3_qpack_stream_context;

namespace http3::detail {

class QpackEncoder {
 public:
  QpackEncoder();
  ~QpackEncoder();
  QpackEncoder(const QpackEncoder&) = delete;
  QpackEncoder& operator=(const QpackEncoder&) = delete;

  // The field section of a response head (":status", then the headers, names in lower case):
  // prefix and field lines in one buffer. An error is nghttp3's text.
  std::expected<common::Bytes, std::string> encode_response(int64_t stream_id, const ResponseHead& head);
  // Any field list, in order; for tests and test peers.
  std::expected<common::Bytes, std::string> encode(int64_t stream_id, std::span<const std::pair<std::string_view, std::string_view>> fields);
  // Instructions from the peer's decoder stream.
  std::expected<void, std::string> read_decoder_stream(std::span<const uint8_t> data);

 private:
  nghttp3_qpack_encoder* enc_ = nullptr;
};

class QpackDecoder {
 public:
  QpackDecoder();
  ~QpackDecoder();
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;

  // Instructions from the peer's encoder stream.
  std::expected<void, std::string> read_encoder_stream(std::span<const uint8_t> data);
  nghttp3_qpack_decoder* raw() { return dec_; }

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
};

// Decodes one field section as its bytes arrive.
class FieldSectionDecoder {
 public:
  enum class Failure : uint8_t { Decompression, TooLarge, Stopped };
  enum class Progress : uint8_t { NeedMore, Done };
  using FieldSink = std::function<bool(std::string_view name, std::string_view value)>;

  explicit FieldSectionDecoder(int64_t stream_id);
  ~FieldSectionDecoder();
  FieldSectionDecoder(const FieldSectionDecoder&) = delete;
  FieldSectionDecoder& operator=(const FieldSectionDecoder&) = delete;

  // Feeds the next bytes of the section; `fin` marks its last bytes. Every decoded field goes to
  // `sink`, which returns false to stop decoding (Stopped; the caller then abandons the section).
  std::expected<Progress, Failure> feed(QpackDecoder& decoder, std::span<const uint8_t> data, bool fin, const FieldSink& sink);

 private:
  nghttp3_qpack_stream_context* ctx_ = nullptr;
};

}  // namespace http3::detail
