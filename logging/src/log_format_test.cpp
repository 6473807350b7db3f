/*
 * Runs records through real Boost sinks that write to string streams and checks the resulting
 * lines in the classic and logfmt styles, then tests quoting, the severity filter and the split
 * between known and extra attribute names. The fixture pins time and counter on the global logger,
 * which leaves the thread id as the varying part; `format` attaches a sink for the duration of one
 * callback, and `expand` puts the id into the expected text. Logger, core and TZ belong to the
 * whole process, so tests must undo or reset what they change there.
 */
#include "logging/src/log_format.h"

#include "logging/src/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>

#include <pthread.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

namespace vornak::logging {
namespace {

using Config = LogFormatConfig;
using boost::log::attributes::constant;

// Records get a fixed time and counter through attributes of the global logger, which take
// precedence over the core's global ones; the thread id is the POSIX handle in Boost's form.
class LineLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // `tzset` reads TZ, so the variable has to be set first. With UTC as the local zone, local and
    // UTC times show the same digits.
    setenv("TZ", "UTC", 1);
    tzset();
    detail::addLoggerAttributes();
    setThreadName("main");
    // The last argument counts ticks, microseconds in Boost's default resolution, so 123456 prints
    // as .123456.
    const boost::posix_time::ptime time(boost::gregorian::date(2024, 1, 31),
                                        boost::posix_time::time_duration(23, 59, 59, 123456));
    fixed_.push_back(QnLogger::get().add_attribute("ts", constant<boost::posix_time::ptime>(time)).first);
    fixed_.push_back(QnLogger::get().add_attribute("count", constant<unsigned int>(7)).first);
  }
  // The global logger outlives the test. An attribute left behind would show up in later lines,
  // and `add_attribute` keeps an existing value instead of replacing it.
  void TearDown() override {
    for (auto it : fixed_) {
      QnLogger::get().remove_attribute(it);
    }
  }

  template <typename Attribute>
  void addAttribute(const char* name, Attribute attribute) {
    // Going through `fixed_` lets `TearDown` remove this attribute together with the time and the
    // counter.
    fixed_.push_back(QnLogger::get().add_attribute(name, attribute).first);
  }

  // The line that a sink with `config` writes for one record made by `log` on the calling thread.
  template <typename Log>
  static std::string format(const Config& config, Log&& log) {
    std::ostringstream out;
    auto sink = detail::makeOstreamSink(out);
    detail::configureSink(*sink, [] { return Severity::trace; }, config);
    auto core = boost::log::core::get();
    core->add_sink(sink);
    core->set_logging_enabled(true);
    log();
    // The sink writes to the local `out`, so it has to leave the core before this function
    // returns; the flush then completes the text that is read.
    core->remove_sink(sink);
    sink->flush();
    return out.str();
  }
  static std::string format(const Config& config, Severity severity, const std::string& message) {
    // The temporary record ends with this statement, and so before `format` removes the sink.
    return format(config, [&] { detail::LogRecord(severity) << message; });
  }

  // Replaces "TID" by the calling thread's identifier.
  static std::string expand(std::string text) {
    // The handle is that of the calling thread, so the expected text for a line logged on another
    // thread has to be expanded on that thread.
    const auto tid = fmt::format("0x{:016x}", reinterpret_cast<std::uintptr_t>(pthread_self()));
    const auto at = text.find("TID");
    return at == std::string::npos ? text : text.replace(at, 3, tid);
  }

 private:
  std::vector<boost::log::attribute_set::iterator> fixed_;
};

