// Reassembly of out-of-order, duplicated and overlapping data, ordered and unordered.
#include "velk-proto/connection/assembler.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "stream_test_util.hpp"

namespace assembler_test_file {

using velk_proto::connection::Chunk;
using velk_proto::connection::ReassemblyBuffer;
using velk_proto::connection::ReceivedRanges;
using test_streams::pattern;

namespace {

std::string read_all_ordered(ReassemblyBuffer& b, std::size_t max = SIZE_MAX) {
  std::string s;
  while (auto c = b.read(max, true)) s.append(c->bytes.as_string_view());
  return s;
}

common::Bytes text(std::string_view s) { return common::Bytes::copy_from(s); }

}  // namespace

TEST(ReassemblyBuffer, OrderedCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> inserts;
    std::string expect;
  };
  const Case cases[] = {
      {"in order", {{0, "abc"}, {3, "def"}}, "abcdef"},
      {"reversed", {{3, "def"}, {0, "abc"}}, "abcdef"},
      {"duplicate", {{0, "abc"}, {0, "abc"}, {3, "def"}}, "abcdef"},
      {"overlap", {{0, "abcd"}, {2, "cdef"}}, "abcdef"},
      {"contained", {{0, "abcdef"}, {2, "cd"}}, "abcdef"},
      {"gap", {{0, "ab"}, {4, "ef"}}, "ab"},
      {"empty frame", {{0, ""}, {0, "ab"}}, "ab"},
  };
  for (const auto& c : cases) {
    ReassemblyBuffer b;
    for (const auto& [off, s] : c.inserts) b.insert(off, text(s), s.size());
    EXPECT_EQ(read_all_ordered(b), c.expect) << c.name;
  }
}

TEST(ReassemblyBuffer, OrderedDropsDataBelowReadOffset) {
  ReassemblyBuffer b;
  b.insert(0, text("abcd"), 4);
  EXPECT_EQ(read_all_ordered(b), "abcd");
  b.insert(0, text("abcd"), 4);  // wholly read: dropped
  EXPECT_EQ(b.buffered(), 0u);
  b.insert(2, text("cdef"), 4);  // straddles: cut to start at 4
  EXPECT_EQ(b.buffered(), 2u);
  EXPECT_EQ(read_all_ordered(b), "ef");
  EXPECT_EQ(b.bytes_read(), 6u);
  EXPECT_EQ(b.end(), 6u);
}

TEST(ReassemblyBuffer, OrderedReadRespectsMaxLength) {
  ReassemblyBuffer b;
  b.insert(0, text("abcdef"), 6);
  auto c = b.read(4, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset, 0u);
  EXPECT_EQ(c->bytes.as_string_view(), "abcd");
  c = b.read(4, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset, 4u);
  EXPECT_EQ(c->bytes.as_string_view(), "ef");
  EXPECT_FALSE(b.read(4, true));
}

