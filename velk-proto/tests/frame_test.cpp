// GCC 12 reports moves of variants holding byte buffers as possibly uninitialized (a known false
// positive at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/frame.hpp"

namespace frame_test_file {

using namespace velk_proto;

namespace {

// Copies the input, so the result doesn't depend on the vector passed in.
common::Bytes bytes(std::vector<uint8_t> v) { return common::Bytes::copy_from(v); }
common::Bytes text(std::string_view s) { return common::Bytes::copy_from(s); }

// Decodes the whole payload: the frames' summaries, then "ERR <ty> <reason>" if it stopped early.
std::vector<std::string> decode_all(std::vector<uint8_t> payload) {
  std::vector<std::string> out;
  FrameIter it(bytes(std::move(payload)));
  // next() has three outcomes: empty at the end of the payload, a frame, or an error.
  while (auto f = it.next()) {
    if (*f) {
      out.push_back(f->value().display());
    } else {
      // The reported type is that of the frame being decoded. If the type itself is cut short, it
      // is that of the frame before: PING for 01 40, but None at the start of the payload or after
      // padding.
      out.push_back("ERR " + f->error().ty.display() + " " + std::string(f->error().reason));
      EXPECT_FALSE(it.next()) << "the iterator ends after an error";
    }
  }
  return out;
}

// Returns the first frame and ignores what follows it, so callers that care about leftover bytes
// use decode_all.
Frame decode_one(std::vector<uint8_t> payload) {
  FrameIter it(bytes(std::move(payload)));
  auto f = it.next();
  EXPECT_TRUE(f && *f);
  return std::move(f->value());
}

std::vector<uint8_t> encode(const EncodableFrame& f, std::size_t room = 2000) {
  // The buffer has a fixed size, as a packet has, and is cut to the bytes written afterwards. A
  // small room makes the writer overflow on purpose.
  std::vector<uint8_t> buf(room);
  wire::SliceWriter w(buf);
  f.encode(w);
  buf.resize(w.written());
  return buf;
}

ArrayRangeSet ranges(std::initializer_list<ArrayRangeSet::Range> rs) {
  ArrayRangeSet s;
  // Ranges are half open: {7, 10} stands for packets 7, 8 and 9.
  for (auto r : rs) s.insert(r.start, r.end);
  return s;
}

}  // namespace

TEST(FrameIter, EdgeCases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    V expect;
  };
  // The frame is complete apart from the broken rule, so "malformed" can't be confused with
  // missing bytes.
  std::vector<uint8_t> ncid = {0x18, 4, 5, 1, 9};  // retire_prior_to 5 > sequence 4
  for (int i = 0; i < 16; ++i) ncid.push_back(0);
  std::vector<uint8_t> ncid0 = {0x18, 5, 4, 0};
  std::vector<uint8_t> ncid21 = {0x18, 5, 4, 21};
  // Header, 21 CID bytes and 16 token bytes are all present, which leaves the length as the one
  // thing wrong: a CID has at most 20 bytes.
  ncid21.resize(4 + 21 + 16, 0);
  std::vector<uint8_t> ncid_short_token = {0x18, 5, 4, 1, 9};
  // One token byte short of a valid frame.
  ncid_short_token.resize(5 + 15, 0);
  // ACK ranges count downwards. With largest 10 and first range 3, packets 7 to 10 are covered,
  // shown as 7..11. The next range ends at 7 - gap 1 - 2 = 4 and reaches 2 further down, giving
  // 2..5. A gap of 8 or a range of 5 would go below zero. Path IDs have 32 bits, and one of 2^32
  // is reported as "unexpected end".
  const std::vector<Case> cases = {
      {"padding, ping", {0, 0, 1}, {"PADDING", "PING"}},  // a run of padding is one frame
      {"truncated type first", {0x40}, {"ERR None unexpected end"}},
      {"truncated type after ping", {0x01, 0x40}, {"PING", "ERR PING unexpected end"}},
      {"truncated type after padding", {0x00, 0x40}, {"PADDING", "ERR None unexpected end"}},
      {"unknown type", {0x20}, {"ERR UNKNOWN(20) invalid frame ID"}},
      {"unknown type, 2 bytes", {0x40, 0x21, 0x01}, {"ERR UNKNOWN(21) invalid frame ID"}},
      {"ack", {0x02, 10, 0, 1, 3, 1, 2}, {"ACK ranges: [2..5,7..11] delay: 0µs largest: 10"}},
      {"ack first range too big", {0x02, 10, 0, 0, 11}, {"ERR ACK malformed"}},
      {"ack gap below zero", {0x02, 10, 0, 1, 3, 8, 0}, {"ERR ACK malformed"}},
      {"ack range below zero", {0x02, 10, 0, 1, 3, 1, 5}, {"ERR ACK malformed"}},
      {"ack ecn missing ce", {0x03, 10, 0, 0, 0, 1, 2}, {"ERR ACK_ECN unexpected end"}},
      {"ack huge count", {0x02, 10, 0, 0xbf, 0xff, 0xff, 0xff, 0}, {"ERR ACK unexpected end"}},
      {"ncid retire prior to > seq", ncid, {"ERR NEW_CONNECTION_ID malformed"}},
      {"ncid cid length 0", ncid0, {"ERR NEW_CONNECTION_ID malformed"}},
      {"ncid cid length 21", ncid21, {"ERR NEW_CONNECTION_ID malformed"}},
      {"ncid 15 token bytes", ncid_short_token, {"ERR NEW_CONNECTION_ID unexpected end"}},
      {"path abandon 2^32", {0x7e, 0x75, 0xc0, 0, 0, 1, 0, 0, 0, 0, 0}, {"ERR PATH_ABANDON unexpected end"}},
      {"path ack 2^32", {0x3e, 0xc0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {"ERR PATH_ACK unexpected end"}},
      {"stream rest of payload", {0x08, 4, 'a', 'b', 'c'}, {"STREAM id: client bidirectional stream 1 off: 0 len: 3 fin: false"}},
      {"stream missing length", {0x0e, 4, 7}, {"ERR STREAM unexpected end"}},
      {"stream length beyond", {0x0a, 4, 5, 'a'}, {"ERR STREAM unexpected end"}},
      {"stream long fields",
       {0x0f, 0x80, 0, 0, 4, 0xc0, 0, 0, 0, 0, 0, 0x10, 0, 0x40, 2, 'a', 'b', 0x01},
       {"STREAM id: client bidirectional stream 1 off: 4096 len: 2 fin: true", "PING"}},
      {"stream offset cut short", {0x0c, 4, 0xc0, 0, 0, 0, 0, 0, 0x10}, {"ERR STREAM unexpected end"}},
      {"stream id cut short", {0x08, 0x80, 0, 0}, {"ERR STREAM unexpected end"}},
      {"datagram rest", {0x30, 1, 2, 3, 1}, {"DATAGRAM len: 4"}},
      {"datagram length beyond", {0x31, 5, 1}, {"ERR DATAGRAM unexpected end"}},
      {"close frame type 0", {0x1c, 0x0a, 0, 0}, {"CONNECTION_CLOSE error_code=10 reason=''"}},
      {"app close", {0x1d, 7, 3, 'b', 'y', 'e'}, {"CONNECTION_CLOSE error_code=7 reason='bye'"}},
      {"close reason beyond", {0x1c, 0, 0, 4, 'x'}, {"ERR CONNECTION_CLOSE unexpected end"}},
      {"path challenge short", {0x1a, 1, 2, 3}, {"ERR PATH_CHALLENGE unexpected end"}},
      {"observed v4 short port", {0x80, 0x9f, 0x81, 0xa6, 1, 1, 2, 3, 4, 0}, {"ERR OBSERVED_IPV_4_ADDR unexpected end"}},
      {"frames then error", {0x01, 0x1e, 0x1f, 0x05, 4}, {"PING", "HANDSHAKE_DONE", "IMMEDIATE_ACK", "ERR STOP_SENDING unexpected end"}},
  };
  // In STREAM types 0x01 is FIN, 0x02 says a length follows and 0x04 an offset. Without a length
  // the data runs to the end of the payload, so such a frame can only be the last one; DATAGRAM
  // 0x30 behaves the same way.
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.payload), c.expect) << c.name;
}

