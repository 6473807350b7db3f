/*
 * Checks the Python names and string literals made from schema text against tables of inputs and
 * expected outputs. The tests loop over their tables with EXPECT checks, so one wrong case does
 * not hide those after it. They share no state, so a new rule can be covered by adding a row.
 */
#include "api/python/capnp/src/compiler/py_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornak::python::detail {
namespace {

struct NameCase {
  std::string displayName;
  std::string expected;
};

TEST(ClassNameTest, displayNameBecomesPythonClassName) {
  // A separator is dropped only before a letter. In "v1.2.txt:Point" the first "." stands before a
  // digit and becomes "_", while the second is dropped and raises the "t": "v1_2TxtPoint".
  const std::vector<NameCase> cases{
      {"schema.capnp:Outer.Inner", "OuterInner"},
      {"schema.capnp:Calc.evaluate$Params", "CalcEvaluateParams"},
      {"capnp/schema.capnp:Node.Struct", "CapnpNodeStruct"},
      {"schema.capnp:my_type", "myType"},
      // Only the part after the first ".capnp:" names the node.
      {"dir/a.capnp:b.capnp:Thing", "bCapnpThing"},
      // A file without the ending is converted whole.
      {"types.txt:Point", "typesTxtPoint"},
      // What would not parse as a class name is made to.
      {"v1.2.txt:Point", "v1_2TxtPoint"},
      {"2d.txt:Point", "_2dTxtPoint"},
      {"a\"\"\"1.txt:X", "a___1TxtX"},
      {"schema.capnp:None", "None_"},
      {"schema.capnp:True", "True_"},
      {"schema.capnp:Nonexistent", "Nonexistent"},
      {"", ""},
  };
  for (const auto& [displayName, expected] : cases) {
    EXPECT_EQ(convertDisplayName(displayName), expected) << displayName;
  }
}

TEST(ConstNameTest, displayNameBecomesModuleConstantName) {
  // A digit before a capital is a boundary too ("Port2Alt" gives "PORT2_ALT"), but capitals in a
  // row are not split ("aBC" gives "A_BC").
  const std::vector<NameCase> cases{
      {"schema.capnp:maxValue", "MAX_VALUE"}, {"schema.capnp:defaultTcpPort2Alt", "DEFAULT_TCP_PORT2_ALT"},
      {"schema.capnp:a__b", "A_B"},           {"capnp/x.capnp:someConst", "CAPNP_SOME_CONST"},
      {"schema.capnp:aBC", "A_BC"},           {"types.txt:limit", "TYPES_TXT_LIMIT"},
      {"1.txt:limit", "_1_TXT_LIMIT"},
  };
  for (const auto& [displayName, expected] : cases) {
    EXPECT_EQ(convertConstName(displayName), expected) << displayName;
  }
}

TEST(PythonKeywordTest, reservedWordsAreKeywordsAndSoftKeywordsAreNot) {
  for (const auto* word :
       {"from", "in", "is", "global", "None", "True", "False", "async", "await", "lambda"}) {
    EXPECT_TRUE(isPythonKeyword(word)) << word;
  }
  // Matching is case-sensitive: "None" is reserved, "none" is not.
  for (const auto* word : {"match", "case", "type", "none", "self", "print", "From", ""}) {
    EXPECT_FALSE(isPythonKeyword(word)) << word;
  }
}

struct TextCase {
  std::string text;
  std::string literal;
};

TEST(QuotedTextTest, textBecomesPythonStringLiteral) {
  // The "b" of "a\xff\x62" is in hex because a C++ hex escape takes in all hex digits that follow,
  // while Python's takes exactly two. ED A0 80 would encode a surrogate, which UTF-8 does not
  // allow.
  const std::vector<TextCase> cases{
      {"", "\"\""},
      {"plain", "\"plain\""},
      {std::string("\"\\\n\x01", 4), R"("\"\\\n\x01")"},
      {"\t\r\x7f", R"("\t\r\x7f")"},
      {"\"\"\"", R"("\"\"\"")"},
      // Well-formed UTF-8 stays as it is.
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are no UTF-8 would make the module undecodable.
      {"a\xff\x62", R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(quotePythonText(text), literal);
  }
}

}  // namespace
}  // namespace vornak::python::detail
