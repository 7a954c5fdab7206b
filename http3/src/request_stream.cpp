/*
 * Reads a request off its stream frame by frame and writes the response back. The head is read
 * first; the body reader then goes on from the same buffer and frame state, at the byte after the
 * head. On the sending side a flag marks a frame handed to the transport until the transport
 * reports ready again. A response send wraps a stream for one head, with an optional deadline, and
 * gives the stream back with the outcome. Failures either end this stream alone or close the
 * connection through the shared state.
 */
#include <fmt/format.h>

#include "common/async/poll_timer.hpp"
#include "common/fatal.hpp"
#include "frames.hpp"
#include "http3/codes.hpp"
#include "http3/server.hpp"
#include "request_reader.hpp"

namespace http3 {

namespace detail {

namespace {

// A frame type that may not appear on a request stream at all.
bool forbidden_on_request(uint64_t type) {
  // DATA and HEADERS are not listed: whether they may appear depends on the position, which the
  // callers judge.
  return type == frame_type::CANCEL_PUSH || type == frame_type::SETTINGS || type == frame_type::PUSH_PROMISE ||
         type == frame_type::GOAWAY || type == frame_type::MAX_PUSH_ID || is_http2_frame_type(type);
}

}  // namespace

// At most 96 bytes with the allocator's header: every request stream that lives on (/signal, a
// tunnel) keeps its reader.
static_assert(sizeof(RequestReader) + sizeof(void*) <= 96, "the request reader grew past its block");

// Touches the transport only while `buf_` is empty, so bytes left by one frame serve the next. An
// empty chunk just goes round the loop again.
std::optional<std::expected<bool, Error>> RequestReader::more(ConnShared& shared, const common::async::Waker& waker, int& fills) {
  while (buf_.empty()) {
    if (eof_) {
      // A partly read frame header counts as inside a frame too, as when the type has come but not
      // the length.
      if (in_ != In::None || hdr_.started()) return std::unexpected(incomplete(shared));
      return false;
    }
    // `fills` belongs to the whole poll, not to this call. The stream may still have data here, so
    // no waker is waiting on it: without the wake the task could sleep on unread bytes.
    if (fills++ == limits::kChunksPerPoll) {
      waker.wake();
      return std::nullopt;
    }
    auto r = recv->poll_data(waker);
    if (!r) return std::nullopt;
    if (!*r) return std::unexpected(shared.stream_error(std::move(r->error())));
    if (!**r) {
      // Remembered, so that later calls report the end again without asking the transport.
      eof_ = true;
      continue;
    }
    buf_ = std::move(***r);
  }
  return true;
}

Error RequestReader::incomplete(ConnShared& shared) { return shared.close(code::H3_FRAME_ERROR, "received incomplete frame"); }

// With 10 bytes left and 4 buffered, 4 go and the skip goes on; of a next chunk of 8, 6 go and 2
// stay as the start of the next frame. The minimum is taken in 64 bits, before the narrowing.
void RequestReader::skip_buffered() {
  std::size_t n = std::size_t(std::min<uint64_t>(left_, buf_.size()));
  buf_.advance(n);
  left_ -= n;
  if (left_ == 0) in_ = In::None;
}

// Ends both directions with the same code but leaves the connection and its other requests alone.
Error RequestReader::refuse(transport::SendStream& send, uint64_t code, std::string reason) {
  send.reset(code);
  recv->stop_sending(code);
  return Error::local_stream(code, std::move(reason));
}

// None means that the section needs more bytes; otherwise the head is complete or the request has
// failed.
std::optional<std::expected<RequestHead, Error>> RequestReader::feed_headers(ConnShared& shared, transport::SendStream& send,
                                                                             std::span<const uint8_t> bytes, bool fin) {
  auto& builder = head_->builder;
  auto progress = head_->fields.feed(bytes, fin, [&](std::string_view n, std::string_view v) { return builder.add(n, v); });
  if (!progress) {
    switch (progress.error()) {
      case FieldSectionDecoder::Failure::Stopped: {
        // Present whenever decoding stopped: the sink returns false only when builder.add() does,
        // and by then a refusal is recorded.
        auto refusal = *builder.refusal();
        return std::unexpected(refuse(send, refusal.code, std::move(refusal.reason)));
      }
      case FieldSectionDecoder::Failure::TooLarge:
        return std::unexpected(refuse(send, code::H3_EXCESSIVE_LOAD, "request field line too large"));
      case FieldSectionDecoder::Failure::Decompression:
        return std::unexpected(shared.close(code::QPACK_DECOMPRESSION_FAILED, "Failed to decode headers"));
    }
  }
  if (*progress == FieldSectionDecoder::Progress::NeedMore) return std::nullopt;
  // The section must end exactly with its frame.
  if (!fin) return std::unexpected(shared.close(code::QPACK_DECOMPRESSION_FAILED, "Failed to decode headers"));
  in_ = In::None;
  auto head = std::move(builder).finish();
  // Only after finish() has moved the head or the refusal out: `builder` refers into this box.
  head_.reset();
  if (!head) return std::unexpected(refuse(send, head.error().code, std::move(head.error().reason)));
  return std::move(*head);
}

std::optional<std::expected<RequestHead, Error>> RequestReader::poll_head(ConnShared& shared, transport::SendStream& send,
                                                                          const common::async::Waker& waker) {
  int fills = 0;
  for (;;) {
    auto m = more(shared, waker, fills);
    if (!m) return std::nullopt;
    if (!*m) return std::unexpected(std::move(m->error()));
    // An end between frames is an error of this request alone, unlike an end inside a frame, which
    // closes the connection.
    if (!**m) return std::unexpected(refuse(send, code::H3_REQUEST_INCOMPLETE, "stream terminated without headers"));
    std::span<const uint8_t> in = buf_.span();
    switch (in_) {
      case In::None: {
        auto h = hdr_.feed(in);
        // feed() shortens `in` by what it consumed: with 10 bytes buffered and 7 left over, 3 are
        // dropped. This comes before the check of `h`, as an incomplete header has consumed its
        // bytes too.
        buf_.advance(buf_.size() - in.size());
        if (!h) continue;
        if (h->type == frame_type::HEADERS) {
          // Judges the encoded length before anything is allocated for the head; the builder
          // applies the same cap to the decoded size.
          if (h->length > limits::kFieldSectionCap)
            return std::unexpected(
                refuse(send, code::H3_EXCESSIVE_LOAD, fmt::format("HEADERS frame larger than {} bytes", limits::kFieldSectionCap)));
          in_ = In::Headers;
          left_ = h->length;
          head_ = std::make_unique<HeadInProgress>(shared.decoder, int64_t(id()));
          // The Headers case runs only when more bytes arrive, and an empty frame may be the last
          // thing on the stream, so its section is ended here.
          if (left_ == 0) {
            if (auto r = feed_headers(shared, send, {}, true)) return r;
            return std::unexpected(shared.close(code::QPACK_DECOMPRESSION_FAILED, "Failed to decode headers"));
          }
        } else if (h->type == frame_type::DATA || forbidden_on_request(h->type)) {
          return std::unexpected(shared.close(code::H3_FRAME_UNEXPECTED, "first request frame is not headers"));
        } else {
          skip(h->length);  // unknown and reserved frames carry nothing for us
        }
        continue;
      }
      case In::Skip:
        skip_buffered();
        continue;
      case In::Headers: {
        std::size_t n = std::size_t(std::min<uint64_t>(left_, buf_.size()));
        // For a frame of 100 bytes arriving in chunks of 60 and 90, the pieces are 60 and then 40,
        // the second marked as last; the other 50 bytes stay in `buf_` for poll_body().
        auto piece = buf_.split_to(n);
        left_ -= n;
        if (auto r = feed_headers(shared, send, piece.span(), left_ == 0)) return r;
        continue;
      }
      // Only poll_body() enters this state, so getting here means the two were called in the wrong
      // order.
      case In::Data:
        common::fatal("request body read before the head was complete");
    }
  }
}

std::optional<std::expected<std::optional<common::Bytes>, Error>> RequestReader::poll_body(ConnShared& shared,
                                                                                           const common::async::Waker& waker) {
  int fills = 0;
  for (;;) {
    auto m = more(shared, waker, fills);
    if (!m) return std::nullopt;
    if (!*m) return std::unexpected(std::move(m->error()));
    // The outer value is set and the inner one empty: the body has ended, as opposed to pending.
    if (!**m) return std::optional<common::Bytes>();
    switch (in_) {
      case In::Data: {
        std::size_t n = std::size_t(std::min<uint64_t>(left_, buf_.size()));
        // Hands out what has arrived without waiting for the whole frame, so one DATA frame may
        // yield several chunks.
        auto chunk = buf_.split_to(n);
        left_ -= n;
        if (left_ == 0) in_ = In::None;
        return std::optional<common::Bytes>(std::move(chunk));
      }
      case In::Skip:
        skip_buffered();
        continue;
      case In::None: {
        std::span<const uint8_t> in = buf_.span();
        auto h = hdr_.feed(in);
        buf_.advance(buf_.size() - in.size());
        if (!h) continue;
        if (h->type == frame_type::DATA && !trailers_) {
          // An empty DATA frame goes straight back to None, so it yields no empty chunk.
          in_ = h->length ? In::Data : In::None;
          left_ = h->length;
        } else if (h->type == frame_type::HEADERS && !trailers_) {
          // Trailers: nothing here reads them, and nothing may follow them but unknown frames.
          trailers_ = true;
          // Skipping them undecoded does not upset later sections, as there is no dynamic table to
          // keep in step.
          skip(h->length);
        } else if (h->type == frame_type::DATA || h->type == frame_type::HEADERS || forbidden_on_request(h->type)) {
          return std::unexpected(shared.close(code::H3_FRAME_UNEXPECTED, fmt::format("unexpected frame: {}", frame_name(h->type))));
        } else {
          skip(h->length);
        }
        continue;
      }
      case In::Headers:
        common::fatal("request head read again after it was complete");
    }
  }
}

}  // namespace detail

RequestStream::RequestStream(std::shared_ptr<detail::ConnShared> shared, std::unique_ptr<transport::SendStream> send,
                             std::unique_ptr<detail::RequestReader> reader)
    : shared_(std::move(shared)), send_(std::move(send)), reader_(std::move(reader)) {}
RequestStream::RequestStream(RequestStream&&) noexcept = default;

// A moved-from stream has no reader and gives 0, which is also a valid stream id and so no sign of
// absence.
uint64_t RequestStream::id() const { return reader_ ? reader_->id() : 0; }
RequestStream& RequestStream::operator=(RequestStream&&) noexcept = default;
RequestStream::~RequestStream() = default;

std::expected<void, Error> RequestStream::hand_over(transport::WriteBuf buf) {
  auto r = send_->send_data(std::move(buf));
  if (!r) return std::unexpected(shared_->stream_error(std::move(r.error())));
  // Set only once the transport took the frame; poll_ready() clears it when the frame is through.
  writing_ = true;
  return {};
}

std::expected<void, Error> RequestStream::send_response(const ResponseHead& head) {
  auto block = shared_->encoder.encode_response(int64_t(reader_->id()), head);
  if (!block) return std::unexpected(shared_->close(code::H3_INTERNAL_ERROR, fmt::format("failed to encode a response head: {}", block.error())));
  return hand_over(detail::frame_with_payload(frame_type::HEADERS, std::move(*block)));
}

std::expected<void, Error> RequestStream::send_data(common::Bytes data) {
  return hand_over(detail::frame_with_payload(frame_type::DATA, std::move(data)));
}

Poll<std::expected<void, Error>> RequestStream::poll_ready(const Waker& waker) {
  auto r = send_->poll_ready(waker);
  if (!r) return std::nullopt;
  if (!*r) return std::unexpected(shared_->stream_error(std::move(r->error())));
  writing_ = false;
  return std::expected<void, Error>{};
}

// Repeat with the same `data` until it completes: only the first poll hands it over. A set
// `writing_` is taken to mean that this was done, so an earlier frame, such as the response head,
// must be brought through poll_ready() first.
Poll<std::expected<void, Error>> RequestStream::poll_send_data(const common::Bytes& data, const Waker& waker) {
  if (!writing_) {
    if (auto r = send_data(data); !r) return std::unexpected(std::move(r.error()));
  }
  return poll_ready(waker);
}

Poll<std::expected<void, Error>> RequestStream::poll_finish(const Waker& waker) {
  // A frame still on its way goes first; pending or failed, its result is returned and the finish
  // waits for another poll.
  if (writing_) {
    auto r = poll_ready(waker);
    if (!r || !*r) return r;
  }
  auto f = send_->poll_finish(waker);
  if (!f) return std::unexpected(shared_->stream_error(std::move(f.error())));
  return std::expected<void, Error>{};
}

void RequestStream::reset(uint64_t code) {
  send_->reset(code);
  // Nothing is left to flush after a reset, so poll_finish() must not wait for it.
  writing_ = false;
}

void RequestStream::release_idle() { send_->release_idle(); }

void RequestStream::stop_sending(uint64_t code) { reader_->recv->stop_sending(code); }

Poll<std::expected<std::optional<common::Bytes>, Error>> RequestStream::poll_data(const Waker& waker) {
  return reader_->poll_body(*shared_, waker);
}

SendResponse::SendResponse(RequestStream stream, ResponseHead head) : stream_(std::move(stream)), head_(std::move(head)) {}
SendResponse::SendResponse(RequestStream stream, ResponseHead head, common::Instant deadline,
                           std::unique_ptr<common::async::PollTimer> timer)
    : stream_(std::move(stream)), head_(std::move(head)), deadline_(deadline), timer_(std::move(timer)) {
  // poll() uses the timer unchecked whenever there is a deadline.
  if (!timer_) common::fatal("a response deadline needs a timer");
}
SendResponse::SendResponse(SendResponse&&) noexcept = default;
SendResponse& SendResponse::operator=(SendResponse&&) noexcept = default;
SendResponse::~SendResponse() = default;

Poll<SendResponse::Done> SendResponse::poll(const Waker& waker) {
  if (!stream_) common::fatal("a finished response send was polled");
  auto done = [&](Outcome o) {
    Done d{std::move(*stream_), std::move(o)};
    // Moving from the stream leaves the optional set; emptying it is what lets the check above
    // catch a poll after the end.
    stream_.reset();
    return d;
  };
  if (!handed_over_) {
    // The head goes out on the first poll only; later polls just wait for it.
    handed_over_ = true;
    if (auto r = stream_->send_response(head_); !r) return done(std::move(r.error()));
  }
  // Asked before the deadline, so a head that gets through in the same poll in which time runs out
  // counts as sent.
  if (auto r = stream_->poll_ready(waker)) {
    if (!*r) return done(std::move(r->error()));
    return done(Sent{});
  }
  if (deadline_ && timer_->poll(*deadline_, waker)) {
    // The head may be partly written, so the stream cannot carry another response; it is reset
    // before it is given back.
    stream_->reset(code::H3_REQUEST_CANCELLED);
    return done(TimedOut{});
  }
  return std::nullopt;
}

}  // namespace http3