TEST(FrameIter, CloseFrameTypesAndReportedKinds) {
  struct Case {
    std::vector<uint8_t> payload;
    MaybeFrameType ft;
  };
  // The third byte is the type of the frame that caused the close. 0 means that none is named, and
  // an unknown type is kept as a number instead of failing the decode.
  for (auto c : {Case{{0x1c, 1, 0, 0}, MaybeFrameType::none()}, Case{{0x1c, 1, 6, 0}, MaybeFrameType(FrameType::CRYPTO)},
                 Case{{0x1c, 1, 0x21, 0}, MaybeFrameType::unknown(0x21)}}) {
    Frame f = decode_one(c.payload);
    ASSERT_TRUE(f.get<Close>() && f.get<Close>()->connection());
    EXPECT_EQ(f.get<Close>()->connection()->frame_type, c.ft);
  }
  // A decoded close reports CONNECTION_CLOSE even in its application form 0x1d; the encodable side
  // tells the two apart.
  EXPECT_EQ(decode_one({0x1d, 0, 0}).ty(), FrameType::CONNECTION_CLOSE);
  // OFF set with offset 0 reports STREAM 0x08 (0x09 with FIN); LEN is never reported.
  EXPECT_EQ(decode_one({0x0e, 4, 0, 0}).ty().code(), 0x08u);
  EXPECT_EQ(decode_one({0x0f, 4, 0, 0}).ty().code(), 0x09u);
  // An offset of 1 keeps the offset bit: 0x08 + 0x04 + 0x01 = 0x0d, without the 0x02 for the
  // length.
  EXPECT_EQ(decode_one({0x0f, 4, 1, 0}).ty().code(), 0x0du);
  EXPECT_EQ(decode_one({0x31, 0}).ty().code(), 0x30u);
  // The three counts at the end are read because the type is 0x03, and their presence makes the
  // decoded frame report ACK_ECN.
  EXPECT_EQ(decode_one({0x03, 0, 0, 0, 0, 1, 2, 3}).ty(), FrameType::ACK_ECN);
  EXPECT_EQ(decode_one({0x13, 9}).ty(), FrameType::MAX_STREAMS_UNI);
}

