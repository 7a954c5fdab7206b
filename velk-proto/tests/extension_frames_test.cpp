// Frames of the multipath, address-discovery and NAT-traversal extensions on a server connection.
#include <gtest/gtest.h>

#include "multipath_fixture.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace extension_frames_test_file {

namespace {

using namespace conn_test;

common::SocketAddr addr(const char* s) { return common::SocketAddr::parse(s).value(); }

// The range is half open, so it acknowledges just the packet `largest`. The frame holds a pointer
// to `r`, which is why it must be encoded before this function returns.
std::vector<uint8_t> path_ack(PathId p, uint64_t largest) {
  ArrayRangeSet r;
  r.insert(largest, largest + 1);
  return frame_bytes({EncodableFrame::PathAck{p, &r, 0, std::nullopt}});
}
// Sequence number 1 with nothing to retire. The path identifier is the part the gate cases vary.
std::vector<uint8_t> path_new_cid(uint32_t p) {
  return frame_bytes({frame::NewConnectionId{PathId(p), 1, 0, cid_of(0x71), ResetToken{}}});
}
std::vector<uint8_t> abandon(uint32_t p, uint64_t code) {
  return frame_bytes({frame::PathAbandon{PathId(p), TransportErrorCode(code)}});
}
std::vector<uint8_t> observed(uint32_t seq, const char* a) {
  const auto s = addr(a);
  return frame_bytes({frame::ObservedAddr{wire::VarInt::from_u32(seq), s.ip, s.port}});
}
std::vector<uint8_t> reach_out(uint32_t round, const char* a) {
  const auto s = addr(a);
  return frame_bytes({frame::ReachOut{wire::VarInt::from_u32(round), s.ip, s.port}});
}
std::vector<uint8_t> add_address() {
  const auto s = addr("203.0.113.80:1000");
  return frame_bytes({frame::AddAddress{wire::VarInt::from_u32(1), s.ip, s.port}});
}
std::vector<uint8_t> remove_address() { return frame_bytes({frame::RemoveAddress{wire::VarInt::from_u32(1)}}); }
std::vector<uint8_t> path_cids_blocked(uint32_t p, uint64_t next) {
  return frame_bytes({frame::PathCidsBlocked{PathId(p), wire::VarInt::from_u64(next).value()}});
}

// GateTable puts the frame's name in front of these two texts and compares the whole reason, so a
// change of wording in the connection has to be made here too.
constexpr std::string_view kNotNegotiated = "zq's nat traversal was not negotiated";
constexpr std::string_view kWrongSide = "Not allowed for this endpoint's connection side";

TEST(ExtensionFrames, GateTable) {
  struct Case {
    std::string name;
    bool multipath;
    bool nat;
    // Takes the fixture because some payloads depend on the live connection, such as the largest
    // CID sequence number it has issued. It is called only after the case's settings are in place.
    std::function<std::vector<uint8_t>(Multipath&)> payload;
    std::string reason;  // empty: accepted
  };
  // Wraps bytes that need nothing from the connection. The lambda keeps its own copy, so it stays
  // valid after the argument is gone.
  auto fixed = [](std::vector<uint8_t> p) { return [p](Multipath&) { return p; }; };
  const std::vector<Case> cases = {
      {"PATH_ACK off", false, false, fixed(path_ack(PathId::ZERO, 0)),
       "received PATH_ACK frame when multipath was not negotiated"},
      {"PATH_NEW_CONNECTION_ID off", false, false, fixed(path_new_cid(1)),
       "received PATH_NEW_CONNECTION_ID frame when multipath was not negotiated"},
      {"PATH_NEW_CONNECTION_ID at the local maximum", true, false, fixed(path_new_cid(1)), ""},
      {"PATH_NEW_CONNECTION_ID above the local maximum", true, false, fixed(path_new_cid(2)),
       "PATH_NEW_CONNECTION_ID contains path_id exceeding current max"},
      {"PATH_ABANDON off", false, false, fixed(abandon(0, 0)),
       "received PATH_ABANDON frame when multipath was not negotiated"},
      {"PATH_STATUS_AVAILABLE off", false, false,
       fixed(frame_bytes({frame::PathStatusAvailable{PathId::ZERO, wire::VarInt::from_u32(1)}})),
       "received PATH_STATUS_AVAILABLE frame when multipath was not negotiated"},
      {"PATH_STATUS_BACKUP off", false, false,
       fixed(frame_bytes({frame::PathStatusBackup{PathId::ZERO, wire::VarInt::from_u32(1)}})),
       "received PATH_STATUS_BACKUP frame when multipath was not negotiated"},
      {"MAX_PATH_ID off", false, false, fixed(frame_bytes({frame::MaxPathId{PathId(4)}})),
       "received MAX_PATH_ID frame when multipath was not negotiated"},
      {"PATHS_BLOCKED off", false, false, fixed(frame_bytes({frame::PathsBlocked{PathId(1)}})),
       "received PATHS_BLOCKED frame when not multipath was not negotiated"},
      {"PATHS_BLOCKED at the local maximum", true, false, fixed(frame_bytes({frame::PathsBlocked{PathId(1)}})), ""},
      {"PATHS_BLOCKED above the local maximum", true, false, fixed(frame_bytes({frame::PathsBlocked{PathId(2)}})),
       "PATHS_BLOCKED maximum path identifier was larger than local maximum"},
      {"PATH_CIDS_BLOCKED off", false, false, fixed(path_cids_blocked(0, 0)),
       "received PATH_CIDS_BLOCKED frame when not multipath was not negotiated"},
      {"PATH_CIDS_BLOCKED above the local maximum", true, false, fixed(path_cids_blocked(2, 0)),
       "PATH_CIDS_BLOCKED path identifier was larger than local maximum"},
      {"PATH_CIDS_BLOCKED at largest + 1", true, false,
       [](Multipath& f) {
         // The frame names the next sequence number the peer wants, so one past the largest issued
         // is an honest request. If the largest is 4, then 5 is accepted, while 6 in the next case
         // would skip a CID that was never issued.
         return path_cids_blocked(
             0, ConnectionInternals::local_cid_state(*f.conn).at(PathId::ZERO).active_seq_bounds().second + 1);
       },
       ""},
      {"PATH_CIDS_BLOCKED at largest + 2", true, false,
       [](Multipath& f) {
         return path_cids_blocked(
             0, ConnectionInternals::local_cid_state(*f.conn).at(PathId::ZERO).active_seq_bounds().second + 2);
       },
       "PATH_CIDS_BLOCKED next sequence number larger than in local state"},
      {"PATH_CIDS_BLOCKED for a path without local CIDs", true, false, fixed(path_cids_blocked(1, 9)), ""},
      {"OBSERVED_ADDRESS in this deployment", true, false, fixed(observed(1, "198.51.100.9:1")),
       "received OBSERVED_ADDRESS frame when not negotiated"},
      {"ADD_ADDRESS without NAT traversal", true, false, fixed(add_address()),
       fmt::format("Nat traversal(ADD_ADDRESS): {}", kNotNegotiated)},
      {"ADD_ADDRESS on the server side", true, true, fixed(add_address()),
       fmt::format("Nat traversal(ADD_ADDRESS): {}", kWrongSide)},
      {"REMOVE_ADDRESS without NAT traversal", false, false, fixed(remove_address()),
       fmt::format("Nat traversal(REMOVE_ADDRESS): {}", kNotNegotiated)},
      {"REMOVE_ADDRESS on the server side", true, true, fixed(remove_address()),
       fmt::format("Nat traversal(REMOVE_ADDRESS): {}", kWrongSide)},
      {"REACH_OUT without NAT traversal", true, false, fixed(reach_out(1, "203.0.113.5:77")),
       fmt::format("Nat traversal(REACH_OUT): {}", kNotNegotiated)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, so packet number 1 is unused every time and an error in one
    // case cannot affect the next.
    Multipath f(c.multipath);
    // This deployment reports observed addresses but never asks for them.
    f.tc->address_discovery_role.send = true;
    // The peer offers both directions, so a refusal of OBSERVED_ADDRESS has to come from the local
    // role, whose receive flag is left as it was.
    ConnectionInternals::peer_params(*f.conn).address_discovery_role = {true, true};
    // Switches NAT traversal on without transport parameters. A server without it reports "not
    // negotiated" and one with it reports the wrong side, so negotiation is checked before the
    // side.
    if (c.nat) ConnectionInternals::nat_traversal(*f.conn).emplace(2, 2);
    auto r = f.frames(c.payload(f), 1);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << (r ? "" : r.error().reason);
      continue;
    }
    // A failed ASSERT leaves the whole test, not just this case, because reading the error of a
    // successful result would be undefined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
    // No frame type is attached to these errors, so the reason text alone tells which frame was
    // refused.
    EXPECT_EQ(r.error().frame, MaybeFrameType::none());
    EXPECT_EQ(r.error().reason, c.reason);
  }
}

TEST(ExtensionFrames, GateErrorClosesTheConnection) {
  Multipath f(false);
  // GateTable looks only at the error returned by the frame intake. This packet goes through the
  // connection's own receive handling, which must turn the same error into a closed state.
  f.receive(PathId::ZERO, f.np, 1, abandon(0, 0));
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_closed());
}