TEST_F(LineLayout, ClassicAndLogfmtColumns) {
  struct Case {
    Config config;
    Severity severity;
    std::string message;
    std::string expected;
  };
  using TZ = Config::TimeZone;
  using TF = Config::TimeFormat;
  using Style = Config::Style;
  // The `Config` values are colour, time zone, time format and style. UTC times end in Z and local
  // ones do not; logfmt puts a T in the time even when the space format is set. With colour on,
  // info has no starting code but still ends with the reset, which comes before the line feed. A
  // style cast from 2 gives the logfmt line, and a severity cast from 9 leaves its brackets empty.
  const Case cases[] = {
      {{}, Severity::info, "hello", "2024-01-31 23:59:59.123456 [TID/main           ] [7] [info] hello\n"},
      {{false, TZ::utc, TF::iso, Style::classic},
       Severity::status,
       "x",
       "2024-01-31T23:59:59.123456Z [TID/main           ] [7] [status] x\n"},
      {{false, TZ::utc, TF::space, Style::classic},
       Severity::debug,
       "",
       "2024-01-31 23:59:59.123456Z [TID/main           ] [7] [debug] \n"},
      {{false, TZ::local, TF::space, Style::classic},
       Severity::warning,
       R"(say "hi")",
       "2024-01-31 23:59:59.123456 [TID/main           ] [7] [warning] say \"hi\"\n"},
      {{false, TZ::local, TF::space, Style::logfmt},
       Severity::error,
       "hello",
       "ts=2024-01-31T23:59:59.123456 level=error count=7 tid=TID tname=main msg=\"hello\"\n"},
      {{false, TZ::utc, TF::iso, static_cast<Style>(2)},
       Severity::fatal,
       "hello",
       "ts=2024-01-31T23:59:59.123456Z level=fatal count=7 tid=TID tname=main msg=\"hello\"\n"},
      {{true, TZ::local, TF::space, Style::classic},
       Severity::info,
       "c",
       "2024-01-31 23:59:59.123456 [TID/main           ] [7] [info] c\x1b[0m\n"},
      {{true, TZ::local, TF::space, Style::classic},
       Severity::warning,
       "c",
       "\x1b[33m2024-01-31 23:59:59.123456 [TID/main           ] [7] [warning] c\x1b[0m\n"},
      {{true, TZ::local, TF::space, Style::logfmt},
       Severity::error,
       "c",
       "\x1b[31mts=2024-01-31T23:59:59.123456 level=error count=7 tid=TID tname=main msg=\"c\"\x1b[0m\n"},
      {{true, TZ::local, TF::space, Style::classic},
       Severity::fatal,
       "c",
       "\x1b[31m2024-01-31 23:59:59.123456 [TID/main           ] [7] [fatal] c\x1b[0m\n"},
      {{}, static_cast<Severity>(9), "odd", "2024-01-31 23:59:59.123456 [TID/main           ] [7] [] odd\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.config, c.severity, c.message), expand(c.expected)) << c.expected;
  }
}

TEST_F(LineLayout, LogfmtMessagesCannotEndTheirFieldOrForgeALine) {
  const Config logfmt{false, Config::TimeZone::utc, Config::TimeFormat::iso, Config::Style::logfmt};
  // The message holds a backslash and a quote, then text that looks like a field and a second
  // line. Left bare, the quote would close msg and make level=fatal a field, and the line feed
  // would start a line with ts=x. The backslash becomes two and the quote gains one, hence three
  // backslashes before the quote in the output.
  const std::string line = format(logfmt, Severity::info, "a\\\" level=fatal\r\nts=x\t\x01\x7f");
  EXPECT_EQ(line, expand("ts=2024-01-31T23:59:59.123456Z level=info count=7 tid=TID tname=main "
                         "msg=\"a\\\\\\\" level=fatal\\r\\nts=x\\t\\x01\\x7f\"\n"));
}

TEST_F(LineLayout, LocalTimeFollowsTheTimeZoneRules) {
  // EST5 is a POSIX rule for five hours behind UTC without summer time: 23:59:59 becomes 18:59:59
  // on the same day. The pinned time is thus taken as UTC, and the UTC format below ignores the
  // rule. `SetUp` sets TZ anew for a following test.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(format({}, Severity::info, "t"),
            expand("2024-01-31 18:59:59.123456 [TID/main           ] [7] [info] t\n"));
  const Config utc{false, Config::TimeZone::utc, Config::TimeFormat::space, Config::Style::classic};
  EXPECT_EQ(format(utc, Severity::info, "t"),
            expand("2024-01-31 23:59:59.123456Z [TID/main           ] [7] [info] t\n"));
}

TEST_F(LineLayout, ThreadNameColumnIsCutAndPaddedToFifteen) {
  struct Case {
    std::string name;  // empty: the thread is never named
    std::string classicColumn;
    std::string logfmtName;
  };
  // Only the classic column has a fixed width: the twenty-byte name is cut to its first fifteen
  // bytes there and stays whole in logfmt. A thread without a name shows the fourteen-byte
  // placeholder plus one space in the classic column, but an empty tname in logfmt.
  const Case cases[] = {
      {"exactly15-bytes", "exactly15-bytes", "exactly15-bytes"},
      {"twenty-bytes-long-xx", "twenty-bytes-lo", "twenty-bytes-long-xx"},
      {"w", "w              ", "w"},
      {"", "unnamed_thread ", ""},
  };
  for (const auto& c : cases) {
    std::string classic;
    std::string logfmt;
    // Each case gets a new thread, so no name carries over from the case before. Joining at once
    // means both strings are complete before they are checked.
    std::thread([&c, &classic, &logfmt] {
      if (!c.name.empty()) {
        setThreadName(c.name);
      }
      classic = format({}, Severity::info, "m");
      logfmt = format({false, Config::TimeZone::local, Config::TimeFormat::space, Config::Style::logfmt},
                      Severity::info, "m");
      classic = expand(classic);
      logfmt = expand(logfmt);
    }).join();
    // The slash and the bracket enclose the column, so one space too many or too few fails the
    // search.
    EXPECT_NE(classic.find("/" + c.classicColumn + "] [7]"), std::string::npos) << classic;
    EXPECT_NE(logfmt.find(" tname=" + c.logfmtName + " msg="), std::string::npos) << logfmt;
  }
}

