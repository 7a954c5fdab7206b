// The proxy receive side on loopback: a segmented send arrives, coalesced or not, as the same
// datagrams in order with their source.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "masque/proxy/io.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "velk-udp/transmit.hpp"

namespace udp_recv_test_file {

using common::IpAddr;
using common::SocketAddr;
using namespace masque::proxy;
using namespace std::chrono_literals;

// Each address family gets its own socket pair. Port 0 lets the system pick a free port, so the
// addresses are read back to serve as destination and expected source.
TEST(UdpRecvLoopback, SegmentedSendComesBackAsTheSameDatagrams) {
  for (IpAddr ip : {IpAddr::v4(127, 0, 0, 1), *IpAddr::parse("::1")}) {
    SCOPED_TRACE(ip.to_string());
    boost::asio::io_context io;
    auto rx = bind_udp_socket(asio_adopter(io), SocketAddr(ip, 0));
    auto tx = bind_udp_socket(asio_adopter(io), SocketAddr(ip, 0));
    ASSERT_TRUE(rx && tx);
    const SocketAddr dest = *rx->first->local_addr();
    const SocketAddr src = *tx->first->local_addr();
    // 1200, 1200, 1200 and a shorter 600.
    std::vector<uint8_t> contents(4200);
    // Each byte holds the number of its datagram: byte 1199 is 1, byte 1200 is 2 and byte 4199 is
    // 4. A cut at a wrong boundary thus shows in a first or last byte.
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i / 1200 + 1);
    velk_udp::Transmit t;
    t.destination = dest;
    t.contents = contents;
    if (tx->second->max_transmit_segments() > 1) t.segment_size = 1200;
    if (!t.segment_size) {
      for (std::size_t off = 0; off < contents.size(); off += 1200) {
        velk_udp::Transmit one = t;
        // The last piece starts at 3600 and takes the 600 bytes left.
        one.contents = std::span(contents).subspan(off, std::min<std::size_t>(1200, contents.size() - off));
        ASSERT_TRUE(tx->second->poll_send(one, {}).has_value());
      }
    } else {
      ASSERT_TRUE(tx->second->poll_send(t, {}).has_value());
    }
    UdpRecvBatch batch;
    std::vector<std::size_t> lens;
    // The deadline turns a lost datagram into a failed comparison of `lens` instead of an endless
    // loop.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (lens.size() < 4 && std::chrono::steady_clock::now() < until) {
      auto n = batch.prepare(*rx->first, {});
      if (!n) {
        io.run_for(5ms);
        // An io_context that ran out of work stays stopped, and without the restart the next
        // run_for would return at once.
        io.restart();
        continue;
      }
      ASSERT_TRUE(n->has_value());
      UdpRecvBatch::Cursor c{**n};
      while (auto d = batch.next_datagram(c)) {
        EXPECT_EQ(d->source, src);
        ASSERT_FALSE(d->bytes.empty());
        // `lens` counts the datagrams seen so far, so this also checks their order.
        EXPECT_EQ(d->bytes.front(), uint8_t(lens.size() + 1));
        EXPECT_EQ(d->bytes.back(), uint8_t(lens.size() + 1));
        lens.push_back(d->bytes.size());
      }
    }
    EXPECT_EQ(lens, (std::vector<std::size_t>{1200, 1200, 1200, 600}));
  }
}

}  // namespace udp_recv_test_file
