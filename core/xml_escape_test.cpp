#include "core/xml_escape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornak {
namespace {

using namespace std::string_literals;

struct RewriteCase {
  std::string input;
  std::string expected;
};

template <typename Rewrite>
void expectRewrites(Rewrite rewrite, const std::vector<RewriteCase>& cases) {
  for (const auto& c : cases) {
    auto text = c.input;
    rewrite(text);
    EXPECT_EQ(text, c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

TEST(XmlEscapeTest, CriticalEscapeKeepsRecognisedEntities) {
  // clang-format off
  expectRewrites(xmlEscapeCritical, {
      {"a & b", "a &amp; b"},
      {"&amp;&lt;&gt;&quot;&#60;&#x3c;", "&amp;&lt;&gt;&quot;&#60;&#x3c;"},
      {"&apos;", "&amp;apos;"},
      {"&#X3c; &#; &", "&amp;#X3c; &amp;#; &amp;"},
      {"<tag attr='1'>\"", "&lt;tag attr='1'&gt;\""},
  });
  // clang-format on
}

TEST(XmlEscapeTest, Utf8EscapeWritesOneReferencePerCodePoint) {
  // clang-format off
  expectRewrites(xmlEscapeUtf8Critical, {
      {"plain <&>", "plain <&>"},
      {"caf\xC3\xA9", "caf&#233;"},
      {"\xC2\xA0", "&#160;"},
      {"\xE2\x84\xA6", "&#8486;"},
      {"\xF0\x9F\x98\x80!", "&#128512;!"},
  });
  // clang-format on
}

TEST(XmlEscapeTest, Utf8EscapeWritesBytesOfMalformedSequencesOneByOne) {
  // clang-format off
  expectRewrites(xmlEscapeUtf8Critical, {
      {"a\xC3", "a&#195;"},                     // cut short
      {"\xE9t\xC3\xA9", "&#233;t&#233;"},       // Latin-1 byte, then UTF-8
      {"\xC0\x80", "&#192;&#128;"},             // overlong
      {"\xED\xA0\x80", "&#237;&#160;&#128;"},   // encoded surrogate
      {"\xF8x", "&#248;x"},
  });
  // clang-format on
}

TEST(XmlEscapeTest, Utf8EscapeOfValidTextRoundTripsThroughUnescape) {
  const std::string text = "V\xC2\xB5s \xCE\xA9 \xF0\x9F\x98\x80 end";
  auto escaped = text;
  xmlEscapeUtf8Critical(escaped);
  EXPECT_EQ(xmlUnescapeCopy(escaped), text);
}

TEST(XmlEscapeTest, UnescapeDecodesNumericReferences) {
  // clang-format off
  expectRewrites(xmlUnescape, {
      {"&#65;&#x41;&#x4a;", "AAJ"},
      {"&#X41;", "&#X41;"},
      {"&#233;", "\xC3\xA9"},
      {"&#0065;", "A"},
      {"&#1;", "\x01"},
      {"&#0;", "\0"s},
      {"&amp;&lt;&quot;", "&amp;&lt;&quot;"},
      {"a&#1114112;b", "ab"},
      {"&#99999999999999999999;", ""},
  });
  // clang-format on
}

TEST(XmlEscapeTest, UnescapeCombinesOnlyHighThenLowSurrogates) {
  // clang-format off
  expectRewrites(xmlUnescape, {
      {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"},
      {"&#55357;&#56832;", "\xF0\x9F\x98\x80"},
      {"&#xD83D;", "&amp;#xD83D;"},
      {"&#xD83D;x&#65;", "&amp;#xD83D;xA"},
      {"&#xD83D; &#xDE00;", "&amp;#xD83D; &amp;#xDE00;"},
      // Reversed or same-half neighbours are no pair and stay text.
      {"&#xDE00;&#xD83D;", "&amp;#xDE00;&amp;#xD83D;"},
      {"&#xD800;&#xD800;", "&amp;#xD800;&amp;#xD800;"},
      // A lone high half does not keep the next one from pairing.
      {"&#xD83D;&#xD83D;&#xDE00;", "&amp;#xD83D;\xF0\x9F\x98\x80"},
  });
  // clang-format on
}

TEST(XmlEscapeTest, UnescapeDefusesReferencesAssembledFromDecodedText) {
  // clang-format off
  expectRewrites(xmlUnescape, {
      {"&#38;#1;", "&amp;#1;"},
      {"&#38;#65;", "&#65;"},
      {"&#38;#x1F;", "&amp;#x1F;"},
  });
  // clang-format on
}

TEST(XmlEscapeTest, TruncationDropsCutEntitiesWhole) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"ab&amp;cd", 4, "ab"},
      {"ab&amp;cd", 7, "ab&amp;"},
      {"a&gt;", 4, "a"},
      {"a&#128512;", 5, "a"},
      {"a&b c&amp;", 4, "a&b "},     // the last "&" before the limit starts no entity
      {"a&X;bcdef", 3, "a&X"},
      {"ab", 0, ""},
      {"ab", 5, "ab"},
      {"x\xC3\xA9&amp;", 2, "x"},    // no entity cut: the UTF-8 rule applies
  };
  // clang-format on
  for (const auto& c : cases) {
    auto text = c.text;
    truncateXmlSafe(text, c.limit);
    EXPECT_EQ(text, c.expected) << c.text << " limit " << c.limit;
  }
}

}  // namespace
}  // namespace vornak
