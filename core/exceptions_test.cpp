/*
 * Checks the code, category and message of the named exceptions by running tables of constructor
 * calls through `expectCases`. Separate tests cover what a table of API codes cannot show: codes
 * of another category, the kind derived from a code, and which base class catches which exception.
 * The expected codes are written as numbers and not as enumerators, so a changed value in the
 * class list or in the enumeration shows up here.
 */
#include "core/exceptions.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_kind.h"

namespace vornak {
namespace {

struct Case {
  const char* label;
  // The lambdas return a derived class, which is cut down to `Exception` on the way out. Nothing
  // that is checked gets lost, because code and message live in the base.
  std::function<Exception()> make;
  // The bare number within the category; the category itself is checked separately, since equal
  // numbers in two categories are different codes.
  int code;
  std::string message;
};

// The checks do not stop at a failure, so one run reports every wrong row, each with its label.
void expectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto error = c.make();
    EXPECT_EQ(error.code().value(), c.code) << c.label;
    // Making one side a `std::string` compares the characters of the names and not their
    // addresses.
    EXPECT_EQ(error.code().category().name(), std::string("qn:api")) << c.label;
    EXPECT_EQ(std::string(error.what()), c.message) << c.label;
  }
}

// Similar names do not imply the same code: "timeout" has the general 0x8000, but "io timeout" has
// 0x800D. The "refused" row shows that a class derived from `QNDeviceException` still reports its
// own name.
TEST(ExceptionsTest, DefaultConstructorsUseTheClassNameAndFixedCode) {
  // clang-format off
  expectCases({
      {"api", [] { return QNAPIException(); }, 0x8000, "QNAPIException"},
      {"io", [] { return QNIOException(); }, 0x8000, "QNIOException"},
      {"device", [] { return QNDeviceException(); }, 0x8000, "QNDeviceException"},
      {"timeout", [] { return QNTimeoutException(); }, 0x8000, "QNTimeoutException"},
      {"not found", [] { return QNNotFoundException(); }, 0x8000, "QNNotFoundException"},
      {"internal", [] { return QNInternalException(); }, 0x800F, "QNInternalException"},
      {"not visible", [] { return QNDeviceNotVisibleException(); }, 0x8014, "QNDeviceNotVisibleException"},
      {"device not found", [] { return QNDeviceNotFoundException(); }, 0x801B, "QNDeviceNotFoundException"},
      {"in use", [] { return QNDeviceInUseException(); }, 0x8015, "QNDeviceInUseException"},
      {"interface", [] { return QNDeviceInterfaceException(); }, 0x8016, "QNDeviceInterfaceException"},
      {"connection timeout", [] { return QNDeviceConnectionTimeoutException(); }, 0x8017,
       "QNDeviceConnectionTimeoutException"},
      {"different interface", [] { return QNDeviceDifferentInterfaceException(); }, 0x8018,
       "QNDeviceDifferentInterfaceException"},
      {"firmware", [] { return QNDeviceFWException(); }, 0x8019, "QNDeviceFWException"},
      {"illegal path", [] { return QNIllegalPathException(); }, 0x8000, "QNIllegalPathException"},
      {"refused", [] { return QNDeviceConnectionRefusedException(); }, 0x8000,
       "QNDeviceConnectionRefusedException"},
      {"io internal", [] { return QNIOInternalException(); }, 0x8000, "QNIOInternalException"},
      {"io timeout", [] { return QNIOTimeoutException(); }, 0x800D, "QNIOTimeoutException"},
      {"bitstream", [] { return QNBitstreamException(); }, 0x8000, "QNBitstreamException"},
      {"connection reset", [] { return QNIOConnectionResetException(); }, 0x8000,
       "QNIOConnectionResetException"},
  });
  // clang-format on
}

// The text follows the code and not the class: `QNIOException` with `QN_ERROR_HOSTNAME` gives
// "Hostname not found", while the classes with 0x8000 all give "Error (general)". The "bitstream"
// row is the one that differs, as its prefix is already in place when the message is tested for
// being empty.
TEST(ExceptionsTest, EmptyMessageBecomesTheTableTextOfTheCode) {
  // clang-format off
  expectCases({
      {"read-only", [] { return QNReadOnlyException(""); }, 0x8013, "Attempt to set a read-only node"},
      {"write-only", [] { return QNWriteOnlyException(""); }, 0x8020, "Attempt to get a write-only node"},
      {"keyword", [] { return QNInvalidKeywordException(""); }, 0x4005, "Keyword could not be resolved"},
      {"socket", [] { return QNSocketException(""); }, 0x8000, "Error (general)"},
      {"in use", [] { return QNDeviceInUseException(""); }, 0x8015,
       "Device is already connected to a different server"},
      {"io timeout", [] { return QNIOTimeoutException(""); }, 0x800D, "Command timed out"},
      {"io file", [] { return QNIOFileException(""); }, 0x8000, "Error (general)"},
      {"io with code", [] { return QNIOException("", QN_ERROR_HOSTNAME); }, 0x800B, "Hostname not found"},
      {"bitstream", [] { return QNBitstreamException(""); }, 0x8000, "Illegal bitstream. "},
      {"refused", [] { return QNDeviceConnectionRefusedException(""); }, 0x8000, "Error (general)"},
  });
  // clang-format on
}

