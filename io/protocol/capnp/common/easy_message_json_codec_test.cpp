/*
 * Pins down the JSON mapping at three levels: the Data handler called directly on a parsed JSON
 * tree, the codec decoding or encoding lone values, and toJson writing structs and lists. Small
 * helpers turn a JSON text into bytes, a value, a yes or no, or an error description, so that most
 * tests are tables of cases run through one of them. Refusals are checked as closely as accepted
 * input, since a number that is wrapped, rounded or overflowed without an error would pass for a
 * good one. The tests make their own codecs and messages and share no state, so they can run in
 * any order.
 */
#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include "core/exception.h"
#include "vornak/io/protocol/capnp/common/value.capnp.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vornak {
namespace {

std::vector<uint8_t> bytesOf(capnp::Data::Reader data) {
  // The bytes are copied, so the result stays valid after the message that holds `data` is gone.
  return {data.begin(), data.end()};
}

// Runs the handler's decode on `json`, parsed as a raw JSON value.
std::vector<uint8_t> decodeData(const std::string& json) {
  EasyMessageJsonCodec codec;
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<capnp::json::Value>();
  // Parses only the JSON syntax, with no schema type involved, so the handler meets whatever kind
  // of value the text holds, even one that is no Data at all. Text that is not JSON would already
  // fail here, before the handler runs.
  codec.decodeRaw(kj::ArrayPtr<const char>(json.data(), json.size()), value);
  DataHexHandler handler;
  auto data = handler.decode(codec, value.asReader(), message.getOrphanage());
  // The orphan and its message die on return, so the bytes must be copied out first.
  return bytesOf(data.getReader());
}

TEST(DataHexHandler, encodesBytesAsLowerCaseHexWithoutSeparators) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // The leading zeros of 0x00 and 0x0f must show, as each byte takes exactly two digits; no bytes
  // give an empty string, not null.
  const std::vector<Case> cases = {
      {{0x00, 0xab, 0xff}, "00abff"},
      {{}, ""},
      {{0x0f, 0xf0, 0x7e}, "0ff07e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EasyMessageJsonCodec codec;
    capnp::MallocMessageBuilder message;
    auto value = message.initRoot<capnp::json::Value>();
    DataHexHandler().encode(codec, capnp::Data::Reader(c.bytes.data(), c.bytes.size()), value);
    // Stops the test if the handler chose another member of the union, because getString may only
    // be called on a string.
    ASSERT_TRUE(value.isString());
    EXPECT_STREQ(value.getString().cStr(), c.text);
  }
}

TEST(DataHexHandler, decodesHexStringsOfEitherCaseAndArraysOfNumbers) {
  struct Case {
    const char* json;
    std::vector<uint8_t> bytes;
  };
  // The numbers of an array count by value, not by spelling: 1e2 is 100, hence 0x64, and -0 is the
  // byte 0x00. Empty Data can come as an empty string or an empty array.
  const std::vector<Case> cases = {
      {R"("00ABff")", {0x00, 0xab, 0xff}}, {R"("")", {}}, {"[0, 171, 255]", {0x00, 0xab, 0xff}},
      {"[1e2, -0]", {0x64, 0x00}},         {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decodeData(c.json), c.bytes);
  }
}

TEST(DataHexHandler, refusesOtherJsonAsAnInvalidArgumentNamingTheProblem) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Where a kind of value is refused, the number after "got" is the kind found: 0 null, 1 boolean,
  // 2 number, 3 string, 4 array, 5 object. Where a number is out of range or not whole, it is the
  // number itself, so 1e400, too large for a double, shows as inf. One bad element refuses the
  // array, even after good ones.
  const std::vector<Case> cases = {
      {R"("abc")", "DataHexHandler: invalid hex string; expected even number of characters"},
      {R"("zz")", "DataHexHandler: invalid hex string: invalid characters"},
      {R"("0g")", "DataHexHandler: invalid hex string: invalid characters"},
      {"true", "DataHexHandler: invalid JSON; expected string for hex data; got 1"},
      {"null", "DataHexHandler: invalid JSON; expected string for hex data; got 0"},
      {"12", "DataHexHandler: invalid JSON; expected string for hex data; got 2"},
      {R"({"a": 1})", "DataHexHandler: invalid JSON; expected string for hex data; got 5"},
      {R"([1, "a"])", "DataHexHandler: invalid JSON; expected number for hex data; got 3"},
      {"[1, [2]]", "DataHexHandler: invalid JSON; expected number for hex data; got 4"},
      // Bytes are not wrapped or truncated into range.
      {"[256]", "DataHexHandler: invalid JSON; expected integer from 0 to 255 for hex data; got 256"},
      {"[0, -1]", "DataHexHandler: invalid JSON; expected integer from 0 to 255 for hex data; got -1"},
      {"[255.5]", "DataHexHandler: invalid JSON; expected integer from 0 to 255 for hex data; got 255.5"},
      {"[1e400]", "DataHexHandler: invalid JSON; expected integer from 0 to 255 for hex data; got inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      decodeData(c.json);
      // Reached only when decoding succeeds. An exception of another type, such as a KJ one, is
      // not caught below and fails the test as well.
      ADD_FAILURE() << "decoded without error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
      // An invalid argument, so that Python sees it as a bad request like every other refused JSON.
      EXPECT_EQ(e.code(), make_error_code(QN_ERROR_INVALID_ARGUMENT));
    }
  }
}

