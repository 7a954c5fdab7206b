#pragma once
// QPACK through nghttp3's encoder and decoder, both without a dynamic table: we announce no QPACK
// settings, so the peer may neither insert nor block, and we encode from the static table and
// literals only (the encoder stream stays empty).
// Without a dynamic table a coder holds nothing from one field section to the next, so neither is
// kept by an idle connection: each is made for the sections at hand and freed after them. Only
// once the peer writes to its QPACK stream for it is the coder kept, for the state of that stream.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
  // The bytes nghttp3 holds now through this decoder's allocator: the decoder, the sections being
  // decoded, and the names and values they are decoding (nghttp3 takes the whole room of a string
  // as soon as its length has arrived).
  std::size_t live() const;
  // Frees the decoder unless the peer's encoder stream gave it state or a section is being decoded.
  void release_if_stateless();
  // Whether nghttp3's decoder is held (for tests).
  bool held() const;

 private:
  friend class FieldSectionDecoder;
  // nghttp3's decoder with the allocator it and every section decoded with it allocate through,
  // which counts what they hold: in a box made with the decoder and given back with it, so that an
  // idle connection keeps one word for all of it.
  struct Held;
  Held& made();
  std::unique_ptr<Held> held_;
};

// Decodes one field section as its bytes arrive. The decoder must outlive it.
class FieldSectionDecoder {
 public:
  enum class Failure : uint8_t { Decompression, TooLarge, Stopped };
  enum class Progress : uint8_t { NeedMore, Done };
  using FieldSink = std::function<bool(std::string_view name, std::string_view value)>;

  FieldSectionDecoder(QpackDecoder& decoder, int64_t stream_id);
  ~FieldSectionDecoder();
  FieldSectionDecoder(const FieldSectionDecoder&) = delete;
  FieldSectionDecoder& operator=(const FieldSectionDecoder&) = delete;

  // Feeds the next bytes of the section; `fin` marks its last bytes. Every decoded field goes to
  // `sink`, which returns false to stop decoding (Stopped; the caller then abandons the section).
  std::expected<Progress, Failure> feed(std::span<const uint8_t> data, bool fin, const FieldSink& sink);
  // The bytes nghttp3 holds for this section now.
  std::size_t held() const { return held_; }

 private:
  std::expected<Progress, Failure> feed_some(std::span<const uint8_t> data, bool fin, const FieldSink& sink);
  QpackDecoder& decoder_;
  nghttp3_qpack_stream_context* ctx_ = nullptr;
  std::size_t held_ = 0;
};

}  // namespace http3::detail
