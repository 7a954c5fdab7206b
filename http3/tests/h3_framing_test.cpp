// The HTTP/3 server connection over an in-memory transport: what it sends, what it accepts,
// and how it answers every kind of bad input.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "common/async/poll_timer.hpp"
#include "common/testing/hex.hpp"
#include "h3_harness.hpp"
#include "http3/codes.hpp"
#include "http3/datagram.hpp"
#include "http3/head_budget.hpp"
#include "qpack.hpp"
#include "wire.hpp"

namespace {

using namespace h3test;
using common::testing::hex;
using common::testing::to_hex;

// Drives poll_data until it stops yielding chunks and returns the text gathered so far. The three
// checks peel one layer each: no result means the stream is waiting, an error is shown in angle
// brackets, and an empty inner optional is the end of the body. The marker comes after the text,
// so a comparison also shows how much was read before the reader stalled or failed.
std::string body_of(Harness& h, RequestStream& s) {
  std::string out;
  for (;;) {
    auto r = h.drive([&] { return s.poll_data(h.waker); });
    if (!r) return out + "<pending>";
    if (!*r) return out + "<error " + r->error().display() + ">";
    if (!**r) return out;
    out += (**r)->as_string_view();
  }
}

// ---------------------------------------------------------------------------------------------
// What the server opens and sends.

TEST(H3Setup, ControlStreamGoldenBytes) {
  // Constructing the harness is enough to have the control stream opened and written; no accept is
  // made here, which is why the grease stream, opened later, is not counted.
  Harness h;
  // The control stream alone: with no dynamic table either way, QPACK encoder and decoder
  // streams would never carry an instruction, so none is opened.
  ASSERT_EQ(h.net->opened.size(), 1u);
  // The reserved ids follow from the seed, so the test can work out the same ids that the
  // connection wrote and compare whole byte strings.
  auto grease = GreaseIds::from_seed(kGreaseSeed);
  ASSERT_TRUE(is_reserved_id(grease.setting));
  // The settings after the grease entry, as pairs of variable-length id and value. The top two
  // bits of a first byte give its size: ff starts an eight-byte integer holding 2^62 - 1, ab
  // starts a four-byte one, and 06, 08 and 33 stand alone in one byte.
  Buf tail = hex("06 ffffffffffffffff 08 01 ab603742 00 33 01 ab603743 00");
  Buf entries = cat({varint(grease.setting), {0x00}, tail});
  // The stream type 00 and the frame type 04 come before the length of the entries. That length is
  // computed, not written out, because the size of the grease id depends on its value.
  Buf expected = cat({{0x00, 0x04}, varint(entries.size()), entries});
  EXPECT_EQ(to_hex(h.net->opened[0]->written), to_hex(expected));
  EXPECT_FALSE(h.net->opened[0]->finished) << "the control stream stays open";
}

// The grease stream appears during the first accept, not during setup. Its bytes are the stream
// type, one frame type and a length of zero, and then it is finished, while the control stream
// next to it must stay open.
TEST(H3Setup, GreaseStreamIsOneReservedFrameThenFinished) {
  Harness h;
  EXPECT_FALSE(h.accept());
  ASSERT_EQ(h.net->opened.size(), 2u);
  auto grease = GreaseIds::from_seed(kGreaseSeed);
  EXPECT_TRUE(is_reserved_id(grease.stream_type) && is_reserved_id(grease.frame_type));
  EXPECT_EQ(h.net->opened[1]->written, cat({varint(grease.stream_type), varint(grease.frame_type), {0x00}}));
  EXPECT_TRUE(h.net->opened[1]->finished);
  EXPECT_FALSE(h.net->opened[0]->finished);
}

// Takes the build through its two waits one at a time: first no stream may be opened, then the
// stream is open but takes no bytes. The same ServerBuild is polled throughout, so it has to
// remember how far it came.
TEST(H3Setup, BuildWaitsForStreamsAndCredit) {
  auto net = std::make_shared<FakeConnState>();
  auto wake = std::make_shared<CountingWake>();
  Waker w(wake);
  net->open_budget = 0;
  ServerBuild build(std::make_unique<FakeConnection>(net), ServerConfig{});
  EXPECT_FALSE(build.poll(w)) << "no stream may be opened yet";
  EXPECT_TRUE(net->opened.empty());
  net->open_budget = 1;
  // Set before the poll that opens the stream, so that the stream starts without credit and the
  // build stops between opening it and writing to it.
  net->open_credit = 0;
  wake_take(net->open_waker);
  EXPECT_FALSE(build.poll(w)) << "the control stream has no credit yet";
  ASSERT_EQ(net->opened.size(), 1u);
  EXPECT_TRUE(net->opened[0]->written.empty());
  // Credit goes to the stream that is already open. Had the build started over instead of
  // resuming, it would have needed a second stream, which the open budget of 1 does not allow; the
  // count checked at the end confirms that there is still one.
  net->opened[0]->grant(1000);
  auto r = build.poll(w);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(net->opened[0]->written[0], 0x00);
  EXPECT_EQ(net->opened.size(), 1u);
}

TEST(H3Setup, SettingsThatCannotBeEncodedFailTheBuild) {
  auto net = std::make_shared<FakeConnState>();
  auto wake = std::make_shared<CountingWake>();
  ServerConfig config;
  // A variable-length integer has 62 bits for its value, so the largest is 2^62 - 1 and this
  // setting is one too large to encode.
  config.max_field_section_size = uint64_t{1} << 62;
  ServerBuild build(std::make_unique<FakeConnection>(net), config);
  auto r = build.poll(Waker(wake));
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(r->error().is_connection_level());
  ASSERT_EQ(net->closes.size(), 1u);
  EXPECT_EQ(net->closes[0], std::make_pair(uint64_t{0x102}, std::string("error when creating settings frame")));
  // The settings are encoded before a stream is opened, so the failed build leaves nothing
  // half-written behind; the peer sees just the connection close.
  EXPECT_TRUE(net->opened.empty());
}

TEST(H3Setup, ReleaseClosesWithNoError) {
  auto net = std::make_shared<FakeConnState>();
  {
    Harness h;
    // Sharing the fake connection's state keeps it alive after the harness goes at the end of the
    // block, so the close made on destruction can still be read.
    net = h.net;
  }
  ASSERT_EQ(net->closes.size(), 1u);
  EXPECT_EQ(net->closes[0], std::make_pair(uint64_t{0x100}, std::string("Connection was closed by the server")));
}

TEST(H3Setup, ReleaseAfterAnErrorCloseDoesNotCloseAgain) {
  auto net = std::make_shared<FakeConnState>();
  {
    Harness h;
    net = h.net;
    // Two SETTINGS frames make the next accept close the connection with 0x105. Destroying the
    // harness afterwards must not add the usual 0x100 close, so the count below has to stay at one
    // and the code has to be the first one.
    h.peer_control(cat({client_settings(), client_settings()}));
    EXPECT_TRUE(h.accept());
  }
  ASSERT_EQ(net->closes.size(), 1u);
  EXPECT_EQ(net->closes[0].first, 0x105u);
}

// ---------------------------------------------------------------------------------------------
// Requests, responses and bodies.

TEST(H3Request, ExtendedConnectRoundTrip) {
  Harness h;
  auto [bidi, req] = h.request(connect_udp_request(), 4);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->stream_id, 4u);
  EXPECT_EQ(req->head.method, "CONNECT");
  EXPECT_EQ(req->head.protocol, "connect-udp");
  EXPECT_EQ(req->head.scheme, "https");
  EXPECT_EQ(req->head.authority, "sp.example:443");
  EXPECT_EQ(req->head.path, "/.well-known/masque/udp/*/*/?h=1");
  // The query goes together with its question mark, while the slash before it stays part of the
  // path.
  EXPECT_EQ(req->head.path_without_query(), "/.well-known/masque/udp/*/*/");
  EXPECT_EQ(req->head.headers.first("capsule-protocol"), "?1");
  EXPECT_EQ(req->head.headers.first("user-agent"), "orvanta-peer/1.2");
  ASSERT_TRUE(h.conn->peer_settings());
  EXPECT_TRUE(h.conn->peer_settings()->h3_datagram);

  // The response decodes on the client's side to what was sent, names in lower case.
  ResponseHead head{200, {{"Capsule-Protocol", "?1"}}};
  // The stream moves into the sender, so req->stream must not be used after this. The bytes
  // written are still reachable, because bidi refers to the fake's side of the stream.
  SendResponse send(std::move(req->stream), head);
  auto done = send.poll(h.waker);
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::holds_alternative<SendResponse::Sent>(done->outcome));
  const auto& w = bidi.send->written;
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], 0x01);
  // A view that shrinks as it is read: the frame type is cut off by hand, feed takes the length
  // from the front, and what is left must be exactly the field section. A second frame or a
  // missing byte would make the size differ from the length.
  std::span<const uint8_t> in(w);
  in = in.subspan(1);
  detail::VarIntReader r;
  auto len = r.feed(in);
  ASSERT_TRUE(len);
  ASSERT_EQ(in.size(), *len);
  auto got = decode_field_section(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<OwnedFieldLine>{{":status", "200"}, {"capsule-protocol", "?1"}}));
}

