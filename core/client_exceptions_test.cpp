/*
 * Builds client exceptions through their constructors and factories and compares what() with exact
 * texts, so a changed word, number or separator fails a test. The default layout is state shared
 * by the whole process, which is why the fixture resets it around each test and why the test that
 * switches it depends on the order in which its exceptions are built. Tables carry the broad
 * cases; separate tests cover foreign codes, factories and inheritance.
 */
#include "core/client_exceptions.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_kind.h"

namespace vornak {
namespace {

using Format = ClientException::MessageFormat;

// Every test starts from, and leaves behind, the initial process-wide layout.
class ClientExceptionsTest : public testing::Test {
 protected:
  // Tests outside this fixture run in the same process and may have left another layout, so the
  // starting point is set rather than assumed.
  void SetUp() override { ClientException::setMessageFormat(Format::nameCodeAndMessage); }
  // GoogleTest runs this after a failed assertion too, so a test that stops after switching the
  // layout does not affect the next one.
  void TearDown() override { ClientException::setMessageFormat(Format::nameCodeAndMessage); }
};

struct Case {
  const char* label;
  // The lambdas return derived classes, which are sliced to ClientException on return. Code and
  // text survive because the base holds both and the text was composed during construction.
  std::function<ClientException()> make;
  // Written in hexadecimal here but expected in decimal inside the text: 0x4003 appears as 16387,
  // 0x800D as 32781.
  int code;
  std::string text;
};

// Rows that pass no message, or an empty one as in "sample loss", expect the code's own text after
// the dash; the others expect their message unchanged. Three rows share 0x800C, so their class
// name is what tells their texts apart.
TEST_F(ClientExceptionsTest, EachClassFixesNameAndCodeUnderTheDefaultLayout) {
  // clang-format off
  const std::vector<Case> cases{
      {"not found", [] { return ApiNotFoundException(); }, 0x4003,
       "QNAPINotFoundException with status code: 16387 - Value or node not found"},
      {"keyword", [] { return ApiInvalidKeywordException("k"); }, 0x4005,
       "QNAPIInvalidKeywordException with status code: 16389 - k"},
      {"type mismatch", [] { return ApiTypeMismatchException("t"); }, 0x801C,
       "QNAPITypeMismatchException with status code: 32796 - t"},
      {"timeout", [] { return ApiTimeoutException(); }, 0x800D,
       "QNAPITimeoutException with status code: 32781 - Command timed out"},
      {"internal", [] { return ApiInternalException(); }, 0x800F,
       "QNAPIInternalException with status code: 32783 - Command failed on the server"},
      {"length", [] { return ApiLengthException(); }, 0x8010,
       "QNAPILengthException with status code: 32784 - Provided buffer is too small"},
      {"server", [] { return ApiServerException(QN_ERROR_DEVICE_BUSY); }, 0x9015,
       "QNAPIServerException with status code: 36885 - The device is busy processing the current request"},
      {"connection", [] { return ApiConnectionException("abc"); }, 0x800C,
       "QNAPIConnectionException with status code: 32780 - abc"},
      {"level", [] { return ApiLevelException(); }, 0x800C,
       "QNAPILevelException with status code: 32780 - Connection invalid"},
      {"version", [] { return ApiVersionMismatchException("v"); }, 0x800C,
       "QNAPIVersionMismatchException with status code: 32780 - v"},
      {"command", [] { return ApiCommandException(); }, 0x800E,
       "QNAPICommandException with status code: 32782 - Command failed internally"},
      {"sample loss", [] { return ApiSampleLossException(""); }, 0x8021,
       "QNAPISampleLossException with status code: 32801 - Unknown error code"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto error = c.make();
    // Compares the number without its category, which the default layout does not print either.
    EXPECT_EQ(error.code().value(), c.code) << c.label;
    EXPECT_EQ(std::string(error.what()), c.text) << c.label;
  }
}

// Holds the code at 0x800D (32781) and varies layout and message, so each difference between the
// texts comes from those two inputs.
TEST_F(ClientExceptionsTest, LayoutsComposeNameCodeAndMessage) {
  struct LayoutCase {
    // The enumeration has a fixed 32-bit underlying type, so a cast such as 7 is a valid value
    // without a name and must take the same branch as nameCodeAndMessage.
    Format format;
    std::string message;
    std::string text;
  };
  // clang-format off
  const std::vector<LayoutCase> cases{
      {Format::messageOnly, "abc", "abc"},
      {Format::messageOnly, "", "Command timed out"},  // an empty text falls back to the code's message
      {Format::messageAndCode, "abc", "abc [qn:api:32781]"},
      {Format::messageAndCode, "", "Command timed out [qn:api:32781]"},
      {Format::nameCodeAndMessage, "abc", "QNAPIServerException with status code: 32781 - abc"},
      {static_cast<Format>(7), "", "QNAPIServerException with status code: 32781 - Command timed out"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // what() points into the temporary exception, which lives until the end of the full
    // expression; copying into a std::string keeps the comparison within that lifetime.
    EXPECT_EQ(std::string(ApiServerException(QN_ERROR_TIMEOUT, c.message, c.format).what()), c.text)
        << static_cast<int>(c.format) << " / " << c.message;
  }
}

TEST_F(ClientExceptionsTest, ChangedDefaultAffectsOnlyLaterExceptions) {
  // Must be built before the switch below: its text is composed now, and the later check shows
  // that it is not composed again on reading.
  const ApiNotFoundException before;
  ClientException::setMessageFormat(Format::messageAndCode);
  const ApiNotFoundException after;
  EXPECT_EQ(std::string(before.what()),
            "QNAPINotFoundException with status code: 16387 - Value or node not found");
  EXPECT_EQ(std::string(after.what()), "Value or node not found [qn:api:16387]");
  // An explicit layout wins over the default.
  EXPECT_EQ(std::string(ApiServerException(QN_ERROR_SERVER_INTERNAL, "abc", Format::messageOnly).what()),
            "abc");
}

TEST_F(ClientExceptionsTest, CodeOfAnotherCategoryIsWrittenWithItsCategory) {
  // DISCONNECTED has the value 2 in the "kj" category, hence "[kj:2]". The name "Custom" is absent
  // from the expected text because this layout leaves names out.
  const ClientException error("Custom", kj::make_error_code(kj::Exception::Type::DISCONNECTED), "gone",
                              Format::messageAndCode);
  EXPECT_EQ(std::string(error.what()), "gone [kj:2]");
  // The kind is derived from the code's category, so a client exception with a KJ code is
  // classified like any other KJ error.
  EXPECT_EQ(getKind(error), ErrorKind::unavailable);
}

TEST_F(ClientExceptionsTest, FactoriesQuoteThePathOrKeyword) {
  EXPECT_EQ(std::string(ApiNotFoundException::defaultMessage(NodePath("/dev1/x")).what()),
            "QNAPINotFoundException with status code: 16387 - Could not find any node that matches path "
            "\"/dev1/x\"");
  EXPECT_EQ(std::string(ApiInvalidKeywordException::defaultMessage("abc").what()),
            "QNAPIInvalidKeywordException with status code: 16389 - Keyword \"abc\" could not be resolved");
  EXPECT_EQ(std::string(ApiTypeMismatchException::defaultMessage(NodePath("/a")).what()),
            "QNAPITypeMismatchException with status code: 32796 - Path \"/a\" does not support values of the "
            "given type");
}

TEST_F(ClientExceptionsTest, ClientExceptionsAreApiExceptions) {
  // EXPECT_THROW accepts subclasses of the named type, so these checks pin the inheritance that
  // lets callers catch a whole family with one handler.
  EXPECT_THROW(throw ApiConnectionException("x"), QNAPIException);
  EXPECT_THROW(throw ApiLevelException(), ClientException);
}

}  // namespace
}  // namespace vornak
