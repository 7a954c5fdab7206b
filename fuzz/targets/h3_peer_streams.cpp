// What a peer sends an HTTP/3 server connection: one unidirectional stream (control, QPACK or any
// other type), or one request stream (head, then body) after a valid control stream, or one HTTP
// datagram. Streams are fed in chunks of random sizes: the outcome (closes, resets, the request
// head and body, the error) must not depend on the chunking.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "http3/codes.hpp"
#include "http3/datagram.hpp"
#include "http3/server.hpp"
#include "http3/testing/client_wire.hpp"
#include "http3/testing/fake_server.hpp"

using namespace http3;
using namespace http3::testing;

namespace {

enum Mode : uint8_t { Uni, Request_, Datagram, kModes };

struct Outcome {
  std::vector<std::pair<uint64_t, std::string>> closes;
  std::string result;  // the request head and body, or the error
  std::optional<uint64_t> reset, stop;
  bool operator==(const Outcome&) const = default;
};

// The server over the in-memory transport, its grease drawn from a fixed seed.
struct Peer : FakeServer {
  Peer() : FakeServer(config()) {}
  static ServerConfig config() {
    ServerConfig c;
    c.grease_seed = 1;
    return c;
  }
};

void feed(FakeRecvState& s, std::span<const uint8_t> data, orv_fuzz::Chunker* chunker, uint8_t end) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t n = chunker ? std::min(chunker->next(data.size()), data.size() - pos) : data.size();
    s.push(data.subspan(pos, n));
    pos += n;
  }
  if (end == 1) s.end();
  if (end == 2) s.reset(code::H3_REQUEST_CANCELLED);
}

std::string describe(const Error& e) {
  (void)e.debug();
  return (e.is_connection_level() ? "connection: " : "stream: ") + e.display();
}

Outcome run(Mode mode, uint8_t end, std::span<const uint8_t> data, orv_fuzz::Chunker* chunker) {
  Peer p;
  Outcome out;
  if (mode == Uni) {
    auto s = p.net->add_uni(2);
    feed(*s, data, chunker, end);
    auto r = p.accept();
    if (r) {
      FUZZ_CHECK(std::holds_alternative<Error>(*r));
      out.result = describe(std::get<Error>(*r));
    }
    out.stop = s->stop_code;
  } else if (mode == Request_) {
    p.net->add_uni(2)->push(cat({{0x00}, client_settings()}));
    auto bidi = p.net->add_bidi(0);
    feed(*bidi.recv, data, chunker, end);
    auto r = p.accept();
    if (r && std::holds_alternative<Error>(*r)) {
      out.result = describe(std::get<Error>(*r));
    } else if (r && std::holds_alternative<Request>(*r)) {
      auto& req = std::get<Request>(*r);
      const auto& h = req.head;
      out.result = h.method + " " + h.scheme + " " + h.authority + " " + h.path + " " + h.protocol.value_or("-");
      for (const auto& [n, v] : h.headers) out.result += " " + n + "=" + v;
      out.result += " |";
      for (;;) {
        auto b = p.drive([&] { return req.stream.poll_data(p.waker); });
        if (!b) break;
        if (!*b) {
          out.result += " " + describe(b->error());
          break;
        }
        if (!**b) {
          out.result += " end";
          break;
        }
        FUZZ_CHECK(!(**b)->empty());
        out.result.append((**b)->as_string_view());
      }
      // The answer goes out whatever the request carried.
      SendResponse send(std::move(req.stream), ResponseHead{404, {}});
      auto done = send.poll(p.waker);
      FUZZ_CHECK(done.has_value());
    }
    out.reset = bidi.send->reset_code;
    out.stop = bidi.recv->stop_code;
  } else {
    auto datagram = common::Bytes::copy_from(data);
    auto d = decode_datagram(datagram);
    if (d) {
      auto again = encode_datagram(d->stream_id, d->payload);
      FUZZ_CHECK(again.size() <= datagram.size());
      std::vector<uint8_t> wire(again.header.begin(), again.header.begin() + again.header_len);
      wire.insert(wire.end(), again.payload.begin(), again.payload.end());
      auto back = decode_datagram(common::Bytes::copy_from(wire));
      FUZZ_CHECK(back && back->stream_id == d->stream_id && back->payload == d->payload);
    }
    auto reader = p.conn->datagram_reader();
    p.net->datagrams_in.push_back(datagram);
    auto r = reader.poll_incoming(p.waker);
    FUZZ_CHECK(r.has_value());
    FUZZ_CHECK(r->has_value() == d.has_value());
    if (!*r) out.result = describe(r->error());
  }
  out.closes = p.net->closes;
  // At most one close: the first failure is the connection's answer.
  FUZZ_CHECK(out.closes.size() <= 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  auto mode = Mode(in.u8() % kModes);
  uint8_t end = in.u8() % 3;
  orv_fuzz::Chunker chunker(in.u64());
  auto bytes = in.rest();
  Outcome whole = run(mode, end, bytes, nullptr);
  if (mode != Datagram) FUZZ_CHECK(run(mode, end, bytes, &chunker) == whole);
  return 0;
}
