// Writes the seed corpora under fuzz/corpus/ from the cases the unit tests use: one small file per
// case, built with the project's own encoders where one exists. Run after a format change:
//   ninja -C <build> fuzz_make_seeds && <build>/fuzz/fuzz_make_seeds fuzz/corpus
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "http3/testing/client_wire.hpp"
#include "masque-proto/capsule.hpp"
#include "masque-proto/proxy/payload.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "wire/codec.hpp"
#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/packet.hpp"
#include "velk-proto/transport_parameters.hpp"

using namespace velk_proto;
using Buf = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

// Set once by main before any seed function runs, and read by put for every file. It is the only
// mutable state the seed functions share; while it is empty, the paths would be relative to the
// current directory.
fs::path root;

// Creates the target's directory on first use and replaces a file of the same name, so running the
// program again gives the same tree. Nothing is deleted: a seed whose case was renamed or dropped
// stays on disk until it is removed by hand. Two cases with one name under one target would leave
// just the later one.
void put(const std::string& target, const std::string& name, const Buf& data) {
  fs::create_directories(root / target);
  std::ofstream f(root / target / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
// The file holds the characters alone, with no terminator added. A literal passed here becomes a
// string_view by way of its length up to the first zero byte, so a text with a zero inside would
// be cut there; such a seed has to go through put with a Buf.
void put_text(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, Buf(text.begin(), text.end()));
}
// Joins the parts in order. Braces and parentheses mean different things in the calls: {8} as a
// part is one byte of value 8, while Buf(8, 0x42) is eight bytes of 0x42. Swapping one for the
// other still compiles in many places and shifts every field after it.
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Most significant byte first, the order in which Input::u64 puts a number together again: 41
// becomes seven zero bytes and 0x29. The shift runs from 56 for the first byte down to 0 for the
// last.
Buf u64_be(uint64_t v) {
  Buf out(8);
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (56 - 8 * i));
  return out;
}

