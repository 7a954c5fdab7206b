// The peer table: one connection per peer and transport, the newest one winning, and unregister
// by connection identity.
#include <gtest/gtest.h>

#include "orvanta-p2p/server/peer_table.hpp"

namespace peer_table_test_file {

namespace {

using namespace orvanta_p2p::server;
using connection::PeerConnectionError;
using connection::h2::H2PeerConnection;

PubKey key(uint8_t b) {
  PubKey k;
  k.bytes.fill(b);
  return k;
}

std::shared_ptr<H2PeerConnection> record(uint8_t b) {
  return H2PeerConnection::create(key(b), std::nullopt, common::SocketAddr(common::IpAddr::v4(127, 0, 0, 1), 9), nullptr,
                                  ServerSettings{}, endpoint::PeerHandleId::next());
}

uint64_t handles(const std::shared_ptr<H2PeerConnection>& r) { return r->lock()->handle_count; }

std::vector<uint64_t> ids(const PeerTable& t, const PubKey& k) {
  std::vector<uint64_t> out;
  t.for_each([&](const PubKey& pk, const PeerEntry& e) {
    if (pk != k) return;
    for (const auto& s : e.slots) out.push_back(s ? s->stable_id() : 0);
  });
  return out;
}

TEST(PeerTable, ASecondConnectionOfTheSameTransportReplacesTheFirst) {
  PeerTable table;
  auto first = record(1);
  auto second = record(1);
  EXPECT_FALSE(table.register_connection(key(1), kSlotH2, first->clone_handle()).has_value());
  auto replaced = table.register_connection(key(1), kSlotH2, second->clone_handle());
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->stable_id(), first->stable_id);
  EXPECT_EQ(ids(table, key(1)), (std::vector<uint64_t>{0, second->stable_id}));

  // The replaced handle belongs to the caller: dropping it gives its count back.
  EXPECT_EQ(handles(first), 2u);
  replaced.reset();
  EXPECT_EQ(handles(first), 1u);
  EXPECT_FALSE(first->is_closed());
}

TEST(PeerTable, UnregisterClearsOnlyTheSlotThatStillHoldsTheConnection) {
  struct Case {
    const char* name;
    uint8_t pk;
    bool use_first;  // unregister the replaced (first) connection instead of the current one
    bool h2;
    std::size_t entries_after;
  };
  const Case cases[] = {
      {"replaced connection leaves its successor", 1, true, true, 1},
      {"current connection removes the entry", 1, false, true, 0},
      {"wrong transport changes nothing", 1, false, false, 1},
      {"unknown key changes nothing", 9, false, true, 1},
  };
  for (const auto& c : cases) {
    PeerTable table;
    auto first = record(1);
    auto second = record(1);
    table.register_connection(key(1), kSlotH2, first->clone_handle());
    table.register_connection(key(1), kSlotH2, second->clone_handle());
    table.unregister(key(c.pk), c.use_first ? first->stable_id : second->stable_id, c.h2);
    EXPECT_EQ(table.len(), c.entries_after) << c.name;
    if (c.entries_after == 1) {
      EXPECT_EQ(ids(table, key(1))[1], second->stable_id) << c.name;
    }
  }
}

TEST(PeerTable, UnregisterOnAnEmptyTableIsHarmless) {
  PeerTable table;
  table.unregister(key(3), 42, true);
  table.unregister(key(3), 42, false);
  EXPECT_EQ(table.len(), 0u);
}

TEST(PeerTable, ReleasingTheLastHandleInTheTableClosesTheConnection) {
  PeerTable table;
  auto r = record(2);
  table.register_connection(key(2), kSlotH2, r->clone_handle());
  r->release_handle();  // the handle `create` returned
  EXPECT_FALSE(r->is_closed());
  table.unregister(key(2), r->stable_id, true);
  EXPECT_TRUE(r->is_closed());
  EXPECT_TRUE(r->lock()->close_reason->is<PeerConnectionError::ConnectionClosed>());
}

// A handle keeps its record's kind beside the pointer: it reads back as that record, shares its
// ownership, and gives its count back exactly once, however it was moved.
TEST(PeerConnectionHandle, KeepsItsRecordAndGivesItsCountBackOnce) {
  auto r = record(4);
  PeerConnection handle = r->clone_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle.kind(), PeerConnection::Kind::H2);
  EXPECT_EQ(handle.h2(), r.get());
  EXPECT_EQ(handle.h3(), nullptr);
  EXPECT_EQ(handle.stable_id(), r->stable_id);
  EXPECT_EQ(handles(r), 2u);

  // A plain reference shares the record's ownership and takes no count.
  std::weak_ptr<H2PeerConnection> weak = r;
  std::shared_ptr<H2PeerConnection> plain = handle.h2_record();
  EXPECT_EQ(plain.get(), r.get());
  EXPECT_EQ(handle.h3_record(), nullptr);
  // The other transport's reference owns nothing: it would otherwise keep the record alive.
  EXPECT_EQ(handle.h3_record().use_count(), 0);
  EXPECT_EQ(handles(r), 2u);

  PeerConnection moved = std::move(handle);
  EXPECT_FALSE(handle);
  handle.reset();  // a moved-from handle gives nothing back
  EXPECT_EQ(handles(r), 2u);
  PeerConnection again = moved.clone_handle();
  EXPECT_EQ(handles(r), 3u);
  moved = std::move(again);  // the overwritten handle's count goes back
  EXPECT_EQ(handles(r), 2u);
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(handles(r), 1u);
  moved.reset();
  EXPECT_EQ(handles(r), 1u);

  // Nothing of the handles owns the record any more: its last owners free it.
  r->release_handle();  // the handle `create` returned
  r.reset();
  EXPECT_FALSE(weak.expired());
  plain.reset();
  EXPECT_TRUE(weak.expired());
}

// A table slot's empty state is an empty handle: take leaves it empty and says none the second time.
TEST(PeerConnectionHandle, TableSlotTakesAndResets) {
  auto r = record(5);
  connection::PeerSlot slot;
  EXPECT_FALSE(slot);
  EXPECT_FALSE(slot.take().has_value());
  slot.emplace(r->clone_handle());
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->h2(), r.get());
  auto taken = slot.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(slot);
  EXPECT_EQ(handles(r), 2u);
  slot.emplace(std::move(*taken));
  slot.reset();
  EXPECT_FALSE(slot);
  EXPECT_EQ(handles(r), 1u);
}

}  // namespace

}  // namespace peer_table_test_file
