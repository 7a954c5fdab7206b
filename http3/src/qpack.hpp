#pragma once
// QPACK through nghttp3's encoder and decoder, both without a dynamic table: we announce no QPACK
// settings, so the peer may neither insert nor block, and we encode from the static table and
// literals only (the encoder stream stays empty).
// Without a dynamic table a coder holds nothing from one field section to the next, so neither is
// kept by an idle connection: each is made for the section at hand and freed after it. Only once
// the peer writes to its QPACK stream for it is the coder kept, for the state of that stream.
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
  // Whether nghttp3's encoder is held (for tests).
  bool held() const { return enc_ != nullptr; }

 private:
  nghttp3_qpack_encoder* enc_ = nullptr;  // kept once the peer's decoder stream spoke
};

class QpackDecoder {
 public:
  QpackDecoder();
  ~QpackDecoder();
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;

  // Instructions from the peer's encoder stream.
  std::expected<void, std::string> read_encoder_stream(std::span<const uint8_t> data);
  // nghttp3's decoder, made when absent.
  nghttp3_qpack_decoder* raw();
  // Frees the decoder after a field section unless the peer's encoder stream gave it state.
  void release_if_stateless();
  // Whether nghttp3's decoder is held (for tests).
  bool held() const { return dec_ != nullptr; }

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
  bool stateful_ = false;  // the peer's encoder stream was read: the decoder is kept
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
  std::expected<Progress, Failure> feed_some(QpackDecoder& decoder, std::span<const uint8_t> data, bool fin, const FieldSink& sink);
  nghttp3_qpack_stream_context* ctx_ = nullptr;
};

}  // namespace http3::detail
