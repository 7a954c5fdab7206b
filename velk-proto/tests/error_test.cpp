/*
 * Pins the numeric codes, encoded sizes and exact display and debug strings of the frame types and
 * error values from the two included headers. The checks build upwards: frame types first, then
 * transport error codes and optional frame types, then errors that carry a code, frame and reason,
 * and last the close frames made from such errors. Wrapped values print the inner text inside the
 * outer one, so changing one low-level string can fail several tests here. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "velk-proto/error.hpp"
#include "velk-proto/frame_type.hpp"

namespace error_test_file {

using namespace velk_proto;

namespace {
// Takes a string_view, so the terminating NUL of a literal is not copied and "bye" becomes exactly
// three bytes.
common::Bytes bytes(std::string_view s) { return common::Bytes::copy_from(s); }
}  // namespace

TEST(FrameType, AllKindsCodesNamesAndSizes) {
  // The rows follow the order of FrameType::Kind, not the order of the codes, which is why 0xaf
  // comes before 0x1f. A new kind needs its row at the matching position.
  struct Case {
    uint64_t code;
    const char* name;
    const char* debug;
    // Length of the code as a QUIC variable-length integer: one byte up to 0x3f, two up to 0x3fff,
    // four up to 0x3fffffff. So PATH_ACK_ECN at 0x3f takes one byte, while ACK_FREQUENCY at 0xaf
    // already takes two.
    std::size_t size;
  };
  const Case cases[] = {
      {0x00, "PADDING", "Padding", 1},
      {0x01, "PING", "Ping", 1},
      {0x02, "ACK", "Ack", 1},
      {0x03, "ACK_ECN", "AckEcn", 1},
      {0x04, "RESET_STREAM", "ResetStream", 1},
      {0x05, "STOP_SENDING", "StopSending", 1},
      {0x06, "CRYPTO", "Crypto", 1},
      {0x07, "NEW_TOKEN", "NewToken", 1},
      {0x0a, "STREAM", "Stream(StreamInfo(10))", 1},
      {0x10, "MAX_DATA", "MaxData", 1},
      {0x11, "MAX_STREAM_DATA", "MaxStreamData", 1},
      {0x12, "MAX_STREAMS_BIDI", "MaxStreamsBidi", 1},
      {0x13, "MAX_STREAMS_UNI", "MaxStreamsUni", 1},
      {0x14, "DATA_BLOCKED", "DataBlocked", 1},
      {0x15, "STREAM_DATA_BLOCKED", "StreamDataBlocked", 1},
      {0x16, "STREAMS_BLOCKED_BIDI", "StreamsBlockedBidi", 1},
      {0x17, "STREAMS_BLOCKED_UNI", "StreamsBlockedUni", 1},
      {0x18, "NEW_CONNECTION_ID", "NewConnectionId", 1},
      {0x19, "RETIRE_CONNECTION_ID", "RetireConnectionId", 1},
      {0x1a, "PATH_CHALLENGE", "PathChallenge", 1},
      {0x1b, "PATH_RESPONSE", "PathResponse", 1},
      {0x1c, "CONNECTION_CLOSE", "ConnectionClose", 1},
      {0x1d, "APPLICATION_CLOSE", "ApplicationClose", 1},
      {0x1e, "HANDSHAKE_DONE", "HandshakeDone", 1},
      {0xaf, "ACK_FREQUENCY", "AckFrequency", 2},
      {0x1f, "IMMEDIATE_ACK", "ImmediateAck", 1},
      {0x31, "DATAGRAM", "Datagram(DatagramInfo(49))", 1},
      {0x9f81a6, "OBSERVED_IPV_4_ADDR", "ObservedIpv4Addr", 4},
      {0x9f81a7, "OBSERVED_IPV_6_ADDR", "ObservedIpv6Addr", 4},
      {0x3e, "PATH_ACK", "PathAck", 1},
      {0x3f, "PATH_ACK_ECN", "PathAckEcn", 1},
      {0x3e75, "PATH_ABANDON", "PathAbandon", 2},
      {0x3e76, "PATH_STATUS_BACKUP", "PathStatusBackup", 2},
      {0x3e77, "PATH_STATUS_AVAILABLE", "PathStatusAvailable", 2},
      {0x3e78, "PATH_NEW_CONNECTION_ID", "PathNewConnectionId", 2},
      {0x3e79, "PATH_RETIRE_CONNECTION_ID", "PathRetireConnectionId", 2},
      {0x3e7a, "MAX_PATH_ID", "MaxPathId", 2},
      {0x3e7b, "PATHS_BLOCKED", "PathsBlocked", 2},
      {0x3e7c, "PATH_CIDS_BLOCKED", "PathCidsBlocked", 2},
      {0x3d7f90, "ADD_IPV_4_ADDRESS", "AddIpv4Address", 4},
      {0x3d7f91, "ADD_IPV_6_ADDRESS", "AddIpv6Address", 4},
      {0x3d7f92, "REACH_OUT_AT_IPV_4", "ReachOutAtIpv4", 4},
      {0x3d7f93, "REACH_OUT_AT_IPV_6", "ReachOutAtIpv6", 4},
      {0x3d7f94, "REMOVE_ADDRESS", "RemoveAddress", 4},
  };
  // Stops the build when a kind is added without a row, or a row without a kind.
  static_assert(std::size(cases) == FrameType::KIND_COUNT);
  std::size_t kind = 0;
  // The running counter ties each row's position to the numeric value of its kind, so a reordered
  // enum fails here even if the codes still round-trip.
  for (const auto& c : cases) {
    auto t = FrameType::from_code(c.code);
    // An ASSERT, because the lines below dereference the optional; the name tells which row
    // failed.
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(std::size_t(t->kind), kind++) << c.name;
    EXPECT_EQ(t->code(), c.code);
    EXPECT_EQ(fmt::format("{}", *t), c.name);
    EXPECT_EQ(t->debug(), c.debug);
    EXPECT_EQ(t->size(), c.size) << c.name;
  }
}

TEST(FrameType, StreamAndDatagramCodesAndUnknowns) {
  // The whole range 0x08 to 0x0f maps to the one Stream kind. The low three bits are flags, and
  // code() must give them back unchanged.
  for (uint64_t code = 0x08; code <= 0x0f; ++code) {
    auto t = FrameType::from_code(code);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, FrameType::Kind::Stream);
    EXPECT_EQ(t->code(), code);
  }
  // 0x0b is binary 1011: the 0x08 base plus len (0x02) and fin (0x01), with the off bit (0x04)
  // clear.
  auto b = *FrameType::from_code(0x0b);
  EXPECT_FALSE(b.off());
  EXPECT_TRUE(b.len());
  EXPECT_TRUE(b.fin());
  // Datagram has two codes, 0x30 and 0x31, and the lowest bit tells whether a length is present.
  EXPECT_TRUE(FrameType::from_code(0x31)->datagram_len());
  EXPECT_FALSE(FrameType::from_code(0x30)->datagram_len());
  // Mostly neighbours of the known ranges, such as 0x2f and 0x32 around the datagram pair, to
  // catch off-by-one bounds. The value 1 << 40 would become 0, a valid PADDING code, if it were
  // cut to 32 bits. The ull suffixes give the list a single element type, which deduction
  // requires.
  for (uint64_t code : {0x20ull, 0x21ull, 0x2full, 0x32ull, 0x3e74ull, 0x3e7dull, 0x3d7f95ull, 0x9f81a8ull, 1ull << 40})
    EXPECT_FALSE(FrameType::from_code(code)) << code;
}

TEST(TransportErrorCode, NamedCryptoAndUnknownTexts) {
  struct Case {
    uint64_t code;
    const char* debug;
    const char* display;
  };
  // Codes 0x100 to 0x1ff carry a TLS alert in the low byte. Debug prints that byte in hex and
  // display prints it in decimal, so 0x128 gives 28 in one and 40 in the other. 0x3e78 is unknown
  // here although it is a valid frame type, since error codes and frame types are separate number
  // spaces.
  for (auto c : {Case{0x0e, "KEY_UPDATE_ERROR", "key update error"},
                 Case{0x128, "Code::crypto(28)", "the cryptographic handshake failed: error 40"},
                 Case{0x1ff, "Code::crypto(ff)", "the cryptographic handshake failed: error 255"},
                 Case{0x11, "Code(11)", "unknown error"},
                 Case{0x3e78, "Code(3e78)", "unknown error"},
                 Case{0x3e, "APPLICATION_ABANDON_PATH", "Path abandoned at the application's request"},
                 Case{0x3e77, "NO_CID_AVAILABLE_FOR_PATH", "Path abandoned due to no available connection IDs for the path"},
                 Case{0x0a, "PROTOCOL_VIOLATION",
                      "detected an error with protocol compliance that was not covered by more specific error codes"}}) {
    TransportErrorCode code(c.code);
    EXPECT_EQ(code.debug(), c.debug);
    EXPECT_EQ(code.display(), c.display);
    EXPECT_EQ(fmt::format("{}", code), c.display);
  }
  EXPECT_EQ(TransportErrorCode::crypto(40), TransportErrorCode(0x128));
}

TEST(TransportErrorCode, MaybeFrameTypeTexts) {
  // unknown() does no lookup: 5 is the code of STOP_SENDING, yet it stays unknown. The number is
  // hex, padded to at least two digits.
  EXPECT_EQ(MaybeFrameType::unknown(5).display(), "UNKNOWN(05)");
  EXPECT_EQ(MaybeFrameType::unknown(0x3e78).display(), "UNKNOWN(3e78)");
  EXPECT_EQ(MaybeFrameType::unknown(5).debug(), "Unknown(05)");
  EXPECT_EQ(MaybeFrameType::none().display(), "None");
  // stream(2) adds the flag bits to the 0x08 base, giving code 10, the number shown in the debug
  // text below.
  EXPECT_EQ(MaybeFrameType(FrameType::stream(2)).display(), "STREAM");
  EXPECT_EQ(MaybeFrameType(FrameType::stream(2)).debug(), "Known(Stream(StreamInfo(10)))");
  // Zero means that no frame is named, so it gives none() here, whereas FrameType::from_code(0)
  // gives PADDING.
  EXPECT_EQ(MaybeFrameType::from_code(0), MaybeFrameType::none());
  EXPECT_EQ(MaybeFrameType::from_code(6), MaybeFrameType(FrameType::CRYPTO));
  EXPECT_EQ(MaybeFrameType::from_code(0x21), MaybeFrameType::unknown(0x21));
  // None still takes one byte, the length of an encoded zero.
  EXPECT_EQ(MaybeFrameType::none().size(), 1u);
  EXPECT_EQ(MaybeFrameType(FrameType::PATH_ABANDON).size(), 2u);
}

TEST(ConnectionError, TransportErrorTexts) {
  // Display joins up to three parts: the text of the code, " in " with the frame if one is set,
  // and ": " with the reason if it is not empty. The next check has neither frame nor reason, so
  // only the first part remains.
  auto e = TransportError::frame_encoding_error("bad length").with_frame(FrameType::stream(2));
  EXPECT_EQ(e.display(), "received a frame that was badly formatted in STREAM: bad length");
  EXPECT_EQ(TransportError::frame_encoding_error("").display(), "received a frame that was badly formatted");
  EXPECT_EQ(TransportError::protocol_violation("x").debug(),
            "Error { code: PROTOCOL_VIOLATION, frame: None, reason: \"x\", crypto: None }");
  auto tls = TransportError::crypto_alert(40, "handshake failure");
  // Attaches TLS details by hand so that debug() has a Some(...) to print; the error above shows
  // the None form.
  tls.crypto = std::make_shared<TlsError>(TlsError{-10, "bad"});
  EXPECT_EQ(tls.debug(),
            "Error { code: Code::crypto(28), frame: None, reason: \"handshake failure\", crypto: Some(TlsError { code: -10, message: \"bad\" }) }");
  // Every code has a maker through from_code.
  EXPECT_EQ(TransportError::from_code(TransportErrorCode(0x3e76), "r").code, TransportErrorCode::PATH_UNSTABLE_OR_POOR);
  EXPECT_EQ(TransportError::connection_id_limit_error("r").code.value, 0x09u);
  EXPECT_EQ(TransportError::stream_state_error("r").code.value, 0x05u);
}

TEST(ConnectionError, CloseReasonTexts) {
  // With an empty reason only the code is printed; otherwise the reason comes first and the code
  // follows in brackets.
  EXPECT_EQ((ApplicationClose{wire::VarInt::from_u32(7), {}}).display(), "7");
  EXPECT_EQ((ApplicationClose{wire::VarInt::from_u32(7), bytes("bye")}).display(), "bye (code 7)");
  // The two close kinds have different prefixes: "aborted by peer" for a ConnectionClose and
  // "closed by peer" for an ApplicationClose.
  ConnectionError closed(ConnectionClose{TransportErrorCode::PROTOCOL_VIOLATION, MaybeFrameType::none(), {}});
  EXPECT_EQ(closed.display(),
            "aborted by peer: detected an error with protocol compliance that was not covered by more specific error codes");
  ConnectionError app(ApplicationClose{wire::VarInt::from_u32(0), bytes("bye")});
  EXPECT_EQ(app.display(), "closed by peer: bye (code 0)");
  EXPECT_EQ(app.debug(), "ApplicationClosed(ApplicationClose { error_code: 0, reason: b\"bye\" })");
  // Reasons that are not UTF-8 print with the replacement character.
  const uint8_t bad[] = {'o', 'k', 0xff, '!'};
  // The lone 0xff becomes U+FFFD, the three bytes ef bf bd, and the valid bytes around it are
  // kept. In the expected literal, "!" ends the last hex escape; a hex digit in that place would
  // be read as part of it.
  ConnectionClose cc{TransportErrorCode::NO_ERROR, MaybeFrameType::none(), common::Bytes::copy_from(bad)};
  EXPECT_EQ(cc.display(), "the connection is being closed abruptly in the absence of any error: ok\xef\xbf\xbd!");
}

TEST(ConnectionError, KindTexts) {
  struct Case {
    ConnectionError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ConnectionError::version_mismatch(), "peer doesn't implement any supported version", "VersionMismatch"},
      {ConnectionError::reset(), "reset by peer", "Reset"},
      {ConnectionError::timed_out(), "timed out", "TimedOut"},
      {ConnectionError::locally_closed(), "closed", "LocallyClosed"},
      {ConnectionError::cids_exhausted(), "CIDs exhausted", "CidsExhausted"},
      {ConnectionError(TransportError::internal_error("oops")),
       "the endpoint encountered an internal error and cannot continue with the connection: oops",
       "TransportError(Error { code: INTERNAL_ERROR, frame: None, reason: \"oops\", crypto: None })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    // Formatting through fmt must give the same text as display().
    EXPECT_EQ(fmt::format("{}", c.e), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  EXPECT_TRUE(ConnectionError::locally_closed().is(ConnectionError::Kind::LocallyClosed));
  EXPECT_EQ(ConnectionError::reset(), ConnectionError::reset());
}

TEST(ConnectionError, PathNatAndStreamErrorTexts) {
  using PK = PathError::Kind;
  EXPECT_EQ(PathError(PK::MultipathNotNegotiated).display(), "multipath extension not negotiated");
  EXPECT_EQ(PathError(PK::ServerSideNotAllowed).display(), "the server side may not open a path");
  EXPECT_EQ(PathError(PK::MaxPathIdReached).display(), "maximum number of concurrent paths reached");
  EXPECT_EQ(PathError(PK::RemoteCidsExhausted).display(), "remoted CIDs exhausted");
  EXPECT_EQ(PathError(PK::ValidationFailed).display(), "path validation failed");
  // The address is not part of the displayed text.
  EXPECT_EQ(PathError::invalid_remote_address(*common::SocketAddr::parse("1.2.3.4:5")).display(), "invalid remote address");
  using CK = ClosePathError::Kind;
  // Starts with a capital, unlike the PathError text for the same condition, so the two strings
  // are not interchangeable.
  EXPECT_EQ(ClosePathError(CK::MultipathNotNegotiated).display(), "Multipath extension not negotiated");
  EXPECT_EQ(ClosePathError(CK::ClosedPath).display(), "closed path");
  EXPECT_EQ(ClosePathError(CK::LastOpenPath).display(), "last open path");
  using ZK = ZqNatTraversalError::Kind;
  EXPECT_EQ(ZqNatTraversalError(ZK::TooManyAddresses).display(), "Tried to add too many addresses to their advertised set");
  EXPECT_EQ(ZqNatTraversalError(ZK::WrongConnectionSide).display(), "Not allowed for this endpoint's connection side");
  EXPECT_EQ(ZqNatTraversalError(ZK::NotNegotiated).display(), "zq's nat traversal was not negotiated");
  EXPECT_EQ(ZqNatTraversalError(ZK::NotEnoughAddresses).display(), "Not enough addresses");
  // The text of the inner PathError is appended after a space, with no colon between them.
  EXPECT_EQ(ZqNatTraversalError::path_open_failed(PK::ValidationFailed).display(),
            "Failed to establish paths path validation failed");
  EXPECT_EQ(ZqNatTraversalError(ZK::AlreadyClosed).display(), "The connection is already closed");
  EXPECT_EQ(ClosedStream{}.display(), "closed stream");
  // The flag selects the message: true for a suite that was given but is invalid, false for none
  // found.
  EXPECT_EQ(NoInitialCipherSuite{true}.display(), "invalid cipher suite specified");
  EXPECT_EQ(NoInitialCipherSuite{false}.display(), "no initial cipher suite found");
}

TEST(ConnectionError, CloseFromError) {
  auto te = TransportError::protocol_violation("nope").with_frame(FrameType::CRYPTO);
  // A transport error becomes a connection close that keeps its code and frame, and its reason
  // string is carried over as bytes.
  Close c = Close::from_error(te);
  ASSERT_TRUE(c.connection());
  EXPECT_EQ(c.connection()->error_code, TransportErrorCode::PROTOCOL_VIOLATION);
  EXPECT_EQ(c.connection()->frame_type, MaybeFrameType(FrameType::CRYPTO));
  EXPECT_EQ(c.connection()->reason, bytes("nope"));
  EXPECT_EQ(c.frame_type(), FrameType::CONNECTION_CLOSE);
  Close a = Close::from_error(ApplicationClose{wire::VarInt::from_u32(3), bytes("x")});
  EXPECT_TRUE(a.is_application());
  EXPECT_EQ(a.frame_type(), FrameType::APPLICATION_CLOSE);
  // The summary starts with CONNECTION_CLOSE for an application close too, so use frame_type() or
  // is_application() to tell the two apart.
  EXPECT_EQ(a.summary(), "CONNECTION_CLOSE error_code=3 reason='x'");
  InvalidFrame inv{MaybeFrameType(FrameType::ACK), "malformed"};
  // The conversion yields the frame encoding error text, with the frame and reason filled in from
  // the InvalidFrame.
  EXPECT_EQ(inv.to_transport_error().display(), "received a frame that was badly formatted in ACK: malformed");
}

}  // namespace error_test_file
