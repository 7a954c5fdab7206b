/*
 * Pins down which requests a proxy accepts as a UDP bind and what it answers. Most tests are
 * tables: each row goes through the classifier or a helper, and the refusal, with nullopt standing
 * for acceptance, is compared with the wanted one. The rules for path, method, headers and
 * protocol flag are tested first, then the response headers and status codes.
 */
#include "masque-proto/proxy/request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bind_request_test_file {

using common::HeaderMap;
using common::IpAddr;
using common::SocketAddr;
using namespace masque_proto::proxy;

namespace {

// The smallest header set that is accepted; RequestRules drops or changes one of the two at a time
// to show that both are needed.
const HeaderMap kBindHeaders{{"connect-udp-bind", "?1"}, {"capsule-protocol", "?1"}};

// The defaults describe a valid request, so a test passes only what it varies. The method and URI
// are views, so a temporary string given here lasts just for the call, which is enough because the
// result keeps no text.
std::expected<void, TunnelRefusal> classify(std::string_view method, std::string_view uri, const HeaderMap& h = kBindHeaders,
                                            bool mismatch = false) {
  return classify_bind_request(BindRequestHead{method, uri, h}, mismatch);
}

// Turns the result round so that success becomes nullopt, which lets a table state acceptance and
// refusal in one column.
std::optional<TunnelRefusal> refusal(const std::expected<void, TunnelRefusal>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

TEST(BindRequest, PathsAfterThePrefix) {
  struct Case {
    std::string rest;
    std::optional<TunnelRefusal> want;
  };
  // Both segments must be a wildcard, written plainly or percent-encoded with either hex case, and
  // the closing slash is required. A wrong shape, or two segments without a wildcard, is NotFound.
  // One wildcard beside something else is BadRequest: %2b decodes to a plus sign, so that row has
  // just one. In the last row the slash belongs to the query and does not close the path.
  const Case cases[] = {
      {"*/*/", std::nullopt},
      {"%2A/%2a/", std::nullopt},
      {"*/*", TunnelRefusal::NotFound},
      {"", TunnelRefusal::NotFound},
      {"/*/", TunnelRefusal::NotFound},
      {"*//", TunnelRefusal::NotFound},
      {"*/*/x/", TunnelRefusal::NotFound},
      {"192.0.2.1/443/", TunnelRefusal::NotFound},
      {"*/443/", TunnelRefusal::BadRequest},
      {"example/*/", TunnelRefusal::BadRequest},
      {"%2b/*/", TunnelRefusal::BadRequest},
      {"**/*/", TunnelRefusal::BadRequest},
      {"*/*/?x=1", std::nullopt},  // the query is not part of the path
      {"*/*?x=/", TunnelRefusal::NotFound},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the loop gives each row the same line.
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(refusal(classify("CONNECT", std::string(MASQUE_UDP_PATH_PREFIX) + c.rest)), c.want);
  }
  // The prefix is matched case-sensitively and needs its closing slash.
  EXPECT_EQ(classify_masque_path("/.well-known/masque/UDP/*/*/"), MasquePathMatch::NoMatch);
  EXPECT_EQ(classify_masque_path("/.well-known/masque/udp"), MasquePathMatch::NoMatch);
}

// A wrong method or path gives NotFound, while a bind path with a wrong protocol or header gives
// BadRequest. Methods compare case-sensitively, header names do not.
TEST(BindRequest, RequestRules) {
  const std::string good = std::string(MASQUE_UDP_PATH_PREFIX) + "*/*/";
  struct Case {
    const char* name;
    std::string method;
    std::string uri;
    HeaderMap headers;
    bool mismatch;
    std::optional<TunnelRefusal> want;
  };
  const Case cases[] = {
      {"accepted", "CONNECT", good, kBindHeaders, false, std::nullopt},
      {"query ignored", "CONNECT", good + "?a=b/", kBindHeaders, false, std::nullopt},
      {"GET", "GET", good, kBindHeaders, false, TunnelRefusal::NotFound},
      {"lower-case method", "connect", good, kBindHeaders, false, TunnelRefusal::NotFound},
      {"empty uri", "CONNECT", "", kBindHeaders, false, TunnelRefusal::NotFound},
      {"protocol missing or other", "CONNECT", good, kBindHeaders, true, TunnelRefusal::BadRequest},
      {"one wildcard before protocol", "CONNECT", std::string(MASQUE_UDP_PATH_PREFIX) + "*/443/", kBindHeaders, true,
       TunnelRefusal::BadRequest},
      {"bind absent", "CONNECT", good, {{"capsule-protocol", "?1"}}, false, TunnelRefusal::BadRequest},
      {"bind false", "CONNECT", good, {{"connect-udp-bind", "?0"}, {"capsule-protocol", "?1"}}, false, TunnelRefusal::BadRequest},
      {"capsule-protocol absent", "CONNECT", good, {{"connect-udp-bind", "?1"}}, false, TunnelRefusal::BadRequest},
      {"upper-case names", "CONNECT", good, {{"Connect-UDP-Bind", "?1"}, {"CAPSULE-PROTOCOL", "?1"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(classify(c.method, c.uri, c.headers, c.mismatch)), c.want);
  }
}

// True means mismatch. The comparison is exact, so an absent value, another case or a trailing
// space all count as one.
TEST(BindRequest, ProtocolFlag) {
  EXPECT_FALSE(protocol_mismatch("connect-udp"));
  EXPECT_TRUE(protocol_mismatch(std::nullopt));
  EXPECT_TRUE(protocol_mismatch("CONNECT-UDP"));
  EXPECT_TRUE(protocol_mismatch("connect-udp "));
}

TEST(BindRequest, StructuredFieldTrue) {
  struct Case {
    std::string value;
    bool want;
  };
  // Blanks around the value and parameters after it are accepted, but not a blank inside it, a
  // list, a quoted string or a stray byte at the end. A bare 1 is an integer in structured fields,
  // not a boolean.
  const Case cases[] = {
      {"?1", true},       {" ?1\t", true}, {"?1;a=b", true},  {"?1 ; x", true}, {"?0", false}, {"?1, ?1", false},
      {"1", false},       {"", false},     {"?1\x80", false}, {"? 1", false},   {"\"?1\"", false},
      {std::string("?1\x01", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    HeaderMap h{{"capsule-protocol", c.value}};
    EXPECT_EQ(header_is_sf_true(h, "capsule-protocol"), c.want);
  }
  // An absent header reads as false, the same as an empty one.
  EXPECT_FALSE(header_is_sf_true(HeaderMap{}, "capsule-protocol"));
  // The first value decides.
  EXPECT_FALSE(header_is_sf_true(HeaderMap{{"capsule-protocol", "?0"}, {"capsule-protocol", "?1"}}, "capsule-protocol"));
}

// Each address gets a header of its own, in the order given, after the two fixed ones. That is why
// entries[2] is the first address below. The structured form differs only in the quotes around the
// value.
TEST(BindRequest, ResponseHeadersInBothForms) {
  const std::vector<SocketAddr> addrs{SocketAddr(*IpAddr::parse("192.0.2.10"), 50000), SocketAddr(*IpAddr::parse("2001:db8::10"), 50000)};
  const BindResponse sf = bind_response_headers(addrs, true);
  EXPECT_EQ(sf.status, 200);
  EXPECT_EQ(sf, (BindResponse{200,
                              {{"connect-udp-bind", "?1"},
                               {"capsule-protocol", "?1"},
                               {"proxy-public-address", "\"192.0.2.10:50000\""},
                               {"proxy-public-address", "\"[2001:db8::10]:50000\""}}}));
  const BindResponse legacy = bind_response_headers(addrs, false);
  EXPECT_EQ(legacy.headers.entries[2].second, "192.0.2.10:50000");
  EXPECT_EQ(legacy.headers.entries[3].second, "[2001:db8::10]:50000");
  const BindResponse mapped = bind_response_headers({SocketAddr(*IpAddr::parse("::ffff:192.0.2.1"), 1)}, false);
  EXPECT_EQ(mapped.headers.entries[2].second, "[::ffff:192.0.2.1]:1");
  // Without addresses just the two fixed headers remain.
  EXPECT_EQ(bind_response_headers({}, true).headers, (HeaderMap{{"connect-udp-bind", "?1"}, {"capsule-protocol", "?1"}}));
}

TEST(BindRequest, AddressFormChoice) {
  // An enum local to the test can be passed only because structured_address_form is generic over
  // its type.
  enum class Format { Auto, Legacy, StructuredFields };
  struct Case {
    Format f;
    bool legacy_client;
    bool structured;
  };
  // Auto follows the client: a legacy one gets the plain form, others the structured form. The two
  // explicit settings ignore the client, so each appears with both values.
  const Case cases[] = {
      {Format::Auto, true, false},  {Format::Auto, false, true},  {Format::Legacy, false, false},
      {Format::Legacy, true, false}, {Format::StructuredFields, true, true}, {Format::StructuredFields, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(structured_address_form(c.f, c.legacy_client), c.structured);
}

// These numbers reach clients, so changing one changes what they see on the wire.
TEST(BindRequest, RefusalStatuses) {
  EXPECT_EQ(status(TunnelRefusal::NotFound), 404);
  EXPECT_EQ(status(TunnelRefusal::BadRequest), 400);
  EXPECT_EQ(status(TunnelRefusal::NotImplemented), 501);
  EXPECT_EQ(status(TunnelRefusal::Unavailable), 503);
  EXPECT_EQ(debug_name(TunnelRefusal::Unavailable), "Unavailable");
}

}  // namespace bind_request_test_file