// packet: control byte (local CID length 8, no greasing), the expected packet number, datagram.
void packets() {
  // The destination CID has to be eight bytes long, as the control byte in `prefix` says: a short
  // header carries no CID length, so its reader can find the packet number only by knowing the
  // length beforehand. The source CID takes the first four of the same bytes, which gives the long
  // headers two different lengths.
  const uint8_t cid8[] = {1, 2, 3, 4, 5, 6, 7, 8};
  ConnectionId dcid(cid8), scid(std::span<const uint8_t>(cid8, 4));
  // Encodes the header, appends `body` filler bytes and then patches the Length field, which in
  // QUIC counts the packet number as well as what follows it: the Initial below has a two-byte
  // number and 40 bytes of body, so 42. A short header has no Length and a Retry has no packet
  // number either, hence the two conditions. The filler is not encrypted, so these packets
  // exercise header parsing and not decryption.
  auto long_packet = [&](const Header& h, std::size_t body) {
    Buf d;
    auto pe = h.encode(d);
    d.resize(d.size() + body, 0x11);
    if (pe.pn && pe.pn->has_length) pe.set_length(d, pe.pn->len + body);
    return d;
  };
  Buf prefix = cat({{8}, u64_be(41)});
  auto initial = long_packet(InitialHeader{dcid, scid, common::Bytes::copy_from(std::string_view("tok")), PacketNumber::u16(5), 1}, 40);
  auto handshake = long_packet(LongHeader{LongType::Handshake, dcid, scid, PacketNumber::u8(1), 1}, 30);
  auto zero_rtt = long_packet(LongHeader{LongType::ZeroRtt, dcid, scid, PacketNumber::u24(300), 0xff00001d}, 30);
  auto short_packet = long_packet(ShortHeader{false, true, dcid, PacketNumber::u32(9)}, 30);
  auto retry = long_packet(RetryHeader{dcid, scid, 1}, 0);
  // long_packet was given no body for the Retry. Its format is a token followed by a 16-byte
  // integrity tag that ends the packet, so of these 20 bytes the first four are read as the token
  // and the rest as the tag.
  retry.resize(retry.size() + 20, 0x33);
  // Version 0 after the first byte is what marks Version Negotiation. Then come an eight-byte and
  // a four-byte CID, each behind its length, and a list with the single version 1.
  Buf vn = {0x80, 0, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9, 0, 0, 0, 1};
  Buf unsupported = {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  // A server answers an unknown version only if the datagram is large enough to open a connection,
  // which for QUIC means 1200 bytes. Left at its 15 bytes of header, the packet would be dropped
  // before that answer.
  unsupported.resize(1200, 0);
  put("packet", "initial", cat({prefix, initial}));
  put("packet", "handshake", cat({prefix, handshake}));
  put("packet", "zero_rtt", cat({prefix, zero_rtt}));
  put("packet", "short", cat({prefix, short_packet}));
  // The short packet has to come last. The long ones are separated by their Length fields, while a
  // short header has none and takes the rest of the datagram, so anything put behind it would
  // count as its payload.
  put("packet", "coalesced", cat({prefix, initial, handshake, short_packet}));
  put("packet", "retry", cat({prefix, retry}));
  put("packet", "version_negotiation", cat({prefix, vn}));
  put("packet", "unsupported_version", cat({prefix, unsupported}));
  put("packet", "short_greased_cid0", cat({{0x80}, u64_be(0), {0x40, 0, 0, 0, 1}, Buf(24, 0x22)}));
}

// A client's Initial carrying PING, sealed with the Initial keys of `dcid` and padded to `len`.
Buf client_initial(const ConnectionId& dcid, const ConnectionId& scid, std::size_t len) {
  // Initial keys are derived from the version and the client's destination CID, both readable in
  // the packet, so a receiver can derive the same ones without any earlier exchange. Another
  // `dcid` therefore gives other ciphertext for the same contents.
  auto keys = crypto::initial_keys(*crypto::version_family(1), dcid.span(), false);
  Buf buf;
  Header h(InitialHeader{dcid, scid, common::Bytes(), PacketNumber::u32(0), 1});
  PartialEncode enc = h.encode(buf);
  buf.push_back(0x01);
  // The plaintext is filled up to `len` less the tag, and the zero bytes after the PING read as
  // PADDING frames; the second resize then makes room for the tag. `len` must be larger than
  // header, PING and tag together, or the first resize would cut into what is already written. The
  // callers use 1200.
  std::size_t tag = keys.packet.local->tag_len();
  buf.resize(len - tag, 0);
  buf.resize(len);
  // The order of the three steps is fixed. Length is part of the header that packet encryption
  // authenticates, so it must be final first. Header protection takes its sample from the
  // ciphertext, so it must come last. The packet number 0 given to encrypt has to equal the one in
  // the header, since the receiver builds its nonce from that.
  enc.set_length(buf, buf.size() - enc.pn_offset());
  keys.packet.local->encrypt(PathId::ZERO, 0, buf, enc.header_len);
  keys.header.local->encrypt(enc.pn_offset(), buf);
  return buf;
}

// endpoint_datagrams: server present, then records of (control byte, u16 length, datagram). The
// control byte's low bits pick the remote address, bit 7 refuses an admitted attempt.
void endpoint_datagrams() {
  // The length takes two bytes, high one first: a datagram of 1200 bytes is written as 0x04 0xb0.
  // A datagram above 65535 bytes would not fit the field.
  auto record = [](uint8_t ctl, const Buf& d) {
    return cat({{ctl, uint8_t(d.size() >> 8), uint8_t(d.size())}, d});
  };
  const Buf c8(8, 0x11), known(8, 0xaa), s4(4, 0x22);
  Buf initial = client_initial(ConnectionId(c8), ConnectionId(s4), 1200);
  Buf to_known = client_initial(ConnectionId(known), ConnectionId(s4), 1200);
  Buf unknown_version = {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 7, 6, 5, 4, 3, 2, 1};
  unknown_version.resize(1200, 0);
  // A first byte of 0x40 is a short header: the long-header bit is clear and the fixed bit set.
  // The bytes behind it are filler, so the destination CID read from them is eight times 0x33,
  // which no other seed here uses.
  Buf short_unknown(60, 0x33);
  short_unknown[0] = 0x40;
  put("endpoint_datagrams", "initial_ignored", cat({{1}, record(0x00, initial), record(0x10, initial)}));
  put("endpoint_datagrams", "initial_refused", cat({{1}, record(0x81, initial)}));
  // Cut in half, the Initial is below QUIC's minimum of 1200 bytes for such a datagram, and its
  // Length field still counts the 600 bytes that are gone.
  put("endpoint_datagrams", "initial_short", cat({{1}, record(0x00, Buf(initial.begin(), initial.begin() + 600))}));
  put("endpoint_datagrams", "to_known_connection", cat({{1}, record(0x00, to_known)}));
  put("endpoint_datagrams", "version_negotiation", cat({{1}, record(0x02, unknown_version)}));
  put("endpoint_datagrams", "stateless_reset", cat({{1}, record(0x03, short_unknown), record(0x03, short_unknown)}));
  put("endpoint_datagrams", "no_server", cat({{0}, record(0x00, initial)}));
}

// Writes the frame into a scratch buffer of 600 bytes and trims it to what was written, so a frame
// has to fit in that. For a STREAM frame only the header comes out: its caller appends the data,
// exactly as many bytes as the StreamMeta range covers.
Buf encode_frame(const EncodableFrame& f) {
  Buf b(600);
  wire::SliceWriter w(b);
  f.encode(w);
  b.resize(w.written());
  return b;
}

// The frame seeds, by name; the connection target reuses them as packet payloads.
std::vector<std::pair<std::string, Buf>> frames() {
  using E = EncodableFrame;
  std::vector<std::pair<std::string, Buf>> out;
  // The iterator's edge cases, as the unit tests list them.
  const std::pair<const char*, Buf> raw[] = {
      {"padding_ping", {0, 0, 1}},
      {"truncated_type", {0x01, 0x40}},
      {"unknown_type", {0x40, 0x21, 0x01}},
      {"ack", {0x02, 10, 0, 1, 3, 1, 2}},
      {"ack_gap_below_zero", {0x02, 10, 0, 1, 3, 8, 0}},
      {"ack_huge_count", {0x02, 10, 0, 0xbf, 0xff, 0xff, 0xff, 0}},
      {"stream_rest", {0x08, 4, 'a', 'b', 'c'}},
      {"stream_length_beyond", {0x0a, 4, 5, 'a'}},
      {"datagram_rest", {0x30, 1, 2, 3, 1}},
      {"close_type0", {0x1c, 0x0a, 0, 0}},
      {"app_close", {0x1d, 7, 3, 'b', 'y', 'e'}},
      {"observed_v4_short", {0x80, 0x9f, 0x81, 0xa6, 1, 1, 2, 3, 4, 0}},
      {"data_blocked", {0x14, 0x44, 0x00, 0x15, 4, 9}},
      {"frames_then_error", {0x01, 0x1e, 0x1f, 0x05, 4}},
  };
  // The hand-written cases go to the list but not into `all` below. Several of them are cut short
  // or run to the end of the packet, and inside a joined payload they would stop the parser or
  // swallow the frames behind them.
  for (const auto& [name, b] : raw) out.emplace_back(name, b);

  // The Ack and PathAck entries below keep the address of this set, not its contents, so it has to
  // stay alive and unchanged until the loop over `enc` has encoded them.
  ArrayRangeSet rs;
  rs.insert(3, 9);
  rs.insert(20, 40);
  rs.insert(100, 101);
  auto blob = common::Bytes::copy_from(std::string_view("hello"));
  const uint8_t cid[] = {1, 2, 3};
  const std::pair<const char*, E> enc[] = {
      {"ack_ecn", E::Ack{&rs, 7, EcnCounts{1, 2, 3}}},
      {"path_ack", E::PathAck{PathId(2), &rs, 7, std::nullopt}},
      {"close", E::Close{Close(ConnectionClose{TransportErrorCode(7), MaybeFrameType(FrameType::ACK), blob}), 100}},
      {"path_response", frame::PathResponse{42}},
      {"handshake_done", frame::HandshakeDone{}},
      {"reach_out_v4", frame::ReachOut{wire::VarInt::from_u32(2), common::IpAddr::v4(1, 2, 3, 4), 80}},
      {"observed_v6", frame::ObservedAddr{wire::VarInt::from_u32(1), *common::IpAddr::parse("2001:db8::1"), 443}},
      {"ack_frequency", frame::AckFrequency{wire::VarInt::from_u32(1), wire::VarInt::from_u32(2), wire::VarInt::from_u32(3000), wire::VarInt::from_u32(4)}},
      {"immediate_ack", frame::ImmediateAck{}},
      {"path_challenge", frame::PathChallenge{7}},
      {"crypto", frame::Crypto{9, blob}},
      {"path_abandon", frame::PathAbandon{PathId(3), TransportErrorCode::NO_CID_AVAILABLE_FOR_PATH}},
      {"path_status_available", frame::PathStatusAvailable{PathId(1), wire::VarInt::from_u32(5)}},
      {"path_status_backup", frame::PathStatusBackup{PathId(1), wire::VarInt::from_u32(6)}},
      {"max_path_id", frame::MaxPathId{PathId(9)}},
      {"paths_blocked", frame::PathsBlocked{PathId(9)}},
      {"path_cids_blocked", frame::PathCidsBlocked{PathId(2), wire::VarInt::from_u32(4)}},
      {"reset_stream", frame::ResetStream{StreamId(4), wire::VarInt::from_u32(1), wire::VarInt::from_u32(1000)}},
      {"stop_sending", frame::StopSending{StreamId(8), wire::VarInt::from_u32(3)}},
      {"path_new_connection_id", frame::NewConnectionId{PathId(1), 4, 2, ConnectionId(cid), ResetToken()}},
      {"retire_connection_id", frame::RetireConnectionId{std::nullopt, 3}},
      {"datagram", frame::Datagram{blob}},
      {"new_token", frame::NewToken{blob}},
      {"add_address_v6", frame::AddAddress{wire::VarInt::from_u32(1), *common::IpAddr::parse("2001:db8::2"), 9}},
      {"remove_address", frame::RemoveAddress{wire::VarInt::from_u32(1)}},
      {"max_data", frame::MaxData{wire::VarInt::from_u32(1 << 20)}},
      {"max_stream_data", frame::MaxStreamData{StreamId(4), 5000}},
      {"max_streams", frame::MaxStreams{Dir::Uni, 100}},
      {"streams_blocked", frame::StreamsBlocked{Dir::Bi, 7}},
  };
  Buf all;
  for (const auto& [name, e] : enc) {
    auto b = encode_frame(e);
    out.emplace_back(name, b);
    all.insert(all.end(), b.begin(), b.end());
  }
  // The range 77 to 82 is five bytes, the size of `blob`, and the data is appended by hand because
  // encode_frame writes just the header. If the text of `blob` changes, the end offset has to
  // change with it, or the Length in the frame would no longer match.
  auto stream = encode_frame(E::Stream{StreamMeta{StreamId(8), 77, 82, true}, true});
  stream.insert(stream.end(), blob.begin(), blob.end());
  out.emplace_back("stream_off_len_fin", stream);
  all.insert(all.end(), stream.begin(), stream.end());
  out.emplace_back("every_kind", all);
  // Written under their own target first and then returned, so that server_connection can wrap the
  // very same bytes as packet payloads. A frame added above thus yields a seed for both targets.
  for (const auto& [name, b] : out) put("frame", name, b);
  return out;
}

// server_connection: a flags byte, then records of [control][delay][2-byte length][payload]
// (see the target). Each frame seed as the payload of one packet, and a few scenarios.
Buf record(uint8_t ctl, uint8_t delay, const Buf& payload) {
  // Control, delay, then the payload behind its two-byte length, high byte first. The 600 bytes of
  // `empty_datagrams` below, for example, are announced as 0x02 0x58. A payload above 65535 bytes
  // would get a wrong length.
  return cat({{ctl, delay, uint8_t(payload.size() >> 8), uint8_t(payload.size())}, payload});
}

void server_connection(const std::vector<std::pair<std::string, Buf>>& frame_seeds) {
  constexpr uint8_t kAll = 0x1f;  // multipath, ACK frequency both ways, datagrams, observed addresses
  // Bits of a record's control byte, not of the leading flags byte that kAll fills. The records
  // combine them with a number from 0 to 3 that picks the client's address, so bits 0 and 1 have
  // to stay free of flags: 2 | kPath1 is address 2 on PathId 1.
  constexpr uint8_t kReads = 0x20, kPad = 0x08, kPath1 = 0x04, kPath2 = 0x40;
  for (const auto& [name, b] : frame_seeds) put("server_connection", name, cat({{kAll}, record(kReads, 5, b)}));
  auto challenge = [](uint64_t token) { return encode_frame(frame::PathChallenge{token}); };
  const Buf ping = encode_frame(frame::Ping{});
  Buf probes = {0x00};
  // The addresses go 1, 2, 3, 1, 2 with tokens 0 to 4: five challenges from three addresses, so
  // two of the addresses probe a second time while an earlier probe may still be open.
  for (uint8_t i = 0; i < 5; ++i) probes = cat({probes, record(uint8_t(1 + i % 3), 1, challenge(i))});
  put("server_connection", "probes_from_other_addresses", probes);
  // PING is not one of QUIC's probing frames, so a packet with it from a new address counts as the
  // client having moved there. A PATH_CHALLENGE alone, as in the probes above, does not, which is
  // why the next seed adds a PING behind its challenge.
  put("server_connection", "migration_by_small_packet", cat({{0x00}, record(2, 1, ping), record(0, 200, ping)}));
  put("server_connection", "migration_with_challenge", cat({{0x00}, record(2, 1, cat({challenge(9), ping}))}));
  put("server_connection", "padded_probe", cat({{0x00}, record(3 | kPad, 1, challenge(3))}));
  // The client's CIDs for PathId 1 first, then the path from a new address.
  ResetToken token;
  token.bytes.fill(0x77);
  const uint8_t c1[] = {0x71, 1, 2, 3, 4, 5, 6, 7}, c2[] = {0x72, 1, 2, 3, 4, 5, 6, 7};
  // Two CIDs with sequence numbers 0 and 1 for the same PathId, so the server still has a spare
  // after it starts to use one. They differ in their first byte, since one CID must not be issued
  // under two sequence numbers.
  const Buf cids = cat({encode_frame(frame::NewConnectionId{PathId(1), 0, 0, ConnectionId(c1), token}),
                        encode_frame(frame::NewConnectionId{PathId(1), 1, 0, ConnectionId(c2), token})});
  put("server_connection", "multipath_new_path",
      cat({{kAll}, record(0, 1, cids), record(2 | kPath1, 1, cat({challenge(5), ping})), record(2 | kPath1, 20, ping)}));
  // The server's first 1-RTT packet acknowledged 10 ms after it left: with that RTT sample an
  // abandoned path drains (three of its PTOs) well before 200 ms.
  ArrayRangeSet first;
  first.insert_one(0);
  const Buf rtt_sample = encode_frame(EncodableFrame::Ack{&first, 0, std::nullopt});
  auto abandon = [](uint32_t p) { return encode_frame(frame::PathAbandon{PathId(p), TransportErrorCode(0x3e76)}); };
  put("server_connection", "abandon_last_path",
      cat({{kAll}, record(0, 10, rtt_sample), record(kReads, 5, abandon(0)), record(0, 200, ping)}));
  // A path's whole life and the PathIds after it: PathId 1 opened, statuses, PathId 0 abandoned
  // and drained, the client's CIDs for PathId 2 and a higher maximum, PathId 2 opened from a third
  // address, PathId 1 abandoned, then the last one.
  const uint8_t c3[] = {0x73, 1, 2, 3, 4, 5, 6, 7}, c4[] = {0x74, 1, 2, 3, 4, 5, 6, 7};
  const Buf cids2 = cat({encode_frame(frame::NewConnectionId{PathId(2), 0, 0, ConnectionId(c3), token}),
                         encode_frame(frame::NewConnectionId{PathId(2), 1, 0, ConnectionId(c4), token})});
  const Buf statuses = cat({encode_frame(frame::PathStatusBackup{PathId(1), wire::VarInt::from_u32(1)}),
                            encode_frame(frame::PathStatusAvailable{PathId::ZERO, wire::VarInt::from_u32(1)})});
  // Each abandon but the last travels over the path that remains: PathId 0 is given up in a packet
  // on PathId 1, and PathId 1 in a packet on PathId 2. The record with a delay of 200 after each
  // of these two leaves time for draining before the next step. PathId 2 needs both its CIDs and
  // the raised maximum before its first packet, so that record may not move further down.
  put("server_connection", "multipath_path_cycle",
      cat({{kAll}, record(0, 10, rtt_sample), record(0, 1, cids), record(2 | kPath1, 1, cat({challenge(5), ping})),
           record(0, 1, statuses), record(2 | kPath1, 1, abandon(0)), record(2 | kPath1 | kReads, 200, ping),
           record(2 | kPath1, 1, cat({cids2, encode_frame(frame::MaxPathId{PathId(3)})})),
           record(3 | kPath2, 1, cat({challenge(6), ping})), record(3 | kPath2, 5, abandon(1)),
           record(3 | kPath2 | kReads, 200, ping), record(3 | kPath2, 1, abandon(2))}));
  // One-byte STREAM frames at odd offsets, byte 0 last, then a read.
  Buf tiny;
  // Offsets 1, 3, 5 up to 119: sixty single bytes with a hole before each, so no two of them can
  // be merged and the receiver has to keep sixty separate pieces.
  for (uint64_t off = 1; off < 120; off += 2)
    tiny = cat({tiny, encode_frame(EncodableFrame::Stream{StreamMeta{StreamId(0), off, off + 1, false}, true}), {0x61}});
  // Byte 0 closes the first hole only. Bytes 0 and 1 become readable as "ba", and the read stops
  // at offset 2, which was never sent.
  Buf zero = encode_frame(EncodableFrame::Stream{StreamMeta{StreamId(0), 0, 1, false}, true});
  put("server_connection", "tiny_stream_frames", cat({{0x00}, record(0, 1, tiny), record(kReads, 1, cat({zero, {0x62}}))}));
  Buf empty_datagrams;
  // Type 0x31 is a DATAGRAM that carries its length, here 0. With type 0x30, which runs to the end
  // of the packet, the first frame would take all the others as its data instead of leaving 300
  // empty datagrams.
  for (int i = 0; i < 300; ++i) empty_datagrams = cat({empty_datagrams, {0x31, 0x00}});
  put("server_connection", "empty_datagrams", cat({{0x08}, record(0, 1, empty_datagrams), record(kReads, 1, ping)}));
  const Buf af0 = encode_frame(frame::AckFrequency{wire::VarInt::from_u32(0), wire::VarInt::from_u32(2), wire::VarInt::from_u32(5000),
                                                   wire::VarInt::from_u32(3)});
  // Its sequence number, 1, follows the 0 of `af0`. A receiver ignores an ACK_FREQUENCY frame
  // whose number is not above the highest it has seen, so with 0 again this one would change
  // nothing.
  const Buf af1 = encode_frame(frame::AckFrequency{wire::VarInt::from_u32(1), wire::VarInt::from_u32(4), wire::VarInt::from_u32(8000),
                                                   wire::VarInt::from_u32(3)});
  put("server_connection", "ack_frequency_both_ways", cat({{0x06}, record(0, 30, af0), record(0, 30, af1)}));
  // The requested delay is in microseconds: 16383999 is one below 16384 ms, that is 2^14 ms, from
  // which on QUIC holds a max_ack_delay to be invalid. `af_absurd` then asks for the largest value
  // a varint can carry, under the next sequence number.
  const Buf af_longest = encode_frame(frame::AckFrequency{wire::VarInt::from_u32(0), wire::VarInt::from_u32(2),
                                                          wire::VarInt::from_u32(16'383'999), wire::VarInt::from_u32(3)});
  const Buf af_absurd = encode_frame(frame::AckFrequency{wire::VarInt::from_u32(1), wire::VarInt::from_u32(2),
                                                         wire::VarInt::from_u64_unchecked(wire::VarInt::MAX_VALUE), wire::VarInt::from_u32(3)});
  put("server_connection", "ack_frequency_delay_limit",
      cat({{0x06}, record(0, 1, cat({af_longest, ping})), record(0, 215, ping), record(0, 1, af_absurd)}));
  put("server_connection", "idle_timeout", cat({{0x00}, record(0, 1, ping), record(0, 255, ping)}));
}

// Puts down one parameter as ID, length and value with no check of its meaning. That allows what a
// TransportParameters object cannot express, such as the same ID twice or an ID nobody defined.
Buf tp_param(uint64_t id, const Buf& value) {
  Buf out;
  wire::BufWriter w{out};
  w.var_u64(id);
  w.var_u64(value.size());
  w.append(value);
  return out;
}

void transport_parameters() {
  const uint8_t cid[] = {9, 8, 7, 6};
  TransportParameters client;
  client.initial_max_data = wire::VarInt::from_u32(1 << 20);
  client.initial_max_stream_data_bidi_local = wire::VarInt::from_u32(65536);
  client.initial_max_streams_bidi = wire::VarInt::from_u32(100);
  client.max_idle_timeout = wire::VarInt::from_u32(30000);
  client.initial_src_cid = ConnectionId(cid);
  client.max_datagram_frame_size = wire::VarInt::from_u32(1200);
  client.grease_quic_bit = true;
  client.min_ack_delay = wire::VarInt::from_u32(1000);
  client.address_discovery_role = {true, true};
  client.initial_max_path_id = PathId(3);
  client.zq_nat_traversal = 1;
  Buf c;
  client.write(c);
  put("transport_parameters", "client_set", cat({{0}, c}));

  // Starts from the client's set and adds what only a server may send: the original and the Retry
  // CID, the reset token and the preferred address. disable_active_migration is the exception, as
  // either side may send it. The leading byte, 0 for the client's set and 1 for this one, has to
  // fit, since these parameters are an error coming from a client.
  TransportParameters server = client;
  server.original_dst_cid = ConnectionId(cid);
  server.retry_src_cid = ConnectionId(cid);
  server.stateless_reset_token = ResetToken();
  server.disable_active_migration = true;
  server.preferred_address = PreferredAddress{common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1), 443),
                                              std::nullopt, ConnectionId(cid), ResetToken()};
  Buf s;
  server.write(s);
  put("transport_parameters", "server_set", cat({{1}, s}));
  // A grease parameter and a duplicate, as the validity table has them.
  put("transport_parameters", "grease_and_unknown", cat({{0}, tp_param(0x1b + 31 * 5, {1, 2}), tp_param(0x4242, {})}));
  put("transport_parameters", "duplicate", cat({{0}, tp_param(4, {1}), tp_param(4, {2})}));
  // ID 4 announces five bytes of value and one follows.
  put("transport_parameters", "short_length", {0, 0x04, 0x05, 0x01});
}