// Reads smaller than the chunks (an application with a small buffer) keep in-order data on the
// sorted array; only data that overlaps differently cut chunks needs the heap.
TEST(ReassemblyBuffer, PartialReadsKeepInOrderDataSorted) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> inserts;
    bool sorted_after;
  };
  const Case cases[] = {
      {"in order", {{0, "abcdefgh"}, {8, "ijklmnop"}, {16, "qrstuvwx"}}, true},
      {"overlapping", {{0, "abcdefgh"}, {2, "cdefghijkl"}, {12, "mnopqrstuvwx"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReassemblyBuffer b;
    for (const auto& [off, s] : c.inserts) b.insert(off, text(s), s.size());
    std::string got;
    auto first = b.read(5, true);
    ASSERT_TRUE(first);
    got.append(first->bytes.as_string_view());
    EXPECT_EQ(b.in_offset_order(), c.sorted_after);
    got += read_all_ordered(b, 3);
    EXPECT_EQ(got, "abcdefghijklmnopqrstuvwx");
    EXPECT_EQ(b.buffered(), 0u);
  }
}

TEST(ReassemblyBuffer, ChunksShareThePacketBuffer) {
  ReassemblyBuffer b;
  common::Bytes packet = text("xxhelloyy");
  b.insert(0, packet.slice(2, 7), packet.size());
  auto c = b.read(100, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bytes.data(), packet.data() + 2);  // no copy
}

TEST(ReassemblyBuffer, UnorderedDeliversEachByteOnce) {
  ReassemblyBuffer b;
  ASSERT_TRUE(b.ensure_ordering(false));
  b.insert(4, text("efgh"), 4);
  b.insert(0, text("abcdef"), 6);  // only [0, 4) is new
  b.insert(2, text("cdefgh"), 6);  // nothing new
  std::map<uint64_t, std::string> got;
  while (auto c = b.read(SIZE_MAX, false)) got[c->offset] = std::string(c->bytes.as_string_view());
  std::string joined;
  for (auto& [off, s] : got) {
    EXPECT_EQ(off, joined.size());
    joined += s;
  }
  EXPECT_EQ(joined, "abcdefgh");
  EXPECT_EQ(b.bytes_read(), 8u);
}

TEST(ReassemblyBuffer, SwitchToUnorderedKeepsWhatWasRead) {
  ReassemblyBuffer b;
  b.insert(0, text("abc"), 3);
  b.insert(6, text("ghi"), 3);
  EXPECT_EQ(read_all_ordered(b), "abc");
  ASSERT_TRUE(b.ensure_ordering(false));
  b.insert(0, text("abcdef"), 6);  // only [3, 6) is new
  std::string all;
  std::vector<uint64_t> offsets;
  while (auto c = b.read(SIZE_MAX, false)) {
    offsets.push_back(c->offset);
    all += std::string(c->bytes.as_string_view());
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{3, 6}));
  EXPECT_EQ(all, "defghi");
  EXPECT_FALSE(b.ensure_ordering(true));  // ordered after unordered is refused
  EXPECT_TRUE(b.ensure_ordering(false));
}

TEST(ReassemblyBuffer, CompactionBoundsMemoryAndKeepsContent) {
  // 1-byte chunks each pinning a 1200-byte packet.
  ReassemblyBuffer b;
  const std::size_t n = 20000;
  common::Bytes src = pattern(0, n);
  for (std::size_t i = 1; i < n; ++i) {  // everything but byte 0, so nothing is readable yet
    b.insert(i, src.slice(i, i + 1), 1200);
    ASSERT_LE(b.allocated(), b.threshold() + b.held()) << i;
  }
  b.insert(0, src.slice(0, 1), 1200);
  std::string got = read_all_ordered(b);
  EXPECT_EQ(got, std::string(src.as_string_view()));
  EXPECT_EQ(b.allocated(), 0u);
  EXPECT_EQ(b.buffered(), 0u);
}

TEST(ReassemblyBuffer, DuplicatesDoNotGrowMemoryWithoutBound) {
  ReassemblyBuffer b;
  common::Bytes src = pattern(0, 1000);
  for (int i = 0; i < 100000; ++i) {
    b.insert(1, src.slice(1, 1000), 1200);  // the same gapped data again and again
    ASSERT_LE(b.allocated(), b.threshold() + b.held());
  }
  EXPECT_LE(b.chunk_count(), 100u);
  b.insert(0, src.slice(0, 1), 1200);
  EXPECT_EQ(read_all_ordered(b), std::string(src.as_string_view()));
}

// Many small frames in hostile orders: every insert stays logarithmic (a quadratic buffer would
// take hours here).
TEST(ReassemblyBuffer, HostileSmallFramesStayLinear) {
  for (bool ordered : {true, false}) {
    ReassemblyBuffer b;
    if (!ordered) {
      ASSERT_TRUE(b.ensure_ordering(false));
    }
    const uint64_t n = 400000;
    common::Bytes src = pattern(0, n);
    // Every other byte, from the end down, then each again, then the rest.
    for (int rep = 0; rep < 2; ++rep)
      for (int64_t i = int64_t(n) - 1; i >= 1; i -= 2) b.insert(uint64_t(i), src.slice(i, i + 1), 3);
    for (uint64_t i = 0; i < n; i += 2) b.insert(i, src.slice(i, i + 1), 3);
    ASSERT_LE(b.allocated(), b.threshold() + b.held());
    uint64_t total = 0;
    while (auto c = b.read(SIZE_MAX, ordered)) {
      ASSERT_TRUE(std::equal(c->bytes.begin(), c->bytes.end(), src.data() + c->offset));
      total += c->bytes.size();
    }
    EXPECT_EQ(total, n);
  }
}

// One-byte STREAM frames at every other offset of a stream's 1.25 MB window, byte 0 held back,
// 150 frames (8 bytes each on the wire) to a 1200-byte packet whose buffer each frame's byte is a
// slice of. The packets are gone once their frames are in: the buffer holds what it was given
// for a fixed cost per chunk, pins no packet, and its compactions stay amortised O(1) per frame.
TEST(ReassemblyBuffer, TinyFramesOfRealPacketsCostBoundedWorkAndMemory) {
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered);
    // The unordered reader keeps the same structure plus its set of ranges: a smaller window.
    const uint64_t window = ordered ? 1250000 : 250000;
    const std::size_t per_packet = 150;
    const std::size_t before = test_alloc::live_bytes();
    {
      ReassemblyBuffer b;
      if (!ordered) {
        ASSERT_TRUE(b.ensure_ordering(false));
      }
      uint64_t inserts = 0;
      auto send = [&](uint64_t first) {
        common::Bytes packet;
        for (uint64_t off = first, i = 0; off < window; off += 2, ++i) {
          if (i % per_packet == 0) packet = pattern(off, 1200);
          const std::size_t at = (i % per_packet) * 8 + 7;
          b.insert(off, packet.slice(at, at + 1), packet.size());
          ++inserts;
        }
      };
      // Per chunk: its heap entry, its own small buffer and, unordered, its entry in the set of
      // received ranges.
      const std::size_t per_chunk = 3 * ReassemblyBuffer::kChunkCost;
      send(1);
      const std::size_t chunks = window / 2;
      EXPECT_EQ(b.held(), chunks);
      EXPECT_EQ(b.chunk_count(), chunks);
      EXPECT_EQ(b.allocated(), b.held());  // no packet pinned
      EXPECT_LE(test_alloc::live_bytes(), before + 2 * chunks + per_chunk * chunks);
      if (ordered) {
        send(1);  // every frame again: copies of what the sorted array holds are dropped
        EXPECT_EQ(b.chunk_count(), chunks);
        EXPECT_LE(test_alloc::live_bytes(), before + 2 * chunks + per_chunk * chunks);
      }
      send(0);  // the gaps, byte 0 first
      EXPECT_LE(b.compaction_work(), 4 * inserts);
      uint64_t total = 0;
      bool intact = true;
      while (auto c = b.read(SIZE_MAX, ordered)) {
        total += c->bytes.size();
        for (std::size_t i = 0; i < c->bytes.size(); ++i) {
          // The byte each frame carried: its packet's pattern at its slot.
          const uint64_t off = c->offset + i, slot = (off / 2) % per_packet;
          const uint64_t x = off - 2 * slot + slot * 8 + 7;
          intact &= c->bytes[i] == uint8_t(x * 131 + (x >> 8));
        }
      }
      EXPECT_TRUE(intact);
      EXPECT_EQ(total, window);
    }
    EXPECT_EQ(test_alloc::live_bytes(), before);
  }
}