// HEADERS and DATA frames arriving in two pieces split at every byte, and in single bytes.
TEST(H3Request, FramesSplitAtEveryByte) {
  // Frames of reserved types stand before the head and between the DATA frames, and one DATA frame
  // is empty; none of them may show in the body or end it. The type 0x1f * 3 + 0x21 is 126, which
  // is above 63 and so takes two bytes, so some cuts also fall inside a frame type.
  Buf stream = cat({frame(0x21, text("skip")), connect_udp_request(), frame(0x0, text("hello")), frame(0x1f * 3 + 0x21, text("x")),
                    frame(0x0, {}), frame(0x0, text("world!"))});
  // Feeds the stream in the pieces the cuts describe and returns the body, or a short text saying
  // what went wrong. Cuts are end offsets in rising order, and the last one must be stream.size(),
  // or the tail is not sent.
  auto run = [&](const std::vector<std::size_t>& cuts) {
    Harness h;
    h.peer_control();
    auto bidi = h.net->add_bidi(8);
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      // The pieces are queued and the stream ended before the first accept, so this tests frames
      // that span several chunks already there. Heads that arrive between polls are tested with
      // AHeadAloneEndsTheSameWholeOrInPieces.
      bidi.recv->push(std::span<const uint8_t>(stream).subspan(from, to - from));
      from = to;
    }
    bidi.recv->end();
    auto req = h.accept_request();
    if (!req) return std::string("no request");
    if (req->head.protocol != "connect-udp" || req->head.path != "/.well-known/masque/udp/*/*/?h=1") return std::string("bad head");
    return body_of(h, req->stream);
  };
  for (std::size_t k = 1; k < stream.size(); ++k) EXPECT_EQ(run({k, stream.size()}), "helloworld!") << "split at " << k;
  // Offsets 1, 2, 3 and so on up to the size make each piece a single byte.
  std::vector<std::size_t> bytes;
  for (std::size_t k = 1; k <= stream.size(); ++k) bytes.push_back(k);
  EXPECT_EQ(run(bytes), "helloworld!");
}

TEST(H3Request, BodyEndsAndTrailersAreSkipped) {
  Harness h;
  // A HEADERS frame after the body is its trailer section. A reserved frame may still follow it; a
  // DATA frame there is an error, as the data_after_trailers case shows.
  auto [bidi, req] = h.request(cat({get_request(), frame(0x0, text("ab")), headers({{"x-trailer", "1"}}), frame(0x21, text("z"))}));
  ASSERT_TRUE(req);
  bidi.recv->end();
  EXPECT_EQ(body_of(h, req->stream), "ab");
  EXPECT_EQ(body_of(h, req->stream), "") << "the end stays the end";
}

// Request streams are read side by side: a head that does not come holds up no later request.
TEST(H3Request, AnIncompleteHeadHoldsUpNoOtherRequest) {
  Harness h;
  h.peer_control();
  auto first = h.net->add_bidi(0);
  auto second = h.net->add_bidi(4);
  const Buf get = get_request();
  // Three bytes are less than the whole head, so this stream has begun but cannot give a request
  // yet, although it was opened before the other.
  first.recv->push(Buf(get.begin(), get.begin() + 3));
  second.recv->push(get);
  auto b = h.accept_request();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->stream_id, 4u);
  EXPECT_FALSE(h.accept()) << "the first stream's head is incomplete";
  // Only the unfinished head counts as in progress. The request already handed out has left the
  // count, and once the first head is complete both the count and the bytes held drop to zero.
  EXPECT_EQ(h.conn->requests_in_progress(), 1u);
  first.recv->push(Buf(get.begin() + 3, get.end()));
  auto a = h.accept_request();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->stream_id, 0u);
  EXPECT_EQ(h.conn->requests_in_progress(), 0u);
  EXPECT_EQ(h.conn->head_bytes(), 0u);
}

TEST(H3Request, PeerClosingInOrderEndsRequests) {
  Harness h;
  // The peer's close with code 0x100 is an orderly end, so accept gives NoMoreRequests instead of
  // an error. The second harness fails with 0x10c and gets a connection-level error.
  h.net->fail(ConnectionError{ConnectionError::ApplicationClose{0x100}});
  auto r = h.accept();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<NoMoreRequests>(*r));

  Harness other;
  other.net->fail(ConnectionError{ConnectionError::ApplicationClose{0x10c}});
  auto e = other.accept();
  ASSERT_TRUE(e && std::holds_alternative<Error>(*e));
  EXPECT_TRUE(std::get<Error>(*e).is_connection_level());
  auto again = other.accept();
  ASSERT_TRUE(again && std::holds_alternative<Error>(*again)) << "the failure is reported on every later poll";
  // The connection was already gone when the failure was noticed, so the server sends no close of
  // its own.
  EXPECT_TRUE(other.net->closes.empty());
}

