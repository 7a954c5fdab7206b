/*
 * Checks the two texts an IoError renders, display and debug, for errors built from an errno and
 * from a message, and that adding context changes the text but not the kind.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "common/io_error.hpp"

namespace io_error_test_file {

namespace {

TEST(IoError, OsErrorsShowTheirNumberAndKind) {
  auto e = common::IoError::from_errno(EADDRINUSE);
  EXPECT_EQ(e.kind, common::IoErrorKind::AddrInUse);
  // Both texts are compared whole, so they hold only where EADDRINUSE is 98 and the system words
  // it this way, as Linux with glibc does.
  EXPECT_EQ(e.display(), "Address already in use (os error 98)");
  EXPECT_EQ(e.debug(), "Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }");
}

TEST(IoError, OwnErrorsShowKindAndMessage) {
  auto e = common::IoError::invalid_data("certificate chain file did not contain any certificates");
  EXPECT_EQ(e.display(), "certificate chain file did not contain any certificates");
  EXPECT_EQ(e.debug(), "Custom { kind: InvalidData, error: \"certificate chain file did not contain any certificates\" }");
}

TEST(IoError, AContextNamesWhatFailedAndKeepsTheReason) {
  auto os = common::IoError::from_errno(ENOENT).context("cannot read the key file ORVANTA_SP_KEY_PATH=/k.pem");
  // Wrapping must not hide the kind: ENOENT still reads as NotFound after the context is added.
  EXPECT_EQ(os.kind, common::IoErrorKind::NotFound);
  EXPECT_EQ(os.display(), "cannot read the key file ORVANTA_SP_KEY_PATH=/k.pem: No such file or directory (os error 2)");
  auto own = common::IoError::invalid_data("unknown or invalid key format").context("invalid key file /k.der");
  EXPECT_EQ(own.kind, common::IoErrorKind::InvalidData);
  // The context goes in front, joined by a colon; with no errno behind the error, no number
  // follows.
  EXPECT_EQ(own.display(), "invalid key file /k.der: unknown or invalid key format");
}

}  // namespace

}  // namespace io_error_test_file
