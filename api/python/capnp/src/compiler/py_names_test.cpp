#include "api/python/capnp/src/compiler/py_names.h"

#include <gtest/gtest.h>

#include <string>

namespace vornak::python::detail {
namespace {

struct NameCase {
  std::string displayName;
  std::string expected;
};

class ClassNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ClassNameTest, displayNameBecomesPythonClassName) {
  EXPECT_EQ(convertDisplayName(GetParam().displayName), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClassNameTest,
    testing::Values(NameCase{"schema.capnp:Outer.Inner", "OuterInner"},
                    NameCase{"schema.capnp:Calc.evaluate$Params", "CalcEvaluateParams"},
                    NameCase{"capnp/schema.capnp:Node.Struct", "CapnpNodeStruct"},
                    NameCase{"schema.capnp:my_type", "myType"},
                    // Only the part after the first ".capnp:" names the node.
                    NameCase{"dir/a.capnp:b.capnp:Thing", "bCapnpThing"},
                    // A file without the ending is converted whole.
                    NameCase{"types.txt:Point", "typesTxtPoint"},
                    // What would not parse as a class name is made to.
                    NameCase{"v1.2.txt:Point", "v1_2TxtPoint"},
                    NameCase{"2d.txt:Point", "_2dTxtPoint"},
                    NameCase{"a\"\"\"1.txt:X", "a___1TxtX"},
                    NameCase{"schema.capnp:None", "None_"},
                    NameCase{"schema.capnp:True", "True_"},
                    NameCase{"schema.capnp:Nonexistent", "Nonexistent"},
                    NameCase{"", ""}));

class ConstNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ConstNameTest, displayNameBecomesModuleConstantName) {
  EXPECT_EQ(convertConstName(GetParam().displayName), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, ConstNameTest,
                         testing::Values(NameCase{"schema.capnp:maxValue", "MAX_VALUE"},
                                         NameCase{"schema.capnp:defaultTcpPort2Alt", "DEFAULT_TCP_PORT2_ALT"},
                                         NameCase{"schema.capnp:a__b", "A_B"},
                                         NameCase{"capnp/x.capnp:someConst", "CAPNP_SOME_CONST"},
                                         NameCase{"schema.capnp:aBC", "A_BC"},
                                         NameCase{"types.txt:limit", "TYPES_TXT_LIMIT"},
                                         NameCase{"1.txt:limit", "_1_TXT_LIMIT"}));

TEST(PythonKeywordTest, reservedWordsAreKeywordsAndSoftKeywordsAreNot) {
  for (const auto* word : {"from", "in", "is", "global", "None", "True", "False", "async", "await", "lambda"}) {
    EXPECT_TRUE(isPythonKeyword(word)) << word;
  }
  for (const auto* word : {"match", "case", "type", "none", "self", "print", "From", ""}) {
    EXPECT_FALSE(isPythonKeyword(word)) << word;
  }
}

struct TextCase {
  std::string text;
  std::string literal;
};

class QuotedTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(QuotedTextTest, textBecomesPythonStringLiteral) { EXPECT_EQ(quotePythonText(GetParam().text), GetParam().literal); }

INSTANTIATE_TEST_SUITE_P(
    Texts, QuotedTextTest,
    testing::Values(TextCase{"", "\"\""}, TextCase{"plain", "\"plain\""},
                    TextCase{std::string("\"\\\n\x01", 4), R"("\"\\\n\x01")"},
                    TextCase{"\t\r\x7f", R"("\t\r\x7f")"},
                    TextCase{"\"\"\"", R"("\"\"\"")"},
                    // Well-formed UTF-8 stays as it is.
                    TextCase{"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
                    // Bytes that are no UTF-8 would make the module undecodable.
                    TextCase{"a\xff" "b", R"("a\xffb")"},
                    TextCase{"\xc3", R"("\xc3")"},
                    TextCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"}));

}  // namespace
}  // namespace vornak::python::detail