// Every part of a connection (setup, requests, datagrams) tells the peer's orderly end apart the
// same way: only the peer's own close with H3_NO_ERROR is one.
TEST(H3Request, OnlyThePeersCloseWithNoErrorIsAnOrderlyEnd) {
  // The last case carries the same code, 0x100, as the first but comes from this side. Judging by
  // the code alone would take our own close for the peer's orderly end.
  struct Case {
    const char* name;
    Error error;
    bool orderly;
  };
  const Case cases[] = {
      {"peer closed with H3_NO_ERROR", Error{Error::Transport{ConnectionError{ConnectionError::ApplicationClose{0x100}}}}, true},
      {"peer closed with another code", Error{Error::Transport{ConnectionError{ConnectionError::ApplicationClose{0x10c}}}}, false},
      {"idle timeout", Error{Error::Transport{ConnectionError{ConnectionError::Timeout{}}}}, false},
      {"we closed with H3_NO_ERROR", Error::local_connection(0x100, ""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.is_peer_orderly_close(), c.orderly) << c.name;
}

TEST(H3Request, UnknownPeerStreamsAreRefusedQuietly) {
  Harness h;
  h.peer_control();
  auto grease = h.net->add_uni(6);
  // 0x1f * 7 + 0x21 is 250, a reserved stream type that needs a two-byte integer. The bytes after
  // the type are not interpreted: the stream is stopped with 0x103 as soon as its type is known.
  grease->push(cat({varint(0x1f * 7 + 0x21), text("anything")}));
  auto unknown = h.net->add_uni(10);
  unknown->push(varint(0x54));
  // Nothing is reported to the caller: refusing these streams is neither a request nor an error,
  // so accept goes on waiting and the connection stays open.
  EXPECT_FALSE(h.accept());
  EXPECT_EQ(grease->stop_code, 0x103u);
  EXPECT_EQ(unknown->stop_code, 0x103u);
  EXPECT_TRUE(h.net->closes.empty());
}

// The room of the list of streams not yet identified goes once the list is empty, and a control
// frame's once the frame is read: streams opened and frames sent later are read as before.
TEST(H3Request, StreamsAndControlFramesAfterTheirRoomWentAreReadAsBefore) {
  Harness h;
  // This stream comes before the control stream, so it is identified and refused and the list is
  // empty again when the control stream arrives.
  auto grease = h.net->add_uni(6);
  grease->push(cat({varint(0x1f * 7 + 0x21), text("anything")}));
  EXPECT_FALSE(h.accept());
  EXPECT_EQ(grease->stop_code, 0x103u);
  auto control = h.peer_control();
  EXPECT_FALSE(h.accept());
  EXPECT_TRUE(h.net->closes.empty());
  // The value 4 is now the last GOAWAY seen. The frame with 8 pushed next is larger and must close
  // the connection, which proves that the value outlives the buffer of the frame it came in.
  control->push(frame(0x7, varint(4)));
  EXPECT_FALSE(h.accept());
  EXPECT_TRUE(h.net->closes.empty());
  control->push(frame(0x7, varint(8)));
  h.accept();
  EXPECT_EQ(h.last_close(), (std::pair<uint64_t, std::string>{0x108, "received a GoAway (8) greater than the former one (4)"}));
}

// Control frames we do not act on, reserved frames of any size, and QPACK instructions that fit
// a table of capacity 0 leave the connection be.
TEST(H3Request, ControlStreamSkipsWhatItNeedNotRead) {
  Harness h;
  h.net->add_uni(6)->push(hex("02 20"));    // Set Dynamic Table Capacity 0
  h.net->add_uni(10)->push(hex("03 44"));   // Stream Cancellation
  // Repeated and falling GOAWAY values, here 8, 8 and 4, are accepted; a rise is what closes the
  // connection.
  auto control = h.peer_control(cat({client_settings(), frame(0xd, varint(10)), frame(0x3, varint(1)), frame(0x7, varint(8)),
                                     frame(0x7, varint(8)), frame(0x7, varint(4))}));
  // The frame announces 1 << 20 bytes, and the loop below supplies them exactly: 16 chunks of 64
  // KiB. The reader therefore ends on a frame boundary, having dropped the payload as it came
  // instead of collecting it.
  control->push(cat({varint(0x21), varint(1 << 20)}));
  for (int i = 0; i < 16; ++i) control->push(Buf(64 * 1024, 0xaa));
  EXPECT_FALSE(h.accept());
  EXPECT_TRUE(control->items.empty()) << "every chunk was taken";
  EXPECT_TRUE(h.net->closes.empty());
}

// ---------------------------------------------------------------------------------------------
// Request intake: each bad request ends only its stream, and the heads being read hold at most
// their bytes, per connection and in the process.

// What accept() gives until it waits: the ids of the requests, and the stream errors.
struct Accepted {
  std::vector<uint64_t> requests;
  std::vector<Error> refused;
};
// Calls accept until it waits and sorts the results into requests and stream errors. The Request
// objects are dropped here, so a test that needs the stream itself must use accept_request
// instead.
Accepted accept_all(Harness& h) {
  Accepted out;
  while (auto r = h.accept()) {
    if (auto* req = std::get_if<Request>(&*r)) {
      out.requests.push_back(req->stream_id);
      continue;
    }
    if (auto* e = std::get_if<Error>(&*r)) {
      EXPECT_FALSE(e->is_connection_level()) << e->display();
      // A connection error is reported again on each later accept, so going on would loop forever.
      if (e->is_connection_level()) break;
      out.refused.push_back(std::move(*e));
      continue;
    }
    ADD_FAILURE() << "the requests ended";
    break;
  }
  return out;
}

// A HEADERS frame that stops after the length of a literal value of `value_len` bytes: nghttp3
// takes room for the whole value as soon as its length has arrived.
Buf stalled_head(std::size_t value_len) {
  // Two prefix bytes, then a literal field line whose name has three characters, sent plain. The
  // value's length comes next and the value itself does not follow.
  Buf literal = cat({hex("00 00 23"), text("abc")});
  // The length has a 7-bit prefix: 7f says 127 or more, and the rest follows in groups of seven
  // bits, lowest first. For 40000 the rest is 39873, giving 7f c1 b7 02. value_len must be at
  // least 127, since the subtraction below is unsigned and would wrap.
  Buf length = {0x7f};
  for (std::size_t left = value_len - 127; ; left >>= 7) {
    if (left < 0x80) {
      length.push_back(uint8_t(left));
      break;
    }
    length.push_back(uint8_t(0x80 | (left & 0x7f)));
  }
  // The frame length counts the value that is not sent, so the frame stays incomplete and its head
  // stays in progress. With 40000 it is 40010, below the 64 KiB cap on a HEADERS frame; a larger
  // length would be refused from the header before nghttp3 saw a byte.
  return cat({varint(0x1), varint(literal.size() + length.size() + value_len), literal, length});
}

// Another cap for the process's budget while it lives.
struct ProcessCap {
  // The budget is one object for the whole process, so a cap set here reaches the harnesses of the
  // test and would reach later tests if it stayed.
  explicit ProcessCap(std::size_t cap) { HeadBudget::process().set_cap(cap); }
  // Runs also when a failed ASSERT leaves the test early. It sets the default cap, not the one
  // found before, so two of these must not be nested.
  ~ProcessCap() { HeadBudget::process().set_cap(limits::kHeadBytesPerProcess); }
};

TEST(H3Intake, EachBadRequestEndsOnlyItsStream) {
  struct Case {
    const char* what;
    std::function<void(FakeConnState::Bidi&)> send;
    uint64_t reset;                // our reset of the stream's sending side
    std::optional<uint64_t> stop;  // our stop of its receiving side
  };
  const Buf get = get_request();
  // Three bytes of a good request: enough for the stream to have started its head, too few to
  // finish it.
  const Buf partial(get.begin(), get.begin() + 3);
  const Case cases[] = {
      {"malformed", [](auto& b) { b.recv->push(headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"X-Up", "1"}})); }, 0x10e, 0x10e},
      {"over-size head", [](auto& b) { b.recv->push(cat({varint(0x1), varint(64 * 1024 + 1)})); }, 0x107, 0x107},
      {"reset before its head", [&](auto& b) { b.recv->push(partial); b.recv->reset(0x10c); }, 0x10c, std::nullopt},
      // The stop is answered with a reset carrying its code, and reading ends with
      // H3_REQUEST_CANCELLED.
      {"stopped before its head", [&](auto& b) { b.recv->push(partial); b.send->stop(0x100); }, 0x100, 0x10c},
      {"stopped before any byte", [](auto& b) { b.send->stop(0x10c); }, 0x10c, 0x10c},
      {"empty", [](auto& b) { b.recv->end(); }, 0x10d, 0x10d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.peer_control();
    // The bad stream has the lower id and is fed first, so the good request behind it shows that
    // the failure does not spread.
    auto bad = h.net->add_bidi(0);
    auto good = h.net->add_bidi(4);
    c.send(bad);
    good.recv->push(get);
    auto got = accept_all(h);
    EXPECT_EQ(got.requests, std::vector<uint64_t>{4});
    ASSERT_EQ(got.refused.size(), 1u);
    EXPECT_EQ(bad.send->reset_code, c.reset);
    // The stop is compared as an optional: after the peer's own reset there is nothing left to
    // stop, so that case expects none at all.
    EXPECT_EQ(bad.recv->stop_code, c.stop);
    EXPECT_FALSE(good.send->reset_code);
    EXPECT_TRUE(h.net->closes.empty());
    // A refused stream must leave the intake, or a few bad ones would use up the places for
    // requests in progress.
    EXPECT_EQ(h.conn->requests_in_progress(), 0u);
    // Later requests are taken as before.
    h.net->add_bidi(8).recv->push(get);
    EXPECT_EQ(accept_all(h).requests, std::vector<uint64_t>{8});
  }
}

// The bytes heads in progress hold are counted on the connection (what nghttp3 holds for each
// section, the fields decoded) and bounded in total: the head that would pass the bound is
// refused, the others stay, and requests still come.
TEST(H3Intake, HeadsInProgressHoldAtMostTheConnectionsBytes) {
  // The process budget is shared, so the test compares against what was held before and not
  // against zero. The block below ends the harness before the last check, which needs its heads to
  // be gone.
  const std::size_t before = HeadBudget::process().held();
  {
    Harness h;
    h.peer_control();
    auto first = h.net->add_bidi(0);
    first.recv->push(stalled_head(40000));
    EXPECT_FALSE(h.accept());
    const std::size_t held = h.conn->head_bytes();
    // Only a few bytes of this head have arrived, yet at least 40000 are counted, because the room
    // for the announced value is already taken.
    EXPECT_GE(held, 40000u);
    EXPECT_LE(held, limits::kHeadBytesPerConnection);
    EXPECT_EQ(HeadBudget::process().held(), before + held);

    auto second = h.net->add_bidi(4);
    second.recv->push(stalled_head(40000));
    auto got = accept_all(h);
    ASSERT_EQ(got.refused.size(), 1u);
    // Two heads of 40000 come to more than 65536. The second one would cross the bound, so it is
    // refused and the first stays.
    EXPECT_EQ(got.refused[0].display(), "stream error H3_EXCESSIVE_LOAD: request heads hold more than 65536 bytes on the connection");
    EXPECT_EQ(second.send->reset_code, 0x107u);
    EXPECT_EQ(second.recv->stop_code, 0x107u);
    EXPECT_FALSE(first.send->reset_code);
    EXPECT_EQ(h.conn->head_bytes(), held) << "the refused head's bytes are given back";
    EXPECT_EQ(HeadBudget::process().held(), before + held);

    // Many heads, each small, in many pieces: the sum is bounded all the same.
    std::vector<FakeConnState::Bidi> small;
    // Ids 8 to 60, fourteen streams. With the first head that makes 15, below the cap of 16
    // requests in progress, so a refusal here is due to the bytes. The first head leaves less than
    // 25537 of them, room for at most five heads of 5000.
    for (uint64_t id = 8; id < 8 + 4 * 14; id += 4) {
      small.push_back(h.net->add_bidi(id));
      small.back().recv->push(stalled_head(5000));
    }
    got = accept_all(h);
    EXPECT_LE(h.conn->head_bytes(), limits::kHeadBytesPerConnection);
    EXPECT_GE(got.refused.size(), 1u);
    EXPECT_EQ(h.conn->head_bytes(), HeadBudget::process().held() - before);

    // The next unused id, 64. Its small head still fits beside those that stayed, since a head
    // that would pass the bound is refused without taking the remaining room.
    auto good = h.net->add_bidi(8 + 4 * 14);
    good.recv->push(get_request());
    auto last = accept_all(h);
    EXPECT_EQ(last.requests, std::vector<uint64_t>{8 + 4 * 14});
    EXPECT_TRUE(h.net->closes.empty());
  }
  EXPECT_EQ(HeadBudget::process().held(), before) << "a connection that goes gives its heads' bytes back";
}

// The process's budget bounds the heads of all connections together.
TEST(H3Intake, TheProcessBudgetBoundsTheHeadsOfAllConnections) {
  const std::size_t before = HeadBudget::process().held();
  {
    // The two connections are each far below their own bound, but 40000 and 20000 together pass
    // the 50000 that the process allows here. So the refusal below names the server and not the
    // connection.
    ProcessCap cap(before + 50000);
    Harness one, two;
    one.peer_control();
    two.peer_control();
    one.net->add_bidi(0).recv->push(stalled_head(40000));
    EXPECT_FALSE(one.accept());
    auto big = two.net->add_bidi(0);
    big.recv->push(stalled_head(20000));
    auto got = accept_all(two);
    ASSERT_EQ(got.refused.size(), 1u);
    EXPECT_EQ(got.refused[0].display(), fmt::format("stream error H3_EXCESSIVE_LOAD: request heads hold more than {} bytes in the server", before + 50000));
    EXPECT_EQ(big.send->reset_code, 0x107u);
    // A small head still fits.
    two.net->add_bidi(4).recv->push(get_request());
    EXPECT_EQ(accept_all(two).requests, std::vector<uint64_t>{4});
  }
  EXPECT_EQ(HeadBudget::process().held(), before);
}