TEST(ExtensionFrames, PathAckGoesToItsPath) {
  Multipath f;
  f.open_path1();
  // The packet arrives on PathId 0 while the frame names PathId 1. The acknowledged number 0 is
  // checked against what was sent on the named path.
  auto r = f.frames(path_ack(PathId(1), 0), 1);
  ASSERT_FALSE(r);  // nothing was sent on PathId 1
  EXPECT_EQ(r.error().reason, "unsent packet acked");
}

TEST(ExtensionFrames, PeerAbandonsPath) {
  Multipath f;
  f.open_path1();
  // Opening the path queues events of its own. They are drained here so that the counts below
  // cover the abandon alone.
  f.endpoint_events();
  f.path_events();
  auto& logs = LogCapture::start("trace");
  ASSERT_TRUE(f.frames(abandon(1, 7), 1));
  EXPECT_EQ(logs.count("peer abandoned path"), 1u);
  PacketSpace& ds = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data);
  EXPECT_EQ(ds.pending.ext_view().path_abandon.at(PathId(1)), TransportErrorCode(7));  // the peer's code echoed
  EXPECT_TRUE(ConnectionInternals::timers(*f.conn).is_set(Timer::path(PathId(1), PathTimer::PathDrained)));
  // The local maximum was 1. Giving up PathId 1 raises it to 2, so the peer can open a replacement
  // path, and MAX_PATH_ID is queued to tell it so.
  EXPECT_EQ(ConnectionInternals::local_max_path_id(*f.conn), 2u);
  EXPECT_TRUE(ds.pending.max_path_id);
  auto ev = f.endpoint_events();
  ASSERT_EQ(ev.size(), 2u);  // the path's reset tokens forgotten, CIDs asked for PathId 2
  EXPECT_EQ(std::get<EndpointEvent::RetireResetToken>(ev[0].value).path_id, PathId(1));
  EXPECT_EQ(std::get<EndpointEvent::NeedIdentifiers>(ev[1].value).path_id, PathId(2));
  EXPECT_EQ(f.path_events().size(), 1u);

  // Cleared by hand as if the frame had been sent; otherwise the check after the second abandon
  // could not tell a new request from the old one.
  ds.pending.max_path_id = false;
  // The same abandon in a new packet, as a retransmission would bring it. It must succeed without
  // effect, or each copy would raise the maximum by one more and ask for more CIDs.
  ASSERT_TRUE(f.frames(abandon(1, 7), 2));
  EXPECT_EQ(logs.count("peer abandoned already closed path"), 1u);
  EXPECT_EQ(ConnectionInternals::local_max_path_id(*f.conn), 2u);
  EXPECT_FALSE(ds.pending.max_path_id);
  EXPECT_TRUE(f.endpoint_events().empty());
  EXPECT_TRUE(f.path_events().empty());
}

