/*
 * Exercises serial parsing, text output, streaming, comparison, swapping and the path patterns,
 * mostly through tables of inputs and expected results. A helper turns each parse into either a
 * number or an error message, so good and bad inputs share one table. Several tests request the
 * text form early on purpose, so that a stale cached text would show up in later checks.
 */
#include "device/types/device_serial.h"

#include "core/exception.h"

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include <sstream>
#include <variant>

namespace vornak {
namespace {

// What parsing a text gives: the number, or the message of the `Exception` it throws.
using Parsed = std::variant<DeviceSerial::SerialNumber, std::string>;

// Takes a callable rather than a serial so that construction happens inside the try block.
// Exceptions of other types pass through, which is why numbers out of range have a test of their
// own.
Parsed parse(const auto& make) {
  try {
    return make().number();
  } catch (const Exception& e) {
    // The error code is checked here for every failing case, so the tables need to list only
    // messages. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(e.code(), make_error_code(QN_ERROR_GENERAL)) << e.what();
    return std::string(e.what());
  }
}

struct TextCase {
  std::string text;
  // An unsigned literal selects the number alternative, a string literal the message.
  Parsed expected;
};

TEST(DeviceSerialTest, ParsesTextWithOrWithoutPrefixInAnyCase) {
  const std::vector<TextCase> cases = {
      {"dEv0042", 42u},
      {"DEV2000", 2000u},
      {"2000", 2000u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"DEV", "Invalid device serial supplied ('DEV')."},
      {"", "Empty device serial supplied."},
      {"DEV-1", "Invalid device serial supplied ('DEV-1')."},
      {"12a", "Invalid device serial supplied ('12a')."},
      {"+12", "Invalid device serial supplied ('+12')."},
      {" 12", "Invalid device serial supplied (' 12')."},
      {"dev1\xd9\xa3", "Invalid device serial supplied ('dev1\xd9\xa3')."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse([&] { return DeviceSerial(c.text); }), c.expected) << c.text;
  }
}

TEST(DeviceSerialTest, NumberBeyond32BitsFailsInTheNumberConversion) {
  // 4294967296 is 2^32, one more than the largest serial accepted in the test above. Both inputs
  // consist of valid digits, so they get past the syntax check.
  EXPECT_THROW(DeviceSerial(std::string("4294967296")), boost::bad_lexical_cast);
  EXPECT_THROW(DeviceSerial(std::string("DEV99999999999")), boost::bad_lexical_cast);
}

TEST(DeviceSerialTest, TextFormIsRebuiltWithoutLeadingZeros) {
  // The explicit std::string selects the parsing constructor; the plain integers further down
  // select the numeric one.
  const DeviceSerial serial(std::string("dEv0042"));
  EXPECT_EQ(serial.toString(), "DEV42");
  EXPECT_EQ(serial.toStringLowerCase(), "dev42");
  EXPECT_EQ(toString(DeviceSerial(2000)), "DEV2000");
  std::ostringstream out;
  out << DeviceSerial(7);
  EXPECT_EQ(out.str(), "DEV7");
}

TEST(DeviceSerialTest, FromPathTakesTheFirstSegment) {
  // Repeated slashes produce no empty segments, so "//dev7//x" starts with "dev7". A path of
  // slashes alone has no segment and fails before parsing, while "/qn/x" has one that the parser
  // rejects.
  const std::vector<TextCase> cases = {
      {"/dev2000/demods/0/sample", 2000u},
      {"dev2000", 2000u},
      {"DEV2000/x", 2000u},
      {"2000", 2000u},
      {"//dev7//x", 7u},
      {"/", "Can't extract device serial from path /"},
      {"", "Can't extract device serial from path "},
      {"/qn/x", "Invalid device serial supplied ('qn')."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse([&] { return DeviceSerial::fromPath(c.text); }), c.expected) << c.text;
  }
}

TEST(DeviceSerialTest, StreamInputReadsOneWordAndResetsTheText) {
  std::istringstream in("dev5 rest");
  // The text "DEV1" is cached before reading, so the checks below would notice if it survived the
  // new value.
  DeviceSerial serial(1);
  (void)serial.toString();
  in >> serial;
  EXPECT_EQ(serial.number(), 5u);
  EXPECT_EQ(serial.toString(), "DEV5");

  // Extraction from an exhausted stream leaves the word empty, so the failure comes from the
  // parser and not from the stream state.
  std::istringstream exhausted("");
  EXPECT_EQ(parse([&] {
              exhausted >> serial;
              return serial;
            }),
            Parsed("Empty device serial supplied."));
}

TEST(DeviceSerialTest, EqualityAndOrderLookAtTheNumberOnly) {
  const DeviceSerial fromText(std::string("DEV5"));
  const DeviceSerial fromNumber(5);
  const DeviceSerial three(3);
  (void)fromText.toString();  // a kept text must not matter
  // One side has its text cached and the other does not, so a comparison that included the text
  // would fail here.
  EXPECT_EQ(fromText, fromNumber);
  EXPECT_TRUE(three < fromText);
  EXPECT_TRUE(three < fromNumber);
  EXPECT_FALSE(fromNumber < fromText);
}

TEST(DeviceSerialTest, SwapExchangesNumberAndText) {
  DeviceSerial a(1);
  DeviceSerial b(2);
  (void)a.toString();
  // Only `a` has cached text at this point. After the swap that text belongs to `b`, and `a` has
  // to build its own.
  swap(a, b);
  EXPECT_EQ(a.number(), 2u);
  EXPECT_EQ(a.toString(), "DEV2");
  EXPECT_EQ(b.toString(), "DEV1");
}

TEST(DeviceSerialTest, PathClassifiersIgnoreCaseAndHonourTheirAnchors) {
  struct Case {
    // Points at the library's pattern instead of copying a compiled regex into each case.
    const boost::regex* pattern;
    std::string path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {&isDevicePath, "/DEV12/demods", true},
      {&isDeviceOrServerPath, "/qn/about", true},
      {&isDeviceOrServerPath, "/zi/about", false},
      {&isDemodSignal, "/dev1/demods/0/sample.x", true},
      {&isPid, "/dev1/pids/0/stream/shift", true},
      {&isPid, "x/dev1/pids/0/stream/value", false},
      {&isPidVector, "x/dev1/pids/0/stream/sample", true},
      {&isBoxcarVector, "/dev1/boxcars/2/stream/sample", true},
      {&isTriggerStreamsSignal, "/dev1/triggers/streams/0/sample", true},
  };
  for (const auto& c : cases) {
    // regex_search looks for a match anywhere in the path, so anchors decide the cases starting
    // with "x": isPid begins with "^" and rejects its path, isPidVector has no anchor and accepts.
    EXPECT_EQ(boost::regex_search(c.path, *c.pattern), c.matches) << c.path;
  }
}

}  // namespace
}  // namespace vornak
