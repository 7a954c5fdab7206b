/*
 * Checks how a connection error presents itself through its display and debug texts, its cause and
 * its source chain, and what is left of it after a clone. Errors of the HTTP layers are boxed, and
 * a clone replaces the boxed value with one that carries just its text. QUIC and capsule decode
 * errors are held by value and still compare equal after cloning. from_h3 chooses the kind from
 * the scope of the HTTP/3 error.
 */
#include <gtest/gtest.h>

#include "orvanta-p2p/server/connection/error.hpp"

namespace peer_connection_error_test_file {

using namespace orvanta_p2p::server::connection;
using P = PeerConnectionError;

namespace {

// Stands in for an error value of an HTTP layer.
struct LayerError {
  std::string text;
  std::string display() const { return text; }
  // The debug form differs from display() so that an expected text shows which of the two the
  // outer error has used.
  std::string debug() const { return "LayerError(" + text + ")"; }
};

}  // namespace

TEST(PeerConnectionError, DisplayAndDebugOfEveryKind) {
  struct Case {
    P error;
    const char* display;
    const char* debug;
    const char* cause = nullptr;  // what the Display leaves out
  };
  // The kinds treat a wrapped error in two ways. StreamError, H3Connection and CapsuleDecode put
  // its text behind their own prefix, so there is no separate cause. H3Build and H2Build show a
  // fixed text, and the inner one is reachable through cause().
  Case cases[] = {
      {P(P::StreamError{box_error(LayerError{"reset"})}), "stream error: reset", "StreamError(LayerError(reset))"},
      {P(P::H3Connection{box_error(LayerError{"gone"})}), "connection error: gone", "H3Connection(LayerError(gone))"},
      {P(P::ConnectionClosed{}), "connection closed", "ConnectionClosed"},
      {P(P::CapsuleDecode{orvanta_p2p_proto::PeerCapsuleDecodeError::unexpected_end()}), "capsule decode error: unexpected end of buffer",
       "CapsuleDecode(UnexpectedEnd)"},
      {P(P::Superseded{}), "replaced by a new connection from the same peer", "Superseded"},
      {P(P::SignalClaimTimeout{}), "no signal channel opened", "SignalClaimTimeout"},
      {P(P::H3Build{box_error(LayerError{"x"})}), "H3 error", "H3Build(LayerError(x))", "x"},
      {P(P::H2Build{box_error(LayerError{"y"})}), "H2 error", "H2Build(LayerError(y))", "y"},
      {P(P::PeerIdentityMissing{}), "peer identity missing", "PeerIdentityMissing"},
      {P(P::NoRoomAmongConnections{}), "refused: no room among the connections", "NoRoomAmongConnections"},
      {P(P::EndpoingDriverFutureDropped{}), "endpoint driver future was dropped", "EndpoingDriverFutureDropped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Formatting with fmt must give the same text as display(), so log lines and direct calls
    // agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.cause(), c.cause ? std::optional<std::string>(c.cause) : std::nullopt);
    if (c.cause) {
      // The cause has to survive the clone although the boxed value does not, or a copy would lose
      // the detail that its display leaves out.
      EXPECT_EQ(c.error.clone().cause(), c.cause);
    }
    // A clone shows the same Display (StreamError aside, which gains its clone prefix).
    if (!c.error.is<P::StreamError>()) {
      EXPECT_EQ(c.error.clone().display(), c.display);
    }
  }
  EXPECT_EQ(P(P::ConnectionClosed{}).clone().clone().display(), "connection closed");

  const auto timed_out = velk_proto::ConnectionError::timed_out();
  const P quic(std::in_place_type<P::Quic>, timed_out);
  // The expected texts are built from the inner error's own display and debug, so this pins the
  // wrapping and not the wording of the QUIC library.
  EXPECT_EQ(quic.display(), "QUIC error: " + velk_proto::ConnectionError::timed_out().display());
  EXPECT_EQ(quic.debug(), "Quic(" + velk_proto::ConnectionError::timed_out().debug() + ")");
  auto qc = quic.clone();
  ASSERT_TRUE(qc.is<P::Quic>());
  EXPECT_EQ(std::get<P::Quic>(qc.kind).error, velk_proto::ConnectionError::timed_out());
}

TEST(PeerConnectionError, ClonesKeepTextsButNotTheLayersValues) {
  P stream(P::StreamError{box_error(LayerError{"reset"})});
  P copy = stream.clone();
  // The doubled prefix comes from two places: display() puts "stream error: " in front, and the
  // replacement value made by clone() has the text "stream error (clone): reset".
  EXPECT_EQ(copy.display(), "stream error: stream error (clone): reset");
  EXPECT_EQ(copy.debug(), "StreamError(Custom { kind: Other, error: \"stream error (clone): reset\" })");
  EXPECT_EQ(stream.display(), "stream error: reset");  // the original is unchanged

  P h2(P::H2Build{box_error(LayerError{"frame size"})});
  P h2c = h2.clone();
  EXPECT_EQ(h2c.display(), "H2 error");
  // For H2Build the replacement carries the bare text without a clone prefix, so cause() reads the
  // same on the copy as on the original.
  EXPECT_EQ(h2c.debug(), "H2Build(Custom { kind: Other, error: \"frame size\" })");

  auto decode = orvanta_p2p_proto::PeerCapsuleDecodeError{orvanta_p2p_proto::PeerCapsuleDecodeError::Masque{
      masque_proto::CapsuleDecodeError::unsupported_type(5)}};
  P cd(P::CapsuleDecode{decode});
  P cdc = cd.clone();
  // Comparing the values and not the texts shows that the decode error itself was copied, with its
  // type number 5.
  EXPECT_EQ(std::get<P::CapsuleDecode>(cdc.kind).error, decode);
}

// Both scopes display the inner text alone, but their debug forms differ. The stream case keeps
// the whole H3Error and shows a Stream(...) layer, while the connection case shows the inner error
// directly.
TEST(PeerConnectionError, FromH3SplitsByScope) {
  P conn = P::from_h3(H3Error{H3Error::Scope::Connection, box_error(LayerError{"closed critical stream"})});
  EXPECT_EQ(conn.display(), "connection error: closed critical stream");
  EXPECT_EQ(conn.debug(), "H3Connection(LayerError(closed critical stream))");
  P stream = P::from_h3(H3Error{H3Error::Scope::Stream, box_error(LayerError{"reset"})});
  EXPECT_EQ(stream.display(), "stream error: reset");
  EXPECT_EQ(stream.debug(), "StreamError(Stream(LayerError(reset)))");
}

// The chain has two steps, from the connection error to the peer capsule error and from there to
// the masque error that caused it.
TEST(PeerConnectionError, SourceChainOfCapsuleDecode) {
  P e(P::CapsuleDecode{orvanta_p2p_proto::PeerCapsuleDecodeError{
      orvanta_p2p_proto::PeerCapsuleDecodeError::Masque{masque_proto::CapsuleDecodeError::unsupported_type(5)}}});
  EXPECT_EQ(e.display(), "capsule decode error: unsupported capsule type: 5");
  EXPECT_EQ(e.debug(), "CapsuleDecode(Masque(UnsupportedType(5)))");
  auto* inner = e.source();
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->debug(), "Masque(UnsupportedType(5))");
  auto* masque = inner->source();
  ASSERT_NE(masque, nullptr);
  EXPECT_EQ(*masque, masque_proto::CapsuleDecodeError::unsupported_type(5));
  EXPECT_EQ(P(P::ConnectionClosed{}).source(), nullptr);
  const auto reset = velk_proto::ConnectionError::reset();
  // A Quic error has no source although it wraps another error, whose text is already part of its
  // display.
  EXPECT_EQ(P(std::in_place_type<P::Quic>, reset).source(), nullptr);
}

}  // namespace peer_connection_error_test_file
