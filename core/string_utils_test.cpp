/*
 * Pins the text rewriting functions to literal pairs of input and output, so that a changed step
 * order or table entry fails a row. Functions from string to string share one table runner; those
 * that edit their argument in place are wrapped in a lambda that changes a copy and returns it.
 * Functions that take more arguments bring their own case table. The tests share no state and can
 * run in any order.
 */
#include "core/string_utils.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornak {
namespace {

using namespace std::string_literals;

// A plain literal ends at its first NUL here, so an input that contains one needs the `s` suffix,
// as in the last base64 row.
struct RewriteCase {
  std::string input;
  std::string expected;
};

void expectRewrites(const std::function<std::string(const std::string&)>& rewrite,
                    const std::vector<RewriteCase>& cases) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. The input is printed
    // because all rows fail at this same line.
    EXPECT_EQ(rewrite(c.input), c.expected) << "input: \"" << c.input << '"';
  }
}

// Were "%" replaced after LF, the first row would give "%250A" instead of "%0A".
TEST(StringUtilsTest, LinkToQueryEncodesExactlyTheReservedCharacters) {
  // clang-format off
  expectRewrites(linkToQuery, {
      {"\n", "%0A"},
      {"%", "%25"},
      {" ", "%20"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
      {"\t\r\"#$+,:;<>@[\\]^`{|}",
       "%09%0D%22%23%24%2B%2C%3A%3B%3C%3E%40%5B%5C%5D%5E%60%7B%7C%7D"},
      {"az-_.~!*'()\x01\xC3\xA9", "az-_.~!*'()\x01\xC3\xA9"},
  });
  // clang-format on
}

TEST(StringUtilsTest, QueryToLinkReversesLinkToQuery) {
  // "100% " travels as "100%25%20". Two functions that change nothing would pass this round trip
  // too, so the encodings themselves rest on the table above.
  const std::string everything = "line\nfeed 100% \"quoted\" #$&+,/:;<=>?@[\\]^`{|} \xC3\xA9";
  EXPECT_EQ(queryToLink(linkToQuery(everything)), everything);
}

// After a malformed escape, decoding resumes at the very next character: in "%%41" the first "%"
// is copied, then "%41" gives "A".
TEST(StringUtilsTest, QueryToLinkDecodesOnlyWellFormedEscapesOnce) {
  // clang-format off
  expectRewrites(queryToLink, {
      {"%0a%2F", "\n/"},
      {"%2541", "%41"},  // decoded bytes are not decoded again
      {"%zz%41", "%zzA"},
      {"ab%4", "ab%4"},
      {"ab%", "ab%"},
      {"%%41", "%A"},
  });
  // clang-format on
}

// The two tables do not chain for Omega: the first yields "&#937;", which the second leaves alone,
// as only the Ohm sign "&#8486;" becomes "Ohm".
TEST(StringUtilsTest, EntityTablesApplyTheirStepsInOrder) {
  // clang-format off
  expectRewrites(entityNameToNumber, {
      {"&amp;lt;", "&#60;"},
      {"&Omega; &deg; &Theta; &plusmn; &gt;", "&#937; &#176; &#952; &#177; &#62;"},
      {"&apos;", "&apos;"},
  });
  // clang-format on
  // clang-format off
  expectRewrites(entityNumberToTxt, {
      {"&#215;", "x"},
      {"&#937;", "&#937;"},
      {"m&#178;&#8201;&#956;&#8486;", "m^2 uOhm"},
      {"&#38;#60;", "&#60;"},  // "&" is decoded after "<"
      {"&#8722;&#43;&#179;&#60;&#62;", "-+^3<>"},
  });
  // clang-format on
}

// The odd units would go wrong in a regex: "." would match the "x" of "axu", "\E" would end a
// quoted run, and "$1" or "\1" would be read as group references.
TEST(StringUtilsTest, ReplaceUnitRewritesOrAppendsTheUnit) {
  struct Case {
    std::string text;
    std::string oldUnit;
    std::string newUnit;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"Amplitude (V) [1]", "V", "mV", "Amplitude (mV)"},
      {"Amplitude [1] [2]", "V", "mV", "Amplitude (mV)"},
      {"Amplitude(V)", "V", "mV", "Amplitude (mV)"},
      {"Amplitude   (V) rms", "V", "mV", "Amplitude (mV) rms"},
      {"Amplitude", "V", "mV", "Amplitude (mV)"},
      {"Phase (deg) (deg)", "deg", "rad", "Phase (rad) (deg)"},
      // Units are plain text, neither pattern nor replacement syntax.
      {"Rate (1/s^2)", "1/s^2", "$1", "Rate ($1)"},
      {"Signal (a.u.)", "a.u.", "V\\1", "Signal (V\\1)"},
      {"Odd (x\\Ey)", "x\\Ey", "(*)", "Odd ((*))"},
      {"Signal (axu)", "a.u", "V", "Signal (axu) (V)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(replaceUnit(c.text, c.oldUnit, c.newUnit), c.expected) << c.text;
  }
}

TEST(StringUtilsTest, Utf8ValidityIsStructural) {
  struct Case {
    std::string text;
    bool valid;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", true},  // overlong, but structurally fine
      {"\x80", false},
      {"a\xC3", false},
      {"\xF8\x80\x80\x80\x80", false},
      {"\xE2\x82", false},
      {"\xE2\x28\xA1", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Both overloads see each row, so they cannot drift apart. PrintToString escapes the bytes
    // that are not printable.
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(isValidUtf8(c.text.cbegin(), c.text.cend()), c.valid) << testing::PrintToString(c.text);
  }
  EXPECT_TRUE(isPureAscii(""));
  // 0x7F is the highest byte that still counts as ASCII.
  EXPECT_TRUE(isPureAscii("abc\x7F"));
  EXPECT_FALSE(isPureAscii("ab\xC3\xA9"));
}

TEST(StringUtilsTest, Base64PadsTheLastGroup) {
  // Passing the size explicitly keeps the NUL of the last row: FF FE FD gives "//79", and the
  // single 00 left over gives "AA==".
  const auto encode = [](const std::string& text) {
    return base64::encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
  };
  // clang-format off
  expectRewrites(encode, {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\xFD\x00"s, "//79AA=="},
  });
  // clang-format on
}

// Once XML decoding has turned the reference back into a quote, a\&#0034;b reads a\"b, which is
// still a valid JSON escape.
TEST(StringUtilsTest, JsonEscapeSurvivesXmlDecodingOfQuotes) {
  const auto escape = [](std::string text) {
    escapeStringForJson(text);
    return text;
  };
  // clang-format off
  expectRewrites(escape, {
      {"a\"b", "a\\&#0034;b"},
      {"back\\slash", "back\\\\slash"},
      {"\n\b\f\r\t\x01", "\\n\\b\\f\\r\\t\x01"},
      {"&#34; &#x0022; &QUOT; &#0034;", "\\&#34; \\&#x0022; \\&QUOT; \\&#0034;"},
      {"&#35;&amp;", "&#35;&amp;"},
  });
  // clang-format on
}

TEST(StringUtilsTest, LanguageLiteralEscapes) {
  // Backslash comes first in the expected results too: doubled after BEL, it would turn the new
  // "\a" into "\\a". The NUL stays raw except in C#.
  const std::string input = "\\'\"%\a\b\f\n\r\t\v"s + '\0';
  EXPECT_EQ(escapeStringForMatlab(input), "\\\\''\"%%\\a\\b\\f\\n\\r\\t\\v"s + '\0');
  EXPECT_EQ(escapeStringForPython(input), "\\\\\\'\\\"%\\a\\b\\f\\n\\r\\t\\v"s + '\0');
  EXPECT_EQ(escapeStringForCsharp(input), "\\\\\\'\\\"%\\a\\b\\f\\n\\r\\t\\v\\0");
}

TEST(StringUtilsTest, QuoteEscapesOnlyDoubleQuotes) {
  const auto quoted = [](std::string text) {
    quote(text);
    return text;
  };
  // clang-format off
  expectRewrites(quoted, {
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\b\""},
  });
  // clang-format on
}

// The limit is a ceiling, not a target: a four-byte character cut at 3 leaves nothing, while at 4
// it stays whole.
TEST(StringUtilsTest, TruncationKeepsUtf8SequencesWhole) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"a\xC3\xA9", 1, "a"},
      {"abc", 0, ""},
      {"abcdef", 3, "abc"},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"\x80\x80\x80", 2, "\x80\x80"},  // no lead byte to return to
      {"a\x80\x80", 2, "a\x80"},        // an ASCII byte before the cut is no lead
  };
  // clang-format on
  for (const auto& c : cases) {
    auto text = c.text;
    // Truncation works on a copy, so the failure message can still show the original text.
    truncateUtf8Safe(text, c.limit);
    EXPECT_EQ(text, c.expected) << testing::PrintToString(c.text) << " limit " << c.limit;
  }
}

TEST(StringUtilsTest, SuperscriptAndSubscriptKeepOnlyTheirCharacters) {
  // The digits 1, 2 and 3 have references outside the run that starts at 8304, so a superscript
  // cannot be computed as base plus digit.
  EXPECT_EQ(toSuperscript("+-.0123456789"),
            "&#8314;&#8315;&#183;&#8304;&#185;&#178;&#179;&#8308;&#8309;&#8310;&#8311;&#8312;&#8313;");
  // "," and "/" lie between "+" and "9" in ASCII, so a plain range check would wrongly admit them.
  EXPECT_EQ(toSuperscript("x2,/y"), "&#178;");
  EXPECT_EQ(toSubscript("a09"), "&#8320;&#8329;");
  // The sign is dropped, so -12 and 12 give the same subscript.
  EXPECT_EQ(toSubscript(-12), "&#8321;&#8322;");
}

}  // namespace
}  // namespace vornak