// Abandoning the only open path leaves nothing to carry the connection: the frame ends it, and
// the path is neither abandoned nor set to drain, so the close has a path to go out on.
TEST(ExtensionFrames, PeerAbandonsItsOnlyPath) {
  Multipath f;
  f.endpoint_events();
  auto r = f.frames(abandon(0, 7), 1);
  // The error is returned before any of the path's state changes, which the checks below confirm
  // one by one. The local maximum also stays 1, since no path was given up.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::NO_VIABLE_PATH);
  EXPECT_EQ(r.error().reason, "last path abandoned, no new path opened");
  EXPECT_FALSE(ConnectionInternals::abandoned_paths(*f.conn).contains(PathId::ZERO));
  EXPECT_TRUE(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.ext_view().path_abandon.empty());
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(Timer::path(PathId::ZERO, PathTimer::PathDrained)));
  EXPECT_EQ(ConnectionInternals::local_max_path_id(*f.conn), 1u);
  EXPECT_TRUE(f.endpoint_events().empty());

  // Once the peer opened another path, even one not yet validated, the first may go.
  Multipath g;
  g.open_path1();
  // The same frame that failed on `f` passes here, because PathId 1 remains to carry the
  // connection.
  ASSERT_TRUE(g.frames(abandon(0, 7), 1));
  EXPECT_TRUE(ConnectionInternals::abandoned_paths(*g.conn).contains(PathId::ZERO));
}

