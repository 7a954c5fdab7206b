// The peer table: one connection per peer and transport, the newest one winning, and unregister
// by connection identity.
#include <algorithm>

#include <gtest/gtest.h>

#include "orvanta-p2p/server/connection/h2/record.hpp"
#include "orvanta-p2p/server/peer_table.hpp"

namespace peer_table_test_file {

namespace {

using namespace orvanta_p2p::server;
using connection::PeerConnectionError;
using connection::PeerHandle;
using connection::Transport;
using connection::h2::H2PeerConnection;

PubKey key(uint8_t b) {
  PubKey k;
  k.bytes.fill(b);
  return k;
}

std::shared_ptr<H2PeerConnection> record(uint8_t b) {
  return H2PeerConnection::create(key(b), connection::h2::H2Link{std::nullopt, common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 9), nullptr},
                                  connection::PeerRegistration{endpoint::PeerHandleId::next(), {}, {}, {}, ServerSettings{}, nullptr});
}

std::vector<uint64_t> ids(const PeerTable& t, const PubKey& k) {
  std::vector<uint64_t> out;
  t.for_each([&](const PubKey& pk, const PeerEntry& e) {
    if (pk != k) return;
    for (const auto& s : e.slots) out.push_back(s ? (*s)->stable_id() : 0);
  });
  return out;
}

TEST(PeerTable, ASecondConnectionOfTheSameTransportReplacesTheFirst) {
  PeerTable table;
  auto first = record(1);
  auto second = record(1);
  auto first_handle = PeerHandle::adopt(first);
  EXPECT_FALSE(table.register_connection(key(1), first_handle.clone_handle()).has_value());
  auto replaced = table.register_connection(key(1), PeerHandle::adopt(second));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ((*replaced)->stable_id(), first->stable_id());
  EXPECT_EQ(ids(table, key(1)), (std::vector<uint64_t>{0, second->stable_id()}));

  // The replaced handle belongs to the caller: dropping it gives its count back, and the table
  // keeps none of the first connection.
  replaced.reset();
  EXPECT_FALSE(first->is_closed());
  first_handle.reset();
  EXPECT_TRUE(first->is_closed());
  EXPECT_FALSE(second->is_closed());
}

TEST(PeerTable, UnregisterClearsOnlyTheSlotThatStillHoldsTheConnection) {
  struct Case {
    const char* name;
    uint8_t pk;
    bool use_first;  // unregister the replaced (first) connection instead of the current one
    Transport transport;
    std::size_t entries_after;
  };
  const Case cases[] = {
      {"replaced connection leaves its successor", 1, true, Transport::H2, 1},
      {"current connection removes the entry", 1, false, Transport::H2, 0},
      {"wrong transport changes nothing", 1, false, Transport::H3, 1},
      {"unknown key changes nothing", 9, false, Transport::H2, 1},
  };
  for (const auto& c : cases) {
    PeerTable table;
    auto first = record(1);
    auto second = record(1);
    table.register_connection(key(1), PeerHandle::adopt(first));
    table.register_connection(key(1), PeerHandle::adopt(second));
    table.unregister(key(c.pk), c.use_first ? first->stable_id() : second->stable_id(), c.transport);
    EXPECT_EQ(table.len(), c.entries_after) << c.name;
    if (c.entries_after == 1) {
      EXPECT_EQ(ids(table, key(1))[1], second->stable_id()) << c.name;
    }
  }
}

// A connection without a /signal claim is kept apart until its claim moves it into its slot or
// its end lets it go; only a walk that asks for such connections sees them.
TEST(PeerTable, UnclaimedConnectionsLeaveWithTheirClaimOrTheirEnd) {
  PeerTable table;
  auto claiming = record(1);
  auto ending = record(2);
  auto claiming_handle = PeerHandle::adopt(claiming);
  auto ending_handle = PeerHandle::adopt(ending);
  table.add_unclaimed(claiming_handle.clone_handle());
  table.add_unclaimed(ending_handle.clone_handle());
  auto unclaimed = [&] {
    std::vector<uint64_t> out;
    table.for_each([](const PubKey&, const PeerEntry&) {}, [&](const PeerHandle& h) { out.push_back(h->stable_id()); });
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(unclaimed(), (std::vector<uint64_t>{claiming->stable_id(), ending->stable_id()}));
  EXPECT_EQ(table.len(), 0u);

  EXPECT_FALSE(table.register_connection(key(1), claiming_handle.clone_handle()).has_value());
  EXPECT_EQ(unclaimed(), (std::vector<uint64_t>{ending->stable_id()}));
  EXPECT_EQ(ids(table, key(1)), (std::vector<uint64_t>{0, claiming->stable_id()}));

  // The end: the table lets go of its handle, which is not the connection's last.
  table.unregister(key(2), ending->stable_id(), Transport::H2);
  EXPECT_TRUE(unclaimed().empty());
  EXPECT_FALSE(ending->is_closed());
  ending_handle.reset();
  EXPECT_TRUE(ending->is_closed());
  EXPECT_FALSE(claiming->is_closed());
}

TEST(PeerTable, UnregisterOnAnEmptyTableIsHarmless) {
  PeerTable table;
  table.unregister(key(3), 42, Transport::H2);
  table.unregister(key(3), 42, Transport::H3);
  EXPECT_EQ(table.len(), 0u);
}

TEST(PeerTable, ReleasingTheLastHandleInTheTableClosesTheConnection) {
  PeerTable table;
  auto r = record(2);
  table.register_connection(key(2), PeerHandle::adopt(r));
  EXPECT_FALSE(r->is_closed());
  table.unregister(key(2), r->stable_id(), Transport::H2);
  EXPECT_TRUE(r->is_closed());
  EXPECT_TRUE(r->lock()->close_reason->is<PeerConnectionError::ConnectionClosed>());
}

// A handle is an owning pointer whose own count is the handle count: it reads back as its
// record, a plain reference from it shares the record's ownership without counting, a moved-from
// or reset handle is none and gives nothing back, and only the last of the handles ends the
// connection, once.
TEST(PeerHandle, CountsHandlesOnlyAndEndsTheConnectionWithTheLast) {
  auto r = record(4);
  PeerHandle none;
  EXPECT_FALSE(none);
  none.reset();

  PeerHandle handle = PeerHandle::adopt(r);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->transport(), Transport::H2);
  EXPECT_EQ(handle.h2(), r.get());
  EXPECT_EQ(handle.h3(), nullptr);
  EXPECT_EQ(handle->stable_id(), r->stable_id());
  EXPECT_EQ(handle->peer_key(), key(4));

  // A plain reference shares the record's ownership and takes no count.
  std::weak_ptr<H2PeerConnection> weak = r;
  std::shared_ptr<H2PeerConnection> plain = handle.h2_record();
  EXPECT_EQ(plain.get(), r.get());
  // The other transport's reference owns nothing: it would otherwise keep the record alive.
  EXPECT_EQ(handle.h3_record(), nullptr);
  EXPECT_EQ(handle.h3_record().use_count(), 0);

  PeerHandle moved = std::move(handle);
  EXPECT_FALSE(handle);
  handle.reset();  // a moved-from handle gives nothing back
  EXPECT_FALSE(r->is_closed());
  PeerHandle again = moved.clone_handle();
  moved = std::move(again);  // the overwritten handle's count goes back, the connection stays
  EXPECT_FALSE(r->is_closed());
  PeerHandle extra = moved.clone_handle();
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_FALSE(r->is_closed());
  extra.reset();  // the last one
  EXPECT_TRUE(r->is_closed());
  EXPECT_EQ(r->lock()->protocol.events.size(), 1u) << "one Closed";

  // Nothing of the handles owns the record any more: its last owners free it.
  r.reset();
  EXPECT_FALSE(weak.expired());
  plain.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace

}  // namespace peer_table_test_file
