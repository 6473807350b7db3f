/*
 * Checks how an `Exception` comes by its code and message, what `throwError` adds when it throws,
 * and how `special::toApiCode` reduces a code of any category to an API result code. Two tests
 * walk tables of named cases; the others throw, catch by `const Exception&` and read the recorded
 * throw site with `boost::get_error_info`, which gives a null pointer when nothing was recorded.
 * The tests share only a constant error category, so they do not depend on their order.
 */
#include "core/exception.h"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace vornak {
namespace {

// A foreign category whose codes are their own kind number, to reach every kind outside "qn:api".
class KindNumberCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "test:kind-number"; }
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    // The number goes into the condition unchanged, so a code of this category compares by kind
    // exactly as the kind it was built from. That only makes sense for numbers that are
    // `ErrorKind` values.
    return make_error_condition(static_cast<ErrorKind>(value));
  }
  std::string message(int) const override { return "kind number"; }
};
// A code refers to its category object instead of owning it, so the object has to outlive the
// codes made from it; at namespace scope it does.
const KindNumberCategory kindNumberCategory;

boost::system::error_code kindNumberCode(ErrorKind kind) {
  return {static_cast<int>(kind), kindNumberCategory};
}

// A missing message and an empty one are different cases. Without a message the text names the
// exception and, if given, the code; with an empty message the code's own text is used. The
// description constructor is the exception to this: it takes its message as it stands, so an empty
// one stays empty.
TEST(Exception, ConstructorsChooseCodeAndMessage) {
  const auto timeout = make_error_code(QN_ERROR_TIMEOUT);
  const auto disconnected = kj::make_error_code(kj::Exception::Type::DISCONNECTED);
  struct ConstructorCase {
    std::string name;
    // A function and not a finished object, so that each row runs its own constructor inside the
    // loop. Some of the lambdas hold `timeout` and `disconnected` by reference and must not
    // outlive this test.
    std::function<Exception()> make;
    boost::system::error_code code;
    std::string message;
  };
  // The status in the default text is decimal: the timeout code 0x800D appears as 32781.
  const std::vector<ConstructorCase> cases = {
      {"default", [] { return Exception(); }, make_error_code(QN_ERROR_GENERAL), "QNException"},
      {"message", [] { return Exception("abc"); }, make_error_code(QN_ERROR_GENERAL), "abc"},
      {"empty message", [] { return Exception(""); }, make_error_code(QN_ERROR_GENERAL), "Error (general)"},
      {"api code alone", [&] { return Exception(timeout); }, timeout,
       "QNException with status code: qn:api:32781"},
      {"kj code alone", [&] { return Exception(disconnected); }, disconnected,
       "QNException with status code: kj:2"},
      {"code and message", [&] { return Exception(disconnected, "gone"); }, disconnected, "gone"},
      {"code and empty message", [&] { return Exception(timeout, ""); }, timeout, "Command timed out"},
      {"description",
       [&] { return Exception(GenericErrorDescription<boost::system::error_code>{timeout, "x"}); }, timeout,
       "x"},
      {"description with empty message",
       [&] { return Exception(GenericErrorDescription<boost::system::error_code>{timeout, ""}); }, timeout,
       ""},
      {"api enumeration", [] { return Exception(QN_WARNING_NOTFOUND, "abc"); },
       make_error_code(QN_WARNING_NOTFOUND), "abc"},
      {"api enumeration and empty message", [] { return Exception(QN_WARNING_NOTFOUND, ""); },
       make_error_code(QN_WARNING_NOTFOUND), "Value or node not found"},
      {"kj enumeration and empty message", [] { return Exception(kj::Exception::Type::OVERLOADED, ""); },
       kj::make_error_code(kj::Exception::Type::OVERLOADED), "Overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exception = c.make();
    EXPECT_EQ(exception.code(), c.code);
    EXPECT_EQ(exception.description().code, c.code);
    // Compares the characters; `EXPECT_EQ` on two C strings would compare their addresses.
    EXPECT_STREQ(exception.what(), c.message.c_str());
    EXPECT_EQ(exception.description().message, c.message);
  }
}

TEST(Exception, NewExceptionHasNoThrowSite) {
  // The site belongs to the throw and not to the object, so one that is only constructed has
  // neither file nor line.
  const Exception exception("abc");
  EXPECT_EQ(boost::get_error_info<boost::throw_file>(exception), nullptr);
  EXPECT_EQ(boost::get_error_info<boost::throw_line>(exception), nullptr);
}

TEST(Exception, ThrowErrorFormatsTheMessageAndRecordsTheCallersSite) {
  int line = 0;
  try {
    // One expression, so that the recorded line and the call's line cannot drift apart.
    (line = __LINE__, throwError(QN_ERROR_TIMEOUT, "waited {} ms", 7));
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "waited 7 ms");
    EXPECT_EQ(e.code(), make_error_code(QN_ERROR_TIMEOUT));
    // `typeid` on a reference to a polymorphic object gives the class that was really thrown. That
    // is the wrapper `boost::throw_exception` builds, and it derives from `Exception`, so the
    // handler above still matches.
    EXPECT_EQ(typeid(e), typeid(boost::wrapexcept<Exception>));
    const auto* file = boost::get_error_info<boost::throw_file>(e);
    const auto* thrownLine = boost::get_error_info<boost::throw_line>(e);
    const auto* function = boost::get_error_info<boost::throw_function>(e);
    // These three end the test on failure, because the checks below dereference the pointers.
    ASSERT_NE(file, nullptr);
    ASSERT_NE(thrownLine, nullptr);
    ASSERT_NE(function, nullptr);
    EXPECT_STREQ(*file, __FILE__);
    EXPECT_EQ(*thrownLine, line);
    // The recorded function text is spelled by the compiler and holds more than the test's name,
    // so it is searched and not compared whole.
    EXPECT_NE(std::string_view(*function).find("ThrowErrorFormatsTheMessageAndRecordsTheCallersSite"),
              std::string_view::npos);
    // Leaves before `FAIL`, which is therefore reached only when no exception came.
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(Exception, ThrownErrorIsCaughtAsStandardAndBoostException) {
  EXPECT_THROW(throwError(QN_ERROR_GENERAL, "x"), std::exception);
  EXPECT_THROW(throwError(QN_ERROR_GENERAL, "x"), boost::exception);
  // Copies into an exception pointer keep the class and the throw site.
  std::exception_ptr captured;
  try {
    throwError(QN_ERROR_GENERAL, "x");
  } catch (...) {
    // The pointer keeps the exception alive after this handler ends, so it can be thrown again
    // below.
    captured = std::current_exception();
  }
  try {
    std::rethrow_exception(captured);
  } catch (const Exception& e) {
    EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
  }
}

// Mixes a number, a string, a view and a literal in one call, with a code enumeration that is not
// the API's own.
TEST(Exception, ThrowErrorTakesAnyErrorEnumerationAndArgumentKinds) {
  std::string text = "abc";
  const std::string_view view = text;
  unsigned long long count = 3;
  try {
    throwError(kj::Exception::Type::DISCONNECTED, "{} {} {} {}", count, text, view, "end");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "3 abc abc end");
    EXPECT_EQ(e.code(), kj::make_error_code(kj::Exception::Type::DISCONNECTED));
  }
}

// The formatted text is empty too, so the rule for an empty message applies to thrown errors as
// well.
TEST(Exception, ThrowErrorWithAnEmptyTextUsesTheCodesMessage) {
  try {
    throwError(QN_ERROR_TIMEOUT, "");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Command timed out");
  }
}

TEST(Exception, CopiesShareTheThrowSite) {
  try {
    throwError(QN_ERROR_GENERAL, "x");
  } catch (const Exception& e) {
    // Copying through the base reference drops the wrapper class. The site survives because
    // `boost::exception` keeps its error information in a reference-counted container that copies
    // share.
    const Exception copy = e;
    ASSERT_NE(boost::get_error_info<boost::throw_line>(copy), nullptr);
    EXPECT_EQ(*boost::get_error_info<boost::throw_line>(copy), *boost::get_error_info<boost::throw_line>(e));
  }
}

// API codes pass through untouched, even one without a table entry. Any other code is judged by
// its kind: ok, timeout and bad request have an API counterpart here, while the remaining rows
// fall back to `QN_ERROR_GENERAL`. The number 0 alone does not mean success: a default
// `error_code` is 0 in the system category and still gives the general error.
TEST(Exception, ToApiCodeKeepsApiCodesAndMapsOtherCodesByKind) {
  struct ApiCase {
    std::string name;
    boost::system::error_code code;
    QNResult_enum expected;
  };
  const std::vector<ApiCase> cases = {
      {"api warning", make_error_code(QN_WARNING_NOTFOUND), QN_WARNING_NOTFOUND},
      {"api code outside the table", make_error_code(static_cast<QNResult_enum>(0x8021)),
       static_cast<QNResult_enum>(0x8021)},
      {"api success", make_error_code(QN_SUCCESS), QN_SUCCESS},
      {"kj overloaded", kj::make_error_code(kj::Exception::Type::OVERLOADED), QN_ERROR_GENERAL},
      {"kj failed", kj::make_error_code(kj::Exception::Type::FAILED), QN_ERROR_GENERAL},
      {"foreign ok", kindNumberCode(ErrorKind::ok), QN_SUCCESS},
      {"foreign timeout", kindNumberCode(ErrorKind::timeout), QN_ERROR_TIMEOUT},
      {"foreign bad request", kindNumberCode(ErrorKind::badRequest), QN_ERROR_INVALID_ARGUMENT},
      {"foreign not found", kindNumberCode(ErrorKind::notFound), QN_ERROR_GENERAL},
      {"system category", boost::system::error_code(), QN_ERROR_GENERAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(special::toApiCode(Exception(c.code, "x")), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vornak