// token: mode (plain key, with the token log), clock seconds << 34, then records of the CID, the
// client address choice and port, the plaintext's length and the plaintext, and the seconds the
// clock then advances.
void tokens() {
  const Buf head = cat({{2}, u64_be(uint64_t(1700000000) << 34)});
  // The port 0x11 0x51 is 4433, and the eight CID bytes after their length are the same ones that
  // the Retry plaintext below ends with before its two numbers. A change to either has to be made
  // in both places, or the token would name another connection than the one presenting it.
  auto record = [](const Buf& plain, uint8_t advance = 0) {
    return cat({{8, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8}, {1, 0x11, 0x51},
                {uint8_t(plain.size() >> 8), uint8_t(plain.size())}, plain, {advance}});
  };
  // To the CID of the record, token number 1.
  Buf retry = cat({{0, 0, 192, 0, 2, 7, 0x11, 0x51, 4, 0xa1, 0xa2, 0xa3, 0xa4, 8, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7,
                    0xd8},
                   u64_be(1), u64_be(1700000000)});
  Buf validation = cat({{1, 0, 192, 0, 2, 7}, u64_be(1699999990)});
  Buf validation6 = cat({{1, 1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, u64_be(1699999990)});
  put("token", "retry", cat({head, record(retry)}));
  put("token", "validation", cat({head, record(validation)}));
  put("token", "validation_v6", cat({head, record(validation6)}));
  // The second use of the same token finds it in the log.
  put("token", "validation_reused", cat({head, record(validation, 1), record(validation)}));
  // Cuts off the last eight bytes, the time the token was issued, and puts 1 there. All other
  // fields stay as in the "retry" seed, so the two files differ in nothing but the age of the
  // token.
  put("token", "retry_expired", cat({head, record(cat({Buf(retry.begin(), retry.end() - 8), u64_be(1)}))}));
  put("token", "retry_then_late", cat({head, record(retry, 200), record(retry)}));
  // A Retry token lets in one attempt: the second use counts as none.
  put("token", "retry_reused", cat({head, record(retry, 1), record(retry)}));
  // Mode 1, clock 0, then a record with an empty CID, address choice 0, port 0 and a length of 40,
  // followed by 40 bytes that no key has sealed. The record ends there, without the byte that
  // advances the clock.
  put("token", "sealed_garbage", cat({{1}, u64_be(0), {0, 0, 0, 0, 0, 40}, Buf(40, 0x5a)}));
}

// The payload behind both the offer and the answer. It holds one IPv4 candidate in its IPv6-mapped
// form and one native IPv6 candidate, so an encoded offer shows both kinds of address.
orvanta_p2p_proto::SignalingCapsulePayload signaling() {
  orvanta_p2p_proto::SignalingCapsulePayload p;
  p.session_id = 7;
  p.src_pk.bytes.fill(0x11);
  p.dst_pk.bytes.fill(0x22);
  p.candidates.push_back({common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)});
  p.candidates.push_back({common::SocketAddr(*common::IpAddr::parse("2001:db8::5"), 9000)});
  return p;
}

