/*
 * Checks how a receive batch turns the messages of one socket poll into single datagrams. A fake
 * socket fills the buffers it is offered from a script, and lengths() runs one prepare and walks
 * the cursor to the end, returning the datagram sizes in order. The tests cover splitting by
 * stride, the buffer growth that the socket's segment count causes, and dropping truncated
 * messages.
 */
#include "masque/proxy/recv_batch.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"

namespace recv_batch_test_file {

using common::IpAddr;
using common::SocketAddr;
using namespace masque::proxy;

namespace {

// A socket that hands out scripted messages.
struct FakeSocket : velk_udp::DatagramSocket {
  struct Msg {
    std::size_t len;
    std::size_t stride;
    bool truncated = false;
  };
  std::vector<Msg> msgs;
  std::size_t segments = 1;
  std::size_t last_slice_len = 0;
  SocketAddr peer{IpAddr::v4(192, 0, 2, 9), 5000};

  std::string debug() const override { return "FakeSocket"; }
  std::unique_ptr<velk_udp::DatagramSender> create_sender() override { return nullptr; }
  velk_udp::Poll<std::size_t> poll_recv(std::span<const std::span<uint8_t>> bufs, std::span<velk_udp::ReceiveMeta> meta,
                                        const velk_udp::Waker&) override {
    last_slice_len = bufs[0].size();
    // The script is not used up: every poll delivers the same messages again, so a test can call
    // lengths() repeatedly.
    std::size_t n = std::min(msgs.size(), bufs.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t len = std::min(msgs[i].len, bufs[i].size());
      // Each byte holds the index of its segment: with a stride of 1200, bytes 0 to 1199 are 0 and
      // the next 1200 are 1. A stride of 0 counts as 1 to avoid dividing by zero.
      for (std::size_t k = 0; k < len; ++k) bufs[i][k] = uint8_t(k / std::max<std::size_t>(msgs[i].stride, 1));
      meta[i] = velk_udp::ReceiveMeta{};
      meta[i].addr = peer;
      // A truncated message reports only what fitted, so 2000 bytes offered to a 1500-byte slice
      // give a length of 1500.
      meta[i].len = msgs[i].truncated ? len : msgs[i].len;
      meta[i].stride = msgs[i].stride;
      meta[i].truncated = msgs[i].truncated;
    }
    return velk_udp::IoResult<std::size_t>(n);
  }
  velk_udp::IoResult<SocketAddr> local_addr() const override { return peer; }
  std::size_t max_receive_segments() const override { return segments; }
  bool may_fragment() const override { return false; }
};

using common::testing::LogCapture;

std::vector<std::size_t> lengths(UdpRecvBatch& b, FakeSocket& s) {
  auto n = b.prepare(s, {});
  EXPECT_TRUE(n && *n);
  UdpRecvBatch::Cursor c{**n};
  std::vector<std::size_t> out;
  while (auto d = b.next_datagram(c)) {
    EXPECT_EQ(d->source, s.peer);
    out.push_back(d->bytes.size());
  }
  return out;
}

}  // namespace

TEST(UdpRecvBatch, SplitsCoalescedMessagesByStride) {
  FakeSocket s;
  // Needed for the 3600-byte messages: with one segment the slices are only 1500 bytes, shorter
  // than the length the fake would report.
  s.segments = 64;
  s.msgs = {{3600, 1200}, {3600, 1000}, {0, 0}, {500, 0}};
  UdpRecvBatch b;
  // 3600 by 1200 gives three equal datagrams, and 3600 by 1000 leaves a last one of 600. The empty
  // message still counts as one datagram, and a stride of 0 leaves the 500 bytes whole.
  EXPECT_EQ(lengths(b, s), (std::vector<std::size_t>{1200, 1200, 1200, 1000, 1000, 1000, 600, 0, 500}));
}

TEST(UdpRecvBatch, GrowsOnceForCoalescingSockets) {
  FakeSocket s;
  s.msgs = {{10, 10}};
  UdpRecvBatch b;
  EXPECT_EQ(b.buffer_len(), 48000u);
  (void)lengths(b, s);
  EXPECT_EQ(s.last_slice_len, 1500u);
  s.segments = 64;
  (void)lengths(b, s);
  // Slices grow from 1500 to 64 * 1500 = 96000 bytes while their number stays the same: 48000 /
  // 1500 and 3072000 / 96000 are both 32.
  EXPECT_EQ(b.buffer_len(), 64u * 48000);
  EXPECT_EQ(b.slice_size(), 96000u);
  EXPECT_EQ(s.last_slice_len, 96000u);
  (void)lengths(b, s);
  EXPECT_EQ(b.buffer_len(), 64u * 48000);
}

TEST(UdpRecvBatch, DropsDatagramsCutShortByTheKernel) {
  FakeSocket s;
  s.msgs = {{2000, 2000, true}, {100, 100}};
  UdpRecvBatch b;
  auto& logs = LogCapture::start("debug");
  // Only the cut datagram is lost; the intact one behind it in the same batch still comes through.
  EXPECT_EQ(lengths(b, s), (std::vector<std::size_t>{100}));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("dropping an inbound UDP datagram that exceeded the receive buffer len=1500 capacity=1500 peer=192.0.2.9:5000"),
            std::string::npos);
}

}  // namespace recv_batch_test_file