// Connections that spend the process's budget with stalled heads refuse no other connection's
// ordinary request: heads within a connection's guaranteed share pass whatever the budget holds.
TEST(H3Intake, ASpentProcessBudgetLeavesEachConnectionItsShare) {
  const std::size_t before = HeadBudget::process().held();
  {
    Harness hog, other;
    hog.peer_control();
    other.peer_control();
    hog.net->add_bidi(0).recv->push(stalled_head(40000));
    EXPECT_FALSE(hog.accept());
    // The budget is spent: as if many such connections held their heads.
    ProcessCap cap(before + 30000);
    // The cap is lowered after the first connection took its 40000 bytes. Set earlier, it would
    // have had that head refused and the budget would not be spent.
    ASSERT_TRUE(HeadBudget::process().over());

    auto stalled = other.net->add_bidi(0);
    // Half of the guaranteed share leaves room for the ordinary request next to it, so both pass
    // although the process is over its budget.
    stalled.recv->push(stalled_head(limits::kHeadBytesGuaranteed / 2));
    other.net->add_bidi(4).recv->push(get_request());
    auto got = accept_all(other);
    EXPECT_TRUE(got.refused.empty());
    EXPECT_EQ(got.requests, std::vector<uint64_t>{4});
    EXPECT_FALSE(stalled.send->reset_code);

    auto big = other.net->add_bidi(8);
    // The stalled head still holds about half the share, so a value as large as the whole share
    // takes this connection past it, and the spent budget then decides.
    big.recv->push(stalled_head(limits::kHeadBytesGuaranteed));
    got = accept_all(other);
    ASSERT_EQ(got.refused.size(), 1u) << "beyond its share the budget applies again";
    EXPECT_EQ(big.send->reset_code, 0x107u);
  }
  EXPECT_EQ(HeadBudget::process().held(), before);
}

TEST(H3Intake, RequestsBeyondTheCapAreRejected) {
  Harness h;
  h.peer_control();
  const Buf get = get_request();
  std::vector<FakeConnState::Bidi> waiting;
  // Fills the places with heads that have begun but cannot finish, on ids 0, 4, 8 and so on.
  for (uint64_t i = 0; i < limits::kRequestsInProgressCap; ++i) {
    waiting.push_back(h.net->add_bidi(4 * i));
    waiting.back().recv->push(Buf(get.begin(), get.begin() + 3));
  }
  auto extra = h.net->add_bidi(4 * limits::kRequestsInProgressCap);
  // The head on the extra stream is complete, and it is still refused: the cap counts streams when
  // they come in, before their heads are read.
  extra.recv->push(get);
  auto got = accept_all(h);
  EXPECT_TRUE(got.requests.empty());
  ASSERT_EQ(got.refused.size(), 1u);
  EXPECT_EQ(got.refused[0].display(), "stream error H3_REQUEST_REJECTED: more than 16 requests in progress");
  EXPECT_EQ(extra.send->reset_code, 0x10bu);
  EXPECT_EQ(extra.recv->stop_code, 0x10bu);
  EXPECT_EQ(h.conn->requests_in_progress(), limits::kRequestsInProgressCap);
  // One finished makes room for the next.
  waiting[3].recv->push(Buf(get.begin() + 3, get.end()));
  // Finishing the head on the fourth stream, id 4 * 3 = 12, gives a request and frees one place.
  // The next stream takes that place, while the other fifteen go on waiting.
  EXPECT_EQ(accept_all(h).requests, std::vector<uint64_t>{12});
  h.net->add_bidi(4 * limits::kRequestsInProgressCap + 4).recv->push(get);
  EXPECT_EQ(accept_all(h).requests, std::vector<uint64_t>{4 * limits::kRequestsInProgressCap + 4});
}

// While its owner cannot take a request, the streams are still read and refused as they come;
// the request read meanwhile is handed out by the next accept.
TEST(H3Intake, IntakeReadsWithoutHandingOut) {
  Harness h;
  h.peer_control();
  auto bad = h.net->add_bidi(0);
  bad.recv->end();
  h.net->add_bidi(4).recv->push(get_request());
  // poll_intake returns the refusal of the bad stream, but for the good request it just waits.
  // That request is kept and counted as in progress until an accept takes it.
  auto r = h.drive([&] { return h.conn->poll_intake(h.waker); });
  ASSERT_TRUE(r && std::holds_alternative<Error>(*r));
  EXPECT_EQ(bad.send->reset_code, 0x10du);
  EXPECT_FALSE(h.drive([&] { return h.conn->poll_intake(h.waker); }));
  EXPECT_EQ(h.conn->requests_in_progress(), 1u);
  auto req = h.accept_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->stream_id, 4u);
}

// Requests whose heads arrived before the QUIC connection ended are handed out before its end.
TEST(H3Intake, RequestsThatCameBeforeTheEndAreHandedOutFirst) {
  Harness h;
  h.peer_control();
  h.net->add_bidi(0).recv->push(get_request());
  h.net->add_bidi(4).recv->push(get_request());
  // The connection fails before the first accept, so both heads and the end are waiting together.
  // The requests must come out in stream order before the end is reported.
  h.net->fail(ConnectionError{ConnectionError::ApplicationClose{0x100}});
  auto a = h.accept_request();
  auto b = h.accept_request();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stream_id, 0u);
  EXPECT_EQ(b->stream_id, 4u);
  auto end = h.accept();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<NoMoreRequests>(*end));
}

// A head the connection's end cut short goes with it; the end is then reported.
TEST(H3Intake, AHeadCutShortByTheEndGoesWithIt) {
  Harness h;
  h.peer_control();
  auto bidi = h.net->add_bidi(0);
  const Buf get = get_request();
  bidi.recv->push(Buf(get.begin(), get.begin() + 3));
  EXPECT_FALSE(h.accept());
  const ConnectionError gone{ConnectionError::ApplicationClose{0x10c}};
  // The stream and the connection fail with the same error, as they do when a connection goes. The
  // stream's failure must not surface as a refused request: a single connection error is reported,
  // and the head's bytes and its place are released.
  bidi.recv->fail(gone);
  h.net->fail(gone);
  auto r = h.accept();
  ASSERT_TRUE(r && std::holds_alternative<Error>(*r));
  EXPECT_TRUE(std::get<Error>(*r).is_connection_level());
  EXPECT_EQ(h.conn->requests_in_progress(), 0u);
  EXPECT_EQ(h.conn->head_bytes(), 0u);
}

// Our control stream is critical: the peer's STOP_SENDING on it closes the connection. The grease
// stream is not.
TEST(H3Request, StopSendingOnOurControlStreamClosesTheConnection) {
  Harness h;
  h.peer_control();
  // The first accept opens the grease stream, so opened[0] is the control stream and opened[1] the
  // grease stream. Stopping the latter leaves accept waiting and the connection open.
  EXPECT_FALSE(h.accept());
  ASSERT_EQ(h.net->opened.size(), 2u);
  h.net->opened[1]->stop(0x10c);
  EXPECT_FALSE(h.accept());
  EXPECT_TRUE(h.net->closes.empty());
  h.net->opened[0]->stop(0x10c);
  auto r = h.accept();
  ASSERT_TRUE(r && std::holds_alternative<Error>(*r));
  EXPECT_TRUE(std::get<Error>(*r).is_connection_level());
  EXPECT_EQ(h.last_close(), (std::pair<uint64_t, std::string>{0x104, "control stream was stopped with error code H3_REQUEST_CANCELLED"}));
}

// The transport keeps no waker for a stream that has nothing to write: its stop wakes only the task
// parked on the peer's streams. A stop that comes while the task is on its way to park there is
// still seen in that pass, not left for a wake that never comes.
TEST(H3Request, AStopThatComesBeforeTheTaskParksIsSeenInThatPass) {
  Harness h;
  h.peer_control();
  EXPECT_FALSE(h.accept());
  ASSERT_FALSE(h.net->opened.empty());
  // The hook runs inside accept, just before the fake parks the task on the peer's unidirectional
  // streams, and sets the field directly. No further accept is made, so the failure must already
  // be the result of this one.
  h.net->before_accept_uni_parks = [&] { h.net->opened[0]->stopped = 0x10c; };
  auto r = h.accept();
  ASSERT_TRUE(r && std::holds_alternative<Error>(*r));
  EXPECT_EQ(h.last_close(), (std::pair<uint64_t, std::string>{0x104, "control stream was stopped with error code H3_REQUEST_CANCELLED"}));
}

// ---------------------------------------------------------------------------------------------
// Writes.