// The handler takes part wherever Data occurs, including inside lists, and nowhere else.
TEST(EasyMessageJsonCodec, writesDataAsHexAndLeavesOtherTypesStandard) {
  capnp::MallocMessageBuilder message;
  auto large = message.initRoot<vornak_capnp::LargeVectorData>();
  large.setValueType(3);
  auto segments = large.initDataSegments(2);
  // The length is given as 2 so that the literal's closing NUL does not become a third byte.
  segments.set(0, capnp::Data::Reader(reinterpret_cast<const uint8_t*>("\x01\xfe"), 2));
  segments.set(1, capnp::Data::Reader());

  // Fields left at their default are written too, here as 0, and an empty segment keeps its place
  // in the list as "".
  EXPECT_EQ(toJson(capnp::DynamicStruct::Reader(large.asReader()), false),
            R"({"valueType":3,"vectorElementType":0,"extraHeaderInfo":0,"dataSegments":["01fe",""]})");
  EXPECT_EQ(toJson(capnp::DynamicList::Reader(large.asReader().getDataSegments()), false), R"(["01fe",""])");
}

// Decodes `json` as a lone value of type T.
template <typename T>
T decodeValue(const std::string& json) {
  return EasyMessageJsonCodec().decode<T>(kj::ArrayPtr<const char>(json.data(), json.size()));
}

// Whether decoding `json` as a lone value of type T fails with a KJ exception.
template <typename T>
bool refuses(const std::string& json) {
  // The decoded value is dropped; what counts is whether an exception came out, which makes the
  // result non-null.
  return kj::runCatchingExceptions([&json] { decodeValue<T>(json); }) != nullptr;
}

