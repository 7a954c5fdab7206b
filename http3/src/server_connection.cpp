#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/slim_vec.hpp"
#include "frames.hpp"
#include "http3/codes.hpp"
#include "http3/head_budget.hpp"
#include "http3/server.hpp"
#include "request_head.hpp"
#include "request_reader.hpp"
#include "shared.hpp"
#include "wire.hpp"

namespace http3 {

namespace {

using detail::ConnShared;

// One read of a peer stream.
struct Read {
  enum Kind : uint8_t { Pending, Chunk, End, Failed } kind = Pending;
  common::Bytes chunk;
  std::optional<StreamError> error;
};

Read read_once(transport::RecvStream& s, const Waker& waker) {
  auto r = s.poll_data(waker);
  if (!r) return {};
  if (!*r) return Read{Read::Failed, {}, std::move(r->error())};
  if (!**r) return Read{Read::End, {}, {}};
  return Read{Read::Chunk, std::move(***r), {}};
}

bool is_connection_failure(const StreamError& e) { return std::holds_alternative<StreamError::Connection>(e.kind); }

// A peer unidirectional stream whose type has not arrived completely.
struct Unidentified {
  std::unique_ptr<transport::RecvStream> recv;
  detail::VarIntReader type;
};

// The peer's control stream, none (no stream) until it has come. The lists are a word each: the
// reader lives as long as the connection.
struct ControlReader {
  // No GOAWAY yet: ids are variable-length integers, below 2^62.
  static constexpr uint64_t kNoGoaway = UINT64_MAX;
  std::unique_ptr<transport::RecvStream> recv;
  detail::FrameHeaderReader hdr;
  enum class In : uint8_t { None, Collect, Skip } in = In::None;
  bool settings_seen = false;
  // The frame being collected: SETTINGS, GOAWAY, MAX_PUSH_ID or CANCEL_PUSH, whose types all fit
  // in a byte (skipped frames keep no type).
  uint8_t type = 0;
  uint64_t left = 0;
  common::SlimVec<uint8_t> payload;  // SETTINGS (capped) or one variable-length integer
  uint64_t goaway = kNoGoaway;
};

AcceptOutcome outcome(Error e) {
  if (e.is_peer_orderly_close()) return NoMoreRequests{};
  return e;
}

// A request stream accepted and not handed out yet: its head being read, or read and waiting for
// its turn.
struct Incoming {
  std::unique_ptr<transport::SendStream> send;
  std::unique_ptr<detail::RequestReader> reader;
  std::unique_ptr<RequestHead> head;  // once read
  std::size_t charged = 0;            // what it holds, as counted against the budgets
};

// The request streams accepted and not handed out yet, in the order they came (at most
// kRequestsInProgressCap), and the bytes their heads hold (at most kHeadBytesPerConnection, or
// what one head alone holds; counted in the process's budget while they are held).
struct Intake {
  common::SlimVec<Incoming> streams;
  std::size_t bytes = 0;

  Intake() = default;
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  ~Intake() { HeadBudget::process().give(bytes); }

  // Counts `in` as holding `now` bytes.
  void charge(Incoming& in, std::size_t now) {
    if (now >= in.charged) {
      HeadBudget::process().take(now - in.charged);
      bytes += now - in.charged;
    } else {
      HeadBudget::process().give(in.charged - now);
      bytes -= in.charged - now;
    }
    in.charged = now;
  }
  // Stream `i`, taken out, its bytes no longer counted.
  Incoming take(std::size_t i) {
    charge(streams[i], 0);
    Incoming in = std::move(streams[i]);
    streams.erase(streams.begin() + std::ptrdiff_t(i));
    return in;
  }
  // The first stream whose head was read, or the end.
  std::size_t first_ready() const {
    auto it = std::find_if(streams.begin(), streams.end(), [](const Incoming& r) { return r.head != nullptr; });
    return std::size_t(it - streams.begin());
  }
  bool ready() const { return first_ready() != streams.size(); }
  // Refuses stream `i` with `code` (its sending side reset, its receiving side stopped).
  Error refuse(std::size_t i, uint64_t code, std::string reason) {
    Incoming in = take(i);
    in.send->reset(code);
    in.reader->recv->stop_sending(code);
    return Error::local_stream(code, std::move(reason));
  }
};

}  // namespace

HeadBudget& HeadBudget::process() {
  static HeadBudget budget;
  return budget;
}

// The connection's HTTP/3 state and what its request streams and datagram sides share, in one
// block: the shared part is the base, the rest goes with the server connection (its streams are
// given back when it goes, whoever still holds the block).
struct ServerConnection::State : ConnShared {
  explicit State(std::unique_ptr<transport::Connection> t) : ConnShared(std::move(t)) {}
  // Gives back the streams (the server connection is gone; its request streams may live on).
  void release_streams();