TEST(H3Write, PartialWritesResumeAndNeverRepeat) {
  Harness h;
  auto [bidi, req] = h.request(get_request());
  ASSERT_TRUE(req);
  // Credit for exactly the two header bytes, 00 for DATA and 0a for a length of 10. The payload is
  // therefore untouched when the first call returns.
  bidi.send->credit = 2;
  auto data = common::Bytes::copy_from(std::string_view("0123456789"));
  EXPECT_FALSE(req->stream.poll_send_data(data, h.waker));
  EXPECT_EQ(bidi.send->written, hex("00 0a")) << "the header first, alone";
  bidi.send->grant(4);
  // The argument is ignored while a frame is in flight. It is empty on purpose: queuing it as a
  // new frame would add 00 00 to the output checked below.
  EXPECT_FALSE(req->stream.poll_send_data(common::Bytes(), h.waker)) << "a call while in flight continues the same frame";
  bidi.send->grant(100);
  auto r = req->stream.poll_send_data(common::Bytes(), h.waker);
  ASSERT_TRUE(r && *r);
  // The length is given because the header begins with a zero byte, which would end a plain C
  // string. The writes of 2, 4 and 6 bytes follow the credit and add up to the 12 bytes of the
  // frame, so nothing was sent twice.
  EXPECT_EQ(bidi.send->text(), std::string("\x00\x0a", 2) + "0123456789");
  EXPECT_EQ(bidi.send->writes, (std::vector<std::size_t>{2, 4, 6}));
  auto f = req->stream.poll_finish(h.waker);
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE(bidi.send->finished);
}

// The write loop a transport's poll_ready runs: header bytes alone, then the payload, resumed
// where the stream stopped taking bytes.
TEST(H3Write, WritePendingOffersHeaderThenPayload) {
  std::optional<transport::WriteBuf> pending(transport::WriteBuf{});
  ASSERT_TRUE(pending->put_header(hex("00 40 e8")));
  pending->payload = common::Bytes::copy_from(Buf(1000, 0x61));
  std::vector<std::size_t> offered;
  std::size_t credit = 2;
  // Stands in for the stream: it notes the size of each offer, takes as much as the credit allows,
  // and returns nothing once the credit is zero, which is what makes write_pending stop.
  auto write = [&](std::span<const uint8_t> chunk) -> transport::Poll<std::expected<std::size_t, StreamError>> {
    offered.push_back(chunk.size());
    if (credit == 0) return std::nullopt;
    std::size_t n = std::min(credit, chunk.size());
    credit -= n;
    return n;
  };
  EXPECT_FALSE(transport::write_pending(pending, write));
  EXPECT_EQ(pending->pos, 2);
  EXPECT_EQ(pending->payload.size(), 1000u) << "the payload is untouched";
  credit = 10;
  EXPECT_FALSE(transport::write_pending(pending, write));
  // In the first pass 3 bytes are offered and 2 taken, then 1 is offered without credit. In the
  // second, with credit 10, the last header byte goes, then 9 of 1000 payload bytes, and the
  // remaining 991 are offered without credit. Header and payload are not joined in one offer.
  EXPECT_EQ(offered, (std::vector<std::size_t>{3, 1, 1, 1000, 991})) << "the last header byte goes alone";
  EXPECT_EQ(pending->payload.size(), 991u);
  credit = SIZE_MAX;
  auto done = transport::write_pending(pending, write);
  ASSERT_TRUE(done && *done);
  // A finished write clears the optional itself, and that is how the stream knows that it may take
  // the next frame.
  EXPECT_FALSE(pending);
  std::optional<transport::WriteBuf> none;
  EXPECT_TRUE(transport::write_pending(none, write)) << "nothing pending is ready at once";
}

TEST(H3Write, PeerStopWhileWritingFailsOnlyTheStream) {
  Harness h;
  auto [bidi, req] = h.request(get_request());
  ASSERT_TRUE(req);
  // One byte of credit leaves the frame cut off inside its header, so the stop arrives in the
  // middle of a write.
  bidi.send->credit = 1;
  EXPECT_FALSE(req->stream.poll_send_data(common::Bytes::copy_from(std::string_view("abc")), h.waker));
  bidi.send->stopped = 0x10c;
  auto r = req->stream.poll_ready(h.waker);
  ASSERT_TRUE(r && !*r);
  EXPECT_FALSE(r->error().is_connection_level());
  // The peer's stop is reported as a stream that was terminated, not as a connection error, so the
  // other streams carry on.
  EXPECT_TRUE(std::holds_alternative<StreamError::Terminated>(std::get<Error::Stream>(r->error().kind).error.kind));
  EXPECT_TRUE(h.net->closes.empty());
  EXPECT_TRUE(bidi.send->pending) << "the rest stays pending";
}

TEST(H3Write, SecondHandOverWhilePendingIsAnInternalError) {
  Harness h;
  auto [bidi, req] = h.request(get_request());
  ASSERT_TRUE(req);
  // send_data only hands the frame over; writing it is left to poll_ready. A caller must wait for
  // poll_ready before the next hand-over, and the second call here breaks that rule. Because this
  // is an error of the program and not of the peer, it closes the whole connection.
  ASSERT_TRUE(req->stream.send_data(common::Bytes::copy_from(std::string_view("a"))));
  auto second = req->stream.send_data(common::Bytes::copy_from(std::string_view("b")));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_connection_level());
  EXPECT_EQ(h.last_close(), std::make_pair(uint64_t{0x102}, std::string("internal error in the http stack")));
  // The failure was recorded for the connection, so accept reports it too, although it arose on a
  // request stream.
  auto later = h.accept();
  ASSERT_TRUE(later && std::holds_alternative<Error>(*later));
  ASSERT_TRUE(req->stream.poll_ready(h.waker));
  EXPECT_EQ(bidi.send->text(), std::string("\x00\x01", 2) + "a") << "the first frame still goes out";
}

TEST(H3Write, ResponseDeadline) {
  boost::asio::io_context io;  // never run: a passed deadline is seen without waiting
  for (bool credit : {false, true}) {
    Harness h;
    auto [bidi, req] = h.request(get_request());
    ASSERT_TRUE(req);
    bidi.send->credit = credit ? SIZE_MAX : 0;
    // The deadline lies one second in the past from the start. With credit the response still
    // counts as sent, because the write is tried before the deadline is looked at; without credit
    // the send times out and the stream is reset with 0x10c.
    SendResponse send(std::move(req->stream), ResponseHead{200, {}}, common::Instant::now() - std::chrono::seconds(1),
                      std::make_unique<common::async::PollTimer>(io.get_executor()));
    auto done = send.poll(h.waker);
    ASSERT_TRUE(done);
    if (credit) {
      EXPECT_TRUE(std::holds_alternative<SendResponse::Sent>(done->outcome)) << "a send that completes wins";
      EXPECT_FALSE(bidi.send->reset_code);
    } else {
      EXPECT_TRUE(std::holds_alternative<SendResponse::TimedOut>(done->outcome));
      EXPECT_EQ(bidi.send->reset_code, 0x10cu);
    }
    EXPECT_EQ(done->stream.id(), 0u) << "the stream comes back";
  }
}

// ---------------------------------------------------------------------------------------------
// Bad input: one table, each case with the close (code, reason) or the stream reset it earns.

struct PeerStream {
  Buf bytes;
  // How the peer leaves the stream once the bytes are sent; reset_code is used with Reset alone.
  enum End : uint8_t { Open, Fin, Reset } end = Open;
  uint64_t reset_code = 0;
};

struct BadInput {
  // Also the name of the generated test, so it must be unique in the table and made of letters,
  // digits and underscores.
  std::string name;
  std::vector<PeerStream> unis;             // peer unidirectional streams, type included
  // The request and body fields describe the same stream 0 in two ways: request replaces the head,
  // while body is sent behind a good one. A case sets at most one of them, and a case with a body
  // must get its request accepted before the error shows.
  std::optional<PeerStream> request;        // a request stream from its first byte
  std::optional<PeerStream> body;           // what follows a valid request head
  std::optional<Buf> datagram;
  // Decides which checks run: with a close set, the connection must be closed exactly once with
  // this code and text; otherwise stream_code must match both the reset and the stop, and the
  // connection must stay open.
  std::optional<std::pair<uint64_t, std::string>> close;  // the expected connection close
  std::optional<uint64_t> stream_code;                      // or the expected reset and stop
};

// Lets GoogleTest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& o, const BadInput& c) { return o << c.name; }

// Puts the control stream's type 00 in front, so callers pass frames alone. The helper named
// stream adds nothing: for a unidirectional stream the caller writes the type as the first byte.
PeerStream control(const Buf& after_type, PeerStream::End end = PeerStream::Open, uint64_t code = 0) {
  return PeerStream{cat({{0x00}, after_type}), end, code};
}
PeerStream good_control() { return control(client_settings()); }
PeerStream stream(const Buf& b, PeerStream::End end = PeerStream::Open) { return PeerStream{b, end, 0}; }
std::pair<uint64_t, std::string> closed(uint64_t code, std::string reason) { return {code, std::move(reason)}; }

// A small field section that decodes to more than the cap: static table references of 2 bytes
// each stand for 101 bytes of field section.
Buf expanding_section() {
  // A field counts as its name, its value and 32 bytes more, here 25 + 44 + 32 = 101. Repeated 700
  // times that is 70700, past the cap of 65536, while the references take only 1400 bytes on the
  // wire.
  Fields many = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  for (int i = 0; i < 700; ++i) many.emplace_back("strict-transport-security", "max-age=31536000; includesubdomains; preload");
  return field_section(many);
}

