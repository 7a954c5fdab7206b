// The path list of an HTTP/3 peer record: ids in order with their statuses, the first in place and
// the others in a list of their own, whatever order they come and go in.
#include <gtest/gtest.h>

#include <vector>

#include "orvanta-p2p/server/connection/h3/record.hpp"

namespace known_paths_test_file {

namespace {

using orvanta_p2p::server::connection::h3::KnownPaths;

std::vector<uint32_t> ids(const KnownPaths& p) {
  std::vector<uint32_t> out;
  for (const auto& [id, status] : p) out.push_back(id);
  return out;
}

TEST(KnownPaths, KeepsIdsInOrderThroughAddsAndRemoves) {
  struct Step {
    bool add;
    uint32_t id;
    std::vector<uint32_t> after;
  };
  const Step steps[] = {
      {true, 0, {0}},          {true, 0, {0}},          // added once
      {true, 2, {0, 2}},       {true, 1, {0, 1, 2}},    // in the list, in order
      {false, 0, {1, 2}},      {true, 0, {0, 1, 2}},    // the first goes and comes back in front
      {false, 1, {0, 2}},      {false, 7, {0, 2}},      // an unknown id changes nothing
      {false, 2, {0}},         {false, 0, {}},          // down to none
      {true, 5, {5}},          {true, 3, {3, 5}},       // a smaller id takes the first place
  };
  KnownPaths p;
  EXPECT_TRUE(p.empty());
  for (const auto& s : steps) {
    if (s.add) p.add(s.id);
    else p.remove(s.id);
    EXPECT_EQ(ids(p), s.after) << (s.add ? "add " : "remove ") << s.id;
    EXPECT_EQ(p.size(), s.after.size());
  }
}

TEST(KnownPaths, StatusFollowsItsPathWhenOthersMove) {
  using Status = std::optional<velk::PathStatus>;
  KnownPaths p;
  p.add(1);
  p.add(4);
  p.set_status(4, velk::PathStatus::Backup);
  p.set_status(9, velk::PathStatus::Available);  // not there: nothing
  p.add(0);  // 1 and 4 move back one place
  EXPECT_EQ(ids(p), (std::vector<uint32_t>{0, 1, 4}));
  ASSERT_TRUE(p.find(0) && p.find(1) && p.find(4));
  EXPECT_EQ(p.find(0)->second, Status());
  EXPECT_EQ(p.find(1)->second, Status());
  EXPECT_EQ(p.find(4)->second, Status(velk::PathStatus::Backup));
  EXPECT_EQ(p.find(9), nullptr);
  p.remove(0);
  p.remove(1);  // 4 becomes the first, with its status
  ASSERT_EQ(ids(p), (std::vector<uint32_t>{4}));
  EXPECT_EQ(p.find(4)->second, Status(velk::PathStatus::Backup));
  EXPECT_EQ(p.find(1), nullptr);
}

}  // namespace

}  // namespace known_paths_test_file