TEST(ExtensionFrames, PathStatusForUnknownPathStillReported) {
  Multipath f;
  auto& logs = LogCapture::start("debug");
  // An unknown path is not an error. There is no path record to update, so the status is logged
  // and passed on as an event, while the PathId 0 case below also stores it with its sequence
  // number.
  ASSERT_TRUE(f.frames(frame_bytes({frame::PathStatusBackup{PathId(9), wire::VarInt::from_u32(1)}}), 1));
  EXPECT_EQ(logs.count("PATH_STATUS_AVAILABLE received unknown path 9"), 1u);
  auto pe = f.path_events();
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(std::get<path_event::RemoteStatus>(pe[0]).status, PathStatus::Backup);

  ASSERT_TRUE(f.frames(frame_bytes({frame::PathStatusBackup{PathId::ZERO, wire::VarInt::from_u32(3)}}), 2));
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).remote_status,
            (std::pair{uint64_t(3), PathStatus::Backup}));
}

// A status frame sent again (its acknowledgement lost) or overtaken by a newer one is no news:
// the application hears of each status once.
TEST(ExtensionFrames, RepeatedOrStalePathStatusReportedOnce) {
  Multipath f;
  auto status = [](uint32_t seq, bool backup) {
    return backup ? frame_bytes({frame::PathStatusBackup{PathId::ZERO, wire::VarInt::from_u32(seq)}})
                  : frame_bytes({frame::PathStatusAvailable{PathId::ZERO, wire::VarInt::from_u32(seq)}});
  };
  // Sequence numbers arrive as 2, 2, 1, 4. Only 2 and 4 are higher than what is stored, so only
  // those two give an event; the gap before 4 does not matter.
  ASSERT_TRUE(f.frames(status(2, true), 1));
  ASSERT_EQ(f.path_events().size(), 1u);
  ASSERT_TRUE(f.frames(status(2, true), 2));
  EXPECT_TRUE(f.path_events().empty());
  // This packet number is higher than the earlier ones, yet the status is older. The frame's own
  // sequence number decides, not the order of packets.
  ASSERT_TRUE(f.frames(status(1, false), 3));
  EXPECT_TRUE(f.path_events().empty());
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId::ZERO).remote_status,
            (std::pair{uint64_t(2), PathStatus::Backup}));
  ASSERT_TRUE(f.frames(status(4, false), 4));
  auto pe = f.path_events();
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(std::get<path_event::RemoteStatus>(pe[0]).status, PathStatus::Available);
}