// The rows fill BadInput by position: name, unidirectional streams, request, body, datagram,
// close, stream code. Moving a field in the struct would shift the meaning of the rows. Most of
// those about requests begin with a good control stream, so that the fault under test is the first
// one met.
std::vector<BadInput> bad_inputs() {
  const Buf s = client_settings();
  const Buf get = get_request();
  Buf big_settings;
  // Adds entries until they pass 16 KiB. The ids 0x21, 0x40, 0x5f and so on are reserved and all
  // differ, so neither the check for duplicates nor the one for HTTP/2 settings can fire before
  // the size does.
  for (uint64_t i = 0; big_settings.size() <= 16 * 1024; ++i) big_settings = cat({big_settings, varint(0x21 + 0x1f * i), varint(0)});
  const Buf many_fields = expanding_section();
  using E = PeerStream::End;
  return {
      // The control stream.
      {"frame_before_settings", {control(frame(0x7, varint(0)))}, {}, {}, {}, closed(0x10a, "received frame GOAWAY before settings"), {}},
      {"reserved_frame_before_settings", {control(frame(0x21, {}))}, {}, {}, {}, closed(0x10a, "received frame 0x21 before settings"), {}},
      {"second_settings", {control(cat({s, s}))}, {}, {}, {}, closed(0x105, "second settings frame received"), {}},
      {"data_on_control", {control(cat({s, frame(0x0, text("x"))}))}, {}, {}, {}, closed(0x105, "received unexpected frame DATA on control stream"), {}},
      {"headers_on_control", {control(cat({s, get_request()}))}, {}, {}, {}, closed(0x105, "received unexpected frame HEADERS on control stream"), {}},
      {"push_promise_on_control", {control(cat({s, frame(0x5, varint(0))}))}, {}, {}, {}, closed(0x105, "received unexpected frame PUSH_PROMISE on control stream"), {}},
      {"http2_priority_on_control", {control(cat({s, frame(0x2, {})}))}, {}, {}, {}, closed(0x105, "received unexpected frame 0x2 on control stream"), {}},
      {"http2_ping_on_control", {control(cat({s, frame(0x6, Buf(8, 0))}))}, {}, {}, {}, closed(0x105, "received unexpected frame 0x6 on control stream"), {}},
      {"http2_window_update_on_control", {control(cat({s, frame(0x8, Buf(4, 0))}))}, {}, {}, {}, closed(0x105, "received unexpected frame 0x8 on control stream"), {}},
      {"http2_continuation_on_control", {control(cat({s, frame(0x9, {})}))}, {}, {}, {}, closed(0x105, "received unexpected frame 0x9 on control stream"), {}},
      {"control_truncated_frame", {control(cat({s, varint(0x7), varint(4), {0x40}}), E::Fin)}, {}, {}, {}, closed(0x106, "received incomplete frame"), {}},
      {"control_truncated_header", {control(cat({s, varint(0x21)}), E::Fin)}, {}, {}, {}, closed(0x106, "received incomplete frame"), {}},
      {"control_closed", {control(s, E::Fin)}, {}, {}, {}, closed(0x104, "control stream was closed"), {}},
      {"control_reset", {control(s, E::Reset, 0x10c)}, {}, {}, {}, closed(0x104, "control stream was reset with error code H3_REQUEST_CANCELLED"), {}},
      {"goaway_increases", {control(cat({s, frame(0x7, varint(4)), frame(0x7, varint(8))}))}, {}, {}, {}, closed(0x108, "received a GoAway (8) greater than the former one (4)"), {}},
      {"goaway_two_values", {control(cat({s, frame(0x7, cat({varint(4), varint(4)}))}))}, {}, {}, {}, closed(0x106, "malformed GOAWAY frame"), {}},
      {"max_push_id_empty", {control(cat({s, frame(0xd, {})}))}, {}, {}, {}, closed(0x106, "malformed MAX_PUSH_ID frame"), {}},
      {"duplicate_setting", {control(settings({{0x33, 1}, {0x33, 1}}))}, {}, {}, {}, closed(0x109, "setting 0x33 received twice"), {}},
      {"http2_setting", {control(settings({{0x4, 100}}))}, {}, {}, {}, closed(0x109, "HTTP/2 setting 0x4 received"), {}},
      {"datagram_setting_two", {control(settings({{0x33, 2}}))}, {}, {}, {}, closed(0x109, "invalid value 2 of setting 0x33"), {}},
      {"settings_truncated_entry", {control(frame(0x4, hex("33")))}, {}, {}, {}, closed(0x106, "malformed SETTINGS frame"), {}},
      {"settings_too_large", {control(frame(0x4, big_settings))}, {}, {}, {}, closed(0x107, "SETTINGS frame larger than 16384 bytes"), {}},
      // Unidirectional streams.
      {"two_control_streams", {good_control(), good_control()}, {}, {}, {}, closed(0x103, "got two control streams"), {}},
      {"two_encoder_streams", {good_control(), stream(hex("02")), stream(hex("02"))}, {}, {}, {}, closed(0x103, "got two encoder streams"), {}},
      {"two_decoder_streams", {good_control(), stream(hex("03")), stream(hex("03"))}, {}, {}, {}, closed(0x103, "got two decoder streams"), {}},
      {"push_stream_from_client", {good_control(), stream(hex("01 00"))}, {}, {}, {}, closed(0x103, "received a push stream from a client"), {}},
      {"encoder_stream_capacity", {good_control(), stream(hex("02 3f e1 1f"))}, {}, {}, {}, closed(0x201, "QPACK encoder stream: ERR_QPACK_ENCODER_STREAM_ERROR"), {}},
      {"encoder_stream_insert", {good_control(), stream(cat({hex("02 41"), text("a"), {0x01}, text("b")}))}, {}, {}, {}, closed(0x201, "QPACK encoder stream: ERR_QPACK_ENCODER_STREAM_ERROR"), {}},
      {"decoder_stream_increment", {good_control(), stream(hex("03 01"))}, {}, {}, {}, closed(0x202, "QPACK decoder stream: ERR_QPACK_DECODER_STREAM_ERROR"), {}},
      {"encoder_stream_closed", {good_control(), stream(hex("02"), E::Fin)}, {}, {}, {}, closed(0x104, "QPACK encoder stream was closed"), {}},
      {"decoder_stream_reset", {good_control(), PeerStream{hex("03"), E::Reset, 0x10c}}, {}, {}, {}, closed(0x104, "QPACK decoder stream was closed"), {}},
      // The request head.
      {"data_first", {good_control()}, stream(frame(0x0, text("x"))), {}, {}, closed(0x105, "first request frame is not headers"), {}},
      {"settings_on_request", {good_control()}, stream(s), {}, {}, closed(0x105, "first request frame is not headers"), {}},
      {"ends_before_first_frame", {good_control()}, stream({}, E::Fin), {}, {}, {}, 0x10d},
      {"ends_after_reserved_frame", {good_control()}, stream(frame(0x21, text("x")), E::Fin), {}, {}, {}, 0x10d},
      {"ends_inside_headers", {good_control()}, stream(Buf(get.begin(), get.end() - 1), E::Fin), {}, {}, closed(0x106, "received incomplete frame"), {}},
      {"undecodable_headers", {good_control()}, stream(frame(0x1, hex("00 00 ff"))), {}, {}, closed(0x200, "Failed to decode headers"), {}},
      {"empty_headers", {good_control()}, stream(frame(0x1, {})), {}, {}, closed(0x200, "Failed to decode headers"), {}},
      {"dynamic_table_reference", {good_control()}, stream(frame(0x1, hex("02 00 80"))), {}, {}, closed(0x200, "Failed to decode headers"), {}},
      {"headers_over_cap", {good_control()}, stream(cat({varint(0x1), varint(64 * 1024 + 1)})), {}, {}, {}, 0x107},
      {"field_section_over_cap", {good_control()}, stream(frame(0x1, many_fields)), {}, {}, {}, 0x107},
      {"uppercase_name", {good_control()}, stream(headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"X-Up", "1"}})), {}, {}, {}, 0x10e},
      {"pseudo_after_regular", {good_control()}, stream(headers({{":method", "GET"}, {"a", "1"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}})), {}, {}, {}, 0x10e},
      {"connect_without_authority", {good_control()}, stream(headers({{":method", "CONNECT"}})), {}, {}, {}, 0x10e},
      {"extended_connect_without_path", {good_control()}, stream(headers({{":method", "CONNECT"}, {":protocol", "x"}, {":scheme", "https"}, {":authority", "a"}})), {}, {}, {}, 0x10e},
      {"unknown_pseudo_header", {good_control()}, stream(headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {":status", "200"}})), {}, {}, {}, 0x10e},
      {"connection_header", {good_control()}, stream(headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"connection", "close"}})), {}, {}, {}, 0x10e},
      {"missing_method", {good_control()}, stream(headers({{":scheme", "https"}, {":authority", "a"}, {":path", "/"}})), {}, {}, {}, 0x10e},
      // The request body.
      {"settings_in_body", {good_control()}, {}, stream(s), {}, closed(0x105, "unexpected frame: SETTINGS"), {}},
      {"goaway_in_body", {good_control()}, {}, stream(frame(0x7, varint(0))), {}, closed(0x105, "unexpected frame: GOAWAY"), {}},
      {"data_after_trailers", {good_control()}, {}, stream(cat({headers({{"x", "1"}}), frame(0x0, text("x"))})), {}, closed(0x105, "unexpected frame: DATA"), {}},
      {"body_truncated_data", {good_control()}, {}, stream(cat({varint(0x0), varint(10), text("abc")}), E::Fin), {}, closed(0x106, "received incomplete frame"), {}},
      // HTTP datagrams.
      {"empty_datagram", {good_control()}, {}, {}, Buf{}, closed(0x33, "HTTP datagram without a complete quarter stream id"), {}},
      {"truncated_quarter_id", {good_control()}, {}, {}, hex("40"), closed(0x33, "HTTP datagram without a complete quarter stream id"), {}},
      {"quarter_id_too_large", {good_control()}, {}, {}, hex("d0 00 00 00 00 00 00 00 61"), closed(0x33, "HTTP datagram with a quarter stream id of 2^60 or more"), {}},
  };
}