TEST(FrameIter, ByteFieldsAreSlicesOfThePayload) {
  common::Bytes payload = bytes({0x06, 0, 3, 'a', 'b', 'c', 0x0b, 1, 2, 'x', 'y', 0x07, 1, 'z', 0x31, 1, 'q'});
  // The iterator gets its own handle to the same storage. The pointers collected below can be
  // compared with payload.data() only because no bytes are copied on the way.
  FrameIter it(payload);
  std::vector<const uint8_t*> ptrs;
  while (auto f = it.next()) {
    ASSERT_TRUE(*f);
    const Frame& fr = f->value();
    if (auto c = fr.get<frame::Crypto>()) ptrs.push_back(c->data.data());
    if (auto s = fr.get<frame::Stream>()) ptrs.push_back(s->data.data());
    if (auto t = fr.get<frame::NewToken>()) ptrs.push_back(t->token.data());
    if (auto d = fr.get<frame::Datagram>()) ptrs.push_back(d->data.data());
  }
  // The offsets follow from the layout: three bytes of CRYPTO header put its data at 3, the STREAM
  // data starts at 6 + 3 = 9, the token at 11 + 2 = 13 and the datagram at 14 + 2 = 16.
  EXPECT_EQ(ptrs, (std::vector<const uint8_t*>{payload.data() + 3, payload.data() + 9, payload.data() + 13,
                                                 payload.data() + 16}));
}

TEST(FrameIter, TypicalPayloadDecodesWithoutAllocating) {
  // ACK with two ranges, a STREAM frame and a DATAGRAM.
  common::Bytes payload = bytes({0x02, 10, 0, 1, 3, 1, 2, 0x0a, 4, 3, 'a', 'b', 'c', 0x31, 2, 'x', 'y'});
  // Counting starts after the payload is built, so it covers the decoding alone.
  test_alloc::Scope scope;
  FrameIter it(payload);
  int n = 0;
  while (auto f = it.next()) {
    ASSERT_TRUE(*f);
    ++n;
  }
  EXPECT_EQ(n, 3);
  // The range set is part of the count, so two ranges have to fit without heap storage.
  EXPECT_EQ(scope.count(), 0u);
}

TEST(FrameIter, HostileAckCostsItsSizeNotItsValues) {
  // 20000 ranges of one packet each, separated by gaps of 2^40: each range costs 9 bytes on the
  // wire, and the range values never drive the work.
  std::vector<uint8_t> p = {0x02, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0};  // largest 2^61, delay 0
  const uint64_t count = 20000;
  // Eight bytes hold the longest varint, so encode_varint has room for whatever it is given.
  std::vector<uint8_t> tmp(8);
  auto var = [&](uint64_t v) {
    std::size_t n = wire::encode_varint(v, tmp.data());
    p.insert(p.end(), tmp.begin(), tmp.begin() + std::ptrdiff_t(n));
  };
  // The count covers the ranges after the first. The zero that follows is the first range, which
  // is packet 2^61 alone.
  var(count);
  var(0);
  // A range moves down by 2^40 + 2. 20000 of them come to about 2.2 * 10^16, far below 2^61, so
  // the numbers stay above zero and the frame is valid.
  for (uint64_t i = 0; i < count; ++i) {
    var(uint64_t{1} << 40);
    var(0);
  }
  FrameIter it(bytes(p));
  auto f = it.next();
  ASSERT_TRUE(f && *f);
  const auto* ack = f->value().get<frame::Ack>();
  ASSERT_TRUE(ack);
  // The first range isn't part of the count on the wire, which explains the one more. The gaps
  // keep neighbouring ranges from merging.
  EXPECT_EQ(ack->ranges.len(), count + 1);
  EXPECT_EQ(ack->ranges.max(), (uint64_t{1} << 61));
  // A claimed count far beyond the bytes ends as "unexpected end" at the end of the input.
  std::vector<uint8_t> claim = {0x02, 10, 0, 0xbf, 0xff, 0xff, 0xff, 0};
  EXPECT_EQ(decode_all(claim), (std::vector<std::string>{"ERR ACK unexpected end"}));
}