Buf bytes_of(const common::Bytes& b) { return Buf(b.begin(), b.end()); }

void capsules() {
  using namespace masque_proto;
  auto p = signaling();
  Buf offer = bytes_of(orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p));
  // Only after the offer has been encoded: the answer reuses the same session and keys and differs
  // by its empty candidate list. Clearing earlier would leave both without candidates.
  p.candidates.clear();
  Buf answer = bytes_of(orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, p));
  Buf observed = bytes_of(orvanta_p2p_proto::encode_observed_address_capsule(
      common::SocketAddr(common::IpAddr::v4(198, 51, 100, 7), 5000)));
  Buf datagram, ack, close, assign, unknown, too_long;
  encode_capsule(datagram, DATAGRAM_CAPSULE_TYPE, Buf{0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11, 0x51, 0x61});
  (void)CompressionAckCapsule{2}.encode(ack);
  (void)CompressionCloseCapsule{2}.encode(close);
  encode_capsule(assign, COMPRESSION_ASSIGN_CAPSULE_TYPE, Buf{0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11, 0x51});
  encode_capsule(unknown, 0x4242, Buf{1, 2, 3});
  too_long = {0x00, 0x80, 0x01, 0x00, 0x01};  // Length 65537 in four bytes
  // signal_capsules: the chunking seed, then the stream.
  Buf seed = u64_be(0x9e3779b97f4a7c15);
  put("signal_capsules", "offer", cat({seed, offer}));
  put("signal_capsules", "answer_no_candidates", cat({seed, answer}));
  put("signal_capsules", "observed_address", cat({seed, observed}));
  put("signal_capsules", "mixed_stream", cat({seed, offer, datagram, unknown, observed, ack, close, answer}));
  // The capsule's Length still counts the five bytes that are missing, so the stream ends in the
  // middle of a value.
  put("signal_capsules", "offer_cut_short", cat({seed, Buf(offer.begin(), offer.end() - 5)}));
  put("signal_capsules", "value_too_long", cat({seed, too_long}));
  // masque_capsules: mode 0 (stream) with the seed, or mode 1 with a type and one value.
  put("masque_capsules", "stream", cat({{0}, seed, datagram, assign, unknown, ack, close}));
  put("masque_capsules", "value_too_long", cat({{0}, seed, datagram, too_long}));
  put("masque_capsules", "assign_v4", {1, 0x11, 0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11, 0x51});
  // Four address bytes, eleven zeros and 0x01 make the 16 bytes of 2001:db8::1; 0x01 0xbb is port
  // 443. The zeros need Buf(11, 0) in parentheses, as braces would give the two bytes 11 and 0.
  put("masque_capsules", "assign_v6", cat({{1, 0x11, 0x02, 0x06, 0x20, 0x01, 0x0d, 0xb8}, Buf(11, 0), {1, 0x01, 0xbb}}));
  // IP version 0 assigns a context without an address, so the value is complete after its second
  // byte and the third is left over.
  put("masque_capsules", "assign_trailing", {1, 0x11, 0x02, 0x00, 0x00});
  // The context ID 2 in the eight-byte form of a varint: the top two bits of 0xc0 give the length.
  // QUIC varints need not be in their shortest form, so this is the same number as a single 0x02.
  put("masque_capsules", "ack_long_form", {1, 0x12, 0xc0, 0, 0, 0, 0, 0, 0, 2});
}

// The first byte of each seed is the context ID the reader expects, and what a peer would send
// comes behind it. The well-formed ones are built with BoundPayload::encode; the rest are written
// by hand because an encoder would not produce them.
void bound_payloads() {
  using masque_proto::proxy::BoundPayload;
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  auto v4 = BoundPayload::encode(2, common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1), 4433), abc);
  auto v6 = BoundPayload::encode(2, common::SocketAddr(*common::IpAddr::parse("2001:db8::1"), 443), abc);
  put("bound_payload", "v4", cat({{2}, bytes_of(*v4)}));
  put("bound_payload", "v6", cat({{2}, bytes_of(*v6)}));
  put("bound_payload", "empty_payload", {2, 0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11, 0x51});
  put("bound_payload", "bad_version", {2, 0x02, 0x05, 1, 2, 3, 4});
  // Version 6 calls for 16 address bytes and two of port, and four bytes are there.
  put("bound_payload", "short_v6", {2, 0x02, 0x06, 1, 2, 3, 4});
  put("bound_payload", "other_context", {2, 0x43, 0x04, 0x04, 1, 2, 3, 4, 0, 80});
}