TEST(EasyMessageJsonCodec, readsSixtyFourBitIntegersOnlyWhereTheyStayExact) {
  EXPECT_EQ(decodeValue<int64_t>("9007199254740991"), 9007199254740991);
  EXPECT_EQ(decodeValue<int64_t>("-9007199254740991"), -9007199254740991);
  EXPECT_EQ(decodeValue<int64_t>("1e3"), 1000);
  // This is 2^53 + 1, which no double holds, so it comes out right only if the string is read as
  // an integer and never passes through a double.
  EXPECT_EQ(decodeValue<int64_t>(R"("9007199254740993")"), 9007199254740993);
  EXPECT_EQ(decodeValue<uint64_t>(R"("18446744073709551615")"), UINT64_MAX);

  // 9007199254740993 arrives as the double 9007199254740992: neither may be trusted.
  for (const char* json : {"9007199254740992", "9007199254740993", "-9007199254740993", "1e19", "1.5", "true",
                           R"("99999999999999999999")", R"("1.5")"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(refuses<int64_t>(json));
  }
  // The first number is UINT64_MAX, accepted above as a string but refused as a bare number. A
  // negative value is refused in both forms.
  for (const char* json : {"18446744073709551615", "-1", R"("-1")"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(refuses<uint64_t>(json));
  }
}

// The description of the exception that decoding `json` as a lone value of type T raises.
template <typename T>
std::string refusalOf(const std::string& json) {
  KJ_IF_MAYBE (exception, kj::runCatchingExceptions([&json] { decodeValue<T>(json); })) {
    return exception->getDescription().cStr();
  }
  // Stands for success, so callers must rule it out before they take two equal results for two
  // equal refusals.
  return "(not refused)";
}

// A quoted integer reads as the same integer whatever blanks come before it: a negative one is no
// unsigned value however it is written.
TEST(EasyMessageJsonCodec, readsQuotedIntegersAfterBlanksAsWithoutThem) {
  struct Case {
    const char* json;
    const char* withoutBlanks;
  };
  for (const auto& [json, withoutBlanks] : {
           Case{R"(" -1")", R"("-1")"},
           Case{R"("\t-1")", R"("-1")"},
           Case{R"("\n-18446744073709551615")", R"("-18446744073709551615")"},
           Case{R"(" -9223372036854775808")", R"("-9223372036854775808")"},
           Case{R"(" \r\n\f\u000b-0")", R"("-0")"},
       }) {
    SCOPED_TRACE(json);
    EXPECT_EQ(refusalOf<uint64_t>(json), refusalOf<uint64_t>(withoutBlanks));
    // Without this, the comparison above would also hold if both spellings were accepted.
    EXPECT_NE(refusalOf<uint64_t>(json), "(not refused)");
  }
  // Blanks alone are no reason to refuse: values at the ends of both ranges, and one with a plus
  // sign, still read after them.
  EXPECT_EQ(decodeValue<uint64_t>(R"(" 18446744073709551615")"), UINT64_MAX);
  EXPECT_EQ(decodeValue<uint64_t>(R"("\t+7")"), 7);
  EXPECT_EQ(decodeValue<int64_t>(R"(" -9223372036854775808")"), INT64_MIN);
}

TEST(EasyMessageJsonCodec, refusesNumbersBeyondTheRangeOfTheFloatType) {
  EXPECT_EQ(decodeValue<float>("3.4028235e38"), std::numeric_limits<float>::max());  // rounds down to it
  // Too small a number is not an error: it rounds to zero, and only overflow is refused.
  EXPECT_EQ(decodeValue<float>("1e-50"), 0.0f);
  EXPECT_EQ(decodeValue<float>(R"("-Infinity")"), -std::numeric_limits<float>::infinity());
  // NaN differs from itself, so it has to be tested with isnan rather than compared.
  EXPECT_TRUE(std::isnan(decodeValue<float>("null")));
  EXPECT_TRUE(std::isnan(decodeValue<float>(R"("NaN")")));
  EXPECT_EQ(decodeValue<double>("1e300"), 1e300);
  EXPECT_EQ(decodeValue<double>(R"("Infinity")"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(decodeValue<double>(R"("-inf")"), -std::numeric_limits<double>::infinity());

  for (const char* json : {"1e39", "-1e39", R"("1e39")", "true"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(refuses<float>(json));
  }
  // The largest double is about 1.8e308. Quoting does not help a number past it: a string may name
  // infinity, but may not reach it by overflow, in decimal or in hexadecimal form.
  for (const char* json : {"1e400", "-1e400", R"("1e400")", R"("-0x1p9999")"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(refuses<double>(json));
  }
}

TEST(EasyMessageJsonCodec, joinsEscapedSurrogatePairsAndRefusesUnpairedOnes) {
  capnp::MallocMessageBuilder message;
  const auto decodeText = [&message](const std::string& json) {
    auto text = EasyMessageJsonCodec().decode<capnp::Text>(kj::ArrayPtr<const char>(json.data(), json.size()),
                                                           message.getOrphanage());
    // Copied into a std::string because the decoded text is freed when the lambda returns.
    return std::string(text.getReader().cStr());
  };
  // The pair joins as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, four bytes in UTF-8. The expected
  // literal is split before the b, which would otherwise be read as one more digit of the \x80
  // escape.
  EXPECT_EQ(decodeText(R"("a\ud83d\ude00b")"),
            "a\xf0\x9f\x98\x80"
            "b");
  EXPECT_EQ(decodeText(R"("\u00e9\u20ac")"), "\xc3\xa9\xe2\x82\xac");
  // In turn: a high half alone, the halves in the wrong order, a high half at the end of the text,
  // a pair broken by another character, and a number where text is due.
  for (const char* json : {R"("\ud800")", R"("\ude00\ud83d")", R"("a\ud83d")", R"("\ud83dx\ude00")", "5"}) {
    SCOPED_TRACE(json);
    EXPECT_NE(kj::runCatchingExceptions([&decodeText, json] { decodeText(json); }), nullptr);
  }
}

TEST(EasyMessageJsonCodec, writesSixtyFourBitIntegersAsStringsAndNonFiniteFloatsByName) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<vornak_capnp::CntSample>();
  root.setTimestamp(UINT64_MAX);
  EXPECT_EQ(toJson(capnp::DynamicStruct::Reader(root.asReader()), false),
            R"({"timestamp":"18446744073709551615","counter":0,"trigger":0})");

  EasyMessageJsonCodec codec;
  EXPECT_EQ(kj::str(codec.encode(std::numeric_limits<float>::infinity())), R"("Infinity")");
  EXPECT_EQ(kj::str(codec.encode(-std::numeric_limits<double>::infinity())), R"("-Infinity")");
  EXPECT_EQ(kj::str(codec.encode(std::numeric_limits<double>::quiet_NaN())), R"("NaN")");
  EXPECT_EQ(kj::str(codec.encode(0.5f)), "0.5");
}

// Compact text of a float list takes a faster road than the codec's value per element; pretty text
// still takes the codec's own. Both must show every number alike.
TEST(EasyMessageJsonCodec, writesFloatListsCompactlyWithTheCodecsOwnNumberText) {
  // The fixed seed gives the same values on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(13);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Picked by hand for the edges: both zeros, powers of ten around which number text may change
  // between plain and exponent notation, the ends of the range of a double, and the values written
  // by name.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.1,
                                1e15,
                                1e16,
                                1e17,
                                1e-4,
                                1e-5,
                                123456.0,
                                5e-324,
                                1e300,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min()};
  for (int i = 0; i < 20000; ++i) {
    const auto bits = random();
    values.push_back(std::bit_cast<double>(bits));                                     // every exponent
    values.push_back(unit(random));                                                    // 16 or 17 digits
    // At most five digits divided by a power of ten up to 10^22: 12345 with an exponent of 3 gives
    // 12.345.
    values.push_back(static_cast<double>(bits % 100000) / std::pow(10.0, bits % 23));  // few digits
    // The shift leaves 53 bits, which a double holds exactly; the factor runs from 10^-20 to
    // 10^19.
    values.push_back(static_cast<double>(bits >> 11) * std::pow(10.0, int(bits % 40) - 20));  // whole numbers
  }
  for (const auto element : {capnp::schema::Type::FLOAT64, capnp::schema::Type::FLOAT32}) {
    SCOPED_TRACE(static_cast<int>(element));
    capnp::MallocMessageBuilder message;
    // The list is itself the root of the message, with an element type chosen at run time, so one
    // body serves both float types.
    auto list = message.getRoot<capnp::AnyPointer>().initAs<capnp::DynamicList>(
        capnp::ListSchema::of(element), values.size());
    for (unsigned i = 0; i < values.size(); ++i) {
      if (element == capnp::schema::Type::FLOAT64) {
        list.set(i, values[i]);
      } else {
        list.set(i, static_cast<float>(values[i]));
      }
    }
    auto pretty = toJson(list.asReader(), true);
    // A list of numbers holds no blanks of its own, not even in the names of non-finite values, so
    // what is left is the text that compact output must match.
    std::erase_if(pretty, [](char c) { return c == ' ' || c == '\n'; });
    const auto compact = toJson(list.asReader(), false);
    // Equal sizes are required first, so that the pieces below cover both texts completely.
    ASSERT_EQ(compact.size(), pretty.size());
    // Compared in pieces of 4096 characters, so that a mismatch among the 80018 numbers prints a
    // short stretch and its offset instead of both whole texts.
    for (size_t at = 0; at < compact.size(); at += 4096) {
      ASSERT_EQ(compact.substr(at, 4096), pretty.substr(at, 4096)) << "at " << at;
    }
  }
}

}  // namespace
}  // namespace vornak