class H3BadInput : public ::testing::TestWithParam<BadInput> {};

void push_stream(FakeRecvState& r, const PeerStream& s) {
  // An empty buffer is not pushed, so a stream that ends at once shows the reader an end and no
  // empty chunk. The bytes go in before the end or the reset.
  if (!s.bytes.empty()) r.push(s.bytes);
  if (s.end == PeerStream::Fin) r.end();
  if (s.end == PeerStream::Reset) r.reset(s.reset_code);
}

TEST_P(H3BadInput, AnsweredAsTheProtocolSays) {
  const BadInput& c = GetParam();
  Harness h;
  // Ids 2, 6 and 10 belong to unidirectional streams opened by a client.
  uint64_t uni_id = 2;
  for (const auto& s : c.unis) {
    push_stream(*h.net->add_uni(uni_id), s);
    uni_id += 4;
  }
  std::optional<FakeConnState::Bidi> bidi;
  std::optional<Error> error;
  if (c.request || c.body) {
    bidi = h.net->add_bidi(0);
    if (c.request) push_stream(*bidi->recv, *c.request);
    if (c.body) {
      // The good head goes in front of the body under test on the same stream, so both are there
      // when accept runs.
      bidi->recv->push(get_request());
      push_stream(*bidi->recv, *c.body);
    }
  }
  auto r = h.accept();
  if (r && std::holds_alternative<Error>(*r)) error = std::move(std::get<Error>(*r));
  if (c.body) {
    ASSERT_TRUE(r && std::holds_alternative<Request>(*r)) << (error ? error->display() : "no request");
    auto& st = std::get<Request>(*r).stream;
    // Everything has been pushed already, so each poll must be ready with a chunk or the error;
    // waiting or a clean end fails the test. The bound of 100 stops a reader that keeps returning
    // chunks.
    for (int i = 0; i < 100 && !error; ++i) {
      auto body = st.poll_data(h.waker);
      ASSERT_TRUE(body);
      if (!*body) error = std::move(body->error());
      else ASSERT_TRUE(**body) << "the body ended without the error";
    }
  }
  if (c.datagram) {
    // The peer's SETTINGS are taken in by this accept, which then waits. The datagram is added
    // afterwards, so its error comes from the reader and not from accept.
    EXPECT_FALSE(r);
    auto reader = h.conn->datagram_reader();
    h.net->datagrams_in.push_back(common::Bytes::copy_from(*c.datagram));
    auto d = reader.poll_incoming(h.waker);
    ASSERT_TRUE(d && !*d);
    error = std::move(d->error());
  }
  ASSERT_TRUE(error) << "no error reported";
  if (c.close) {
    EXPECT_TRUE(error->is_connection_level()) << error->display();
    ASSERT_EQ(h.net->closes.size(), 1u);
    EXPECT_EQ(h.net->closes[0], *c.close);
    // The close is recorded for the connection, so a later accept must return the same text, and
    // not a new error or a wait.
    auto again = h.accept();
    ASSERT_TRUE(again && std::holds_alternative<Error>(*again)) << "later polls report the failure again";
    EXPECT_EQ(std::get<Error>(*again).display(), error->display());
  } else {
    EXPECT_FALSE(error->is_connection_level()) << error->display();
    EXPECT_TRUE(h.net->closes.empty());
    ASSERT_TRUE(bidi);
    EXPECT_EQ(bidi->send->reset_code, c.stream_code);
    EXPECT_EQ(bidi->recv->stop_code, c.stream_code);
  }
}

// One test per row, named after the case, so a single input can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, H3BadInput, ::testing::ValuesIn(bad_inputs()),
                         [](const ::testing::TestParamInfo<BadInput>& i) { return i.param.name; });

TEST(H3BadInput, TerminatedWithoutHeadersText) {
  Harness h;
  h.peer_control();
  auto bidi = h.net->add_bidi(0);
  bidi.recv->end();
  auto r = h.accept();
  ASSERT_TRUE(r && std::holds_alternative<Error>(*r));
  const auto& local = std::get<Error::Local>(std::get<Error>(*r).kind);
  // Checks the text of the refusal, which the table leaves out: for stream errors it compares only
  // the codes.
  EXPECT_EQ(local.reason, "stream terminated without headers");
  EXPECT_FALSE(local.connection);
}

// A HEADERS frame over the cap is refused from its header alone: its payload is never awaited.
TEST(H3BadInput, OversizedHeadersRefusedBeforeItsPayload) {
  Harness h;
  h.peer_control();
  auto bidi = h.net->add_bidi(0);
  // Nothing follows the header, so a reader that waited for any of the announced 2^40 bytes would
  // leave accept pending.
  bidi.recv->push(cat({varint(0x1), varint(uint64_t{1} << 40)}));
  auto r = h.accept();
  ASSERT_TRUE(r && std::holds_alternative<Error>(*r));
  EXPECT_EQ(bidi.recv->stop_code, 0x107u);
}

TEST(H3BadInput, DecodedSectionCapHoldsForSmallFrames) {
  Buf section = expanding_section();
  // The section is far below the cap on the wire, so the check of the frame length cannot be what
  // refuses it. The limit has to be applied to the decoded fields as they add up.
  EXPECT_LT(section.size(), 2000u);
  Harness h;
  h.peer_control();
  auto bidi = h.net->add_bidi(0);
  bidi.recv->push(frame(0x1, section));
  auto r = h.accept();
  ASSERT_TRUE(r && std::holds_alternative<Error>(*r));
  EXPECT_EQ(std::get<Error::Local>(std::get<Error>(*r).kind).reason, "request field section larger than 65536 bytes");
  EXPECT_EQ(bidi.send->reset_code, 0x107u);
}

// A head alone is judged by its bytes, not by the pieces they arrive in: what nghttp3 holds
// between pieces (its section, the whole room of a string whose length has come) is no reason to
// refuse it. Each head is fed whole, then in pieces with a poll after each.
TEST(H3Intake, AHeadAloneEndsTheSameWholeOrInPieces) {
  // Chosen to end just under the cap: the field counts 5 + 65300 + 32 = 65337, and the four
  // pseudo-headers add 42, 44, 43 and 38, which makes 65504 of 65536.
  const std::string plain(65300, '~');     // no Huffman code is shorter: the value goes as it is
  // On the wire this value is 52000 * 5 / 8 = 32500 bytes, so what is held while decoding and what
  // is finally counted differ widely.
  const std::string huffman(52000, 'a');  // 5 bits each
  auto with = [](std::string_view name, std::string_view value) {
    return headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {name, value}});
  };
  struct Case {
    const char* what;
    Buf head;
    std::string outcome;  // the request's last field, or the error
  };
  const Case cases[] = {
      {"a small section decoding past the cap", frame(0x1, expanding_section()),
       "stream error H3_EXCESSIVE_LOAD: request field section larger than 65536 bytes"},
      {"a plain value just within the cap", with("x-big", plain), "x-big: 65300 bytes"},
      {"a Huffman-coded value within the cap", with("x-big", huffman), "x-big: 52000 bytes"},
  };
  const std::size_t before = HeadBudget::process().held();
  for (const Case& c : cases) {
    ASSERT_LE(c.head.size(), 2 + limits::kFieldSectionCap + 8) << c.what;
    // The first piece size is the whole head, which gives the result that the smaller pieces must
    // repeat.
    for (std::size_t piece : {c.head.size(), std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {} bytes", c.what, piece));
      Harness h;
      h.peer_control();
      auto bidi = h.net->add_bidi(0);
      std::optional<AcceptOutcome> r;
      // Stops as soon as there is a result, because a section that decodes past the cap may be
      // refused before its last piece is pushed.
      for (std::size_t at = 0; at < c.head.size() && !r; at += piece) {
        bidi.recv->push(std::span(c.head).subspan(at, std::min(piece, c.head.size() - at)));
        r = h.accept();
      }
      ASSERT_TRUE(r);
      std::string outcome;
      if (auto* e = std::get_if<Error>(&*r)) {
        outcome = e->display();
        EXPECT_EQ(bidi.send->reset_code, 0x107u);
        EXPECT_EQ(bidi.recv->stop_code, 0x107u);
      } else if (auto* req = std::get_if<Request>(&*r)) {
        // The pseudo-headers are kept apart from the headers, so the first entry here is the x-big
        // field.
        auto it = req->head.headers.begin();
        ASSERT_NE(it, req->head.headers.end());
        outcome = fmt::format("{}: {} bytes", it->first, it->second.size());
      }
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_TRUE(h.net->closes.empty());
    }
  }
  EXPECT_EQ(HeadBudget::process().held(), before);
}

// ---------------------------------------------------------------------------------------------
// QPACK coders: an idle connection holds neither, unless the peer wrote to its QPACK streams.