void texts() {
  // server_options: one option per line, its first byte picking the name (a = CERT_PATH, b =
  // KEY_PATH, c = LISTEN, d = ALT_SVC_PORT, e = PUBLIC_ADDRESSES, f = PORT_RANGE, g = DISABLE_MASQUE,
  // h = ADDRESS_FORMAT, i = TRANSPORT_MODE, j = RECV_BUFFER, k = ALLOWED, l = DENIED, m = PROMETHEUS).
  put_text("server_options", "all_valid",
           "c[::1]:8443\nd443\ne192.0.2.1, 2001:db8::1\nf50000-50010,50020\ngtrue\nhsf\nih2-only\nj1048576\n"
           "k10.0.0.0/8,192.0.2.1:53\nl0.0.0.0/0,::/0\nm127.0.0.1:9100");
  put_text("server_options", "bad_listen", "c::1:80");
  put_text("server_options", "bad_port", "d65536");
  // Behind the option letter come a space, a tab and the two UTF-8 bytes of U+00A0, a no-break
  // space. A trim that knows ASCII blanks only would leave that last one and take the value for a
  // path.
  put_text("server_options", "blank_cert", "a \t\xc2\xa0");
  put_text("server_options", "bad_targets", "knot-a-rule,10.0.0.0/33");
  put_text("server_options", "bad_format", "hjson");
  put_text("server_options", "bad_mode", "iH3-ONLY");
  put_text("server_options", "not_utf8", "b\xff\xfe");
  // port_ranges: the unit tests' lists.
  for (auto [name, text] : {std::pair{"default", "49152-65535"}, {"list", "50000-50010,50020"}, {"blanks", "80,,90,"},
                            {"plus", "+80"}, {"unicode_space", " 7 - 9 ,\u00a07\u3000"}, {"reversed", "60000-50000"},
                            {"too_large", "65536"}, {"three_parts", "1-2-3"}, {"spaces", "80, 1 - 70000 ,x"}})
    put_text("port_ranges", name, text);
  // target_policy: mode (bit 0 allowed list present, bit 1 denied list present), allowed, newline, denied.
  put_text("target_policy", "table", "\x03" "192.0.2.1:53,203.0.113.0/24\n192.0.2.0/24,0.0.0.0/0,::/0");
  put_text("target_policy", "mapped", "\x02" "\n::ffff:192.0.2.0/120,[::ffff:192.0.2.1]:53");
  // Every entry is out of form in its own way: no address at all, an IPv4 prefix above 32, a port
  // above 65535 and an IPv6 prefix above 128.
  put_text("target_policy", "rejected", "\x07" "not-a-rule, 10.0.0.0/33 ,[::1]:99999\n2001:db8::/129");
  // The mode byte stands in a literal of its own because a hex escape takes in all hex digits that
  // follow: written together, "\x01192" would be one number too large for a char. The addresses
  // have bits set beyond their prefix, 77 in a /24 and 7 in a /64.
  put_text("target_policy", "host_bits", "\x01" "192.0.2.77/24,2001:db8::7/64");
  // bind_request: method, target, protocol ("-" none), then "name:value" header fields.
  put_text("bind_request", "accepted", "CONNECT\n/.well-known/masque/udp/*/*/\nconnect-udp\nconnect-udp-bind:?1\ncapsule-protocol:?1");
  // Tries several spellings at once: the wildcard percent-encoded with an upper-case and a
  // lower-case digit, a query behind the path, header names in mixed case, and parameters after
  // the two ?1 values.
  put_text("bind_request", "escaped_query", "CONNECT\n/.well-known/masque/udp/%2A/%2a/?a=b/\nconnect-udp\nConnect-UDP-Bind: ?1;a=b\nCAPSULE-PROTOCOL:?1 ; x");
  put_text("bind_request", "one_wildcard", "CONNECT\n/.well-known/masque/udp/*/443/\n-\nconnect-udp-bind:?1\ncapsule-protocol:?1");
  put_text("bind_request", "bind_false", "CONNECT\n/.well-known/masque/udp/*/*/\nconnect-udp\nconnect-udp-bind:?0\ncapsule-protocol:?1");
  put_text("bind_request", "get", "GET\n/.well-known/masque/udp/192.0.2.1/443/\nconnect-udp\ncapsule-protocol:?1, ?1");
  // socket_addr: mode 0 and text, or mode 1 (IPv4), 3 (IPv6), 7 (IPv6 with scope) and raw bytes.
  for (auto [name, text] : {std::pair{"v4", "192.0.2.1:443"}, {"v6", "[2001:db8::1]:8443"}, {"v6_scope", "[fe80::1%2]:1"},
                            {"mapped", "[::ffff:192.0.2.1]:53"}, {"compressed", "[2001:db8:0:0:1:0:0:1]:9"},
                            {"leading_zero", "01.2.3.4:80"}, {"bare_v6", "::1"}})
    put("socket_addr", name, cat({{0}, Buf(text, text + std::strlen(text))}));
  // The same address as in the "compressed" text above, 2001:db8:0:0:1:0:0:1, here as 16 raw bytes
  // with port 443. It has two runs of zero groups of equal length, the case in which a printer
  // must choose the one to shorten.
  put("socket_addr", "raw_v6", cat({{3}, Buf{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, {0x01, 0xbb}}));
  put("socket_addr", "raw_mapped", cat({{7}, Buf(10, 0), {0xff, 0xff, 192, 0, 2, 1}, {0, 53}, u64_be(3)}));
  // dotenv: the unit tests' files.
  put_text("dotenv", "lines",
           "# comment\n\nA=plain value  \nexport B = 'single # kept' \nC=\"line\\nnext \\\"q\\\" \\\\\" # comment\n"
           "D=x # trailing comment\nE=\r\nF.G_1=a#b\nthis line is bad\nH=never\n");
  // A good line follows the broken one here and in the seeds below, so the input also reaches
  // whatever the parser does with the text after an error.
  put_text("dotenv", "open_quote", "K='open\nL=1\n");
  put_text("dotenv", "bad_escape", "K=\"\\q\"\nL=1\n");
  put_text("dotenv", "after_quote", "K=\"a\" b\nL=1\n");
  put_text("dotenv", "digit_key", "1K=v\nL=1\n");
}

// h3_peer_streams: mode (0 unidirectional stream, 1 request stream, 2 datagram), end (0 open,
// 1 finished, 2 reset), the chunking seed, then the bytes.
void h3_peer_streams() {
  namespace w = http3::testing;
  auto seed = [](uint8_t mode, uint8_t end) { return cat({{mode, end}, u64_be(0x1234567)}); };
  auto sts = w::Fields{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  // The pair is an entry of QPACK's static table, so a field line of a single byte can stand for
  // it. Its decoded size counts 25 bytes of name, 44 of value and 32 of overhead, 101 in all; 700
  // of them make 70700, more than 64 KiB. A small frame can thus unpack into an oversized header
  // section, unlike "headers_over_cap", whose frame length itself is too large.
  for (int i = 0; i < 700; ++i) sts.emplace_back("strict-transport-security", "max-age=31536000; includesubdomains; preload");
  // The first byte is the stream type: 0 control, 1 push, 2 QPACK encoder, 3 QPACK decoder. In
  // "encoder_insert", 0x3f 0xe1 0x1f sets the table capacity to 31 + 97 + 31 * 128 = 4096, then
  // 0x41 starts an insert with a one-byte name. In "decoder", 0x44 cancels stream 4 and 0x01
  // raises the insert count by one. "control_goaway_up" goes from 4 to 8, though a GOAWAY ID may
  // never rise.
  const std::pair<const char*, Buf> unis[] = {
      {"control", w::cat({{0x00}, w::client_settings(), w::frame(0x7, w::varint(8)), w::frame(0xd, w::varint(3)), w::frame(0x21, w::text("grease"))})},
      {"control_goaway_up", w::cat({{0x00}, w::client_settings(), w::frame(0x7, w::varint(4)), w::frame(0x7, w::varint(8))})},
      {"control_no_settings", w::cat({{0x00}, w::frame(0x7, w::varint(0))})},
      {"control_second_settings", w::cat({{0x00}, w::client_settings(), w::client_settings()})},
      {"control_data", w::cat({{0x00}, w::client_settings(), w::frame(0x0, w::text("x"))})},
      {"control_bad_settings", w::cat({{0x00}, w::settings({{0x33, 2}, {0x4, 1}})})},
      {"encoder", {0x02, 0x20}},
      {"encoder_insert", w::cat({{0x02, 0x3f, 0xe1, 0x1f, 0x41}, w::text("a"), {0x01}, w::text("b")})},
      {"decoder", {0x03, 0x44, 0x01}},
      {"push", {0x01, 0x00}},
      {"reserved", w::cat({w::varint(0x21), w::text("anything")})},
  };
  // Each stream is written once left open and once finished. For the control and the two QPACK
  // streams the end is an error of its own in HTTP/3, even when all bytes before it were in order.
  for (const auto& [name, bytes] : unis) {
    put("h3_peer_streams", std::string("uni_") + name, cat({seed(0, 0), bytes}));
    put("h3_peer_streams", std::string("uni_") + name + "_fin", cat({seed(0, 1), bytes}));
  }
  put("h3_peer_streams", "uni_control_reset", cat({seed(0, 2), {0x00}, w::client_settings()}));
  // "headers_over_cap" has just a frame type and a length of 65537 with no content, so a refusal
  // has to rest on the announced length. "body_unexpected" puts SETTINGS, a frame of the control
  // stream, after a valid request.
  const std::pair<const char*, Buf> requests[] = {
      {"connect_udp", w::cat({w::frame(0x21, w::text("skip")), w::connect_udp_request(), w::frame(0x0, w::text("hello")),
                             w::headers({{"x-trailer", "1"}}), w::frame(0x22, {})})},
      {"get", w::cat({w::get_request(), w::frame(0x0, w::text("body"))})},
      {"data_first", w::frame(0x0, w::text("x"))},
      {"uppercase", w::headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"X-Up", "1"}})},
      {"connect_no_authority", w::headers({{":method", "CONNECT"}})},
      {"headers_over_cap", w::cat({w::varint(0x1), w::varint(64 * 1024 + 1)})},
      {"expanding", w::headers(sts)},
      {"undecodable", w::frame(0x1, {0x00, 0x00, 0xff})},
      {"body_unexpected", w::cat({w::get_request(), w::client_settings()})},
  };
  for (const auto& [name, bytes] : requests) {
    put("h3_peer_streams", std::string("request_") + name, cat({seed(1, 1), bytes}));
    put("h3_peer_streams", std::string("request_") + name + "_open", cat({seed(1, 0), bytes}));
  }
  put("h3_peer_streams", "request_reset", cat({seed(1, 2), w::get_request()}));
  put("h3_peer_streams", "datagram", cat({seed(2, 0), {0x00}, w::text("payload")}));
  put("h3_peer_streams", "datagram_two_byte_id", cat({seed(2, 0), {0x40, 0x40}, w::text("p")}));
  // 0xd0 opens an eight-byte varint of value 2^60. An HTTP/3 datagram carries its stream ID
  // divided by four, so this would be stream 2^62, one above the largest ID QUIC has.
  put("h3_peer_streams", "datagram_id_too_large", cat({seed(2, 0), {0xd0, 0, 0, 0, 0, 0, 0, 0}}));
  put("h3_peer_streams", "datagram_empty", seed(2, 0));
}