TEST(FrameDisplay, Summaries) {
  // 7e 78 is the two byte varint of the type that carries a path ID. After it come path 3,
  // sequence 5, retire_prior_to 4, the CID length 2 and the CID; the 16 token bytes are added
  // below.
  std::vector<uint8_t> ncid = {0x7e, 0x78, 3, 5, 4, 2, 0xab, 0xcd};
  ncid.resize(ncid.size() + 16, 1);
  std::vector<uint8_t> ncid_plain = {0x18, 5, 4, 1, 0x0f};
  ncid_plain.resize(ncid_plain.size() + 16, 1);
  struct Case {
    std::vector<uint8_t> payload;
    const char* text;
  };
  // Numbers above 63 take at least two bytes, so 100 is written 40 64. Ports are plain 16 bit
  // values in network order: 1f 90 is 8080. A reason byte that isn't valid UTF-8 is shown as the
  // replacement character. Challenge and response values print in hex, padded to eight digits but
  // not cut to them. The CID frames without a path ID leave a double space where it would stand.
  const std::vector<Case> cases = {
      {{0x3f, 3, 0x40, 100, 5, 0, 0, 1, 0, 2}, "PATH_ACK_ECN path_id: 3 ranges: [100..101] delay: 5µs"},
      {{0x04, 1, 2, 3}, "RESET_STREAM id: server bidirectional stream 0"},
      {{0x05, 2, 0}, "STOP_SENDING id: client unidirectional stream 0"},
      {{0x06, 0x43, 0xe8, 2, 1, 2}, "CRYPTO off: 1000 len = 2"},
      {{0x07, 1, 9}, "NEW_TOKEN"},
      {{0x0f, 7, 3, 1, 'a'}, "STREAM id: server unidirectional stream 1 off: 3 len: 1 fin: true"},
      {{0x10, 0x40, 0x64}, "MAX_DATA(100)"},
      {{0x11, 0, 9}, "MAX_STREAM_DATA id: client bidirectional stream 0 max: 9"},
      {{0x12, 4}, "MAX_STREAMS_BIDI count: 4"},
      {{0x14, 4}, "DATA_BLOCKED offset: 4"},
      {{0x15, 4, 5}, "STREAM_DATA_BLOCKED id: client bidirectional stream 1 offset: 5"},
      {{0x17, 6}, "STREAMS_BLOCKED dir: Uni limit: 6"},
      {ncid, "PATH_NEW_CONNECTION_ID path_id: 3 seq: 5 id: abcd"},
      {ncid_plain, "NEW_CONNECTION_ID  seq: 5 id: 0f"},
      {{0x19, 2}, "RETIRE_CONNECTION_ID  seq: 2"},
      {{0x7e, 0x79, 1, 2}, "PATH_RETIRE_CONNECTION_ID path_id: 1 seq: 2"},
      {{0x1a, 0, 0, 0, 0, 0, 0, 0xbe, 0xef}, "PATH_CHALLENGE(0000beef)"},
      {{0x1b, 1, 2, 3, 4, 5, 6, 7, 8}, "PATH_RESPONSE(102030405060708)"},
      {{0x1c, 0x0a, 0x08, 4, 'o', 'o', 'p', 0xff}, "CONNECTION_CLOSE error_code=10 reason='oop\xef\xbf\xbd'"},
      {{0x40, 0xaf, 1, 2, 0x40, 0xc8, 3}, "ACK_FREQUENCY max_ack_delay: 200µs"},
      {{0x1e}, "HANDSHAKE_DONE"},
      {{0x1f}, "IMMEDIATE_ACK"},
      {{0x80, 0x9f, 0x81, 0xa6, 1, 10, 0, 0, 1, 0x1f, 0x90}, "OBSERVED_IPV_4_ADDR seq_no: 1 addr: 10.0.0.1:8080"},
      {{0x80, 0x9f, 0x81, 0xa7, 2, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
       "OBSERVED_IPV_6_ADDR seq_no: 2 addr: [2001:db8::1]:80"},
      {{0x7e, 0x75, 1, 0x0a}, "PATH_ABANDON path_id: 1, error: detected an error with protocol compliance that was not covered by more specific error codes"},
      {{0x7e, 0x77, 1, 2}, "PATH_STATUS_AVAILABLE path_id: 1 seq_no: 2"},
      {{0x7e, 0x76, 1, 2}, "PATH_STATUS_BACKUP path_id: 1 seq_no: 2"},
      {{0x7e, 0x7a, 8}, "MAX_PATH_ID path_id: 8"},
      {{0x7e, 0x7b, 8}, "PATHS_BLOCKED remote_max_path_id: 8"},
      {{0x7e, 0x7c, 1, 3}, "PATH_CIDS_BLOCKED path_id: 1 next_seq: 3"},
      {{0x80, 0x3d, 0x7f, 0x90, 1, 1, 2, 3, 4, 0, 5}, "ADD_IPV_4_ADDRESS seq_no: 1 addr: 1.2.3.4:5"},
      {{0x80, 0x3d, 0x7f, 0x92, 1, 1, 2, 3, 4, 0, 5}, "REACH_OUT round: 1 local_addr: 1.2.3.4:5"},
      {{0x80, 0x3d, 0x7f, 0x94, 3}, "REMOVE_ADDRESS seq_no: 3"},
  };
  for (const auto& c : cases) {
    auto got = decode_all(c.payload);
    // One summary means that the payload was used up by a single frame, with no error behind it.
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0], c.text);
  }
  // debug() names the fields and escapes bytes, while display() gives the short form above.
  EXPECT_EQ(decode_one({0x07, 1, 9}).debug(), "NewToken(NewToken { token: b\"\\x09\" })");
  EXPECT_EQ(decode_one({0x05, 2, 0}).debug(), "StopSending(StopSending { id: StreamId(2), error_code: 0 })");
}

