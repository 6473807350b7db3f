#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include "core/exception.h"
#include "vornak/io/protocol/capnp/common/value.capnp.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornak {
namespace {

std::vector<uint8_t> bytesOf(capnp::Data::Reader data) {
  return {data.begin(), data.end()};
}

// Runs the handler's decode on `json`, parsed as a raw JSON value.
std::vector<uint8_t> decodeData(const std::string& json) {
  EasyMessageJsonCodec codec;
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<capnp::json::Value>();
  codec.decodeRaw(kj::ArrayPtr<const char>(json.data(), json.size()), value);
  DataHexHandler handler;
  auto data = handler.decode(codec, value.asReader(), message.getOrphanage());
  return bytesOf(data.getReader());
}

TEST(DataHexHandler, encodesBytesAsLowerCaseHexWithoutSeparators) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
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
    ASSERT_TRUE(value.isString());
    EXPECT_STREQ(value.getString().cStr(), c.text);
  }
}

TEST(DataHexHandler, decodesHexStringsOfEitherCaseAndArraysOfNumbers) {
  struct Case {
    const char* json;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {R"("00ABff")", {0x00, 0xab, 0xff}},
      {R"("")", {}},
      {"[0, 171, 255.9]", {0x00, 0xab, 0xff}},
      {"[256, -1]", {0x00, 0xff}},
      {"[-0.5, 255.7]", {0x00, 0xff}},
      {"[]", {}},
      // Beyond the 32-bit range the same low-8-bit rule applies, rather than an overflowing cast.
      {"[4294967551, -4294967297]", {0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decodeData(c.json), c.bytes);
  }
}

TEST(DataHexHandler, refusesOtherJsonWithAGeneralErrorNamingTheProblem) {
  struct Case {
    const char* json;
    const char* message;
  };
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
      {"[1e400]", "DataHexHandler: invalid JSON; number out of range for hex data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      decodeData(c.json);
      ADD_FAILURE() << "decoded without error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.code(), make_error_code(QN_ERROR_GENERAL));
    }
  }
}

// The handler takes part wherever Data occurs, including inside lists, and nowhere else.
TEST(EasyMessageJsonCodec, writesDataAsHexAndLeavesOtherTypesStandard) {
  capnp::MallocMessageBuilder message;
  auto large = message.initRoot<vornak_capnp::LargeVectorData>();
  large.setValueType(3);
  auto segments = large.initDataSegments(2);
  segments.set(0, capnp::Data::Reader(reinterpret_cast<const uint8_t*>("\x01\xfe"), 2));
  segments.set(1, capnp::Data::Reader());

  EXPECT_EQ(toJson(capnp::DynamicStruct::Reader(large.asReader()), false),
            R"({"valueType":3,"vectorElementType":0,"extraHeaderInfo":0,"dataSegments":["01fe",""]})");
  EXPECT_EQ(toJson(capnp::DynamicList::Reader(large.asReader().getDataSegments()), false), R"(["01fe",""])");
}

}  // namespace
}  // namespace vornak