// masque_tunnel: flags (bit 0/1: tunnel A/B over HTTP/3, bit 2 a target policy, bit 3 local
// delivery, bit 4 small limits, bit 5 receive coalescing, bit 6 segmented sends), then steps of
// an op byte (kind | tunnel << 4 | argument << 5) and its arguments.
namespace tunnel_ops {
// The tunnel is bit 4 of the op byte, so these two values can be combined directly with a kind in
// the low four bits and an argument from bit 5 up.
constexpr uint8_t A = 0, B = 0x10;
Buf assign(uint8_t side, uint8_t ctx) { return {uint8_t(1 | side), ctx}; }
Buf close(uint8_t side, uint8_t ctx) { return {uint8_t(2 | side), ctx}; }
// A DATAGRAM capsule (or an HTTP/3 datagram) under the last context assigned.
Buf datagram(uint8_t side, uint8_t target, uint16_t len, bool h3_datagram = false) {
  // Kind 3 is the capsule and kind 5 the HTTP/3 datagram, both with argument 1: a capsule on A is
  // 0x23 and an HTTP/3 datagram on B is 0x35. The length gives the size of the payload without
  // spelling it out; 0x61 is the one byte written for its contents.
  return {uint8_t((h3_datagram ? 5 : 3) | side | 1 << 5), target, uint8_t(len >> 8), uint8_t(len), 0x61};
}
Buf receive(uint8_t side, uint8_t count, uint8_t source, uint16_t len, uint8_t arg = 0) {
  return {uint8_t(6 | side | arg << 5), count, source, uint8_t(len >> 8), uint8_t(len), 1};
}
// The pending stream bytes go out in chunks (argument: 0 one byte ... 7 whole), then both passes.
Buf pass(uint8_t chunks = 7, uint8_t delay = 0) { return {uint8_t(7 | chunks << 5), delay}; }
}  // namespace tunnel_ops

void masque_tunnel() {
  using namespace tunnel_ops;
  // An assignment only queues stream bytes, and it takes a pass to carry them over. The scenarios
  // that start with this have context 2 in place before their first datagram.
  const Buf active = cat({assign(A, 2), pass()});
  put("masque_tunnel", "h2_round_trip", cat({{0x08}, active, datagram(A, 0, 10), receive(A, 3, 0, 20), pass()}));
  put("masque_tunnel", "h3_round_trip",
      cat({{0x09}, active, datagram(A, 0, 10, true), datagram(A, 1, 1200, true), receive(A, 32, 1, 1200), pass()}));
  // Flags 0x0a are local delivery and tunnel B over HTTP/3. A therefore sends its datagram as a
  // capsule on the stream and B as an HTTP/3 datagram, and the extra passes give each one time to
  // come out at the other tunnel.
  put("masque_tunnel", "local_delivery_both_ways",
      cat({{0x0a}, assign(A, 2), assign(B, 4), pass(), datagram(A, 4, 30), datagram(B, 4, 40, true), pass(), pass(), pass()}));
  put("masque_tunnel", "local_delivery_off", cat({{0x00}, assign(A, 2), assign(B, 2), pass(), datagram(A, 4, 30), pass()}));
  put("masque_tunnel", "assignment_times_out", cat({{0x00}, pass(7, 120), pass(7, 1)}));
  // A client assigns even context IDs other than 0, so 3 and 0 are not its to use. The later pair
  // assigns context 2 twice, and the second finds the ID taken.
  put("masque_tunnel", "declined_assignments",
      cat({{0x00}, assign(A, 3), assign(A, 0), {0x41, 4}, pass(), assign(A, 2), assign(A, 2), pass()}));
  put("masque_tunnel", "byte_chunks", cat({{0x08}, assign(A, 2), datagram(A, 0, 300), datagram(A, 7, 5), pass(0), pass(), pass(), pass()}));
  put("masque_tunnel", "close_and_reassign",
      cat({{0x08}, active, receive(A, 4, 0, 100), close(A, 2), assign(A, 6), datagram(A, 0, 8), receive(A, 2, 4, 9), pass(3)}));
  put("masque_tunnel", "policy", cat({{0x04}, active, datagram(A, 0, 4), datagram(A, 2, 10), datagram(A, 3, 10), datagram(A, 10, 1),
                                      receive(A, 2, 2, 5), receive(A, 2, 3, 5), pass()}));
  // Flags 0x70 switch on small limits, receive coalescing and segmented sends together. Twelve
  // datagrams of 1000 bytes are then queued without a pass between them, so they pile up before
  // anything is sent.
  Buf floods = cat({{0x70}, active});
  for (int i = 0; i < 12; ++i) floods = cat({floods, datagram(A, 0, 1000)});
  floods = cat({floods, receive(A, 32, 0, 5000, 2), receive(A, 32, 0, 1400), pass(), pass()});
  put("masque_tunnel", "small_limits_coalescing", floods);
  // The step carries three stream bytes: capsule type 0, then 0x40 0x10, a two-byte varint
  // announcing 16 bytes of value. None of them follow before the stream is ended by the next step.
  put("masque_tunnel", "stream_ends_mid_capsule", cat({{0x00}, active, {0x00, 0x00, 0x03, 0x00, 0x40, 0x10}, {0x88}, pass()}));
  put("masque_tunnel", "stream_reset", cat({{0x01}, active, {0x28}, pass()}));
  put("masque_tunnel", "socket_refuses",
      cat({{0x48}, active, {0x0a}, datagram(A, 0, 100), datagram(A, 0, 100), pass(), {0x2a}, datagram(A, 0, 7), pass(), pass()}));
  put("masque_tunnel", "stream_capacity",
      cat({{0x00}, active, {0x09, 0, 1}, receive(A, 8, 0, 200), pass(), {0x09 | 0x80, 0x10, 0}, pass(), {0x0c}, receive(A, 1, 0, 3), pass()}));
  put("masque_tunnel", "h3_stream_and_sink",
      cat({{0x01}, {0x0b}, assign(A, 2), pass(), {0x0b | 0x40}, receive(A, 2, 0, 50), pass(), {0x0b}, pass(), {0x0b | 0x60}, pass()}));
  put("masque_tunnel", "unknown_and_ack_capsules", cat({{0x00}, active, {0x04, 5, 0x33}, {0x24, 1, 2}, datagram(A, 0, 1), pass(2)}));
}

