/*
 * Checks the small value types and text helpers of the common library: shared byte buffers, socket
 * addresses, debug and log text, the log filter, a keyed hash and chained errors. Most tests feed
 * in literals and compare the exact text that comes out, so a change in a format shows up here.
 * The tests stand alone, but the one for emitted events swaps the log writer and has to put
 * another in its place before it ends.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "common/bytes.hpp"
#include "common/debug_fmt.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/peer_text.hpp"
#include "common/socket_addr.hpp"

using namespace common;

TEST(Bytes, SplitsShareStorageWithoutOverlap) {
  BytesMut m = BytesMut::copy_from(std::span<const uint8_t>((const uint8_t*)"abcdef", 6));
  BytesMut head = m.split_to(2);
  head[0] = 'X';
  head.push_back('!');  // must not write into the tail's bytes
  EXPECT_EQ(std::string((char*)head.data(), head.size()), "Xb!");
  EXPECT_EQ(std::string((char*)m.data(), m.size()), "cdef");
  Bytes frozen = std::move(m).freeze();
  // The view is "cdef" by now. The end of a slice is exclusive, so 1 to 3 is "de"; split_off(2)
  // leaves "cd" in b and returns "ef".
  Bytes a = frozen.slice(1, 3);
  Bytes b = frozen;
  Bytes tail = b.split_off(2);
  EXPECT_EQ(a.as_string_view(), "de");
  EXPECT_EQ(b.as_string_view(), "cd");
  EXPECT_EQ(tail.as_string_view(), "ef");
}

// A view takes bytes in front of it in place only where nobody else can see them: as its
// storage's only handle, and within the room the storage has before it.
TEST(Bytes, PrependsInPlaceOnlyAsTheOnlyHandleWithRoom) {
  const auto roomy = [] {
    // Three filler bytes are written and then stepped over, which leaves "data" with exactly three
    // bytes of room before it. The capacity of 7 covers both parts, so extend has no need to grow
    // the storage.
    BytesMut m = BytesMut::with_capacity(3 + 4);
    m.resize(3);
    m.advance(3);
    m.extend(std::span<const uint8_t>((const uint8_t*)"data", 4));
    return std::move(m).freeze();
  };
  const auto head = [](const char* s) { return std::span<const uint8_t>((const uint8_t*)s, std::strlen(s)); };

  Bytes b = roomy();
  const uint8_t* at = b.data();
  EXPECT_TRUE(b.try_prepend(head("")));
  // Takes two of the three bytes of room, which is why "ab" is refused below while "!" still fits.
  EXPECT_TRUE(b.try_prepend(head("Hi")));
  EXPECT_EQ(b.as_string_view(), "Hidata");
  EXPECT_EQ(b.data(), at - 2);  // in place
  EXPECT_FALSE(b.try_prepend(head("ab")));  // one byte of room left
  EXPECT_TRUE(b.try_prepend(head("!")));
  EXPECT_EQ(b.as_string_view(), "!Hidata");

  Bytes shared = roomy();
  // The copy has to stay alive through the check: it is the second handle that makes the prepend
  // fail.
  const Bytes other = shared;
  EXPECT_FALSE(shared.try_prepend(head("x")));
  EXPECT_EQ(shared.as_string_view(), "data");

  // A slice of a block whose front another view still holds is not alone in its storage.
  Bytes whole = roomy();
  Bytes tail = whole.split_off(2);
  EXPECT_FALSE(tail.try_prepend(head("x")));
  EXPECT_EQ(whole.as_string_view(), "da");
  // With no storage at all, adding nothing still succeeds; a single byte does not.
  EXPECT_TRUE(Bytes{}.try_prepend(head("")));
  EXPECT_FALSE(Bytes{}.try_prepend(head("x")));
}

TEST(SocketAddr, ParseAndFormat) {
  struct Case { const char* in; const char* out; };
  for (auto c : {Case{"[::1]:80", "[::1]:80"}, Case{"1.2.3.4:80", "1.2.3.4:80"}, Case{"[fe80::1%2]:80", "[fe80::1%2]:80"},
                 Case{"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"}, Case{"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
                 Case{"[2001:0db8::0001]:443", "[2001:db8::1]:443"}, Case{"[::]:8443", "[::]:8443"},
                 Case{"[1:0:0:0:0:0:0:0]:1", "[1::]:1"}, Case{"[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]:1"},
                 Case{"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"}, Case{"[::1.2.3.4]:1", "[::102:304]:1"}}) {
    auto a = SocketAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out);
    EXPECT_EQ(fmt::format("{}", *a), c.out);
  }
  // In order: IPv6 without brackets, no port (twice), a leading zero, a port above 65535, three
  // octets, an empty port, an empty scope, a host name, and a space before the port.
  for (auto bad : {"::1:80", "1.2.3.4", "[::1]", "01.2.3.4:80", "1.2.3.4:65536", "1.2.3:80", "[::1]:", "[::1%]:1", "a:1", "1.2.3.4: 80"})
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
}

TEST(SocketAddr, MappedIsCanonicalisedAndRoundTripsThroughSockaddr) {
  auto a = SocketAddr::parse("[::ffff:10.0.0.1]:9")->to_canonical();
  EXPECT_TRUE(a.is_v4());
  EXPECT_EQ(a.to_string(), "10.0.0.1:9");
  sockaddr_storage ss;
  auto len = a.to_sockaddr(ss);
  EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len), a);
  // Equal addresses must hash alike however they were made, or a hash map would hold one host
  // twice.
  EXPECT_EQ(SocketAddrHash{}(a), SocketAddrHash{}(*SocketAddr::parse("10.0.0.1:9")));
}

TEST(IpAddr, LinkLocalRanges) {
  // The IPv6 range is fe80::/10, so it runs from fe80 to febf, and fe7f and fec0 lie just outside.
  // A mapped address is judged as the IPv6 address it is written as, hence the false in the last
  // case.
  for (auto [text, link_local] : {std::pair{"169.254.0.0", true}, {"169.254.169.254", true}, {"169.254.255.255", true},
                                  {"169.253.255.255", false}, {"169.255.0.0", false}, {"fe80::", true},
                                  {"febf:ffff::1", true}, {"fe7f::1", false}, {"fec0::1", false},
                                  {"::ffff:169.254.169.254", false}}) {
    EXPECT_EQ(IpAddr::parse(text)->is_link_local(), link_local) << text;
  }
}

TEST(DebugFmt, ByteStringsEscapeQuotesAndNonPrintables) {
  const uint8_t raw[] = {'a', '"', 'b', '\\', 0x00, '\n', 0x7f, 0xff, '~', ' '};
  // A newline becomes \x0a here, while debug_str writes it as \n. 0x7f is escaped, but space and
  // ~, the two ends of the printable range, are not.
  EXPECT_EQ(debug_byte_str(raw), "b\"a\\\"b\\\\\\x00\\x0a\\x7f\\xff~ \"");
  EXPECT_EQ(debug_byte_str({}), "b\"\"");
}

TEST(DebugFmt, EscapesLikeTheDebugForm) {
  EXPECT_EQ(debug_str("a\"b\\c\n\t\r\x1b\0"), "\"a\\\"b\\\\c\\n\\t\\r\\u{1b}\"");
  EXPECT_EQ(debug_option(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(debug_option(std::optional<int>()), "None");
  EXPECT_EQ(debug_list(std::vector<int>{1, 2}), "[1, 2]");
}

TEST(LogFilter, Directives) {
  struct Case { const char* filter; log::Level level; const char* target; bool on; };
  // The most specific target decides, and a target matches whole :: segments: a::b covers a::b::c
  // but not a::bc, which falls back to warn. A bare target turns on everything down to trace for
  // itself and leaves other targets off.
  for (auto c : {Case{"info", log::Level::Info, "a", true}, Case{"info", log::Level::Debug, "a", false},
                 Case{"warn,a::b=trace", log::Level::Trace, "a::b::c", true},
                 Case{"warn,a::b=trace", log::Level::Trace, "a::bc", false},
                 Case{"warn,a::b=trace", log::Level::Info, "x", false},
                 Case{"a::b", log::Level::Trace, "a::b", true}, Case{"a::b", log::Level::Error, "z", false},
                 Case{"DEBUG", log::Level::Debug, "q", true}, Case{"a=off,info", log::Level::Error, "a", false},
                 Case{"a=info,a::b=error", log::Level::Warn, "a::b", false},
                 Case{"Warning", log::Level::Warn, "a", true}, Case{"Warning", log::Level::Info, "a", false},
                 Case{"info,a=warning", log::Level::Info, "a", false}}) {
    auto f = log::Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.filter << " " << c.target;
  }
  for (auto bad : {"", "a=loud", "=info", "a b", "info,a=b=c"}) EXPECT_FALSE(log::Filter::parse(bad)) << bad;
}

// Whatever a value or message holds, the event stays one line and sends the terminal nothing.
TEST(LogEmit, EscapesMessagesAndValues) {
  std::vector<std::string> lines;
  log::set_test_writer(*log::Filter::parse("trace"), [&](std::string_view line) { lines.emplace_back(line); });
  const std::string forged = "bye\n2026-01-01T00:00:00.000000Z  INFO orvanta_sp: forged \x1b[31mred\\";
  ORV_INFO("t", fmt::format("connection closed (error: {})", forged), log::kv("reason", forged));
  // Comes before the assertions because a failing ASSERT returns at once, and the writer holds a
  // reference to the local vector.
  log::set_test_writer(log::Filter::info(), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // The backslash is doubled too, so an escaped newline can't be confused with a message that
  // really contained the text \x0a.
  const std::string escaped = "bye\\x0a2026-01-01T00:00:00.000000Z  INFO orvanta_sp: forged \\x1b[31mred\\\\";
  EXPECT_TRUE(lines[0].ends_with(" INFO t: connection closed (error: " + escaped + ") reason=" + escaped)) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST(LogEmit, PeerTextIsCappedWithItsLength) {
  EXPECT_EQ(log::peer_text("short"), "short");
  EXPECT_EQ(log::peer_text(std::string(log::kPeerTextMax, 'a')), std::string(log::kPeerTextMax, 'a'));
  EXPECT_EQ(log::peer_text(std::string(3000, 'a')), std::string(log::kPeerTextMax, 'a') + "\u2026 (3000 bytes)");
  // Not cut inside a character.
  const std::string wide = std::string(log::kPeerTextMax - 1, 'a') + "\u00e9" + "tail";
  // The two-byte character starts on the last byte that fits, so it is dropped whole and the kept
  // text is one byte under the cap. The length in brackets is that of the uncut text.
  EXPECT_EQ(log::peer_text(wide), std::string(log::kPeerTextMax - 1, 'a') + "\u2026 (" + std::to_string(wide.size()) + " bytes)");
}

TEST(Hash, SipHash13KnownAnswer) {
  // Reference vector: key 00..0f, empty input.
  SipKey k{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  // Each half of the key is eight of its bytes read little-endian, so byte 00 is the lowest of the
  // first word.
  EXPECT_EQ(siphash13(k, "", 0), 0xabac0158050fc4dcULL);
}

#include "common/error_chain.hpp"

namespace common_test_file {

TEST(ChainError, DebugFormLaysOutCauses) {
  EXPECT_EQ(ChainError("top").debug(), "top");
  EXPECT_EQ(ChainError("top", {"inner"}).debug(), "top\n\nCaused by:\n    inner");
  // Adding context puts the new message on top and moves the old one down to the causes. A lone
  // cause has no number; two or more count from 0.
  EXPECT_EQ(ChainError("inner").context("top").debug(), "top\n\nCaused by:\n    inner");
  EXPECT_EQ(ChainError("a", {"b", "c"}).debug(), "a\n\nCaused by:\n    0: b\n    1: c");
}

}  // namespace common_test_file