TEST(EncodableFrame, WireVectors) {
  using E = EncodableFrame;
  auto ack = ranges({{0, 5}, {7, 10}});
  // Largest 9, delay 3 and one further range. Packets 7 to 9 give a first range of 2; the gap is 7
  // - 4 - 2 = 1, and packets 0 to 4 give a range of 4.
  EXPECT_EQ(encode(E::Ack{&ack, 3, std::nullopt}), (std::vector<uint8_t>{0x02, 9, 3, 1, 2, 1, 4}));
  auto one = ranges({{100, 101}});
  // ECN counts turn the type from 0x3e into 0x3f and follow the ranges.
  EXPECT_EQ(encode(E::PathAck{PathId(3), &one, 4, EcnCounts{1, 0, 2}}),
            (std::vector<uint8_t>{0x3f, 3, 0x40, 100, 4, 0, 0, 1, 0, 2}));
  // Just the header is written; the stream bytes are the caller's to append. Offset 0 is left out,
  // and the length is 10 - 0.
  EXPECT_EQ(encode(E::Stream{StreamMeta{StreamId(4), 0, 10, false}, true}), (std::vector<uint8_t>{0x0a, 4, 10}));
  // The second field decides whether the length is written. Without it the type is 0x08 + 0x04 +
  // 0x01, and offset 1000 becomes 43 e8.
  EXPECT_EQ(encode(E::Stream{StreamMeta{StreamId(4), 1000, 1010, true}, false}), (std::vector<uint8_t>{0x0d, 4, 0x43, 0xe8}));
  E ncid = E::NewConnectionId{PathId(1), 2, 1, ConnectionId(std::vector<uint8_t>{9, 9}), ResetToken()};
  auto enc = encode(ncid);
  EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.begin() + 3), (std::vector<uint8_t>{0x7e, 0x78, 1}));
  // Without a path ID the plain one byte type is used and the path field is left out.
  EXPECT_EQ(encode(E::NewConnectionId{std::nullopt, 2, 1, ConnectionId(std::vector<uint8_t>{9}), ResetToken()})[0], 0x18);
  EXPECT_EQ(encode(E::Datagram{text("abc")}), (std::vector<uint8_t>{0x31, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(E(E::Close{Close(ApplicationClose{wire::VarInt::from_u32(1), {}}), 100}).frame_type(), FrameType::APPLICATION_CLOSE);
  // The encodable side includes the length bit, 0x0f, where the decoder would report 0x0d for the
  // same frame.
  EXPECT_EQ(E(E::Stream{StreamMeta{StreamId(4), 5, 10, true}, true}).frame_type().code(), 0x0fu);
  // An ACK must not ask for an ACK, or the two sides would go on acknowledging each other.
  EXPECT_FALSE(E(E::Ack{&ack, 0, std::nullopt}).is_ack_eliciting());
  EXPECT_TRUE(E(E::Ping{}).is_ack_eliciting());
}

TEST(EncodableFrame, Summaries) {
  using E = EncodableFrame;
  auto ack = ranges({{0, 5}, {7, 10}});
  EXPECT_EQ(E(E::Ack{&ack, 3, std::nullopt}).display(), "ACK ranges: [0..5,7..10] delay: 3µs");
  // The type depends on whether counts are present, not on their values: three zeros still make it
  // PATH_ACK_ECN.
  EXPECT_EQ(E(E::PathAck{PathId(2), &ack, 3, EcnCounts{}}).display(), "PATH_ACK_ECN path_id: 2 ranges: [0..5,7..10] delay: 3µs");
  EXPECT_EQ(E(E::Stream{StreamMeta{StreamId(5), 10, 25, true}, true}).display(),
            "STREAM id: server bidirectional stream 1 off: 10 len: 15 fin: true");
  std::string reason(100, 'r');
  // The limit of 10 applies to encoding. The summary shows the whole reason of 100 bytes.
  EXPECT_EQ(E(E::Close{Close(ApplicationClose{wire::VarInt::from_u32(1), text(reason)}), 10}).display(),
            "CONNECTION_CLOSE error_code=1 reason='" + reason + "'");
  EXPECT_EQ(E(E::Crypto{5, text("abc")}).display(), "CRYPTO off: 5 len = 3");
  EXPECT_EQ(E(E::MaxStreams{Dir::Uni, 3}).display(), "MAX_STREAMS_UNI count: 3");
}

TEST(EncodableFrame, EveryVariantRoundTrips) {
  using E = EncodableFrame;
  // A fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(11);
  auto var = [&] {
    // Values of every VarInt size.
    uint64_t bits[] = {6, 14, 30, 62};
    // The mask keeps the value below 2^62, the limit of a varint, so the unchecked dereference in
    // vint is valid.
    return rng() & ((uint64_t{1} << bits[rng() % 4]) - 1);
  };
  auto vint = [&] { return *wire::VarInt::from_u64(var()); };
  auto pid = [&] { return PathId(uint32_t(rng())); };
  auto ip = [&] {
    std::array<uint8_t, 16> b;
    for (auto& x : b) x = uint8_t(rng());
    return rng() % 2 ? common::IpAddr::v6(b) : common::IpAddr::v4(b[0], b[1], b[2], b[3]);
  };
  auto blob = [&] {
    // 0 to 39 bytes, so empty fields are covered too.
    std::vector<uint8_t> v(rng() % 40);
    for (auto& x : v) x = uint8_t(rng());
    return common::Bytes::copy_from(v);
  };
  auto cid = [&] {
    // 1 to 20 bytes, the lengths that the decoder accepts for an issued CID.
    std::vector<uint8_t> v(1 + rng() % 20);
    for (auto& x : v) x = uint8_t(rng());
    return ConnectionId(v);
  };
  auto token = [&] {
    std::array<uint8_t, 16> t;
    for (auto& x : t) x = uint8_t(rng());
    return ResetToken(t);
  };
  auto ecn = [&]() -> std::optional<EcnCounts> {
    if (rng() % 2) return std::nullopt;
    return EcnCounts{var(), var(), var()};
  };
  auto dir = [&] { return rng() % 2 ? Dir::Bi : Dir::Uni; };

  std::size_t variants_seen = 0;
  for (int round = 0; round < 200; ++round) {
    ArrayRangeSet rs;
    // Keeps the packet numbers near 2^40 or below, so that adding offsets and lengths stays within
    // the varint range.
    uint64_t base = var() % (uint64_t{1} << 40);
    // The bound is drawn anew on each pass, but it is at least 1, so the first range is inserted
    // without exception. The encoder needs that, as it refuses an empty set.
    for (int i = 0; i < 1 + int(rng() % 5); ++i) {
      uint64_t s = base + rng() % 1000;
      rs.insert(s, s + 1 + rng() % 10);
    }
    uint64_t seq = var();
    // Zero in half of the rounds exercises the form without an offset. Halving the other values
    // leaves room to add the data length below 2^62.
    uint64_t start = rng() % 2 ? 0 : var() / 2;
    std::vector<std::pair<E, Frame>> cases;
    // For records that serve both as the frame to encode and as the frame expected back.
    auto same = [&](auto rec) { cases.emplace_back(E(rec), Frame(rec)); };
    auto pa_ecn = ecn();
    // The encodable form points to rs, while the expected frame holds a copy. rs therefore has to
    // outlive the encoding below. The delay of 0 is a placeholder, replaced later with the one
    // drawn for the encodable form.
    cases.emplace_back(E(E::PathAck{PathId(7), &rs, var(), pa_ecn}), Frame(frame::PathAck{PathId(7), *rs.max(), 0, rs, pa_ecn}));
    auto a_ecn = ecn();
    cases.emplace_back(E(E::Ack{&rs, var(), a_ecn}), Frame(frame::Ack{*rs.max(), 0, rs, a_ecn}));
    // The reason is at most 39 bytes, so the limit of 1000 doesn't cut it and it can be compared
    // whole.
    Close cc(ConnectionClose{TransportErrorCode(var()), MaybeFrameType(FrameType::PING), blob()});
    cases.emplace_back(E(E::Close{cc, 1000}), Frame(cc));
    Close ac(ApplicationClose{vint(), blob()});
    cases.emplace_back(E(E::Close{ac, 1000}), Frame(ac));
    same(frame::PathResponse{rng()});
    same(frame::HandshakeDone{});
    same(frame::ReachOut{vint(), ip(), uint16_t(rng())});
    same(frame::ObservedAddr{vint(), ip(), uint16_t(rng())});
    same(frame::Ping{});
    same(frame::ImmediateAck{});
    same(frame::AckFrequency{vint(), vint(), vint(), vint()});
    same(frame::PathChallenge{rng()});
    same(frame::Crypto{var(), blob()});
    same(frame::PathAbandon{pid(), TransportErrorCode(var())});
    same(frame::PathStatusAvailable{pid(), vint()});
    same(frame::PathStatusBackup{pid(), vint()});
    same(frame::MaxPathId{pid()});
    same(frame::PathsBlocked{pid()});
    same(frame::PathCidsBlocked{pid(), vint()});
    same(frame::ResetStream{StreamId(var()), vint(), vint()});
    same(frame::StopSending{StreamId(var()), vint()});
    // seq / 2 keeps retire_prior_to at or below the sequence number, as the decoder demands.
    same(frame::NewConnectionId{rng() % 2 ? std::optional(pid()) : std::nullopt, seq, seq / 2, cid(), token()});
    same(frame::RetireConnectionId{rng() % 2 ? std::optional(pid()) : std::nullopt, var()});
    same(frame::Datagram{blob()});
    same(frame::NewToken{blob()});
    same(frame::AddAddress{vint(), ip(), uint16_t(rng())});
    same(frame::RemoveAddress{vint()});
    common::Bytes data = blob();
    bool fin = rng() % 2;
    // The random ID is given to the encodable form alone; the 0 in the expected frame is replaced
    // from it after encoding.
    cases.emplace_back(E(E::Stream{StreamMeta{StreamId(var()), start, start + data.size(), fin}, true}),
                       Frame(frame::Stream{StreamId(0), start, fin, data}));
    same(frame::MaxData{vint()});
    same(frame::MaxStreamData{StreamId(var()), var()});
    same(frame::MaxStreams{dir(), var()});
    same(frame::StreamsBlocked{dir(), var()});
    variants_seen = cases.size();

    for (auto& [enc, expect] : cases) {
      std::vector<uint8_t> wire = encode(enc);
      if (auto s = std::get_if<E::Stream>(&enc.value)) {
        // The caller appends the stream bytes after the header.
        const auto& d = std::get<frame::Stream>(expect.value).data;
        wire.insert(wire.end(), d.begin(), d.end());
        std::get<frame::Stream>(expect.value).id = s->meta.id;
      }
      // The delay is carried as sent.
      if (auto a = std::get_if<E::Ack>(&enc.value)) std::get<frame::Ack>(expect.value).delay = a->delay;
      if (auto a = std::get_if<E::PathAck>(&enc.value)) std::get<frame::PathAck>(expect.value).delay = a->delay;
      FrameIter it(common::Bytes::copy_from(wire));
      auto got = it.next();
      ASSERT_TRUE(got && *got) << enc.display();
      EXPECT_EQ(got->value(), expect) << enc.display() << " vs " << got->value().debug();
      // Nothing may be left over: the decoder has to use as many bytes as the encoder wrote.
      EXPECT_FALSE(it.next()) << enc.display();
      // Closes are left out because the encodable side distinguishes the application form and the
      // decoder doesn't.
      if (!std::get_if<E::Close>(&enc.value)) {
        // The kind is compared and not the full code, since a STREAM code has the length bit on
        // one side only.
        EXPECT_EQ(got->value().ty().kind, enc.frame_type().kind) << enc.display();
      }
    }
  }
  // A new variant has to be added to the list above and counted here.
  EXPECT_EQ(variants_seen, 32u);  // 31 variants, the close one in both forms
}

TEST(EncodableFrame, OverflowingTheWriterIsFatal) {
  using E = EncodableFrame;
  // The frame needs 1 + 1 + 6 = 8 bytes and gets 4. The encoder doesn't cut the data or return an
  // error, it ends the process, so callers check the room beforehand.
  EXPECT_DEATH(encode(E::Datagram{text("abcdef")}, 4), "limited buffer");
  // An ACK has to name its largest packet, and an empty set has none.
  ArrayRangeSet empty;
  EXPECT_DEATH(encode(E::PathAck{PathId(1), &empty, 0, std::nullopt}), "Caller has verified ranges is non empty");
}

TEST(CloseEncode, ReasonCutToFit) {
  std::string reason(100, 'r');
  Close c(ConnectionClose{TransportErrorCode::PROTOCOL_VIOLATION, MaybeFrameType(FrameType::stream(2)), text(reason)});
  std::vector<uint8_t> out;
  c.encode(out, 50);
  // Type, error code, frame type and the one byte length make 4, plus 44 bytes of reason. The
  // result stays 2 bytes below the limit, so the cut is not the tightest possible.
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0x1c, 0x0a, 0x0a, 44}));

  Close shorter(ConnectionClose{TransportErrorCode::PROTOCOL_VIOLATION, MaybeFrameType(FrameType::stream(2)), text("0123456789")});
  out.clear();
  shorter.encode(out, 50);
  // The whole reason fits, so it is written uncut.
  EXPECT_EQ(out.size(), 4u + 10);

  Close app(ApplicationClose{wire::VarInt::from_u32(0), {}});
  out.clear();
  app.encode(out, 20);
  // The application form has no frame type field: type, code 0 and reason length 0.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x1d, 0, 0}));
}

