/*
 * Exercises `ExceptionOr` and `Result` by building a success or a failure, then reading it back
 * through `unwrap`, `ignoreResult` or the variant. Failures come from `wrapCurrentException`
 * inside a handler or from `wrapException` without a throw. The checks concern identity and
 * dynamic type as much as text, because a captured exception has to come back unchanged after
 * copies and conversions between result types.
 */
#include "core/exception_or.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace vornak {
namespace {

// A subclass stands for the system's exception families: the dynamic type must survive.
class DerivedException : public Exception {
 public:
  using Exception::Exception;
};

// The address of the object that `result.unwrap()` throws, caught as `Caught`.
template <typename Caught, typename T>
const void* addressOfRethrown(ExceptionOr<T> result) {
  // An exception that is not a `Caught` passes through to the test. The parameter is a copy that
  // shares the exception object, so the caller's own result keeps that object alive and the
  // returned address stays comparable.
  try {
    std::move(result).unwrap();
  } catch (const Caught& e) {
    return &e;
  }
  return nullptr;
}

// These calls are made on temporaries or moved results, so they take the `&&` overload, which
// hands over to the const one for `void`.
TEST(ExceptionOr, OkAndDefaultVoidResultsAreSuccesses) {
  EXPECT_NO_THROW(ok().unwrap());
  EXPECT_NO_THROW(ExceptionOr<void>().unwrap());
  EXPECT_NO_THROW(std::move(ExceptionOr<void>()).unwrap());
  EXPECT_EQ(ExceptionOr<void>().variant().index(), 0u);
}

TEST(ExceptionOr, UnwrapMovesTheValueOut) {
  // A move-only value proves that `unwrap` moves: a copy in its visitor would not compile.
  ExceptionOr<std::unique_ptr<int>> result = std::make_unique<int>(5);
  const auto value = std::move(result).unwrap();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 5);
}

TEST(ExceptionOr, UnwrapRethrowsTheVeryCapturedObject) {
  const void* original = nullptr;
  // `ExceptionOr<int>` has no default constructor, so a null error fills the place until the
  // handler assigns the real one. It must not be unwrapped before that.
  ExceptionOr<int> result = std::exception_ptr();
  try {
    throw std::runtime_error("abc");
  } catch (const std::runtime_error& e) {
    original = &e;
    result = wrapCurrentException();
  }
  EXPECT_EQ(addressOfRethrown<std::runtime_error>(result), original);
  // Copies share the object.
  const auto copy = result;
  EXPECT_EQ(addressOfRethrown<std::runtime_error>(copy), original);
}

TEST(ExceptionOr, WrappedExceptionKeepsItsClassAndHasNoThrowSite) {
  const auto error = wrapException(DerivedException("late"));
  try {
    error.unwrap();
    FAIL() << "nothing thrown";
  } catch (const DerivedException& e) {
    EXPECT_STREQ(e.what(), "late");
    EXPECT_EQ(typeid(e), typeid(DerivedException));
    EXPECT_EQ(boost::get_error_info<boost::throw_line>(e), nullptr);
  }
  // `unwrap` on a const result leaves the error in place, so the same result can throw again and
  // match base classes too.
  EXPECT_THROW(error.unwrap(), Exception);
  EXPECT_THROW(error.unwrap(), std::exception);
}

TEST(ExceptionOr, WrappedKjExceptionKeepsTypeAndDescription) {
  const auto error = wrapException(
      kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__, kj::str("peer gone")));
  try {
    error.unwrap();
    FAIL() << "nothing thrown";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
    EXPECT_EQ(e.getDescription(), "peer gone");
  }
}

TEST(ExceptionOr, CapturingOutsideAHandlerGivesAnErrorSayingSo) {
  // With no handler active, `std::current_exception` is null and the fallback `Exception` is
  // stored, hence index 1.
  const auto error = wrapCurrentException();
  ASSERT_EQ(error.variant().index(), 1u);
  try {
    error.unwrap();
    FAIL() << "nothing thrown";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Attempting to capture an exception, but no exception is active.");
    EXPECT_EQ(e.code(), make_error_code(QN_ERROR_GENERAL));
    EXPECT_EQ(getKind(e), ErrorKind::unknown);
  }
}

TEST(ExceptionOr, CapturingInsideAHandlerKeepsAnyThrownType) {
  ExceptionOr<void> error;
  try {
    throw 42;
  } catch (...) {
    error = wrapCurrentException();
  }
  try {
    error.unwrap();
    FAIL() << "nothing thrown";
  } catch (int value) {
    EXPECT_EQ(value, 42);
  }
}

TEST(ExceptionOr, AVoidErrorBecomesTheErrorOfAnyResultButASuccessCannot) {
  ExceptionOr<void> error;
  try {
    throw std::runtime_error("abc");
  } catch (...) {
    error = wrapCurrentException();
  }
  const ExceptionOr<int> converted = error;
  // Equal pointers mean that the conversion shared the exception object instead of copying it.
  EXPECT_EQ(std::get<1>(converted.variant()), std::get<1>(error.variant()));
  EXPECT_THROW((void)ExceptionOr<int>{ok()}, std::bad_variant_access);
}

TEST(ExceptionOr, IgnoreResultDropsTheValueAndKeepsTheError) {
  // A null `kj::Own` still counts as a success: the variant's index decides, not the value.
  ExceptionOr<kj::Own<kj::AsyncIoStream>> success = kj::Own<kj::AsyncIoStream>();
  const auto ignored = success.ignoreResult();
  EXPECT_EQ(ignored.variant().index(), 0u);

  const auto pointer = std::make_exception_ptr(std::runtime_error("abc"));
  const ExceptionOr<kj::Own<kj::AsyncIoStream>> failure = pointer;
  const auto kept = failure.ignoreResult();
  ASSERT_EQ(kept.variant().index(), 1u);
  EXPECT_EQ(std::get<1>(kept.variant()), pointer);
}

TEST(ExceptionOr, ResultWithAnEmptyMessageTakesTheCodesMessage) {
  // Only the empty message is replaced by the code's default; "abc" is kept as given.
  const Result<int, boost::system::error_code> defaulted(make_error_code(QN_ERROR_TIMEOUT), "");
  const Result<int, boost::system::error_code> given(make_error_code(QN_ERROR_TIMEOUT), "abc");
  const Result<int, boost::system::error_code> value(5);
  ASSERT_EQ(defaulted.variant().index(), 1u);
  EXPECT_EQ(std::get<1>(defaulted.variant()).message, "Command timed out");
  EXPECT_EQ(std::get<1>(defaulted.variant()).code, make_error_code(QN_ERROR_TIMEOUT));
  EXPECT_EQ(std::get<1>(given.variant()).message, "abc");
  EXPECT_EQ(std::get<0>(value.variant()), 5);
}

}  // namespace
}  // namespace vornak
