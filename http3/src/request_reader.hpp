#pragma once
// The receiving half of a request stream as frames: first the request head (HEADERS, decoded as
// its bytes arrive), then the body (DATA payloads handed out as slices of the received chunks).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "http3/error.hpp"
#include "http3/message.hpp"
#include "http3/transport.hpp"
#include "qpack.hpp"
#include "request_head.hpp"
#include "shared.hpp"
#include "wire.hpp"

namespace http3::detail {

struct RequestReader {
  std::unique_ptr<transport::RecvStream> recv;

  explicit RequestReader(std::unique_ptr<transport::RecvStream> r) : recv(std::move(r)) {}

  // The stream's id, as its receiving half has it (no copy kept here).
  uint64_t id() const { return recv->recv_id(); }

  // The request head. A stream error resets `send` and stops the receiving side with its code.
  std::optional<std::expected<RequestHead, Error>> poll_head(ConnShared& shared, transport::SendStream& send,
                                                             const common::async::Waker& waker);
  // The next DATA payload chunk; none at the end of the stream.
  std::optional<std::expected<std::optional<common::Bytes>, Error>> poll_body(ConnShared& shared, const common::async::Waker& waker);
  // The bytes the head being read holds now: what nghttp3 holds for its field section and the
  // fields decoded so far. None before its HEADERS frame and after the head.
  std::size_t head_bytes() const { return head_ ? head_->fields.held() + head_->builder.size() : 0; }

 private:
  enum class In : uint8_t { None, Headers, Data, Skip };
  // Bytes in `buf_`: true; the end of the stream between frames: false (inside a frame it is an
  // error); none while pending, or once `fills` reads used up the poll's budget (the waker is
  // then woken).
  std::optional<std::expected<bool, Error>> more(ConnShared& shared, const common::async::Waker& waker, int& fills);
  // The stream ended inside a frame.
  Error incomplete(ConnShared& shared);
  void skip(uint64_t length) {
    in_ = length ? In::Skip : In::None;
    left_ = length;
  }
  // Drops what `buf_` holds of a skipped frame.
  void skip_buffered();
  std::optional<std::expected<RequestHead, Error>> feed_headers(ConnShared& shared, transport::SendStream& send,
                                                                std::span<const uint8_t> bytes, bool fin);
  Error refuse(transport::SendStream& send, uint64_t code, std::string reason);

  // The head being decoded and built: one box, made when the HEADERS frame starts and given back
  // with the head, since a request stream that lives on (/signal, a tunnel) reads only its body.
  struct HeadInProgress {
    FieldSectionDecoder fields;
    RequestHeadBuilder builder;
    HeadInProgress(QpackDecoder& decoder, int64_t stream_id) : fields(decoder, stream_id) {}
  };

  common::Bytes buf_;
  FrameHeaderReader hdr_;
  In in_ = In::None;
  bool eof_ = false;
  bool trailers_ = false;
  uint64_t left_ = 0;
  std::unique_ptr<HeadInProgress> head_;
};

}  // namespace http3::detail