TEST(ExtensionFrames, MaxPathIdAndCidRequests) {
  Multipath f;
  // Lowered by hand so that the 5 below is sure to be a rise.
  ConnectionInternals::remote_max_path_id(*f.conn) = 1;
  ASSERT_TRUE(f.frames(frame_bytes({frame::MaxPathId{PathId(5)}}), 1));
  EXPECT_EQ(ConnectionInternals::remote_max_path_id(*f.conn), 5u);
  EXPECT_TRUE(f.endpoint_events().empty());  // local maximum 1 already has its CIDs
  // The limit only grows. A repeated 5 and a late 3 are both accepted without error and leave it
  // at 5, since reordered packets can deliver old values.
  ASSERT_TRUE(f.frames(frame_bytes({frame::MaxPathId{PathId(5)}}), 2));
  ASSERT_TRUE(f.frames(frame_bytes({frame::MaxPathId{PathId(3)}}), 3));
  EXPECT_EQ(ConnectionInternals::remote_max_path_id(*f.conn), 5u);

  f.open_path1();
  f.endpoint_events();
  // This raises the local maximum from 1 to 2. CIDs are therefore asked for PathId 2 alone, the
  // first identifier that has none yet.
  ASSERT_TRUE(f.frames(abandon(1, 0), 4));
  std::vector<PathId> asked;
  // Abandoning a path also queues an event to forget its reset tokens, so the requests for
  // identifiers are picked out by type.
  for (auto& e : f.endpoint_events())
    if (auto* n = std::get_if<EndpointEvent::NeedIdentifiers>(&e.value)) asked.push_back(n->path_id);
  EXPECT_EQ(asked, std::vector<PathId>{PathId(2)});
}

TEST(ExtensionFrames, ObservedAddress) {
  Multipath f;
  // Both halves are needed: this side must want reports and the peer must have offered to send
  // them. GateTable shows the refusal when the local half is absent.
  f.tc->address_discovery_role.receive = true;
  ConnectionInternals::peer_params(*f.conn).address_discovery_role.send = true;
  // PathId 0 is reported open from the start: the address is published at once.
  ASSERT_TRUE(f.frames(observed(1, "198.51.100.9:4000"), 1));
  auto pe = f.path_events();
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(std::get<path_event::ObservedAddr>(pe[0]).addr, addr("198.51.100.9:4000"));
  // The same report again changes nothing.
  ASSERT_TRUE(f.frames(observed(1, "198.51.100.9:4000"), 2));
  EXPECT_TRUE(f.path_events().empty());

  // A path not yet validated only stores it.
  f.open_path1();
  f.path_events();
  // Sequence 1 was already used on PathId 0, yet this report is stored, because each path keeps
  // its own last sequence number. Packet numbers are also separate for each path.
  ASSERT_TRUE(f.frames_on(PathId(1), f.np2, 1, observed(1, "198.51.100.9:4001")));
  EXPECT_TRUE(f.path_events().empty());
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId(1)).observed_address->second, addr("198.51.100.9:4001"));

  // From another remote it waits for the packet's migration step, which applies it to the new record.
  ASSERT_TRUE(f.frames_on(PathId(1), f.np, 2, cat({observed(2, "198.51.100.9:4002"), frame_bytes({frame::Ping{}})})));
  // The PING makes this more than a probing packet, so it moves the path to the new remote. The
  // waiting report is taken up in that step, leaving nothing pending.
  EXPECT_FALSE(ConnectionInternals::pending_observed_address(*f.conn).has_value());
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId(1)).network_path, f.np);
  pe = f.path_events();
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(std::get<path_event::ObservedAddr>(pe[0]).addr, addr("198.51.100.9:4002"));
  // Without a migration (migration off) the report is dropped with its packet.
  f.sc->migration = false;
  // Sequence 3 is newer than the stored 2, so the report is not dropped for being stale. The
  // address stays at port 4002 because the packet comes from a remote the path may no longer move
  // to.
  ASSERT_TRUE(f.frames_on(PathId(1), f.np2, 3, cat({observed(3, "198.51.100.9:4003"), frame_bytes({frame::Ping{}})})));
  EXPECT_TRUE(f.path_events().empty());
  EXPECT_EQ(ConnectionInternals::path_data(*f.conn, PathId(1)).observed_address->second, addr("198.51.100.9:4002"));
}

