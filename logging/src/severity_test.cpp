/*
 * Checks the conversions of severities and sink names with tables of accepted and refused input.
 * Refused text must give an empty result, or failbit with the target untouched, and must not raise
 * an exception. The last test arms a global object in a child process; its destructor repeats two
 * conversions late in the exit and reports a wrong result through the exit code.
 */
#include "logging/src/severity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vornak::logging {
namespace {

TEST(Severity, NamesFollowTheNumericOrderAndOutOfRangeValuesHaveNone) {
  std::vector<std::pair<Severity, std::string>> seen;
  // The name is copied into a string, so the list does not depend on the storage behind the view.
  forEachSeverity([&seen](Severity s, std::string_view name) { seen.emplace_back(s, std::string(name)); });
  const std::vector<std::pair<Severity, std::string>> expected{
      {Severity::trace, "trace"},   {Severity::debug, "debug"},     {Severity::info, "info"},
      {Severity::status, "status"}, {Severity::warning, "warning"}, {Severity::error, "error"},
      {Severity::fatal, "fatal"}};
  EXPECT_EQ(seen, expected);
  for (const auto& [severity, name] : expected) {
    EXPECT_EQ(toString(severity), name);
  }
  EXPECT_EQ(toString(static_cast<Severity>(7)), "");
  // A negative value is tried as well as one past the end, since both must fail the same range
  // check.
  EXPECT_EQ(toString(static_cast<Severity>(-1)), "");
}

TEST(Severity, StreamingAnOutOfRangeValueWritesOnlyThePadding) {
  std::ostringstream out;
  // Without a width the nameless value writes nothing. With width 4 the empty name is padded to
  // "....", and the width is then used up, so "warning" follows unpadded.
  out << static_cast<Severity>(-1) << '|' << std::setw(4) << std::setfill('.') << static_cast<Severity>(7)
      << '|' << Severity::warning;
  EXPECT_EQ(out.str(), "|....|warning");
}

TEST(Severity, ForEachWithAnEmptyFunctionThrowsBadFunctionCall) {
  // The braces make an empty std::function, which throws when it is called for trace, the first
  // severity.
  EXPECT_THROW(forEachSeverity({}), std::bad_function_call);
}

TEST(Severity, FromStringAcceptsExactNamesAndSingleDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<Severity> expected;
  };
  // "7" to "9" are digits beyond fatal, "10" and "03" have two characters and so count as names,
  // and "-" is a single character that is not a number. Case and trailing blanks matter as well.
  const Case cases[] = {
      {"error", Severity::error}, {"5", Severity::error}, {"3", Severity::status}, {"0", Severity::trace},
      {"fatal", Severity::fatal}, {"7", std::nullopt},    {"9", std::nullopt},     {"8", std::nullopt},
      {"10", std::nullopt},       {"03", std::nullopt},   {"", std::nullopt},      {"Warning", std::nullopt},
      {"warning ", std::nullopt}, {"x", std::nullopt},    {"-", std::nullopt},     {"verbose", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromStringConverter<Severity>::fromString(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Severity, ReadingAWordOutsideTheTableSetsFailbitAndKeepsTheTarget) {
  struct Case {
    const char* input;
    bool ok;
    Severity expected;
  };
  const Case cases[] = {
      {"fatal", true, Severity::fatal}, {"  4 ", true, Severity::warning}, {"Fatal", false, Severity::info},
      {"7", false, Severity::info},     {"x", false, Severity::info},      {"", false, Severity::info},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    // Starts at info, which no successful case yields, so a changed target can be told from an
    // untouched one.
    Severity target = Severity::info;
    in >> target;
    EXPECT_EQ(!in.fail(), c.ok) << c.input;
    EXPECT_EQ(target, c.expected) << c.input;
  }
}

TEST(Severity, ReadingSeveralWordsConvertsEachInTurn) {
  // The first read stops at the blank and leaves "6" for the second, so names and digits can be
  // mixed in one input.
  std::istringstream in("debug 6");
  Severity first{};
  Severity second{};
  in >> first >> second;
  EXPECT_EQ(first, Severity::debug);
  EXPECT_EQ(second, Severity::fatal);
}

TEST(Severity, ValidityIsExactlyZeroToSix) {
  const std::pair<int, bool> cases[] = {{-1, false}, {0, true},  {3, true},
                                        {6, true},   {7, false}, {1 << 30, false}};
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(isValidLogSeverity(value), valid) << value;
  }
}

TEST(LogSinkNames, OnlyTheFourExactNamesConvert) {
  struct Case {
    std::string_view text;
    std::optional<LogSink> expected;
  };
  // "sys" and "syslogs" are shorter and longer than a real name, which shows that the whole text
  // has to match and not merely its beginning.
  const Case cases[] = {
      {"all", LogSink::all},     {"console", LogSink::console},
      {"file", LogSink::file},   {"syslog", LogSink::syslog},
      {"Syslog", std::nullopt},  {"sys", std::nullopt},
      {"all ", std::nullopt},    {"", std::nullopt},
      {"syslogs", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromStringConverter<LogSink>::fromString(c.text), c.expected) << '"' << c.text << '"';
  }
  const auto& table = EnumStringMapping<LogSink>::get().mapping;
  EXPECT_EQ(table[0].name, "all");
  EXPECT_EQ(table[3].value, LogSink::syslog);
}

// Constant-initialised, so destroyed after every dynamically initialised object of the process:
// once armed, it converts severities after the library's own statics are gone, as a thread that is
// still logging during exit would.
struct ConvertAfterStaticDestruction {
  // Stays false in the parent process, whose own exit is then unaffected by the destructor.
  bool armed = false;
  ~ConvertAfterStaticDestruction() {
    if (armed && (FromStringConverter<Severity>::fromString("warning") != Severity::warning ||
                  toString(Severity::fatal) != "fatal")) {
      // std::_Exit ends the process at once; calling std::exit again while exit is under way would
      // be undefined. Code 3 differs from the expected 0 and so fails the test.
      std::_Exit(3);
    }
  }
};
// `constinit` makes the compiler refuse an initialisation at run time, on which the late
// destruction depends.
constinit ConvertAfterStaticDestruction convertAfterStaticDestruction;

TEST(SeverityDeathTest, NamesStayReadableAfterStaticDestruction) {
  EXPECT_EXIT(
      {
        convertAfterStaticDestruction.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornak::logging