TEST(H3Qpack, CodersAreHeldOnlyForThePeersQpackStreamState) {
  using namespace http3::detail;
  QpackEncoder enc;
  QpackDecoder dec;
  const std::pair<std::string_view, std::string_view> fields[] = {{":status", "200"}, {"x-long", std::string_view("0123456789abcdef")}};
  auto block = enc.encode(0, fields);
  ASSERT_TRUE(block);
  // Encoding one section leaves no encoder state behind, since without a dynamic table nothing
  // needs to be remembered for the next.
  EXPECT_FALSE(enc.held());

  // A section split in two: the decoder is held while a section is unfinished, and freed with the
  // last one.
  std::vector<std::string> got;
  auto sink = [&](std::string_view n, std::string_view v) {
    got.push_back(std::string(n) + "=" + std::string(v));
    return true;
  };
  auto bytes = block->span();
  {
    FieldSectionDecoder first(dec, 0);
    {
      FieldSectionDecoder second(dec, 4);
      // Five bytes hold the status line and the start of the second field. The other section is
      // then decoded in full on the same decoder, so state mixed up between the two would show in
      // the order or the text of the collected fields.
      ASSERT_EQ(first.feed(bytes.first(5), false, sink), FieldSectionDecoder::Progress::NeedMore);
      EXPECT_TRUE(dec.held());
      ASSERT_EQ(second.feed(bytes, true, sink), FieldSectionDecoder::Progress::Done);
    }
    // The second section has gone with its block, but the decoder must outlive it because the
    // first still depends on it.
    EXPECT_TRUE(dec.held()) << "the first section is still being decoded";
    ASSERT_EQ(first.feed(bytes.subspan(5), true, sink), FieldSectionDecoder::Progress::Done);
  }
  // The first section's opening field came before the second section; it resumes intact.
  EXPECT_EQ(got, (std::vector<std::string>{":status=200", ":status=200", "x-long=0123456789abcdef", "x-long=0123456789abcdef"}));
  EXPECT_FALSE(dec.held());
  EXPECT_EQ(dec.live(), 0u);

  // Set Dynamic Table Capacity 0 on the encoder stream, a Stream Cancellation on the decoder
  // stream: both coders keep the state of those streams from then on.
  ASSERT_TRUE(dec.read_encoder_stream(hex("20")));
  ASSERT_TRUE(enc.read_decoder_stream(hex("44")));
  // The same work as at the top, one section encoded and one decoded. This time it must not free
  // the coders, as doing so would lose what they read from the peer's QPACK streams.
  ASSERT_TRUE(enc.encode(8, fields));
  {
    FieldSectionDecoder third(dec, 8);
    ASSERT_EQ(third.feed(bytes, true, sink), FieldSectionDecoder::Progress::Done);
  }
  EXPECT_TRUE(enc.held());
  EXPECT_TRUE(dec.held());
}

// What nghttp3 holds for a section is counted on it: the room of a value is taken as soon as its
// length has arrived, and everything is given back with the section.
TEST(H3Qpack, EachSectionCountsWhatNghttp3HoldsForIt) {
  using namespace http3::detail;
  QpackDecoder dec;
  auto sink = [](std::string_view, std::string_view) { return true; };
  {
    FieldSectionDecoder plain(dec, 0), huffman(dec, 4);
    // Measured before a byte is fed, so it is the cost of a section that has merely been started.
    const std::size_t empty = plain.held();
    EXPECT_GT(empty, 0u) << "the section's own record";
    // A literal name "abc" and a value of 60000 bytes, of which only the length came.
    ASSERT_EQ(plain.feed(hex("00 00 23 616263 7f e1 d3 03"), false, sink), FieldSectionDecoder::Progress::NeedMore);
    // The length bytes 7f e1 d3 03 stand for 127 + 97 + 83 * 128 + 3 * 16384 = 60000. The upper
    // bound leaves 1000 bytes for the section's record and the name.
    EXPECT_GE(plain.held(), 60000u);
    EXPECT_LE(plain.held(), 61000u);
    // Huffman-coded, the room is twice the length.
    ASSERT_EQ(huffman.feed(hex("00 00 23 616263 ff e1 d3 03"), false, sink), FieldSectionDecoder::Progress::NeedMore);
    // The same length with the top bit of its first byte set, ff instead of 7f, which marks the
    // value as Huffman-coded. Decoding can make it longer, hence the larger room.
    EXPECT_GE(huffman.held(), 120000u);
    EXPECT_LT(dec.live() - plain.held() - huffman.held(), 4096u) << "the rest is the decoder's own";
  }
  EXPECT_EQ(dec.live(), 0u);
  EXPECT_FALSE(dec.held());
}

// ---------------------------------------------------------------------------------------------
// HTTP datagrams.

TEST(H3Datagram, EncodeDecodeTable) {
  struct Case {
    uint64_t stream_id;
    std::string header;
  };
  // The header is the stream id divided by four, and the cases sit on the edges of its sizes: 252
  // gives 63, the last value in one byte, 256 gives 64 and takes two, 65532 gives 16383, the last
  // in two, and 65536 needs four.
  const Case cases[] = {{0, "00"}, {4, "01"}, {252, "3f"}, {256, "4040"}, {65532, "7fff"}, {65536, "80004000"},
                        {4 * ((uint64_t{1} << 60) - 1), "cfffffffffffffff"}};
  for (const auto& c : cases) {
    auto e = encode_datagram(c.stream_id, common::Bytes::copy_from(std::string_view("pl")));
    EXPECT_EQ(to_hex(std::span<const uint8_t>(e.header.data(), e.header_len)), c.header) << c.stream_id;
    // The expected header is joined to the payload by hand, so decoding is tested against the
    // table and not against whatever the encoder produced.
    auto wire = cat({hex(c.header), text("pl")});
    auto d = decode_datagram(common::Bytes::copy_from(wire));
    ASSERT_TRUE(d) << c.stream_id;
    EXPECT_EQ(d->stream_id, c.stream_id);
    EXPECT_EQ(d->payload.as_string_view(), "pl");
  }
  EXPECT_EQ(decode_datagram(common::Bytes::copy_from(hex("00"))).value().payload.size(), 0u) << "an empty payload is fine";
  // The first byte 40 asks for two bytes and c0 for eight, so those inputs are cut short. In
  // d000000000000000 the size bits leave 10 hex in the top byte, which is 2^60, the first quarter
  // id that is too large.
  const std::pair<std::string, DatagramDecodeError> bad[] = {{"", DatagramDecodeError::Truncated},
                                                             {"40", DatagramDecodeError::Truncated},
                                                             {"c0000000", DatagramDecodeError::Truncated},
                                                             {"d000000000000000", DatagramDecodeError::QuarterIdTooLarge},
                                                             {"ffffffffffffffff01", DatagramDecodeError::QuarterIdTooLarge}};
  for (const auto& [wire, err] : bad) {
    auto d = decode_datagram(common::Bytes::copy_from(hex(wire)));
    ASSERT_FALSE(d) << wire;
    EXPECT_EQ(d.error(), err) << wire;
  }
}

TEST(H3Datagram, ReaderAndSender) {
  Harness h;
  auto sender = h.conn->datagram_sender();
  auto payload = common::Bytes::copy_from(std::string_view("udp"));
  // The sender exists before the peer's SETTINGS have come, but refuses to send until they allow
  // datagrams. The refusal is a result for the caller and leaves the connection alone.
  auto before = sender.send(4, payload);
  ASSERT_FALSE(before);
  EXPECT_TRUE(std::holds_alternative<DatagramSendError::NotAvailable>(before.error().kind)) << "no SETTINGS from the peer yet";

  h.peer_control(settings({{0x33, 0}}));
  EXPECT_FALSE(h.accept());
  // SETTINGS have arrived now, with 0x33 set to 0, and that also keeps datagrams off.
  ASSERT_FALSE(sender.send(4, payload));

  // A new connection is needed, because a second SETTINGS frame on the first would close it
  // instead of turning datagrams on.
  Harness on;
  on.peer_control();
  EXPECT_FALSE(on.accept());
  auto s = on.conn->datagram_sender();
  ASSERT_TRUE(s.send(8, payload));
  ASSERT_EQ(on.net->datagrams_out.size(), 1u);
  // Stream 8 goes out as its quarter, 02, followed by the payload.
  EXPECT_EQ(on.net->datagrams_out[0], cat({{0x02}, text("udp")}));
  on.net->send_error = DatagramSendError{DatagramSendError::TooLarge{}};
  auto big = s.send(8, payload);
  ASSERT_FALSE(big);
  EXPECT_TRUE(std::holds_alternative<DatagramSendError::TooLarge>(big.error().kind));
  EXPECT_TRUE(on.net->closes.empty()) << "a refused datagram closes nothing";

  auto reader = on.conn->datagram_reader();
  EXPECT_FALSE(reader.poll_incoming(on.waker));
  // 41 00 is a two-byte integer: the size bits are dropped and 0x0100 = 256 remains, so the
  // datagram belongs to stream 1024.
  on.net->datagrams_in.push_back(common::Bytes::copy_from(cat({{0x41, 0x00}, text("back")})));
  auto d = reader.poll_incoming(on.waker);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->stream_id, 256u * 4);
  EXPECT_EQ((*d)->payload.as_string_view(), "back");
  // The reader learns of the end on its own poll, without an accept in between, and passes the
  // transport's error on.
  on.net->fail(ConnectionError{ConnectionError::Timeout{}});
  auto gone = reader.poll_incoming(on.waker);
  ASSERT_TRUE(gone && !*gone);
  EXPECT_TRUE(std::holds_alternative<Error::Transport>(gone->error().kind));
}

}  // namespace
