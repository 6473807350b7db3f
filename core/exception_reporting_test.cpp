/*
 * Checks the texts and conversions of the exception reporting functions against exceptions of
 * several kinds: the system's own, KJ's, standard ones and a plain integer. Helpers produce the
 * inputs, either really thrown or made without a throw, since only a throw through `throwError`
 * records a source line. Tables of named cases cover the plain conversions, and separate tests
 * cover throw sites, nesting and the text hook. That hook is global, so the test that sets it also
 * clears it.
 */
#include "core/exception_reporting.h"

#include "core/exception_or.h"
#include "core/test_stream_capture.h"

#include <gtest/gtest.h>
#include <kj/exception.h>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>

#include <iostream>
#include <optional>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornak {
namespace {

// Stands for a subclass of `Exception`, to show that conversion still takes the code and message
// from the base.
class DerivedException : public Exception {
 public:
  using Exception::Exception;
};

// Really throws `exception` and captures it, unlike `std::make_exception_ptr`. A plain `throw`
// adds no Boost data, so a standard exception stays a purely standard one and reaches the handlers
// for those.
template <typename E>
std::exception_ptr thrown(E exception) {
  try {
    throw exception;
  } catch (...) {
    return std::current_exception();
  }
}

// The fixed file name and line keep KJ's text form independent of where the helper is called.
kj::Exception kjException(kj::Exception::Type type, const char* description) {
  return kj::Exception(type, "peer.c++", 12, kj::str(description));
}

// The error of a `throwError` call together with the line it was made on.
struct RaisedError {
  std::exception_ptr error;
  int line;
};

RaisedError raiseAndCapture() {
  // The left side of the comma is evaluated first, so `line` already holds the call's line when
  // `throwError` leaves the expression. The handler then returns both together.
  int line = 0;
  try {
    // One expression, so that the recorded line and the call's line cannot drift apart.
    (line = __LINE__, throwError(QN_ERROR_TIMEOUT, "waited {} ms", 7));
  } catch (...) {
    return {std::current_exception(), line};
  }
  return {};
}


TEST(ExceptionReporting, ToExceptionConvertsEachKindOfException) {
  struct ConversionCase {
    std::string name;
    std::exception_ptr error;
    boost::system::error_code code;
    std::string message;
  };
  // The cases follow the handlers of `toException`. The KJ case without a description shows that
  // the prefix stays, with its trailing space, when nothing follows it. The integer has no text to
  // offer and gets the fixed sentence.
  const std::vector<ConversionCase> cases = {
      {"subclass", std::make_exception_ptr(DerivedException()), make_error_code(QN_ERROR_GENERAL),
       "QNException"},
      {"kj", std::make_exception_ptr(kjException(kj::Exception::Type::DISCONNECTED, "abc")),
       kj::make_error_code(kj::Exception::Type::DISCONNECTED), "Unexpected exception occurred: abc"},
      {"kj without description", std::make_exception_ptr(kjException(kj::Exception::Type::OVERLOADED, "")),
       kj::make_error_code(kj::Exception::Type::OVERLOADED), "Unexpected exception occurred: "},
      {"standard", std::make_exception_ptr(std::runtime_error("abc")), make_error_code(QN_ERROR_GENERAL),
       "std::exception occurred: abc"},
      {"integer", std::make_exception_ptr(42), make_error_code(QN_ERROR_GENERAL),
       "Unexpected exception occurred."},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    const auto exception = toException(c.error);
    EXPECT_EQ(typeid(exception), typeid(Exception));
    EXPECT_EQ(exception.code(), c.code);
    EXPECT_STREQ(exception.what(), c.message.c_str());
  }
}

TEST(ExceptionReporting, ToExceptionKeepsTheThrowSite) {
  const auto raised = raiseAndCapture();
  const auto exception = toException(raised.error);
  // The left side goes through the overload for `Exception`, the right through the one for a
  // pointer. Equality alone would also hold if both lacked the source, so the next check makes
  // sure that one is present.
  EXPECT_EQ(diagnosticInfo(exception), diagnosticInfo(raised.error));
  EXPECT_NE(diagnosticInfo(exception).find("\nSource: "), std::string::npos);
}

TEST(ExceptionReporting, DiagnosticInfoOfAnUnthrownExceptionHasNoSource) {
  // No throw site was recorded here, so the text ends after the message, without a line feed.
  EXPECT_EQ(diagnosticInfo(Exception("abc")), "Exception: abc");
}

TEST(ExceptionReporting, DiagnosticInfoNamesTheSourceBelowTheTreeAndTheLine) {
  const auto raised = raiseAndCapture();
  EXPECT_EQ(
      diagnosticInfo(raised.error),
      "Exception: waited 7 ms\nSource: core/exception_reporting_test.cpp:" + std::to_string(raised.line));
}

TEST(ExceptionReporting, DiagnosticInfoOfAThrowSiteWithoutDataShowsItWithoutFailing) {
  try {
    throwError<>(QN_ERROR_GENERAL, "no site", std::source_location{});
  } catch (const Exception& e) {
    EXPECT_EQ(diagnosticInfo(e), "Exception: no site\nSource: :0");
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(ExceptionReporting, DiagnosticInfoDescribesTheInnermostNestedException) {
  Exception outer("outer");
  // The nested error is a standard exception, so the walk ends there and its `what()` is used. The
  // outer message does not appear in the result.
  outer << boost::errinfo_nested_exception(boost::copy_exception(std::runtime_error("inner")));
  EXPECT_EQ(diagnosticInfo(outer), "Exception: inner");

  // The chain is built from the inside out, because each level stores a copy of the next one,
  // which must be complete by then.
  Exception middle("middle");
  middle << boost::errinfo_nested_exception(boost::copy_exception(Exception("innermost")));
  Exception top("top");
  top << boost::errinfo_nested_exception(boost::copy_exception(middle));
  EXPECT_EQ(diagnosticInfo(top), "Exception: innermost");
}

TEST(ExceptionReporting, DiagnosticInfoWalksAtMost512NestingLevels) {
  // Level i nests level i + 1; the walk from level 0 stops at level 512.
  auto nested = boost::copy_exception(Exception("level 600"));
  // Builds levels 599 down to 1 around level 600, and level 0 is added below. That makes 601
  // levels, so the 88 from 513 to 600 lie beyond the limit of 512 moves.
  for (int level = 599; level > 0; --level) {
    Exception e("level " + std::to_string(level));
    e << boost::errinfo_nested_exception(nested);
    nested = boost::copy_exception(e);
  }
  Exception top("level 0");
  top << boost::errinfo_nested_exception(nested);
  EXPECT_EQ(diagnosticInfo(top), "Exception: level 512");
}

TEST(ExceptionReporting, DiagnosticInfoAndMessageOfEachKindOfException) {
  const auto kjError = kjException(kj::Exception::Type::DISCONNECTED, "abc");
  const auto raised = raiseAndCapture();
  struct TextCase {
    std::string name;
    std::exception_ptr error;
    std::string diagnostic;  // exact, or empty to look for `diagnosticPart`
    std::string diagnosticPart;
    std::string message;
  };
  // The null and integer cases leave both diagnostic fields empty, which demands an exactly empty
  // text. The thrown cases are searched for a part only: one contains a line number that shifts
  // with edits, the other is Boost's diagnostic text, which holds more than the message.
  const std::vector<TextCase> cases = {
      {"null", nullptr, "", "", ""},
      {"integer", std::make_exception_ptr(42), "", "", ""},
      {"unthrown own", std::make_exception_ptr(Exception("abc")), "Exception: abc", "", "abc"},
      {"thrown own", raised.error, "", "\nSource: core/exception_reporting_test.cpp:", "waited 7 ms"},
      {"kj", std::make_exception_ptr(kjError), kj::str(kjError).cStr(), "", "abc"},
      {"standard", thrown(std::runtime_error("abc")), "", "abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto diagnostic = diagnosticInfo(c.error);
    if (c.diagnosticPart.empty()) {
      EXPECT_EQ(diagnostic, c.diagnostic);
    } else {
      EXPECT_NE(diagnostic.find(c.diagnosticPart), std::string::npos) << diagnostic;
    }
    EXPECT_EQ(extractMessage(c.error), c.message);
  }
}

TEST(ExceptionReporting, CurrentExceptionFormsReportTheHandledException) {
  // No exception is being handled yet, so both forms must give an empty text instead of failing.
  EXPECT_EQ(currentExceptionDiagnosticInfo(), "");
  EXPECT_EQ(extractCurrentExceptionMessage(), "");
  try {
    throw Exception("abc");
  } catch (...) {
    EXPECT_EQ(currentExceptionDiagnosticInfo(), "Exception: abc");
    EXPECT_EQ(extractCurrentExceptionMessage(), "abc");
  }
}

TEST(ExceptionReporting, LogToClogWritesOneLineWithContextAndText) {
  struct ClogCase {
    std::string name;
    std::exception_ptr error;
    const char* context;
    std::string line;
  };
  // A KJ exception does not derive from `std::exception`, and `logExceptionToClog` has no handler
  // of its own for it, so it is written like the integer. The null case expects no output at all,
  // not even the prefix.
  const std::vector<ClogCase> cases = {
      {"with context", std::make_exception_ptr(std::runtime_error("abc")), "ScopeExit dtor",
       "Exception caught in ScopeExit dtor: abc\n"},
      {"without context", std::make_exception_ptr(std::runtime_error("abc")), nullptr,
       "Exception caught: abc\n"},
      {"integer", std::make_exception_ptr(42), nullptr, "Exception caught: Unknown exception.\n"},
      {"kj is no standard exception", std::make_exception_ptr(kjException(kj::Exception::Type::FAILED, "x")),
       "ctx", "Exception caught in ctx: Unknown exception.\n"},
      {"null", nullptr, "ctx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture, set up before the call, so the comparison sees that case's
    // output alone.
    const testing::StreamCapture capture(std::clog);
    detail::logExceptionToClog(c.error, c.context, true);
    EXPECT_EQ(capture.text(), c.line);
  }
}

TEST(ExceptionReporting, LogToClogWritesTheFullBoostTextOfOwnExceptions) {
  const auto raised = raiseAndCapture();
  const testing::StreamCapture capture(std::clog);
  detail::logExceptionToClog(raised.error, "LogRecord dtor", false);
  const auto text = capture.text();
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(text.rfind("Exception caught in LogRecord dtor: ", 0), 0u) << text;
  // Boost writes the site as the file name followed by the line in parentheses. Only the end of
  // the path is searched for, because the folders before it depend on the build.
  EXPECT_NE(text.find("exception_reporting_test.cpp(" + std::to_string(raised.line)), std::string::npos)
      << text;
  EXPECT_NE(text.find("waited 7 ms"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

// An error of a layer above whose `what()` tells more than the error, with the text its layer sets.
class Verbose : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cast is made on a pointer, so another type gives null instead of throwing, which a
// `noexcept` function could not let out. An empty optional sends the caller back to its usual
// text.
std::optional<std::string> verboseText(const std::exception& error) noexcept {
  if (dynamic_cast<const Verbose*>(&error) == nullptr) {
    return std::nullopt;
  }
  return "Verbose: short";
}

TEST(ExceptionReporting, AForeignErrorReadsInEveryTextAsItsLayerSets) {
  // The function applies to the whole process from here on, so it must be cleared before the test
  // ends or later tests would see it.
  setForeignErrorText(&verboseText);
  const auto verbose = thrown(Verbose("short\n\nAt:\n  stack"));
  EXPECT_EQ(extractMessage(verbose), "Verbose: short");
  EXPECT_EQ(diagnosticInfo(verbose), "Verbose: short");
  EXPECT_STREQ(toException(verbose).what(), "std::exception occurred: Verbose: short");
  // A nested error takes another path, through `describeInnermost`, and has to ask the same
  // function for its text.
  Exception outer("outer");
  outer << boost::errinfo_nested_exception(boost::copy_exception(Verbose("short\n\nAt:\n  stack")));
  EXPECT_EQ(diagnosticInfo(outer), "Exception: Verbose: short");
  {
    const testing::StreamCapture capture(std::clog);
    detail::logExceptionToClog(verbose, "ctx", false);
    EXPECT_EQ(capture.text(), "Exception caught in ctx: Verbose: short\n");
  }
  // Errors of other kinds read as before.
  EXPECT_EQ(extractMessage(thrown(std::runtime_error("abc"))), "abc");
  // With the function cleared, the same exception object reads as its full `what()` again, which
  // shows that the text is looked up at each call and not stored.
  setForeignErrorText(nullptr);
  EXPECT_EQ(extractMessage(verbose), "short\n\nAt:\n  stack");
}

}  // namespace
}  // namespace vornak
