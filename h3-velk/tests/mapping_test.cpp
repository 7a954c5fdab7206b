// The three error mappings are pure: one table over every value of every velk error kind.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "h3-velk/errors.hpp"

namespace {

using velk::ConnectionError;
using velk::DatagramSendError;
using velk::StreamReadError;
using velk::StreamWriteError;
using velk::VarInt;

// A mapped error as one line: its kind, and what it carries.
std::string show(const http3::ConnectionError& e) {
  // The visitor has an overload for each kind and no catch-all, so std::visit stops compiling if
  // the variant gains an alternative that none of them accepts.
  struct V {
    std::string operator()(const http3::ConnectionError::ApplicationClose& a) const { return fmt::format("application_close({:#x})", a.code); }
    std::string operator()(const http3::ConnectionError::Timeout&) const { return "timeout"; }
    // No row of the table expects this form; a mapping that produced it would fail with its text
    // in the message.
    std::string operator()(const http3::ConnectionError::Internal& i) const { return "internal(" + i.text + ")"; }
    // The held velk error is reached through a pointer and printed with debug(), so the line shows
    // which velk error was kept as well as the kind.
    std::string operator()(const http3::ConnectionError::Undefined& u) const { return "undefined(" + u.error->debug() + ")"; }
  };
  return std::visit(V{}, e.kind);
}
std::string show(const http3::StreamError& e) {
  struct V {
    // The nested connection error goes through the overload above, so a stream lost to an
    // application close with code 0x10c reads "connection:application_close(0x10c)".
    std::string operator()(const http3::StreamError::Connection& c) const { return "connection:" + show(c.error); }
    // The # flag adds the 0x prefix, so code 3 prints as "0x3", the form the expected strings use.
    std::string operator()(const http3::StreamError::Terminated& t) const { return fmt::format("terminated({:#x})", t.code); }
    std::string operator()(const http3::StreamError::Other& o) const { return "other(" + o.error->debug() + ")"; }
  };
  return std::visit(V{}, e.kind);
}
std::string show(const http3::DatagramSendError& e) {
  struct V {
    std::string operator()(const http3::DatagramSendError::NotAvailable&) const { return "not_available"; }
    std::string operator()(const http3::DatagramSendError::TooLarge&) const { return "too_large"; }
    // Same prefix as for streams, so a lost connection reads alike whichever operation met it.
    std::string operator()(const http3::DatagramSendError::Connection& c) const { return "connection:" + show(c.error); }
  };
  return std::visit(V{}, e.kind);
}

// Builders for the errors that carry data. Each call makes a fresh, equal error, so a row can map
// one and take its expected text from another.
ConnectionError app_close() {
  return ConnectionError(velk_proto::ApplicationClose{wire::VarInt::from_u32(0x10c), common::Bytes::copy_from(std::string_view("a reason"))});
}
ConnectionError transport_error() { return ConnectionError(velk_proto::TransportError::protocol_violation("bad frame")); }
// A close at the transport level, unlike app_close(): its code is not an application code, so the
// table expects it under undefined.
ConnectionError peer_close() {
  return ConnectionError(velk_proto::ConnectionClose{velk_proto::TransportErrorCode::FLOW_CONTROL_ERROR, velk_proto::MaybeFrameType::none(),
                                                     common::Bytes::copy_from(std::string_view("too much"))});
}

// The mapping is held as a callable and runs inside its own test, while the expected text is
// already computed when the table is initialised.
struct Case {
  const char* name;
  std::function<std::string()> mapped;
  std::string expected;
};

// Each helper takes a velk error through its mapping to one line of text; the mapping's return
// type selects the show overload.
std::string conn(ConnectionError e) { return show(h3_velk::h3_map_connection_error(e)); }
std::string write(StreamWriteError e) { return show(h3_velk::h3_map_write_error(e)); }
std::string read(StreamReadError e) { return show(h3_velk::h3_map_read_error(e)); }
std::string dgram(DatagramSendError e) { return show(h3_velk::h3_map_datagram_send_error(e)); }

// Expected texts with a payload are built from debug() of an equal error, so they follow velk's
// wording; the short ones, such as "undefined(Reset)", are literals and pin it. For example, a
// write that lost its connection to a timeout maps to a connection error holding a timeout, giving
// "connection:timeout".
const Case kCases[] = {
    // Connection errors: the code of an application close (its reason dropped), timeouts, and
    // everything else undefined, holding the velk error.
    {"conn_version_mismatch", [] { return conn(ConnectionError::version_mismatch()); }, "undefined(VersionMismatch)"},
    {"conn_transport_error", [] { return conn(transport_error()); }, "undefined(" + transport_error().debug() + ")"},
    {"conn_connection_closed", [] { return conn(peer_close()); }, "undefined(" + peer_close().debug() + ")"},
    {"conn_application_closed", [] { return conn(app_close()); }, "application_close(0x10c)"},
    {"conn_reset", [] { return conn(ConnectionError::reset()); }, "undefined(Reset)"},
    {"conn_timed_out", [] { return conn(ConnectionError::timed_out()); }, "timeout"},
    {"conn_locally_closed", [] { return conn(ConnectionError::locally_closed()); }, "undefined(LocallyClosed)"},
    {"conn_cids_exhausted", [] { return conn(ConnectionError::cids_exhausted()); }, "undefined(CidsExhausted)"},
    // Writes.
    {"write_stopped", [] { return write(velk::write_error(StreamWriteError::Kind::Stopped, wire::VarInt::from_u32(0x10c))); }, "terminated(0x10c)"},
    {"write_connection_lost",
     [] { return write(velk::write_error(StreamWriteError::Kind::ConnectionLost, wire::VarInt(), ConnectionError::timed_out())); },
     "connection:timeout"},
    {"write_connection_lost_app",
     [] { return write(velk::write_error(StreamWriteError::Kind::ConnectionLost, wire::VarInt(), app_close())); },
     "connection:application_close(0x10c)"},
    {"write_closed_stream", [] { return write(velk::write_error(StreamWriteError::Kind::ClosedStream)); }, "other(ClosedStream)"},
    {"write_zero_rtt_rejected", [] { return write(velk::write_error(StreamWriteError::Kind::ZeroRttRejected)); }, "other(ZeroRttRejected)"},
    // Reads.
    {"read_reset", [] { return read(velk::read_error(StreamReadError::Kind::Reset, wire::VarInt::from_u32(3))); }, "terminated(0x3)"},
    {"read_connection_lost",
     [] { return read(velk::read_error(StreamReadError::Kind::ConnectionLost, wire::VarInt(), ConnectionError::reset())); },
     "connection:undefined(Reset)"},
    {"read_closed_stream", [] { return read(velk::read_error(StreamReadError::Kind::ClosedStream)); }, "other(ClosedStream)"},
    {"read_zero_rtt_rejected", [] { return read(velk::read_error(StreamReadError::Kind::ZeroRttRejected)); }, "other(ZeroRttRejected)"},
    // Datagram sends.
    {"datagram_unsupported_by_peer", [] { return dgram({DatagramSendError::Kind::UnsupportedByPeer, {}}); }, "not_available"},
    {"datagram_disabled", [] { return dgram({DatagramSendError::Kind::Disabled, {}}); }, "not_available"},
    {"datagram_too_large", [] { return dgram({DatagramSendError::Kind::TooLarge, {}}); }, "too_large"},
    {"datagram_connection_lost", [] { return dgram(DatagramSendError::connection_lost(ConnectionError::timed_out())); }, "connection:timeout"},
};

// The parameterised tests register under the suite EveryKind/Mapping, which keeps them apart from
// the plain TEST named Mapping below.
class Mapping : public ::testing::TestWithParam<Case> {};

// The mapping under test is called here, not when the table is built.
TEST_P(Mapping, KindAndPayload) { EXPECT_EQ(GetParam().mapped(), GetParam().expected); }

// Row names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. A new row needs no other registration.
INSTANTIATE_TEST_SUITE_P(EveryKind, Mapping, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

// What the HTTP/3 layer shows of an error it did not make itself is velk's own text.
TEST(Mapping, TextsComeFromVelk) {
  // Compared with an equal velk error rather than a literal, so a change of velk's wording does
  // not break it.
  EXPECT_EQ(h3_velk::h3_map_connection_error(peer_close()).display(), peer_close().display());
  // display() differs from the debug() text in the table: the same kind reads "closed stream" here
  // and "ClosedStream" there.
  EXPECT_EQ(h3_velk::h3_map_write_error(velk::write_error(StreamWriteError::Kind::ClosedStream)).display(), "closed stream");
  EXPECT_EQ(h3_velk::h3_map_read_error(velk::read_error(StreamReadError::Kind::ZeroRttRejected)).display(), "0-RTT rejected");
}

}  // namespace