TEST_F(LineLayout, ExtraAttributesAreListedOnlyWhenTheCountExceedsSix) {
  // With this attribute a record of the named thread has seven values: ts, count, tid, tname,
  // Severity, Message and peer. The classic block shows the quotes as they are, while logfmt
  // escapes them.
  addAttribute("peer", constant<std::string>("a \"b\""));
  EXPECT_EQ(format({}, Severity::info, "m"),
            expand("2024-01-31 23:59:59.123456 [TID/main           ] [7] [info] (peer: a \"b\") m\n"));
  EXPECT_EQ(format({false, Config::TimeZone::local, Config::TimeFormat::space, Config::Style::logfmt},
                   Severity::info, "m"),
            expand("ts=2024-01-31T23:59:59.123456 level=info count=7 tid=TID tname=main peer=\"a \\\"b\\\"\" "
                   "msg=\"m\"\n"));
  // Six values in all (no "tname", one extra): the count test fails and no block is written.
  std::string unnamed;
  // The name given in `SetUp` belongs to the test's own thread, so this one has no tname, though
  // it shares the logger and its peer attribute.
  std::thread([&unnamed] { unnamed = expand(format({}, Severity::info, "m")); }).join();
  EXPECT_NE(unnamed.find("[info] m\n"), std::string::npos) << unnamed;
}

TEST_F(LineLayout, SeveralExtraAttributesAreSeparatedByCommas) {
  addAttribute("n", constant<int>(-3));
  addAttribute("d", constant<double>(2.5));
  const std::string line = format({}, Severity::info, "m");
  // Either order passes, because the test does not rely on the order in which Boost walks through
  // the attribute values.
  const bool either = line.find("(n: -3, d: 2.5) m") != std::string::npos ||
                      line.find("(d: 2.5, n: -3) m") != std::string::npos;
  EXPECT_TRUE(either) << line;
}

TEST_F(LineLayout, RecordsWithoutAMessageWriteNoMessageField) {
  const Config logfmt{false, Config::TimeZone::utc, Config::TimeFormat::iso, Config::Style::logfmt};
  const auto pushWithoutMessage = [] {
    // Opening the record on the logger directly, without `detail::LogRecord`, leaves it without a
    // Message value. The expected line keeps the space after tname=main although no msg follows.
    auto record = QnLogger::get().open_record(boost::log::keywords::severity = Severity::info);
    QnLogger::get().push_record(std::move(record));
  };
  EXPECT_EQ(format(logfmt, pushWithoutMessage),
            expand("ts=2024-01-31T23:59:59.123456Z level=info count=7 tid=TID tname=main \n"));
}

TEST(LogfmtQuoting, EscapesBackslashFirstThenQuotesAndControlCharacters) {
  // The third case fixes the order: escaping the quote first and doubling backslashes afterwards
  // would turn backslash-quote into four backslashes and a bare quote. The NUL case passes its
  // length, since a plain literal would end at the NUL. Bytes of UTF-8 text above 0x7f stay
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(\")", R"("\\\"")"},
      {"line\nnext\rend", R"("line\nnext\rend")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(quoteLogfmt(input), expected) << input;
  }
}

TEST(SinkFilter, PassesRecordsAtOrAboveTheCurrentThreshold) {
  std::ostringstream out;
  auto sink = detail::makeOstreamSink(out);
  Severity threshold = Severity::warning;
  // The threshold is captured by reference and asked for again with later records, so lowering it
  // below takes effect without configuring the sink again.
  detail::configureSink(*sink, [&threshold] { return threshold; }, {});
  // This formatter leaves only the message text in `out`. It dereferences the extracted value, so
  // each record in this test must carry a Message.
  sink->set_formatter([](const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
    stream << *boost::log::extract<std::string>("Message", record);
  });
  auto core = boost::log::core::get();
  core->add_sink(sink);
  core->set_logging_enabled(true);
  detail::LogRecord(Severity::status) << "below";
  detail::LogRecord(Severity::warning) << "at";
  threshold = Severity::trace;
  detail::LogRecord(Severity::trace) << "lowered";
  detail::LogRecord(static_cast<Severity>(-1)) << "negative";
  // The sink's filter and stream refer to local variables, so it must be out of the core before
  // they go.
  core->remove_sink(sink);
  EXPECT_EQ(out.str(), "at\nlowered\n");
}

TEST(AttributeNames, OnlyTheSixKnownNamesAreNotExtra) {
  for (const char* known : {"ts", "count", "tid", "tname", "Severity", "Message"}) {
    EXPECT_FALSE(isExtraAttribute(boost::log::attribute_name(known))) << known;
  }
  // The comparison is case-sensitive: "TS" and "severity" count as extra although "ts" and
  // "Severity" are known.
  for (const char* extra : {"TS", "severity", "peer", "Tag"}) {
    EXPECT_TRUE(isExtraAttribute(boost::log::attribute_name(extra))) << extra;
  }
}

}  // namespace
}  // namespace vornak::logging