  // Our control stream. We open no QPACK encoder or decoder stream: our encoder never inserts into
  // the dynamic table and our decoder allows none (capacity 0), so neither would ever carry an
  // instruction, and each would cost a stream's records for the connection's whole life.
  std::unique_ptr<transport::SendStream> control_send;

  // The grease stream we open once, early: its state in a box that goes when it is done (or
  // none when grease is off), rather than kept for the connection's life.
  struct Grease {
    GreaseIds ids;
    enum class Step : uint8_t { Open, Flush } step = Step::Open;
    std::unique_ptr<transport::SendStream> stream;
  };
  std::unique_ptr<Grease> grease;

  common::SlimVec<Unidentified> unidentified;
  ControlReader control;
  std::unique_ptr<transport::RecvStream> encoder_stream, decoder_stream;

  // The requests accepted and not handed out yet: in a box while there are any, so that an idle
  // connection's state keeps one word for them.
  std::unique_ptr<Intake> intake;

  // `self`: this state, which request streams handed out share.
  Poll<AcceptOutcome> poll_requests(const std::shared_ptr<State>& self, const Waker& waker, bool hand_out);
  std::optional<Error> accept_requests(const Waker& waker);
  // The heads in progress read, refused or handed on; with `intake` present.
  std::optional<Error> read_heads(const Waker& waker);
  std::optional<Error> read_heads_in(Intake& in, const Waker& waker);
  // The first request whose head was read; with `intake` present.
  std::optional<Request> take_ready(const std::shared_ptr<State>& self, const Waker& waker);
  std::optional<Error> poll_peer_streams(const Waker& waker);
  std::optional<Error> accept_uni(const Waker& waker);
  std::optional<Error> identify(const Waker& waker);
  std::optional<Error> dispatch(uint64_t type, std::unique_ptr<transport::RecvStream> recv, common::Bytes rest);
  std::optional<Error> drive_control(const Waker& waker);
  std::optional<Error> control_bytes(std::span<const uint8_t> in);
  std::optional<Error> control_frame_start(const detail::FrameHeader& h);
  std::optional<Error> control_frame_end();
  std::optional<Error> drive_qpack(std::unique_ptr<transport::RecvStream>& s, bool encoder, const Waker& waker);
  std::optional<Error> qpack_bytes(bool encoder, std::span<const uint8_t> in);
  void drive_grease(const Waker& waker);
};

std::optional<Error> ServerConnection::State::accept_uni(const Waker& waker) {
  for (int i = 0; i < limits::kChunksPerPoll; ++i) {
    auto r = this->transport->poll_accept_uni(waker);
    if (!r) return std::nullopt;
    if (!*r) return this->fail(std::move(r->error()));
    if (unidentified.size() >= limits::kUnidentifiedStreamCap) {
      (**r)->stop_sending(code::H3_STREAM_CREATION_ERROR);
      continue;
    }
    unidentified.push_back(Unidentified{std::move(**r), {}});
  }
  waker.wake();
  return std::nullopt;
}

std::optional<Error> ServerConnection::State::identify(const Waker& waker) {
  for (std::size_t i = 0; i < unidentified.size();) {
    auto& u = unidentified[i];
    enum { Keep, Drop, Known } fate = Keep;
    uint64_t type = 0;
    common::Bytes rest;
    for (int n = 0; fate == Keep; ++n) {
      if (n == limits::kChunksPerPoll) {
        waker.wake();
        break;
      }
      auto r = read_once(*u.recv, waker);
      if (r.kind == Read::Pending) break;
      if (r.kind == Read::Failed && is_connection_failure(*r.error)) return this->stream_error(std::move(*r.error));
      if (r.kind != Read::Chunk) {
        fate = Drop;  // ended or reset before it said what it is: nothing to do
        break;
      }
      std::span<const uint8_t> in = r.chunk.span();
      if (auto t = u.type.feed(in)) {
        r.chunk.advance(r.chunk.size() - in.size());
        type = *t;
        rest = std::move(r.chunk);
        fate = Known;
      }
    }
    if (fate == Keep) {
      ++i;
      continue;
    }
    auto recv = std::move(u.recv);
    unidentified.erase(unidentified.begin() + std::ptrdiff_t(i));
    // A peer opens its few unidirectional streams at the start: once they are all known the list's
    // room goes, rather than stay with the connection for its life.
    if (unidentified.empty()) unidentified = common::SlimVec<Unidentified>();
    if (fate == Known) {
      if (auto e = dispatch(type, std::move(recv), std::move(rest))) return e;
    }
  }
  return std::nullopt;
}

std::optional<Error> ServerConnection::State::dispatch(uint64_t type, std::unique_ptr<transport::RecvStream> recv, common::Bytes rest) {
  switch (type) {
    case stream_type::CONTROL:
      // Each of the three kinds once: its stream, kept for the connection's life, says it came.
      if (control.recv) return this->close(code::H3_STREAM_CREATION_ERROR, "got two control streams");
      control.recv = std::move(recv);
      return control_bytes(rest.span());
    case stream_type::QPACK_ENCODER:
      if (encoder_stream) return this->close(code::H3_STREAM_CREATION_ERROR, "got two encoder streams");
      encoder_stream = std::move(recv);
      return qpack_bytes(true, rest.span());
    case stream_type::QPACK_DECODER:
      if (decoder_stream) return this->close(code::H3_STREAM_CREATION_ERROR, "got two decoder streams");
      decoder_stream = std::move(recv);
      return qpack_bytes(false, rest.span());
    case stream_type::PUSH:
      return this->close(code::H3_STREAM_CREATION_ERROR, "received a push stream from a client");
    default:
      // Unknown and reserved stream types: we read none of them.
      recv->stop_sending(code::H3_STREAM_CREATION_ERROR);
      return std::nullopt;
  }
}

std::optional<Error> ServerConnection::State::control_frame_start(const detail::FrameHeader& h) {
  auto& c = control;
  if (!c.settings_seen && h.type != frame_type::SETTINGS)
    return this->close(code::H3_MISSING_SETTINGS, fmt::format("received frame {} before settings", frame_name(h.type)));
  c.left = h.length;
  c.payload.clear();
  switch (h.type) {
    case frame_type::SETTINGS:
      if (c.settings_seen) return this->close(code::H3_FRAME_UNEXPECTED, "second settings frame received");
      c.settings_seen = true;
      if (h.length > limits::kSettingsFrameCap)
        return this->close(code::H3_EXCESSIVE_LOAD, fmt::format("SETTINGS frame larger than {} bytes", limits::kSettingsFrameCap));
      break;
    case frame_type::GOAWAY:
    case frame_type::MAX_PUSH_ID:
    case frame_type::CANCEL_PUSH:
      // One variable-length integer.
      if (h.length == 0 || h.length > 8) return this->close(code::H3_FRAME_ERROR, fmt::format("malformed {} frame", frame_name(h.type)));
      break;
    case frame_type::DATA:
    case frame_type::HEADERS:
    case frame_type::PUSH_PROMISE:
      return this->close(code::H3_FRAME_UNEXPECTED, fmt::format("received unexpected frame {} on control stream", frame_name(h.type)));
    default:
      if (is_http2_frame_type(h.type))
        return this->close(code::H3_FRAME_UNEXPECTED, fmt::format("received unexpected frame {} on control stream", frame_name(h.type)));
      // Unknown and reserved frames are skipped without keeping their payload.
      c.in = h.length ? ControlReader::In::Skip : ControlReader::In::None;
      return std::nullopt;
  }
  static_assert(frame_type::SETTINGS <= UINT8_MAX && frame_type::GOAWAY <= UINT8_MAX && frame_type::MAX_PUSH_ID <= UINT8_MAX &&
                frame_type::CANCEL_PUSH <= UINT8_MAX);
  c.type = uint8_t(h.type);
  c.in = ControlReader::In::Collect;
  if (h.length == 0) return control_frame_end();
  return std::nullopt;
}

std::optional<Error> ServerConnection::State::control_frame_end() {
  auto& c = control;
  c.in = ControlReader::In::None;
  switch (c.type) {
    case frame_type::SETTINGS: {
      auto s = detail::parse_settings(c.payload);
      if (!s) return this->close(s.error().code, std::move(s.error().reason));
      this->peer_settings_values = *s;
      break;
    }
    case frame_type::GOAWAY: {
      auto id = detail::read_exact_varint(c.payload);
      if (!id) return this->close(code::H3_FRAME_ERROR, "malformed GOAWAY frame");
      // The peer may only lower the id it announced.
      if (c.goaway != ControlReader::kNoGoaway && *id > c.goaway)
        return this->close(code::H3_ID_ERROR, fmt::format("received a GoAway ({}) greater than the former one ({})", *id, c.goaway));
      c.goaway = *id;
      break;
    }
    default:  // MAX_PUSH_ID, CANCEL_PUSH: we never push
      if (!detail::read_exact_varint(c.payload)) return this->close(code::H3_FRAME_ERROR, fmt::format("malformed {} frame", frame_name(c.type)));
      break;
  }
  // The control stream is quiet after SETTINGS: the room of a frame read goes with it.
  c.payload = common::SlimVec<uint8_t>();
  return std::nullopt;
}

std::optional<Error> ServerConnection::State::control_bytes(std::span<const uint8_t> in) {
  auto& c = control;
  while (!in.empty()) {
    switch (c.in) {
      case ControlReader::In::None: {
        auto h = c.hdr.feed(in);
        if (!h) break;
        if (auto e = control_frame_start(*h)) return e;
        break;
      }
      case ControlReader::In::Skip: {
        std::size_t n = std::size_t(std::min<uint64_t>(c.left, in.size()));
        in = in.subspan(n);
        c.left -= n;
        if (c.left == 0) c.in = ControlReader::In::None;
        break;
      }
      case ControlReader::In::Collect: {
        std::size_t n = std::size_t(std::min<uint64_t>(c.left, in.size()));
        c.payload.insert(c.payload.end(), in.begin(), in.begin() + std::ptrdiff_t(n));
        in = in.subspan(n);
        c.left -= n;
        if (c.left == 0) {
          if (auto e = control_frame_end()) return e;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<Error> ServerConnection::State::drive_control(const Waker& waker) {
  if (!control.recv) return std::nullopt;
  for (int n = 0; n < limits::kChunksPerPoll; ++n) {
    auto r = read_once(*control.recv, waker);
    switch (r.kind) {
      case Read::Pending:
        return std::nullopt;
      case Read::Chunk:
        if (auto e = control_bytes(r.chunk.span())) return e;
        break;
      case Read::End:
        if (control.in != ControlReader::In::None || control.hdr.started())
          return this->close(code::H3_FRAME_ERROR, "received incomplete frame");
        return this->close(code::H3_CLOSED_CRITICAL_STREAM, "control stream was closed");
      case Read::Failed: {
        auto& e = *r.error;
        if (const auto* t = std::get_if<StreamError::Terminated>(&e.kind))
          return this->close(code::H3_CLOSED_CRITICAL_STREAM, fmt::format("control stream was reset with error code {}", code_name(t->code)));
        if (is_connection_failure(e)) return this->stream_error(std::move(e));
        return this->close(code::H3_CLOSED_CRITICAL_STREAM, fmt::format("an error occurred on the control stream {}", e.display()));
      }
    }
  }
  waker.wake();
  return std::nullopt;
}

std::optional<Error> ServerConnection::State::qpack_bytes(bool encoder, std::span<const uint8_t> in) {
  if (encoder) {
    if (auto r = this->decoder.read_encoder_stream(in); !r)
      return this->close(code::QPACK_ENCODER_STREAM_ERROR, fmt::format("QPACK encoder stream: {}", r.error()));
  } else {
    if (auto r = this->encoder.read_decoder_stream(in); !r)
      return this->close(code::QPACK_DECODER_STREAM_ERROR, fmt::format("QPACK decoder stream: {}", r.error()));
  }
  return std::nullopt;
}

std::optional<Error> ServerConnection::State::drive_qpack(std::unique_ptr<transport::RecvStream>& s, bool encoder, const Waker& waker) {
  if (!s) return std::nullopt;
  for (int n = 0; n < limits::kChunksPerPoll; ++n) {
    auto r = read_once(*s, waker);
    switch (r.kind) {
      case Read::Pending:
        return std::nullopt;
      case Read::Chunk:
        if (auto e = qpack_bytes(encoder, r.chunk.span())) return e;
        break;
      case Read::Failed:
        if (is_connection_failure(*r.error)) return this->stream_error(std::move(*r.error));
        [[fallthrough]];
      case Read::End:
        return this->close(code::H3_CLOSED_CRITICAL_STREAM, encoder ? "QPACK encoder stream was closed" : "QPACK decoder stream was closed");
    }
  }
  waker.wake();
  return std::nullopt;
}

void ServerConnection::State::drive_grease(const Waker& waker) {
  // Best effort: any failure just ends the grease.
  if (!grease) return;
  auto& g = *grease;
  if (g.step == Grease::Step::Open) {
    auto r = this->transport->poll_open(waker);
    if (!r) return;
    if (!*r || !(**r)->send_data(detail::grease_stream(g.ids))) {
      grease.reset();
      return;
    }
    g.stream = std::move(**r);
    g.step = Grease::Step::Flush;
  }
  auto r = g.stream->poll_ready(waker);
  if (!r) return;
  if (*r) (void)g.stream->poll_finish(waker);
  grease.reset();
}

std::optional<Error> ServerConnection::State::poll_peer_streams(const Waker& waker) {
  if (auto e = accept_uni(waker)) return e;
  // Our control stream writes nothing after SETTINGS, so only asking tells that the peer stopped
  // it. A stop wakes the task waiting for the peer's streams, so this asks only once accept_uni
  // has left its waker there (or woken the task): a stop that came between the question and the
  // parking would otherwise wake nobody.
  if (control_send) {
    if (auto code = control_send->poll_stopped(waker))
      return this->close(code::H3_CLOSED_CRITICAL_STREAM, fmt::format("control stream was stopped with error code {}", code_name(*code)));
  }
  if (auto e = identify(waker)) return e;
  if (auto e = drive_control(waker)) return e;
  if (auto e = drive_qpack(encoder_stream, true, waker)) return e;
  if (auto e = drive_qpack(decoder_stream, false, waker)) return e;
  return std::nullopt;
}

void ServerConnection::State::release_streams() {
  control_send.reset();
  grease.reset();
  unidentified = common::SlimVec<Unidentified>();
  control = ControlReader();
  encoder_stream.reset();
  decoder_stream.reset();
  intake.reset();
}

std::optional<Error> ServerConnection::State::accept_requests(const Waker& waker) {
  for (int n = 0; n < limits::kChunksPerPoll; ++n) {
    auto r = this->transport->poll_accept_bidi(waker);
    if (!r) return std::nullopt;
    if (!*r) {
      // Recorded, and reported once the requests that came before it are handed out.
      (void)this->fail(std::move(r->error()));
      return std::nullopt;
    }
    if (intake && intake->streams.size() >= limits::kRequestsInProgressCap) {
      (*r)->send->reset(code::H3_REQUEST_REJECTED);
      (*r)->recv->stop_sending(code::H3_REQUEST_REJECTED);
      return Error::local_stream(code::H3_REQUEST_REJECTED,
                                 fmt::format("more than {} requests in progress", limits::kRequestsInProgressCap));
    }
    if (!intake) intake = std::make_unique<Intake>();
    intake->streams.push_back(Incoming{std::move((*r)->send), std::make_unique<detail::RequestReader>(std::move((*r)->recv)), {}, 0});
  }
  waker.wake();
  return std::nullopt;
}

std::optional<Error> ServerConnection::State::read_heads(const Waker& waker) {
  auto e = read_heads_in(*intake, waker);
  // The box goes with the last request stream.
  if (intake->streams.empty()) intake.reset();
  return e;
}

std::optional<Error> ServerConnection::State::read_heads_in(Intake& in, const Waker& waker) {
  for (std::size_t i = 0; i < in.streams.size();) {
    Incoming& r = in.streams[i];
    if (r.head) {
      ++i;
      continue;
    }
    if (auto code = r.send->poll_stopped(waker)) {
      // The peer cancelled the request before its head was read: its stop is answered with a reset
      // carrying its code, and reading ends too.
      Incoming gone = in.take(i);
      gone.send->reset(*code);
      gone.reader->recv->stop_sending(code::H3_REQUEST_CANCELLED);
      return Error::local_stream(code::H3_REQUEST_CANCELLED, "request cancelled before its head");
    }
    const std::size_t before = r.charged;
    auto h = r.reader->poll_head(*this, *r.send, waker);
    if (h && *h) {
      r.head = std::make_unique<RequestHead>(std::move(**h));
      in.charge(r, detail::field_section_size(*r.head));
      ++i;
      continue;
    }
    if (h) {
      Error e = std::move(h->error());
      Incoming gone = in.take(i);
      if (!e.is_connection_level()) {
        // The reader answered its own refusals; a stream the peer reset gets no response either.
        if (std::holds_alternative<Error::Stream>(e.kind)) gone.send->reset(code::H3_REQUEST_CANCELLED);
        return e;
      }
      // The connection ended under it (the end is recorded and reported once the heads read before
      // it are handed out), or we closed it.
      if (std::holds_alternative<Error::Local>(e.kind)) return e;
      continue;
    }
    in.charge(r, r.reader->head_bytes());
    if (r.charged > before) {
      // A head alone answers to its own caps (its HEADERS frame, its field section), which judge
      // it by its bytes whatever pieces they come in; what it holds between pieces depends on
      // them. So this bound refuses a head only while others hold bytes too.
      if (in.bytes > limits::kHeadBytesPerConnection && in.bytes > r.charged)
        return in.refuse(i, code::H3_EXCESSIVE_LOAD,
                         fmt::format("request heads hold more than {} bytes on the connection", limits::kHeadBytesPerConnection));
      if (in.bytes > limits::kHeadBytesGuaranteed && HeadBudget::process().over())
        return in.refuse(i, code::H3_EXCESSIVE_LOAD,
                         fmt::format("request heads hold more than {} bytes in the server", HeadBudget::process().cap()));
    }
    ++i;
  }
  return std::nullopt;
}

std::optional<Request> ServerConnection::State::take_ready(const std::shared_ptr<State>& self, const Waker& waker) {
  const std::size_t i = intake->first_ready();
  if (i == intake->streams.size()) return std::nullopt;
  Incoming in = intake->take(i);
  if (intake->streams.empty()) {
    intake.reset();
  } else if (intake->ready()) {
    waker.wake();  // another one waits: the owner comes back for it
  }
  const uint64_t id = in.reader->id();
  return Request{std::move(*in.head), RequestStream(self, std::move(in.send), std::move(in.reader)), id};
}

Poll<AcceptOutcome> ServerConnection::State::poll_requests(const std::shared_ptr<State>& self, const Waker& waker, bool hand_out) {
  // After our own close nothing more is read. The transport's end is recorded wherever it is met
  // and reported once the requests that arrived before it (the QUIC layer still hands out their
  // streams and bytes) are handed out.
  auto ours = [&] { return failure && std::holds_alternative<Error::Local>(*failure); };
  if (ours()) return outcome(*failed());
  if (!failure) {
    if (auto e = poll_peer_streams(waker); e && (ours() || !failure)) return outcome(std::move(*e));
    // The grease stream is written once, early: most polls find it gone.
    if (!failure && grease) drive_grease(waker);
  }
  if (auto e = accept_requests(waker)) return outcome(std::move(*e));
  if (intake) {
    if (auto e = read_heads(waker)) return outcome(std::move(*e));
  }
  // Reading may have let the last stream go, and its box with it.
  if (hand_out && intake) {
    if (auto r = take_ready(self, waker)) return AcceptOutcome(std::move(*r));
  }
  if (failure && !(intake && intake->ready())) return outcome(*failed());
  return std::nullopt;
}

ServerConnection::ServerConnection(std::shared_ptr<State> state) : st_(std::move(state)) {}
ServerConnection::ServerConnection(ServerConnection&&) noexcept = default;
ServerConnection& ServerConnection::operator=(ServerConnection&& o) noexcept {
  if (this != &o) {
    ServerConnection old(std::move(*this));
    st_ = std::move(o.st_);
  }
  return *this;
}

ServerConnection::~ServerConnection() {
  if (!st_) return;
  if (!st_->failure) st_->close(code::H3_NO_ERROR, "Connection was closed by the server");
  st_->release_streams();
}

std::optional<PeerSettings> ServerConnection::peer_settings() const {
  if (const PeerSettings* s = st_->peer_settings()) return *s;
  return std::nullopt;
}

DatagramReader ServerConnection::datagram_reader() { return DatagramReader(st_); }

std::optional<std::expected<HttpDatagram, Error>> ServerConnection::poll_datagram(const Waker& waker) {
  return detail::poll_http_datagram(*st_, waker);
}
DatagramSender ServerConnection::datagram_sender() { return DatagramSender(st_, st_->transport->datagram_sender()); }

Poll<AcceptOutcome> ServerConnection::poll_accept_request(const Waker& waker) { return st_->poll_requests(st_, waker, true); }

Poll<AcceptOutcome> ServerConnection::poll_intake(const Waker& waker) { return st_->poll_requests(st_, waker, false); }

std::size_t ServerConnection::requests_in_progress() const { return st_->intake ? st_->intake->streams.size() : 0; }

std::size_t ServerConnection::head_bytes() const { return st_->intake ? st_->intake->bytes : 0; }

struct ServerBuild::State {
  std::shared_ptr<ServerConnection::State> shared;
  ServerConfig config;
  GreaseIds grease;
  std::optional<transport::WriteBuf> preamble;
  std::unique_ptr<transport::SendStream> control_send;
  bool flushed = false;
  bool done = false;
};

ServerBuild::ServerBuild(std::unique_ptr<transport::Connection> connection, ServerConfig config)
    : st_(std::make_unique<State>()) {
  // Made with its count in one block: with the allocator's header the pair fits 208 bytes (every
  // idle HTTP/3 connection keeps one).
  static_assert(sizeof(ServerConnection::State) + 16 + sizeof(void*) <= 208, "the connection state grew past its block");
  st_->shared = std::make_shared<ServerConnection::State>(std::move(connection));
  st_->config = config;
  st_->grease = GreaseIds::from_seed(config.grease_seed);
}
ServerBuild::ServerBuild(ServerBuild&&) noexcept = default;
ServerBuild& ServerBuild::operator=(ServerBuild&&) noexcept = default;
ServerBuild::~ServerBuild() = default;

Poll<std::expected<ServerConnection, Error>> ServerBuild::poll(const Waker& waker) {
  auto& s = *st_;
  if (s.done) common::fatal("a finished HTTP/3 connection build was polled");
  auto fail = [&](Error e) {
    s.done = true;
    return std::unexpected(std::move(e));
  };
  if (!s.control_send) {
    if (!s.preamble) {
      auto entries = server_settings(s.config, s.grease);
      s.preamble = detail::control_preamble(entries);
      if (!s.preamble) return fail(s.shared->close(code::H3_INTERNAL_ERROR, "error when creating settings frame"));
    }
    auto r = s.shared->transport->poll_open(waker);
    if (!r) return std::nullopt;
    if (!*r) return fail(s.shared->stream_error(std::move(r->error())));
    if (auto sent = (**r)->send_data(std::move(*s.preamble)); !sent) return fail(s.shared->stream_error(std::move(sent.error())));
    s.preamble.reset();
    s.control_send = std::move(**r);
  }
  if (!s.flushed) {
    auto r = s.control_send->poll_ready(waker);
    if (!r) return std::nullopt;
    if (!*r) return fail(s.shared->stream_error(std::move(r->error())));
    s.flushed = true;
    // The control stream writes nothing more for the connection's life: it keeps no room for it.
    s.control_send->release_idle();
  }
  s.done = true;
  std::shared_ptr<ServerConnection::State> conn = std::move(s.shared);
  conn->control_send = std::move(s.control_send);
  if (s.config.grease) conn->grease = std::make_unique<ServerConnection::State::Grease>(ServerConnection::State::Grease{s.grease, {}, {}});
  return ServerConnection(std::move(conn));
}

}  // namespace http3
