#include "core/peer_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vornak {
namespace {

using namespace std::string_view_literals;

TEST(EscapePeerText, controlCharactersAndBytesThatAreNoUtf8BecomeEscapesAndTheRestStays) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {""sv, ""sv},
      {"capnp"sv, "capnp"sv},
      // Quotes and braces are the message's business, not the escape's.
      {R"(it's "{0}" {})"sv, R"(it's "{0}" {})"sv},
      // Terminal sequences: clear the screen, colour the rest; bell and backspaces that hide text.
      {"evil\x1b[2J\x1b[1;31mRED"sv, R"(evil\x1b[2J\x1b[1;31mRED)"sv},
      {"evil\x07\x08\x08\x08ok"sv, R"(evil\x07\x08\x08\x08ok)"sv},
      {"a\tb\nc\rd\\e\x7f"sv, R"(a\tb\nc\rd\\e\x7f)"sv},
      {"a\0b"sv, R"(a\x00b)"sv},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0"sv,
       "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0"sv},
      // The C1 controls are well-formed UTF-8, and CSI among them starts a sequence as ESC [ does.
      {"\xc2\x80x\xc2\x9b" "2J"sv, R"(\u0080x\u009b2J)"sv},
      {"\xff\x80"sv, R"(\xff\x80)"sv},
      {"\xe2\x82x"sv, R"(\xe2\x82x)"sv},          // cut short
      {"\xc0\xaf"sv, R"(\xc0\xaf)"sv},            // overlong
      {"\xed\xa0\x80"sv, R"(\xed\xa0\x80)"sv},    // an encoded surrogate
      {"end\xc3"sv, R"(end\xc3)"sv},              // cut short by the end of the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(escapePeerText(c.text), c.escaped);
  }
}

TEST(EscapePeerText, aLongTextIsCutWithAMarkBeforeTheFirstCharacterOrEscapeThatDoesNotFit) {
  const std::string full(peerTextLimit, 'a');
  const auto mark = [](std::size_t length) {
    return "... (cut, " + std::to_string(length) + " bytes in all)";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"just fits", full, full},
      {"one byte more", full + "b", full + mark(peerTextLimit + 1)},
      {"100 KB", std::string(100 * 1024, 'u'), std::string(peerTextLimit, 'u') + mark(100 * 1024)},
      {"a character that would not fit whole", full.substr(1) + "\xc3\xa9",
       full.substr(1) + mark(peerTextLimit + 1)},
      {"an escape that would not fit whole", full.substr(2) + "\x1b",
       full.substr(2) + mark(peerTextLimit - 1)},
      {"escapes fill the room", std::string(200, '\x1b'),
       [] {
         std::string escaped;
         for (std::size_t i = 0; i < peerTextLimit / 4; ++i) {
           escaped += "\\x1b";
         }
         return escaped;
       }() + mark(200)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePeerText(c.text), c.escaped) << c.name;
  }
}

TEST(EscapeErrorText, escapesAsForPeerTextsButKeepsBackslashesAndCutsNothing) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", R"(C:\dir "q" {0} caf)" "\xc3\xa9", R"(C:\dir "q" {0} caf)" "\xc3\xa9"},
      {"controls", "a\tb\nc\rd\0e\x1b[2J\x7f\xc2\x9b"s, R"(a\tb\nc\rd\x00e\x1b[2J\x7f\u009b)"},
      {"no UTF-8", "end\xff\xed\xa0\x80", R"(end\xff\xed\xa0\x80)"},
      {"long", std::string(100 * 1024, 'u') + "\n", std::string(100 * 1024, 'u') + R"(\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeErrorText(c.text), c.escaped) << c.name;
    // Quoted again, as a caller quotes the error that a server quoted, it reads the same.
    EXPECT_EQ(escapeErrorText(c.escaped), c.escaped) << c.name;
  }
}

}  // namespace
}  // namespace vornak