TEST(CloseEncode, NeverLargerThanMaxLen) {
  // Error codes of 4 and 8 bytes, and rooms too small for any reason.
  std::string reason(300, 'x');
  // The codes need 1, 2, 4 and 8 bytes as varints.
  for (uint64_t code : {0ull, 0x3e75ull, 0x12345678ull, (1ull << 40)}) {
    for (std::size_t max_len = 0; max_len < 320; ++max_len) {
      Close app(ApplicationClose{*wire::VarInt::from_u64(code), text(reason)});
      Close conn(ConnectionClose{TransportErrorCode(code), MaybeFrameType(FrameType::PATH_ABANDON), text(reason)});
      for (const Close* c : {&app, &conn}) {
        std::vector<uint8_t> out;
        c->encode(out, max_len);
        // The smallest possible frame, with an empty reason. The connection form has 2 bytes more,
        // since PATH_ABANDON is a two byte type. With a code of 2^40 this gives 1 + 8 + 1 = 10 and
        // 12.
        std::size_t header = c->is_application() ? 1 + wire::VarInt::size_of(code) + 1 : 1 + wire::VarInt::size_of(code) + 2 + 1;
        // The header is written even if max_len is smaller, so the frame may exceed max_len by
        // then, but no reason byte may be added.
        EXPECT_LE(out.size(), std::max(max_len, header)) << code << " " << max_len;
        FrameIter it(common::Bytes::copy_from(out));
        auto f = it.next();
        // A cut frame still has to decode, so the length field must match the reason bytes
        // actually written.
        ASSERT_TRUE(f && *f);
      }
    }
  }
  // Through a limited writer the frame fits the writer even when max_len claims more room.
  std::vector<uint8_t> buf(30);
  wire::SliceWriter w(buf);
  Close(ApplicationClose{wire::VarInt::from_u32(1), text(reason)}).encode(w, 1000);
  EXPECT_LE(w.written(), 30u);
  // The lower bound makes sure that the reason is shortened and not dropped: the header takes 3
  // bytes, which leaves at least 24 for the text.
  EXPECT_GE(w.written(), 27u);
}

}  // namespace frame_test_file