TEST(ReceivedRanges, InsertReportsOnlyNewParts) {
  ReceivedRanges r;
  r.insert(10, 20);
  r.insert(30, 40);
  std::vector<std::pair<uint64_t, uint64_t>> parts;
  r.insert_new_parts(5, 45, [&](uint64_t s, uint64_t e) { parts.emplace_back(s, e); });
  EXPECT_EQ(parts, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 10}, {20, 30}, {40, 45}}));
  EXPECT_EQ(r.len(), 1u);
  EXPECT_TRUE(r.contains(5));
  EXPECT_TRUE(r.contains(44));
  EXPECT_FALSE(r.contains(45));
}

// Random fragmentation, overlaps, duplicates and read sizes against the source bytes.
TEST(ReassemblyBuffer, RandomizedAgainstModel) {
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 200; ++round) {
    const bool ordered = round % 2 == 0;
    const std::size_t n = 1 + rng() % 30000;
    common::Bytes src = pattern(round, n);
    ReassemblyBuffer b;
    if (!ordered) {
      ASSERT_TRUE(b.ensure_ordering(false));
    }
    // Fragments covering everything, plus random overlapping duplicates, shuffled.
    std::vector<std::pair<std::size_t, std::size_t>> frags;
    for (std::size_t pos = 0; pos < n;) {
      std::size_t len = std::min<std::size_t>(n - pos, 1 + rng() % (rng() % 4 == 0 ? 3 : 1500));
      frags.emplace_back(pos, len);
      pos += len;
    }
    std::size_t extra = frags.size() / 2;
    for (std::size_t i = 0; i < extra; ++i) {
      std::size_t s = rng() % n;
      frags.emplace_back(s, std::min<std::size_t>(n - s, 1 + rng() % 2000));
    }
    std::shuffle(frags.begin(), frags.end(), rng);

    std::vector<int> seen(n, 0);
    std::size_t next_ordered = 0;
    auto check_chunk = [&](const Chunk& c) {
      ASSERT_LE(c.offset + c.bytes.size(), n);
      ASSERT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), src.data() + c.offset));
      if (ordered) {
        ASSERT_EQ(c.offset, next_ordered);
        next_ordered += c.bytes.size();
      }
      for (std::size_t i = 0; i < c.bytes.size(); ++i) ASSERT_EQ(seen[c.offset + i]++, 0);
    };
    for (auto [s, len] : frags) {
      std::size_t alloc = rng() % 3 == 0 ? 1200 : len + rng() % 64;
      b.insert(s, src.slice(s, s + len), alloc);
      ASSERT_LE(b.allocated(), b.threshold() + b.held());
      if (rng() % 3 == 0) {
        std::size_t max = 1 + rng() % 3000;
        while (auto c = b.read(max, ordered)) {
          check_chunk(*c);
          if (rng() % 2) break;
        }
      }
    }
    while (auto c = b.read(1 + rng() % 3000, ordered)) check_chunk(*c);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), std::ptrdiff_t(n)) << "round " << round;
    EXPECT_EQ(b.bytes_read(), n);
    EXPECT_EQ(b.buffered(), 0u);
    EXPECT_EQ(b.allocated(), 0u);
  }
}

}  // namespace assembler_test_file
