// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "h3-velk/binding.hpp"

#include <string_view>

#include "common/fatal.hpp"
#include "h3-velk/datagram.hpp"
#include "h3-velk/errors.hpp"

namespace h3_velk {

namespace {

constexpr std::string_view kInternalText = "internal error in the http stack";

// Our own callers' codes and ids, checked where they enter velk.
velk::VarInt checked(uint64_t v, std::string_view what) {
  // from_u64 refuses values of 2^62 and above, so 1 << 62 passed to close() ends the process with
  // "error code VarInt: VarIntBoundsExceeded". The dereference below is only reached with a value
  // that fits.
  auto r = velk::VarInt::from_u64(v);
  if (!r) common::fatal(std::string(what) + ": " + r.error().debug());
  return *r;
}

}  // namespace

// ---- send stream ------------------------------------------------------------------------------

std::expected<void, http3::StreamError> H3SendStream::send_data(transport::WriteBuf buf) {
  // The box has three states: null (no write yet, or released), holding an empty optional (idle,
  // room kept), holding a buffer (pending). Only the last refuses, and it does so before the box
  // is touched, so the first buffer and its write position survive.
  if (pending_write_ && *pending_write_)
    return std::unexpected(http3::StreamError::connection({http3::ConnectionError::Internal{std::string(kInternalText)}}));
  if (!pending_write_) pending_write_ = std::make_unique<std::optional<transport::WriteBuf>>();
  pending_write_->emplace(std::move(buf));
  return {};
}

const std::optional<transport::WriteBuf>& H3SendStream::pending_write() const {
  // Stands in when there is no box, so callers get a reference either way. A reference into the
  // box itself is valid only until release_idle frees it.
  static const std::optional<transport::WriteBuf> kNone;
  return pending_write_ ? *pending_write_ : kNone;
}

void H3SendStream::release_idle() {
  // A box that still holds a buffer must stay: freeing it would lose bytes that send_data already
  // accepted.
  if (pending_write_ && !*pending_write_) pending_write_.reset();
}

transport::Poll<std::expected<void, http3::StreamError>> H3SendStream::poll_ready(const Waker& waker) {
  if (!pending_write_) return std::expected<void, http3::StreamError>{};
  // The callback reports how many bytes velk took, which may be fewer than offered. With 3 header
  // bytes and credit for 2, the position stops at 2, the next offer is the one byte left, and the
  // payload follows only after it.
  return transport::write_pending(
      *pending_write_, [&](std::span<const uint8_t> chunk) -> transport::Poll<std::expected<std::size_t, http3::StreamError>> {
        auto r = stream_.poll_write(chunk, waker);
        if (!r) return std::nullopt;
        if (!*r) return std::unexpected(h3_map_write_error(r->error()));
        return **r;
      });
}

std::expected<void, http3::StreamError> H3SendStream::poll_finish(const Waker&) {
  // Does not look at pending_write_, so poll_ready has to report ready first for the whole buffer
  // to go out before the end. Finishing a second time gives an other-error, "closed stream".
  auto r = stream_.finish();
  if (!r) return std::unexpected(http3::StreamError{http3::StreamError::Other{http3::make_error_object(r.error())}});
  return {};
}

void H3SendStream::reset(uint64_t code) { (void)stream_.reset(checked(code, "invalid error_code")); }

transport::Poll<uint64_t> H3SendStream::poll_stopped(const Waker&) {
  // The stop wakes the connection's accepts of the peer's streams, which the HTTP/3 layer keeps
  // waiting: no waker of this stream's own.
  if (auto code = stream_.stopped()) return code->into_inner();
  return std::nullopt;
}

uint64_t H3SendStream::send_id() const { return checked(stream_.id().value, "invalid stream id").into_inner(); }

// ---- receive stream ---------------------------------------------------------------------------

H3RecvStream::H3RecvStream(velk::QuicRecvStream stream) : stream_(std::move(stream)) {
  // Checked once here, so that recv_id() can hand out the id as it is.
  (void)checked(stream_.id().value, "invalid stream id");
}

transport::Poll<std::expected<std::optional<common::Bytes>, http3::StreamError>> H3RecvStream::poll_data(const Waker& waker) {
  // No length limit, in order: a chunk is handed on whole, without copying.
  auto r = stream_.poll_read_chunk(SIZE_MAX, true, waker);
  if (!r) return std::nullopt;
  if (!*r) return std::unexpected(h3_map_read_error(r->error()));
  if (auto* chunk = std::get_if<velk::Chunk>(&**r)) return std::optional<common::Bytes>(std::move(chunk->bytes));
  // Ready with an empty optional means the end of the stream, unlike the bare nullopt above, which
  // means pending.
  return std::optional<common::Bytes>();
}

void H3RecvStream::stop_sending(uint64_t code) { (void)stream_.stop(checked(code, "invalid error_code")); }

// ---- connection -------------------------------------------------------------------------------

H3QuicConnection::H3QuicConnection(velk::QuicConnection connection)
    : connection_(std::move(connection)) {}

transport::Poll<std::expected<H3BidiStream, http3::ConnectionError>> H3QuicConnection::poll_accept_bidi(const Waker& waker) {
  auto r = connection_.poll_accept_stream(incoming_bi_, velk::Dir::Bi, waker);
  if (!r) return std::nullopt;
  // The wait is over whether a stream or an error came back, so the slot is emptied before the
  // result is examined and the next accept starts afresh.
  incoming_bi_.reset();
  if (!*r) return std::unexpected(h3_map_connection_error(r->error()));
  auto [send, recv] = velk::bi_stream(std::move(**r));
  return H3BidiStream{std::make_unique<H3SendStream>(std::move(send)), std::make_unique<H3RecvStream>(std::move(recv))};
}

transport::Poll<std::expected<std::unique_ptr<transport::RecvStream>, http3::ConnectionError>> H3QuicConnection::poll_accept_uni(
    const Waker& waker) {
  auto r = connection_.poll_accept_stream(incoming_uni_, velk::Dir::Uni, waker);
  if (!r) return std::nullopt;
  incoming_uni_.reset();
  if (!*r) return std::unexpected(h3_map_connection_error(r->error()));
  return std::make_unique<H3RecvStream>(velk::recv_stream(std::move(**r)));
}

transport::Poll<std::expected<std::unique_ptr<transport::SendStream>, http3::StreamError>> H3QuicConnection::poll_open(
    const Waker& waker) {
  // Serves a first poll without allocating; once an open has had to wait, later polls go through
  // the box instead.
  velk::WaitSlot first;
  auto r = connection_.poll_open_stream(outgoing_uni_ ? *outgoing_uni_ : first, velk::Dir::Uni, waker);
  if (!r) {
    // `first` ends with this call, so its registration moves into a box that lasts until a later
    // poll completes.
    if (!outgoing_uni_) outgoing_uni_ = std::make_unique<velk::WaitSlot>(std::move(first));
    return std::nullopt;
  }
  outgoing_uni_.reset();
  if (!*r) return std::unexpected(http3::StreamError::connection(h3_map_connection_error(r->error())));
  return std::make_unique<H3SendStream>(velk::send_stream(std::move(**r)));
}

void H3QuicConnection::close(uint64_t code, std::span<const uint8_t> reason) {
  connection_.close(checked(code, "error code VarInt"), reason);
}

transport::Poll<std::expected<common::Bytes, http3::ConnectionError>> H3QuicConnection::poll_datagram(const Waker& waker) {
  auto r = connection_.poll_read_datagram(incoming_datagram_, waker);
  if (!r) return std::nullopt;
  incoming_datagram_.reset();
  if (!*r) return std::unexpected(h3_map_connection_error(r->error()));
  return std::move(**r);
}

std::unique_ptr<transport::DatagramSender> H3QuicConnection::datagram_sender() {
  // Copies the connection handle, so the sender can outlive this object and also holds off the
  // implicit close.
  return std::make_unique<H3DatagramSender>(connection_);
}

}  // namespace h3_velk
