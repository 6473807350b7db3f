/*
 * Exercises both error categories and the conversions between codes, kinds, plain enumeration
 * values and API codes, mostly through tables. Besides the named values, the cases feed in numbers
 * just past the range, negative ones and ones with high bits set, because the conversions must
 * give a defined fallback for these. No test changes shared state, so their order does not matter.
 */
#include "core/error_kind.h"

#include "core/exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vornak {
namespace {

TEST(ErrorKind, KindCategoryNamesEveryKindAndCallsTheRestUnknown) {
  struct TextCase {
    // A plain int, as the category interface takes it, so that rows can hold values that no
    // ErrorKind has.
    int value;
    std::string text;
  };
  const std::vector<TextCase> cases = {
      {0, "Ok"},
      {1, "Cancelled"},
      {2, "Unknown"},
      {3, "Not Found"},
      {4, "Overwhelmed"},
      {5, "Bad Request"},
      {6, "Unimplemented"},
      {7, "Internal"},
      {8, "Unavailable"},
      {9, "Timeout"},
      {10, "Unknown"},
      {0xFFFF, "Unknown"},
      {-1, "Unknown"},
      // Only the low 16 bits are the kind.
      {0x10003, "Not Found"},
  };
  // The category object is not exported; a condition made from some kind is the way to reach it.
  const auto& category = make_error_condition(ErrorKind::ok).category();
  EXPECT_STREQ(category.name(), "qn:kind");
  for (const auto& c : cases) {
    EXPECT_EQ(category.message(c.value), c.text) << c.value;
  }
  // Goes through the condition instead of the category, which also checks that
  // make_error_condition stores the number of the kind.
  EXPECT_EQ(make_error_condition(ErrorKind::notFound).message(), "Not Found");
}

TEST(ErrorKind, KjCategoryNamesAndClassifiesTheExceptionTypes) {
  struct KjCase {
    // Raw numbers pin the values of the KJ types that the category relies on, and allow 4 and -1,
    // which no type has.
    int value;
    std::string text;
    ErrorKind kind;
  };
  const std::vector<KjCase> cases = {
      {0, "Failed", ErrorKind::internal},          {1, "Overloaded", ErrorKind::overwhelmed},
      {2, "Disconnected", ErrorKind::unavailable}, {3, "Unimplemented", ErrorKind::unimplemented},
      {4, "Unknown", ErrorKind::unknown},          {-1, "Unknown", ErrorKind::unknown},
  };
  for (const auto& c : cases) {
    // The cast keeps numbers without an enumerator intact, so the fallback branches of the
    // category are reached.
    const auto code = kj::make_error_code(static_cast<kj::Exception::Type>(c.value));
    EXPECT_STREQ(code.category().name(), "kj");
    EXPECT_EQ(code.value(), c.value);
    EXPECT_EQ(code.message(), c.text) << c.value;
    EXPECT_EQ(getKind(code), c.kind) << c.value;
  }
}

TEST(ErrorKind, CodesOfCategoriesWithoutKindsAreUnknownEvenWhenZero) {
  // A default-constructed code has value 0 in Boost's system category. Zero means success there,
  // but that category does not map into kinds, so the result is not ok.
  EXPECT_EQ(getKind(boost::system::error_code()), ErrorKind::unknown);
  // Even a code that plainly means a timeout stays unknown, since classification goes by category
  // mapping and not by meaning.
  EXPECT_EQ(getKind(make_error_code(boost::system::errc::timed_out)), ErrorKind::unknown);
  EXPECT_EQ(getKind(boost::system::error_code(0, boost::system::system_category())), ErrorKind::unknown);
}

TEST(ErrorKind, KindOfAnExceptionIsTheKindOfItsCode) {
  EXPECT_EQ(getKind(Exception(QN_ERROR_TIMEOUT, "late")), ErrorKind::timeout);
  EXPECT_EQ(getKind(Exception(kj::make_error_code(kj::Exception::Type::DISCONNECTED), "gone")),
            ErrorKind::unavailable);
  // A default exception carries the general error 0x8000, whose kind is unknown.
  EXPECT_EQ(getKind(Exception()), ErrorKind::unknown);
}

TEST(ErrorKind, KindsConvertToAndFromThePlainEnumerationWithUnknownForTheRest) {
  // Walks all ten kinds in both directions, which holds as long as the two enumerations use
  // identical numbers.
  for (std::uint16_t value = 0; value <= 9; ++value) {
    EXPECT_EQ(toQnErrorKind(static_cast<ErrorKind>(value)), static_cast<QNErrorKind_enum>(value));
    EXPECT_EQ(fromQnErrorKind(static_cast<QNErrorKind_enum>(value)), static_cast<ErrorKind>(value));
  }
  EXPECT_EQ(toQnErrorKind(static_cast<ErrorKind>(10)), QN_KIND_UNKNOWN);
  EXPECT_EQ(toQnErrorKind(static_cast<ErrorKind>(12)), QN_KIND_UNKNOWN);
  EXPECT_EQ(toQnErrorKind(static_cast<ErrorKind>(0xFFFF)), QN_KIND_UNKNOWN);
  EXPECT_EQ(fromQnErrorKind(static_cast<QNErrorKind_enum>(10)), ErrorKind::unknown);
  EXPECT_EQ(fromQnErrorKind(static_cast<QNErrorKind_enum>(0xFFFFFFFF)), ErrorKind::unknown);
  // The low 16 bits are 3, so this row fails if the value is narrowed before its range check.
  EXPECT_EQ(fromQnErrorKind(static_cast<QNErrorKind_enum>(0x80000003)), ErrorKind::unknown);
}

TEST(ErrorKind, OnlyOkBadRequestAndTimeoutHaveApiCodesOfTheirOwn) {
  struct ApiCase {
    ErrorKind kind;
    // Two rows spell the code as a number, 0x801F and 0x800D, so renumbering those constants would
    // be noticed.
    QNResult_enum code;
  };
  const std::vector<ApiCase> cases = {
      {ErrorKind::ok, QN_SUCCESS},
      {ErrorKind::cancelled, QN_ERROR_GENERAL},
      {ErrorKind::unknown, QN_ERROR_GENERAL},
      {ErrorKind::notFound, QN_ERROR_GENERAL},
      {ErrorKind::overwhelmed, QN_ERROR_GENERAL},
      {ErrorKind::badRequest, static_cast<QNResult_enum>(0x801F)},
      {ErrorKind::unimplemented, QN_ERROR_GENERAL},
      {ErrorKind::internal, QN_ERROR_GENERAL},
      {ErrorKind::unavailable, QN_ERROR_GENERAL},
      {ErrorKind::timeout, static_cast<QNResult_enum>(0x800D)},
      {static_cast<ErrorKind>(42), QN_ERROR_GENERAL},
  };
  for (const auto& c : cases) {
    // The kind 42 has no name and must land on the general error like the named kinds without a
    // code of their own.
    EXPECT_EQ(toApiCode(c.kind), c.code) << static_cast<int>(c.kind);
  }
}

TEST(ErrorKind, TraitsGiveSuccessCodeMessageAndExceptionOfABoostCode) {
  using Traits = ErrorCodeTraits<boost::system::error_code>;
  const auto success = Traits::successCode();
  // Value and category are checked separately because a zero in another category would be a
  // different code.
  EXPECT_EQ(success.value(), 0);
  EXPECT_EQ(success.category(), boost::system::system_category());

  EXPECT_EQ(Traits::defaultMessage(make_error_code(QN_ERROR_TIMEOUT)), "Command timed out");

  // The empty message must survive here, whereas constructing an Exception from the same code and
  // an empty message would fill in the code's text.
  const auto exception = Traits::asException({make_error_code(QN_WARNING_NOTFOUND), ""});
  EXPECT_EQ(exception.code(), make_error_code(QN_WARNING_NOTFOUND));
  EXPECT_STREQ(exception.what(), "");
}

}  // namespace
}  // namespace vornak
