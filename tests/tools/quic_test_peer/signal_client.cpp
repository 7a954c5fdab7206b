/*
 * Encodes, parses and prints capsules, and runs a signalling channel over one HTTP/3 CONNECT
 * stream. connect must succeed first, then open_signal has to get a 200 before capsules can flow;
 * until then send and end_signal do nothing and next_capsule returns none. Incoming body bytes
 * move from the HTTP/3 response into pending_, where capsule::take cuts whole capsules off the
 * front, while pending_arrivals_ keeps the matching arrival stamps in step. The waiting calls
 * drive the QUIC loop themselves through run_until, with a time bound.
 */
#include "signal_client.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace quic_test_peer {

namespace capsule {

// Type and length go out as varints, then the value as it is. A value of 3 bytes with type 0x2a
// becomes 2a 03 and the 3 bytes, 5 in total.
h3::Buf encode(uint64_t type, std::span<const uint8_t> value) {
  h3::Buf out;
  h3::put_varint(out, type);
  h3::put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The value has a fixed head of 72 bytes (8 of session, most significant first, then two keys of
// 32), a varint count, and 18 bytes per candidate. describe reads the same offsets, so a change of
// layout here must be made there too.
h3::Buf encode_signaling(uint64_t type, uint64_t session, const PublicKey& src, const PublicKey& dst,
                         const std::vector<Candidate>& candidates) {
  h3::Buf v;
  for (int i = 7; i >= 0; --i) v.push_back(uint8_t(session >> (8 * i)));
  v.insert(v.end(), src.begin(), src.end());
  v.insert(v.end(), dst.begin(), dst.end());
  h3::put_varint(v, candidates.size());
  for (const auto& c : candidates) {
    v.insert(v.end(), c.address.begin(), c.address.end());
    v.push_back(uint8_t(c.port >> 8));
    v.push_back(uint8_t(c.port));
  }
  return encode(type, v);
}

// Parsing runs on a span over `buf`, so an early return leaves the buffer as it was and the caller
// can retry once more bytes have come.
std::optional<Capsule> take(h3::Buf& buf) {
  std::span<const uint8_t> in(buf);
  auto type = h3::take_varint(in);
  if (!type) return std::nullopt;
  auto len = h3::take_varint(in);
  if (!len || in.size() < *len) return std::nullopt;
  Capsule c;
  c.type = *type;
  c.value.assign(in.begin(), in.begin() + std::ptrdiff_t(*len));
  // What the two varints used up plus the value. With 10 bytes buffered, a 2-byte head and a
  // length of 3, `in` has 8 left, so the total is 10 - 8 + 3 = 5, and the other 5 bytes stay for
  // the next call.
  const std::size_t total = buf.size() - in.size() + std::size_t(*len);
  c.wire.assign(buf.begin(), buf.begin() + std::ptrdiff_t(total));
  buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(total));
  return c;
}

namespace {
std::string address_text(const uint8_t* a16, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a16, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}
std::string key_hex(const uint8_t* p) {
  PublicKey k;
  std::copy(p, p + 32, k.begin());
  return to_hex(k);
}
}  // namespace

std::string describe(const Capsule& c) {
  char head[48];
  std::snprintf(head, sizeof head, "capsule type=0x%llx", (unsigned long long)c.type);
  std::string out = head;
  const auto& v = c.value;
  // 16 address bytes and a big-endian port: 0x13 0x88 reads as 5000. Another size falls through to
  // the plain length form.
  if (c.type == OBSERVED_ADDRESS && v.size() == 18) return out + " observed=" + address_text(v.data(), uint16_t(v[16] << 8 | v[17]));
  // 73 is the 72-byte head and at least one byte of the candidate count, so the fixed offsets
  // below stay inside the value. A count cut short prints as "?".
  if ((c.type == OFFER || c.type == ANSWER) && v.size() >= 73) {
    uint64_t session = 0;
    for (int i = 0; i < 8; ++i) session = session << 8 | v[std::size_t(i)];
    std::span<const uint8_t> rest(v.data() + 72, v.size() - 72);
    auto count = h3::take_varint(rest);
    return out + " session=" + std::to_string(session) + " src=" + key_hex(v.data() + 8) + " dst=" + key_hex(v.data() + 40) +
           " candidates=" + (count ? std::to_string(*count) : std::string("?"));
  }
  return out + " len=" + std::to_string(v.size());
}

}  // namespace capsule

std::expected<std::unique_ptr<SignalClient>, std::string> SignalClient::connect(ClientConfig config, Millis timeout) {
  // The HTTP/3 client sees every stream byte as it arrives: the QUIC client need not keep them.
  config.keep_stream_data = false;
  auto quic = QuicClient::connect(std::move(config));
  if (!quic) return std::unexpected(quic.error());
  std::unique_ptr<SignalClient> s(new SignalClient());
  s->quic_ = std::move(*quic);
  // H3Client is built on a reference to the QUIC client, so quic_ must be in place first. The
  // members are declared in that order too, which destroys h3_ before the client it refers to.
  s->h3_ = std::make_unique<h3::H3Client>(*s->quic_);
  s->h3_->stamp_body = true;
  QuicClient& q = *s->quic_;
  q.run_until([&] { return q.handshake_confirmed() || q.finished(); }, timeout);
  if (!q.handshake_confirmed()) {
    if (q.close_info()) return std::unexpected("handshake failed: close code " + std::to_string(q.close_info()->code));
    // No close and no failure text means that run_until simply ran out of time.
    return std::unexpected("handshake failed: " + (q.failure().empty() ? std::string("timeout") : q.failure()));
  }
  if (auto started = s->h3_->start(); !started) return std::unexpected(started.error());
  return s;
}

std::optional<int> SignalClient::request(const h3::RequestSpec& spec, Millis timeout, bool end_stream) {
  auto id = h3_->request(spec, end_stream);
  if (!id) return std::nullopt;
  // A reset ends the wait as well, so a refused stream does not use up the whole timeout. The
  // status is then still empty unless one came before the reset.
  quic_->run_until([&] { return h3_->response(*id).status.has_value() || h3_->response(*id).reset_code.has_value(); },
                   timeout);
  return h3_->response(*id).status;
}

std::optional<int> SignalClient::open_signal(Millis timeout, bool capsule_protocol, std::vector<h3::Field> headers) {
  h3::RequestSpec spec;
  spec.method = "CONNECT";
  spec.path = "/signal";
  spec.protocol = "signal";
  if (capsule_protocol) headers.insert(headers.begin(), h3::Field{"capsule-protocol", "?1"});
  spec.headers = std::move(headers);
  // The request side stays open, because the capsules we send later travel on this same stream.
  auto id = h3_->request(spec, false);
  if (!id) return std::nullopt;
  quic_->run_until([&] { return h3_->response(*id).status.has_value() || h3_->response(*id).reset_code.has_value(); },
                   timeout);
  auto status = h3_->response(*id).status;
  // Leftover bytes of an earlier channel would be parsed as the start of the first capsule here,
  // so both buffers are emptied together. With another status, or none, signal_ keeps its former
  // value.
  if (status == 200) {
    signal_ = *id;
    pending_.clear();
    pending_arrivals_.clear();
  }
  return status;
}

// How long a send may wait to be written out: it ends as soon as it is, so the bound only stops
// a broken connection from hanging the caller, who would otherwise wait on data never sent.
constexpr std::chrono::milliseconds kWriteBound(20000);

void SignalClient::send(std::span<const uint8_t> capsule) {
  if (signal_ < 0) return;
  h3_->send_data(signal_, capsule, false);
  // Out on the wire before we return: pacing may hold a packet back until the loop runs again.
  quic_->run_until([&] { return quic_->all_written(signal_); }, kWriteBound);
}

void SignalClient::end_signal() {
  if (signal_ < 0) return;
  // signal_ is kept, so next_capsule can still read what the server sends after our side has
  // ended.
  h3_->finish(signal_);
  quic_->run_until([&] { return quic_->all_written(signal_); }, kWriteBound);
}

bool SignalClient::signal_ended() {
  if (signal_ < 0) return true;
  const auto& r = h3_->response(signal_);
  return r.complete || r.reset_code.has_value();
}

std::optional<capsule::Capsule> SignalClient::next_capsule(Millis timeout) {
  if (signal_ < 0) return std::nullopt;
  auto ready = [&]() -> std::optional<capsule::Capsule> {
    // The body is taken as it comes rather than kept: a channel open for hours would otherwise
    // hold every byte it ever carried, and each doubling of that buffer copies all of them.
    auto& r = h3_->response(signal_);
    if (!r.body.empty()) {
      pending_.insert(pending_.end(), r.body.begin(), r.body.end());
      r.body.clear();
    }
    // Stamps are moved over together with their bytes. If the two queues got out of step, later
    // capsules would carry the wrong arrival time.
    pending_arrivals_.insert(pending_arrivals_.end(), r.body_arrivals.begin(), r.body_arrivals.end());
    r.body_arrivals.clear();
    auto c = capsule::take(pending_);
    if (!c) return c;
    // The stamp of the bytes that completed the capsule; its bytes leave the front.
    for (std::size_t left = c->wire.size(); left > 0 && !pending_arrivals_.empty();) {
      // `n` refers into the deque, so a partly used entry shrinks in place. For a 5-byte capsule
      // over entries of 3 and 4 bytes, the first is used up and popped, the second gives 2 and its
      // stamp, and its other 2 bytes stay for the next capsule.
      auto& [n, at] = pending_arrivals_.front();
      c->arrived = at;
      const std::size_t used = std::min(n, left);
      left -= used;
      n -= used;
      if (n == 0) pending_arrivals_.pop_front();
    }
    return c;
  };
  // One read can bring several capsules, so those already buffered are handed out before the loop
  // runs again.
  if (auto c = ready()) return c;
  std::optional<capsule::Capsule> got;
  quic_->run_until(
      [&] {
        got = ready();
        // ready() has run just before this check, so a capsule that came together with the end of
        // the stream is still returned.
        return got.has_value() || signal_ended() || quic_->finished();
      },
      timeout);
  if (!got) got = ready();
  return got;
}

}  // namespace quic_test_peer