// A text that is not empty is kept whatever the code; only the bitstream class puts something in
// front of it.
TEST(ExceptionsTest, MessageConstructorsKeepTheText) {
  // clang-format off
  expectCases({
      {"overflow", [] { return QNOverflowException("full"); }, 0x8000, "full"},
      {"io with code", [] { return QNIOException("lost", QN_ERROR_CONNECTION); }, 0x800C, "lost"},
      {"bitstream", [] { return QNBitstreamException("bad header"); }, 0x8000,
       "Illegal bitstream. bad header"},
      {"io size", [] { return QNIOSizeException("big"); }, 0x8000, "big"},
  });
  // clang-format on
}

// The last row is 2^64 - 1, the largest status that fits; it would come out as -1 if it passed
// through a signed type on the way to the text.
TEST(ExceptionsTest, NumericStatusAlwaysNamesQNIOExceptionWithGeneralCode) {
  // clang-format off
  expectCases({
      {"io", [] { return QNIOException(std::uint64_t{42}); }, 0x8000, "QNIOException with status code: 42"},
      {"io timeout", [] { return QNIOTimeoutException(5); }, 0x8000, "QNIOException with status code: 5"},
      {"program failed", [] { return QNIOProgramFailedException(18446744073709551615ULL); }, 0x8000,
       "QNIOException with status code: 18446744073709551615"},
  });
  // clang-format on
}

// The empty message takes its text from the code's own category, here "Disconnected" from kj, and
// not from the API table.
TEST(ExceptionsTest, ApiExceptionKeepsCodeOfAnyCategory) {
  const auto disconnected = kj::make_error_code(kj::Exception::Type::DISCONNECTED);
  const QNAPIException withText("gone", disconnected);
  EXPECT_EQ(withText.code(), disconnected);
  EXPECT_EQ(std::string(withText.what()), "gone");
  EXPECT_EQ(std::string(QNAPIException("", disconnected).what()), "Disconnected");
}

// The two timeout classes show the rule: `QNTimeoutException` carries 0x8000 and has an unknown
// kind, `QNIOTimeoutException` carries 0x800D and counts as a timeout. Code that handles timeouts
// by kind will therefore not see the first one.
TEST(ExceptionsTest, KindFollowsTheCodeNotTheClassName) {
  EXPECT_EQ(getKind(QNInternalException()), ErrorKind::internal);
  EXPECT_EQ(getKind(QNTimeoutException()), ErrorKind::unknown);
  EXPECT_EQ(getKind(QNIOTimeoutException()), ErrorKind::timeout);
  EXPECT_EQ(getKind(QNReadOnlyException("")), ErrorKind::badRequest);
  EXPECT_EQ(getKind(QNDeviceNotFoundException()), ErrorKind::unavailable);
}

// A handler for a family base also receives its subclasses, so where handlers for both stand
// together, the subclass has to come first.
TEST(ExceptionsTest, SubclassesAreCaughtByTheirFamilyBase) {
  EXPECT_THROW(throw QNDeviceConnectionRefusedException(), QNDeviceException);
  EXPECT_THROW(throw QNIOConnectionResetException("reset"), QNIOException);
  EXPECT_THROW(throw QNBitstreamException(), Exception);
  EXPECT_THROW(throw QNTimeoutException(), std::exception);
  // A handler for `QNIOException` does not catch `QNTimeoutException`, despite the name; it
  // derives from `Exception` directly.
  static_assert(!std::is_base_of_v<QNIOException, QNTimeoutException>);
  // A field that makes the class larger stops the build here. Such data would be lost wherever an
  // exception is copied as a plain `Exception`, as the tables above do.
  static_assert(sizeof(QNIOTimeoutException) == sizeof(Exception), "families add no data");
}

}  // namespace
}  // namespace vornak