TEST(ExtensionFrames, ReachOutRounds) {
  Multipath f;
  // The expected delay below is computed from this same value, so the two must be changed
  // together.
  f.tc->initial_rtt = 333ms;
  ConnectionInternals::nat_traversal(*f.conn).emplace(2, 2);
  const Timer retry = Timer::conn(ConnTimer::NatTraversalProbeRetry);
  ASSERT_TRUE(f.frames(reach_out(2, "203.0.113.5:77"), 1));
  const auto delay = ConnectionInternals::nat_traversal(*f.conn)->retry_delay(333ms);
  // The delay is optional, so it is checked before it is dereferenced. The frame was handled at
  // t0, the default time, which is why the timer is expected at t0 plus the delay.
  ASSERT_TRUE(delay);
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(retry), t0 + *delay);

  // Stopped by hand so that a restart would be visible. Round 1 comes after round 2 and must not
  // start probing again, though the frame itself is accepted.
  ConnectionInternals::timers(*f.conn).stop(retry);
  ASSERT_TRUE(f.frames(reach_out(1, "203.0.113.6:77"), 2));  // an older round
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(retry));
}

TEST(ExtensionFrames, PathRetireConnectionIdWithoutMultipath) {
  Multipath f(false);
  auto& logs = LogCapture::start("debug");
  // Unlike the frames in GateTable, this one is not refused when multipath is off. A path that
  // does not exist has no CID to retire, so the frame is logged and otherwise ignored.
  ASSERT_TRUE(f.frames(frame_bytes({frame::RetireConnectionId{PathId(3), 0}}), 1));
  EXPECT_EQ(logs.count("RETIRE_CONNECTION_ID for unknown path"), 1u);
}

}  // namespace

namespace {
using namespace conn_test;

// The client hands out CIDs for PathId 1 before using it; the path then opens with them.
TEST(ExtensionFrames, CidSupplyPerPath) {
  Multipath f;
  // Two CIDs, 0x90 and 0x91, each with its own reset token and in its own packet. The first
  // becomes the active one and the second is left as the spare that has_next reports.
  for (uint64_t seq : {0, 1}) {
    ResetToken token;
    token.bytes.fill(uint8_t(0x80 + seq));
    ASSERT_TRUE(f.frames(frame_bytes({frame::NewConnectionId{PathId(1), seq, 0, cid_of(uint8_t(0x90 + seq)), token}}),
                         1 + seq));
  }
  ASSERT_TRUE(ConnectionInternals::remote_cids(*f.conn).contains(PathId(1)));
  // Refers to the connection's own queue, so it is read before the packet below opens the path and
  // may change it.
  const CidQueue& q = ConnectionInternals::remote_cids(*f.conn).at(PathId(1));
  EXPECT_EQ(q.active(), cid_of(0x90));
  EXPECT_TRUE(q.has_next());
  auto& logs = LogCapture::start("debug");
  // The first packet on PathId 1 opens the path. The warning about missing CIDs must stay silent,
  // since the queue was filled beforehand.
  f.receive(PathId(1), f.np2, 0, frame_bytes({frame::Ping{}}));
  EXPECT_TRUE(ConnectionInternals::paths(*f.conn).contains(PathId(1)));
  EXPECT_EQ(logs.count("Remote opened path without issuing CIDs"), 0u);
}
}  // namespace

}  // namespace extension_frames_test_file
