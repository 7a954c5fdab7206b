/*
 * Speaks HTTP/3 by hand over one QuicClient: outgoing calls build frames in a buffer and queue
 * them on QUIC streams, to go out when that client's loop runs. Incoming stream bytes reach
 * on_data, which sorts them by stream id and hands them to on_control or on_request, where they
 * become settings_ or a Response. Callers poll for results; a protocol error is only kept in
 * error_ and closes nothing. Call start before request, and let the QUIC client outlive this
 * object.
 */
#include "h3_client.hpp"

namespace quic_test_peer::h3 {

H3Client::H3Client(QuicClient& quic) : quic_(quic) {
  // The server opens its streams as soon as the handshake completes: what arrived before we took
  // over is in the QUIC client's record.
  for (auto& [id, s] : quic_.streams())
    if (!s.data.empty() || s.fin) on_data(id, s.data, s.fin);
  quic_.on_stream_data = [this](int64_t stream, uint64_t, std::span<const uint8_t> data, bool fin) { on_data(stream, data, fin); };
}

// The callback holds a bare `this`, and the QUIC client may run on after this object is gone.
H3Client::~H3Client() { quic_.on_stream_data = nullptr; }

std::expected<void, std::string> H3Client::start() {
  const int64_t control = quic_.open_uni(), enc = quic_.open_uni(), dec = quic_.open_uni();
  if (control < 0 || enc < 0 || dec < 0) return std::unexpected("the server allows too few unidirectional streams");
  Buf settings;
  put_varint(settings, setting::H3_DATAGRAM);
  put_varint(settings, 1);
  put_varint(settings, setting::ENABLE_CONNECT_PROTOCOL);
  put_varint(settings, 1);
  Buf c;
  // A unidirectional stream opens with its type as a varint, and SETTINGS must be the first frame
  // after it on the control stream. None of the three streams gets a FIN: HTTP/3 treats closing
  // one as a connection error.
  put_varint(c, stream_type::CONTROL);
  put_frame(c, frame::SETTINGS, settings);
  quic_.send(control, c, false);
  // Without a dynamic table nothing ever follows the stream types.
  Buf e, d;
  put_varint(e, stream_type::QPACK_ENCODER);
  put_varint(d, stream_type::QPACK_DECODER);
  quic_.send(enc, e, false);
  quic_.send(dec, d, false);
  return {};
}

std::expected<int64_t, std::string> H3Client::request(const RequestSpec& spec, bool end_stream) {
  const int64_t id = quic_.open_bidi();
  if (id < 0) return std::unexpected("no bidirectional stream credit");
  auto section = qpack_encode(spec.fields());
  if (!section) return std::unexpected(section.error());
  Buf out;
  put_frame(out, frame::HEADERS, *section);
  quic_.send(id, out, end_stream);
  // on_data drops bytes of request streams that have no entry here. The head is only queued so
  // far, so no answer can come in before this.
  requests_[id];
  return id;
}

void H3Client::send_data(int64_t stream, std::span<const uint8_t> data, bool fin) {
  Buf out;
  put_frame(out, frame::DATA, data);
  quic_.send(stream, out, fin);
}

void H3Client::finish(int64_t stream) { quic_.send(stream, {}, true); }

void H3Client::send_datagram(int64_t stream, std::span<const uint8_t> payload) {
  Buf out;
  // Our request streams have the ids 0, 4, 8 and so on, so the division loses nothing: stream 8
  // goes out as 2, and datagrams() turns 2 back into 8.
  put_varint(out, uint64_t(stream) / 4);
  out.insert(out.end(), payload.begin(), payload.end());
  quic_.send_datagram(out);
}

Response& H3Client::response(int64_t stream) {
  Response& r = requests_[stream].response;
  // Copied on every call, because the stream callback reports data and FIN but no resets.
  r.reset_code = quic_.streams()[stream].reset_code;
  return r;
}

const std::vector<HttpDatagram>& H3Client::datagrams() {
  const auto& raw = quic_.datagrams();
  // Converts only what is new: with 5 seen and 7 in the QUIC client's list, entries 5 and 6 are
  // parsed. A malformed one counts as seen too, so it is not tried again.
  for (; datagrams_seen_ < raw.size(); ++datagrams_seen_) {
    std::span<const uint8_t> in(raw[datagrams_seen_]);
    auto quarter = take_varint(in);
    if (!quarter) {
      fail("HTTP datagram without a quarter stream id");
      continue;
    }
    datagrams_.push_back(HttpDatagram{int64_t(*quarter * 4), Buf(in.begin(), in.end())});
  }
  return datagrams_;
}

void H3Client::fail(std::string what) {
  if (error_.empty()) error_ = std::move(what);
}

void H3Client::on_data(int64_t stream, std::span<const uint8_t> data, bool fin) {
  // The low two bits of a stream id tell who opened it and whether it runs both ways: 0 is our
  // bidirectional kind, 3 the server's unidirectional one (3, 7, 11).
  if ((stream & 0x3) == 0x0) {
    if (auto it = requests_.find(stream); it != requests_.end()) on_request(stream, it->second, data, fin);
    return;
  }
  if ((stream & 0x3) != 0x3) return;  // only the server's unidirectional streams carry anything else
  PeerUni& s = uni_[stream];
  if (!s.type) {
    // The type varint may be split between deliveries, so its bytes are gathered and parsed from
    // the start each time.
    s.type_bytes.insert(s.type_bytes.end(), data.begin(), data.end());
    std::span<const uint8_t> in(s.type_bytes);
    s.type = take_varint(in);
    if (!s.type) return;
    // Copied before the clear, since `in` points into type_bytes.
    Buf rest(in.begin(), in.end());
    s.type_bytes.clear();
    if (*s.type == stream_type::CONTROL) on_control(s, rest, fin);
    return;
  }
  if (*s.type == stream_type::CONTROL) on_control(s, data, fin);
  // QPACK streams stay empty without a dynamic table; other types are not read.
}

void H3Client::on_control(PeerUni& s, std::span<const uint8_t> data, bool fin) {
  s.frames.feed(data);
  for (;;) {
    auto f = s.frames.next();
    if (!f) return fail("control stream: " + f.error());
    if (!*f) break;
    // An empty SETTINGS payload still sets settings_, to an empty map, so a second SETTINGS is
    // caught even then.
    if (!settings_) {
      if ((*f)->type != frame::SETTINGS) return fail("control stream: first frame is not SETTINGS");
      std::map<uint64_t, uint64_t> entries;
      std::span<const uint8_t> in((*f)->payload);
      while (!in.empty()) {
        auto id = take_varint(in);
        auto value = id ? take_varint(in) : std::nullopt;
        if (!value) return fail("control stream: malformed SETTINGS");
        if (!entries.emplace(*id, *value).second) return fail("control stream: a setting twice");
      }
      settings_ = std::move(entries);
    } else if ((*f)->type == frame::SETTINGS) {
      return fail("control stream: second SETTINGS");
    }
  }
  if (fin) fail("control stream: closed by the server");
}

void H3Client::on_request(int64_t stream, Request& r, std::span<const uint8_t> data, bool fin) {
  (void)stream;
  r.frames.feed(data);
  for (;;) {
    auto f = r.frames.next();
    if (!f) return fail("request stream: " + f.error());
    if (!*f) break;
    if ((*f)->type == frame::HEADERS) {
      auto fields = qpack_decode((*f)->payload);
      if (!fields) return fail("request stream: " + fields.error());
      // Trailers are decoded before they are dropped, so a broken field section in them still
      // counts as an error.
      if (r.response.status) continue;  // trailers
      for (auto& field : *fields) {
        if (field.name == ":status") r.response.status = std::atoi(field.value.c_str());
        else r.response.headers.push_back(std::move(field));
      }
      if (!r.response.status) return fail("request stream: response without :status");
    } else if ((*f)->type == frame::DATA) {
      if (!r.response.status) return fail("request stream: DATA before the response head");
      r.response.body.append((*f)->payload.begin(), (*f)->payload.end());
      if (stamp_body) r.response.body_arrivals.emplace_back((*f)->payload.size(), quic_.arrival());
    }
    // Other frame types are skipped.
  }
  if (fin) {
    // A stream that ends inside a frame is marked complete as well; only error_ tells it from a
    // whole response.
    if (r.frames.partial()) fail("request stream: ended inside a frame");
    r.response.complete = true;
  }
}

}  // namespace quic_test_peer::h3
