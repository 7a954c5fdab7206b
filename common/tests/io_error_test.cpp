#include <cerrno>

#include <gtest/gtest.h>

#include "common/io_error.hpp"

namespace io_error_test_file {

namespace {

TEST(IoError, OsErrorsShowTheirNumberAndKind) {
  auto e = common::IoError::from_errno(EADDRINUSE);
  EXPECT_EQ(e.kind, common::IoErrorKind::AddrInUse);
  EXPECT_EQ(e.display(), "Address already in use (os error 98)");
  EXPECT_EQ(e.debug(), "Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }");
}

TEST(IoError, OwnErrorsShowKindAndMessage) {
  auto e = common::IoError::invalid_data("certificate chain file did not contain any certificates");
  EXPECT_EQ(e.display(), "certificate chain file did not contain any certificates");
  EXPECT_EQ(e.debug(), "Custom { kind: InvalidData, error: \"certificate chain file did not contain any certificates\" }");
}

}  // namespace

}  // namespace io_error_test_file