// quic_accept: flags (bit 0 GnuTLS, bit 1 decisions by the input, bit 2 small crypto buffer,
// bit 3 small attempt buffers, bit 4 preferred address, bit 5 one attempt at a time, bit 6 short
// idle timeout, bit 7 draft-29), then steps of an op byte (kind | client << 3 | argument << 4).
namespace accept_ops {
// A new attempt: CID lengths (below 200: 8 bytes), token choice (3 to 5: Retry tokens, followed by
// the Retry CID's length), parameter flags, and for the scripted handshake its ClientHello flags.
Buf attempt(uint8_t client, uint8_t token = 0, uint8_t params = 0, uint8_t hello = 0) {
  // The two zeros after the op ask for CIDs of the default eight bytes. The length of the Retry
  // CID is written only for token choices from 3 up; leaving it out there, or writing it for the
  // others, would make the parameter flags be read as something else and shift every step after
  // this one.
  Buf out{uint8_t(4 | client << 3), 0, 0, token};
  if (token >= 3) out.push_back(0);
  out.push_back(params);
  out.push_back(hello);
  return out;
}
// One byte shorter than attempt, as GnuTLS makes its own ClientHello and no flags for it are read.
// A sixth byte of zero would be taken as the next op, a datagram from client 0.
Buf gnutls_attempt(uint8_t client) { return {uint8_t(4 | client << 3), 0, 0, 0, 0}; }
// One datagram: shape (packets - 1, bit 2 pad to 1200, bit 3 flip a byte), then per packet a
// control byte (space 0 Initial 1 Handshake 2 1-RTT 3 0-RTT, bit 2 CRYPTO, bit 3 ACK, bit 4 raw
// frames, bit 5 PING, bit 6 the other CID, bit 7 the last packet number again) and its arguments.
Buf datagram(uint8_t client, uint8_t shape, std::initializer_list<Buf> packets) {
  // The packet count is not taken from the list: the low bits of `shape` must be given as one less
  // than the number of packets. Two packets padded to 1200 bytes are 1 | 4, three are 2 | 4. With
  // a count that is off, the reader would take steps for packets or packets for steps.
  return cat({{uint8_t(client << 3), shape}, cat(packets)});
}
constexpr uint8_t kInitial = 0, kHandshake = 1, kOneRtt = 2, kZeroRtt = 3;
constexpr uint8_t kCrypto = 4, kAck = 8, kRaw = 16, kPing = 32;
Buf crypto(uint8_t space, uint8_t spec = 0, uint8_t more = 0) { return {uint8_t(space | kCrypto | more), spec}; }
Buf wait(uint8_t delay) { return {6, delay}; }
// A 1-RTT packet acknowledging what the client got and carrying these frames (at most 255 bytes).
Buf one_rtt(const Buf& frames) { return cat({{uint8_t(kOneRtt | kAck | kRaw), uint8_t(frames.size())}, frames}); }
Buf move(uint8_t client) { return {uint8_t(7 | client << 3)}; }
// After the handshake, a connection in use: streams both ways and out of order, flow-control and
// CID frames, a path challenge, the client moving to another address and back, ACKs, and the
// timers playing out. Long enough that the fuzzer starts deep in an established connection.
Buf established_traffic() {
  // Takes the end offset from the data, so Length and contents agree. The calls below depend on
  // the sizes: "GET /signal" is 11 bytes, hence " HTTP/3" at offset 11, and "world" at offset 6
  // arrives with its FIN before the six bytes of "hello ".
  auto stream = [](uint64_t id, uint64_t off, std::string_view data, bool fin) {
    Buf b = encode_frame(EncodableFrame::Stream{StreamMeta{StreamId(id), off, off + data.size(), fin}, true});
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  ResetToken token;
  token.bytes.fill(0x5a);
  const uint8_t c1[] = {0xc2, 1, 2, 3, 4, 5, 6, 7}, c2[] = {0xc3, 1, 2, 3, 4, 5, 6, 7};
  // The second frame asks the server to retire every sequence number below 1, that is the CID from
  // the handshake, and so to switch to one of these two. The first frame has to precede it to give
  // the server a replacement in any case.
  const Buf cids = cat({encode_frame(frame::NewConnectionId{std::nullopt, 1, 0, ConnectionId(c1), token}),
                        encode_frame(frame::NewConnectionId{std::nullopt, 2, 1, ConnectionId(c2), token})});
  const Buf limits = cat({encode_frame(frame::MaxData{wire::VarInt::from_u32(1 << 22)}),
                          encode_frame(frame::MaxStreams{Dir::Bi, 50}),
                          encode_frame(frame::MaxStreamData{StreamId(0), 1 << 20})});
  return cat({datagram(0, 0, {one_rtt(cat({stream(0, 0, "GET /signal", false), stream(4, 6, "world", true)}))}),
              datagram(0, 0, {one_rtt(cat({stream(4, 0, "hello ", false), limits}))}), wait(15),
              datagram(0, 0, {one_rtt(cids)}), wait(5),
              datagram(0, 0, {one_rtt(cat({encode_frame(frame::PathChallenge{0x1122334455667788}), stream(2, 0, "uni", true)}))}),
              move(0), datagram(0, 4, {one_rtt(stream(0, 11, " HTTP/3", false))}), wait(30),
              datagram(0, 0, {one_rtt(encode_frame(frame::RetireConnectionId{std::nullopt, 1}))}), move(0),
              datagram(0, 0, {one_rtt(stream(8, 0, "again", true))}), wait(200), datagram(0, 0, {{kOneRtt | kAck}}),
              wait(210), wait(230)});
}
}  // namespace accept_ops

void quic_accept() {
  using namespace accept_ops;
  // The first datagram is padded (shape 4) because a server discards an Initial in a datagram
  // below 1200 bytes; the other two need no padding. These steps serve both kinds of handshake, so
  // the attempt put before them has to match bit 0 of the flags: gnutls_attempt with 0x01, attempt
  // without it.
  const Buf flights = cat({datagram(0, 4, {crypto(kInitial)}), datagram(0, 0, {crypto(kHandshake, 0, kAck)}),
                           datagram(0, 0, {{kOneRtt | kAck | kPing}})});
  const Buf handshake = cat({attempt(0), flights});
  put("quic_accept", "scripted_handshake", cat({{0x00}, handshake, wait(20), wait(250)}));
  put("quic_accept", "gnutls_handshake", cat({{0x01}, gnutls_attempt(0), flights, wait(20)}));
  put("quic_accept", "established_traffic", cat({{0x00}, handshake, established_traffic()}));
  put("quic_accept", "gnutls_established_traffic", cat({{0x01}, gnutls_attempt(0), flights, established_traffic()}));
  put("quic_accept", "gnutls_draft29", cat({{0x81}, gnutls_attempt(0), flights}));
  put("quic_accept", "coalesced", cat({{0x00}, attempt(0), datagram(0, 4, {crypto(kInitial)}),
                                       datagram(0, 2 | 4, {{kInitial | kAck}, crypto(kHandshake, 0, kAck), {kOneRtt | kPing}})}));
  // The ClientHello in pieces of 40 bytes, the second piece first, one piece twice.
  put("quic_accept", "crypto_pieces", cat({{0x00}, attempt(0), datagram(0, 4, {crypto(kInitial, 1 | 2 << 5)}),
                                           datagram(0, 4, {crypto(kInitial, 1)}), datagram(0, 4, {crypto(kInitial, 1 << 5)}),
                                           datagram(0, 4, {crypto(kInitial, 0)}), datagram(0, 0, {crypto(kHandshake)})}));
  put("quic_accept", "deferred_and_buffered",
      cat({{0x02}, attempt(0), datagram(0, 4, {crypto(kInitial, 2)}), datagram(0, 4, {crypto(kInitial)}), wait(100), {0x05},
           datagram(0, 0, {crypto(kHandshake)})}));
  // Two attempts wait at the same time, and flag bit 1 leaves the decision on each to the input.
  // 0x15 and 0x25 are both op kind 5, with arguments 1 and 2.
  put("quic_accept", "refused_and_ignored", cat({{0x02}, attempt(0), attempt(1), datagram(0, 4, {crypto(kInitial)}),
                                                 datagram(1, 4, {crypto(kInitial)}), {0x15}, {0x25}}));
  put("quic_accept", "stale_attempt", cat({{0x42}, attempt(0), datagram(0, 4, {crypto(kInitial)}), wait(255), {0x05}}));
  put("quic_accept", "retry_token", cat({{0x00}, attempt(0, 3), datagram(0, 4, {crypto(kInitial)}), datagram(0, 0, {crypto(kHandshake)})}));
  put("quic_accept", "retry_token_elsewhere", cat({{0x00}, attempt(0, 4), datagram(0, 4, {crypto(kInitial)})}));
  // The client moves before it sends: the token still names another address than its own.
  put("quic_accept", "retry_token_elsewhere_moved", cat({{0x00}, attempt(0, 4), {0x07}, datagram(0, 4, {crypto(kInitial)})}));
  put("quic_accept", "retry_token_expired", cat({{0x00}, attempt(0, 5), datagram(0, 4, {crypto(kInitial)})}));
  put("quic_accept", "new_token_reused",
      cat({{0x00}, handshake, wait(50), attempt(1, 2), datagram(1, 4, {crypto(kInitial)}), attempt(0, 2), datagram(0, 4, {crypto(kInitial)})}));
  put("quic_accept", "client_params_wrong", cat({{0x00}, attempt(0, 0, 1), datagram(0, 4, {crypto(kInitial)})}));
  put("quic_accept", "not_ed25519", cat({{0x00}, attempt(0, 0, 0, 64), datagram(0, 4, {crypto(kInitial)}), datagram(0, 0, {crypto(kHandshake)})}));
  put("quic_accept", "client_alert", cat({{0x00}, attempt(0, 0, 0, 16), datagram(0, 4, {crypto(kInitial)}), datagram(0, 0, {crypto(kHandshake)})}));
  // The attempt is written out by hand because ClientHello flag 8 is followed by two more bytes,
  // which attempt() has no parameter for.
  put("quic_accept", "large_server_flight",
      cat({{0x04}, {4, 0, 0, 0, 0, 8, 0x2e, 0x00}, datagram(0, 4, {crypto(kInitial)}), wait(5), datagram(0, 0, {{kInitial | kAck}}),
           wait(5), datagram(0, 4, {{kInitial | kAck | kPing}}), datagram(0, 0, {crypto(kHandshake)})}));
  put("quic_accept", "short_initial_and_zero_rtt",
      cat({{0x00}, attempt(0), datagram(0, 0, {crypto(kInitial)}), datagram(0, 4, {{kZeroRtt | kPing}}), datagram(0, 5, {crypto(kInitial), {kZeroRtt | kPing}})}));
  put("quic_accept", "migration_during_handshake",
      cat({{0x00}, attempt(0), datagram(0, 4, {crypto(kInitial)}), {0x07}, datagram(0, 0, {crypto(kHandshake)}), datagram(0, 0, {{kOneRtt | kPing}})}));
  // Five raw bytes: a long-header first byte and version 1. The packet ends where the length of
  // the destination CID should stand.
  put("quic_accept", "raw_datagram", cat({{0x00}, attempt(0), {0x03, 0, 5, 0xc0, 0, 0, 0, 1}}));
  // One byte of the ClientHello changed, then of the client's second flight.
  put("quic_accept", "gnutls_bad_client_hello", cat({{0x01}, gnutls_attempt(0), datagram(0, 4, {{kInitial | kCrypto, 4 << 5, 0, 40, 0x80}})}));
  put("quic_accept", "gnutls_bad_finished", cat({{0x01}, gnutls_attempt(0), datagram(0, 4, {crypto(kInitial)}),
                                                 datagram(0, 0, {{kHandshake | kCrypto | kAck, 4 << 5, 0, 3, 0x01}})}));
  // The second datagram carries a CRYPTO frame (0x06) as raw bytes. 0x50 0x00 is the offset 4096
  // and 0x04 the length, so the data ends at 4100, beyond the 4096 bytes that are the least a QUIC
  // endpoint has to be able to buffer.
  put("quic_accept", "crypto_buffer_exceeded",
      cat({{0x04}, attempt(0), datagram(0, 4, {crypto(kInitial, 2 << 5)}), datagram(0, 4, {{kInitial | 16, 8, 0x06, 0x50, 0x00, 0x04, 1, 2, 3, 4}})}));
}


// h2_request_path: ops (0 client bytes with a 16-bit length, 1 a forwarded capsule, 2 a target's
// datagram, 3 write room, 4 end of the client's stream; with 0x80 added, the driver sees the op
// together with the next one) around hand-made HTTP/2 frames with literal HPACK fields.
namespace h2seed {
// The HTTP/2 frame header: 24 bits of length, type, flags and the stream ID, high bytes first.
// Nothing is split here, so a payload has to stay within 16384 bytes, the largest frame a peer
// accepts unless it has announced more.
Buf frame(uint8_t type, uint8_t flags, uint32_t stream, const Buf& payload) {
  Buf out = {uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8), uint8_t(payload.size()), type, flags,
             uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// Each field is spelled out in full and leaves the HPACK table as it was, so a header block
// decodes alike whatever was sent before it. With a length below 127, its byte is also the whole
// HPACK integer, and its clear top bit says that the text is not Huffman-coded.
Buf head(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  Buf out;
  for (auto [n, v] : fields) {
    out.push_back(0x00);  // literal without indexing, new name; every length here is below 127
    out.push_back(uint8_t(n.size()));
    out.insert(out.end(), n.begin(), n.end());
    out.push_back(uint8_t(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
// The fixed opening string, an empty SETTINGS frame and, with flag 0x1, the acknowledgement of the
// server's SETTINGS. The latter is sent ahead of time because a seed cannot react to what the
// server writes.
Buf preface() {
  std::string_view p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return cat({Buf(p.begin(), p.end()), frame(0x4, 0, 0, {}), frame(0x4, 0x1, 0, {})});
}
Buf client(const Buf& bytes) { return cat({{0x00, uint8_t(bytes.size() >> 8), uint8_t(bytes.size())}, bytes}); }
// Flag 0x4 ends the headers but not the stream, which has to remain open for the capsules sent in
// DATA frames. A CONNECT with :protocol also needs :scheme and :path, unlike a plain one.
Buf signal_request(uint32_t stream) {
  return frame(0x1, 0x4, stream,
               head({{":method", "CONNECT"}, {":scheme", "https"}, {":authority", "sp"}, {":path", "/signal"},
                     {":protocol", "signal"}, {"capsule-protocol", "?1"}}));
}
Buf signaling(uint64_t type, uint8_t src, uint8_t dst) {
  orvanta_p2p_proto::SignalingCapsulePayload p;
  p.session_id = 9;
  p.src_pk.bytes.fill(src);
  p.dst_pk.bytes.fill(dst);
  p.candidates.push_back({common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)});
  return bytes_of(orvanta_p2p_proto::encode_signaling_capsule(type, p));
}
}  // namespace h2seed

void h2_request_path() {
  using namespace h2seed;
  const std::string t = "h2_request_path";
  const uint8_t self = 0xa1, other = 0xb2, third = 0xc3;
  Buf offer = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, self, other);
  Buf answer = signaling(orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, self, third);
  // The source key is `other` here, while the offer and the answer above both name `self`. It goes
  // into the same DATA frame as those two, so the three are judged on one stream.
  Buf forged = signaling(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, other, third);
  put(t, "preface_only", client(preface()));
  put(t, "signal_offer_answer",
      cat({client(cat({preface(), signal_request(1)})), {0x01, 0x01, 0x01, 0x00},
           client(frame(0x0, 0, 1, cat({offer, answer, forged}))), client(frame(0x0, 0x1, 1, {}))}));
  // The offer is cut after 20 bytes and sent in two DATA frames, so the capsule is whole only once
  // the server has joined them. Frame boundaries in HTTP/2 mean nothing to the capsules inside.
  put(t, "signal_split_capsule",
      cat({client(cat({preface(), signal_request(1)})), client(frame(0x0, 0, 1, Buf(offer.begin(), offer.begin() + 20))),
           {0x03, 0x00}, client(frame(0x0, 0, 1, Buf(offer.begin() + 20, offer.end()))), {0x03, 0x01, 0x05},
           {0x01, 0x00}}));
  Buf assign, datagram;
  // Context 2 with IP version 0, so it is bound to no target. Each datagram on it therefore names
  // its own address, which BoundPayload::encode writes in front of the payload.
  masque_proto::encode_capsule(assign, masque_proto::COMPRESSION_ASSIGN_CAPSULE_TYPE, Buf{0x02, 0x00});
  auto bp = masque_proto::proxy::BoundPayload::encode(2, common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1), 4433),
                                                Buf{'h', 'i'});
  masque_proto::encode_capsule(datagram, masque_proto::DATAGRAM_CAPSULE_TYPE, bp->span());
  Buf bind = frame(0x1, 0x4, 3,
                   head({{":method", "CONNECT"}, {":scheme", "https"}, {":authority", "sp"},
                         {":path", "/.well-known/masque/udp/*/*/"}, {":protocol", "connect-udp"},
                         {"connect-udp-bind", "?1"}, {"capsule-protocol", "?1"}}));
  put(t, "bind_tunnel",
      cat({client(cat({preface(), signal_request(1), bind})), client(frame(0x0, 0, 3, cat({assign, datagram}))),
           {0x02, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03}, client(frame(0x0, 0x1, 3, {}))}));
  // The client's last capsules and its end reach the server in one pass.
  auto with_next = [](Buf op) {
    // Sets the bit on the first byte, so what is passed in has to be one complete op that starts
    // with its op byte: client() begins with 0x00, which becomes 0x80. The argument is a copy, and
    // the caller's bytes stay as they were.
    op[0] |= 0x80;
    return op;
  };
  put(t, "signal_offer_then_end",
      cat({client(cat({preface(), signal_request(1)})), with_next(client(frame(0x0, 0, 1, cat({offer, answer})))), {0x04}}));
  // The assignment comes first, since the forty datagrams after it use its context. All of it
  // travels in one DATA frame, so the whole burst is at hand in the same pass as the end of the
  // stream.
  Buf burst = assign;
  for (int i = 0; i < 40; ++i) burst = cat({burst, datagram});
  put(t, "tunnel_burst_then_end",
      cat({client(cat({preface(), bind})), with_next(client(frame(0x0, 0, 3, burst))), {0x04}}));
  Buf get = frame(0x1, 0x5, 5, head({{":method", "GET"}, {":scheme", "https"}, {":authority", "sp"}, {":path", "/"}}));
  // HTTP/2 fixes the sizes of these control frames: a PING carries exactly eight bytes, and
  // RST_STREAM a four-byte error code, here 8 for CANCEL. The GOAWAY names stream 0 as the last
  // one and 0, no error, as the reason.
  Buf ping = frame(0x6, 0, 0, Buf(8, 0x42));
  Buf rst = frame(0x3, 0, 1, {0, 0, 0, 8});
  Buf goaway = frame(0x7, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0});
  put(t, "refusals_and_control", cat({client(cat({preface(), get, signal_request(1), signal_request(7), ping, rst})),
                                      client(goaway), {0x04}}));
}
}  // namespace

// Anything but exactly one argument ends with status 2 before a file is touched. The root has to
// be set before the first seed function. Those functions do not depend on one another, except that
// server_connection takes what frames() returns, so the "frame" seeds are on disk by the time it
// starts.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  packets();
  endpoint_datagrams();
  server_connection(frames());
  transport_parameters();
  tokens();
  capsules();
  bound_payloads();
  texts();
  h3_peer_streams();
  masque_tunnel();
  quic_accept();
  h2_request_path();
  return 0;
}
