#pragma once
// Control-message buffers and their sizes.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/fatal.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace velk_udp::cmsg {

// Everything the set-up asks the kernel to attach to a received message. A dual-stack socket can
// see the IPv4 and the IPv6 forms of packet information and TOS, so both are counted: a buffer
// smaller than the sum loses control messages (MSG_CTRUNC), ECN marks of coalesced receives first.
inline constexpr std::size_t RECV_SPACE = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(int))  // timestamp, UDP_GRO
                                          + CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))
                                          + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int));  // IP_TOS, IPV6_TCLASS
static_assert(RECV_SPACE >= 128);

// IP_TOS or IPV6_TCLASS, UDP_SEGMENT, and one packet-information record.
inline constexpr std::size_t SEND_SPACE = 96;
static_assert(CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo)) <= SEND_SPACE);

// Appends control messages to a message header's control buffer.
class Encoder {
 public:
  Encoder(msghdr& hdr, void* buf, std::size_t cap) : hdr_(hdr), cap_(cap) {
    hdr_.msg_control = buf;
    hdr_.msg_controllen = cap;
    cmsg_ = CMSG_FIRSTHDR(&hdr_);
  }

  template <typename T>
  void push(int level, int type, const T& value) {
    if (cmsg_ == nullptr || len_ + CMSG_SPACE(sizeof(T)) > cap_) common::fatal("no control buffer space remaining");
    cmsg_->cmsg_level = level;
    cmsg_->cmsg_type = type;
    cmsg_->cmsg_len = CMSG_LEN(sizeof(T));
    std::memcpy(CMSG_DATA(cmsg_), &value, sizeof(T));
    len_ += CMSG_SPACE(sizeof(T));
    // CMSG_NXTHDR reads the current header's length; it must be set before moving on.
    hdr_.msg_controllen = cap_;
    cmsg_ = CMSG_NXTHDR(&hdr_, cmsg_);
  }

  // Sets the control length to what was used; no control message gives a null pointer.
  void finish() {
    hdr_.msg_controllen = len_;
    if (len_ == 0) hdr_.msg_control = nullptr;
  }

 private:
  msghdr& hdr_;
  std::size_t cap_;
  std::size_t len_ = 0;
  cmsghdr* cmsg_;
};

template <typename T>
T read_data(const cmsghdr* c) {
  T v{};
  std::size_t n = c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
  std::memcpy(&v, CMSG_DATA(c), n < sizeof(T) ? n : sizeof(T));
  return v;
}

}  // namespace velk_udp::cmsg
