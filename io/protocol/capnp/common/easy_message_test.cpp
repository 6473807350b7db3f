#include "io/protocol/capnp/common/easy_message.h"

#include "core/exception.h"
#include "vornak/io/protocol/capnp/common/error.capnp.h"
#include "vornak/io/protocol/capnp/common/value.capnp.h"

#include <capnp/any.h>
#include <capnp/serialize-packed.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <kj/exception.h>
#include <kj/io.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vornak {
namespace {

using Message = EasyMessage<capnp::DynamicStruct>;

bool sameContent(capnp::DynamicStruct::Reader a, capnp::DynamicStruct::Reader b) {
  return a.as<capnp::AnyStruct>() == b.as<capnp::AnyStruct>();
}

// Canonical (not pretty) JSON of the codec, so that a message read from it writes the same text.
struct JsonCase {
  const char* name;
  capnp::StructSchema schema;
  std::string json;
};

std::vector<JsonCase> jsonCases() {
  return {
      {"data field", capnp::Schema::from<vornak_capnp::VectorData>(),
       R"({"valueType":3,"vectorElementType":2,"extraHeaderInfo":7,"data":"00abff10"})"},
      {"empty data", capnp::Schema::from<vornak_capnp::VectorData>(),
       R"({"valueType":0,"vectorElementType":0,"extraHeaderInfo":0,"data":""})"},
      {"union with nested lists", capnp::Schema::from<vornak_capnp::AnnotatedValue>(),
       R"({"metadata":{"timestamp":"1152921504606846977","path":"/dev1/scopes/0/wave"},)"
       R"("value":{"qorScopeData":{"properties":{"timestamp":"5","timestampDiff":0,"flags":0,"scaling":0.5,)"
       R"("centerFrequency":0,"triggerTimestamp":"0","inputSelect":0,"averageCount":0,"numSegments":0,)"
       R"("numTotalSegments":0,"firstSegmentIndex":0,"numMissedTriggers":0},)"
       R"("vector":{"complex":[{"real":1.5,"imag":-2},{"real":0,"imag":0}]}}}})"},
      {"data in a list", capnp::Schema::from<vornak_capnp::LargeVectorData>(),
       R"({"valueType":1,"vectorElementType":0,"extraHeaderInfo":0,"dataSegments":["ff","","0001"]})"},
  };
}

TEST(EasyMessage, jsonRoundTripKeepsEveryValue) {
  for (const auto& c : jsonCases()) {
    SCOPED_TRACE(c.name);
    auto message = Message::fromJson(c.json, c.schema, nullptr);
    EXPECT_EQ(message.getReader().getSchema(), c.schema);
    EXPECT_EQ(message.toJson(false), c.json);
  }
}

TEST(EasyMessage, packedRoundTripKeepsEveryValue) {
  for (const auto& c : jsonCases()) {
    SCOPED_TRACE(c.name);
    auto original = Message::fromJson(c.json, c.schema, nullptr);
    auto copy = Message::fromPackedCapnp(original.toPackedCapnp(), c.schema, nullptr);
    EXPECT_TRUE(sameContent(copy.getReader(), original.getReader()));
    EXPECT_EQ(copy.toJson(false), c.json);
  }
}

// Packed reading keeps scratch space between calls, sized by the largest message so far (up to a
// limit); messages that grow, shrink, pass the limit and span several segments must all read back,
// up to the reader's traversal limit of 8 Mi words (the largest here is 5 Mi).
TEST(EasyMessage, packedMessagesOfChangingSizesAndSegmentsReadBack) {
  const auto schema = capnp::Schema::from<vornak_capnp::VectorData>();
  std::mt19937 random(5);
  for (const size_t bytes :
       {size_t{3}, size_t{100000}, size_t{40} << 20, size_t{0}, size_t{100000}, size_t{5000}}) {
    SCOPED_TRACE(bytes);
    // A first segment of 16 words: the data lands in a segment of its own.
    auto builder = std::make_unique<capnp::MallocMessageBuilder>(16);
    auto root = builder->initRoot<vornak_capnp::VectorData>();
    root.setExtraHeaderInfo(static_cast<uint32_t>(bytes));
    for (auto& byte : root.initData(bytes)) {
      byte = static_cast<kj::byte>(random());
    }
    Message original(std::move(builder), schema, nullptr);
    const auto packed = original.toPackedCapnp();
    auto copy = Message::fromPackedCapnp(packed, schema, nullptr);
    EXPECT_TRUE(sameContent(copy.getReader(), original.getReader()));
  }
}

TEST(EasyMessage, prettyJsonDiffersOnlyInWhiteSpace) {
  auto stripped = [](std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    return text;
  };
  for (const auto& c : jsonCases()) {
    SCOPED_TRACE(c.name);
    auto message = Message::fromJson(c.json, c.schema, nullptr);
    auto pretty = message.toJson(true);
    EXPECT_NE(pretty, message.toJson(false));
    EXPECT_EQ(stripped(pretty), stripped(message.toJson(false)));
  }
}

TEST(EasyMessage, newMessageHasEveryFieldAtItsDefault) {
  auto schema = capnp::Schema::from<vornak_capnp::Error>();
  Message message(schema, nullptr);
  auto root = message.getBuilder();
  EXPECT_EQ(root.getSchema(), schema);
  EXPECT_EQ(root.get("code").as<uint32_t>(), 0u);
  EXPECT_FALSE(root.has("message"));
  EXPECT_EQ(root.get("kind").as<capnp::DynamicEnum>().getRaw(),
            static_cast<uint16_t>(vornak_capnp::ErrorKind::UNKNOWN));

  // A message never written to still encodes, as the defaults.
  Message fresh(schema, nullptr);
  auto copy = Message::fromPackedCapnp(fresh.toPackedCapnp(), schema, nullptr);
  EXPECT_EQ(copy.getReader().as<vornak_capnp::Error>().getKind(), vornak_capnp::ErrorKind::UNKNOWN);
}

TEST(EasyMessage, copiesAreDeepAndTakenOverBuildersKeepTheirContent) {
  auto schema = capnp::Schema::from<vornak_capnp::Error>();
  auto builder = std::make_unique<capnp::MallocMessageBuilder>();
  auto original = builder->initRoot<vornak_capnp::Error>();
  original.setMessage("first");
  original.setCode(7);
  Message owner(std::move(builder), schema, nullptr);
  EXPECT_EQ(owner.getReader().get("message").as<capnp::Text>(), "first");

  auto copy = Message::fromReader(owner.getReader(), nullptr);
  EXPECT_EQ(copy.getReader().getSchema(), schema);
  owner.getBuilder().set("message", "changed");
  EXPECT_EQ(copy.getReader().get("message").as<capnp::Text>(), "first");
  EXPECT_EQ(copy.getReader().get("code").as<uint32_t>(), 7u);

  copy.setRoot(owner.getReader());
  EXPECT_EQ(copy.getReader().get("message").as<capnp::Text>(), "changed");
  owner.getBuilder().set("message", "again");
  EXPECT_EQ(copy.getReader().get("message").as<capnp::Text>(), "changed");
}

// The segment count and the first segment's size in words, from the table of a packed message.
std::pair<uint32_t, uint32_t> packedSegmentTable(const std::string& packed) {
  kj::ArrayInputStream input(kj::arrayPtr(reinterpret_cast<const kj::byte*>(packed.data()), packed.size()));
  capnp::_::PackedInputStream unpacked(input);
  uint32_t table[2];
  unpacked.read(table, sizeof(table));
  return {table[0] + 1, table[1]};
}

TEST(EasyMessage, copiesFillOneSegmentOfTheirSizeAndReadBackExactly) {
  Message empty(capnp::Schema::from<vornak_capnp::Error>(), nullptr);
  auto cases = jsonCases();
  cases.push_back({"empty struct", capnp::Schema::from<vornak_capnp::Error>(), empty.toJson(false)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = Message::fromJson(c.json, c.schema, nullptr);
    const auto copy = Message::fromReader(original.getReader(), nullptr);
    EXPECT_TRUE(sameContent(copy.getReader(), original.getReader()));
    EXPECT_EQ(copy.toJson(false), c.json);
    const auto [segments, firstWords] = packedSegmentTable(copy.toPackedCapnp());
    EXPECT_EQ(segments, 1u);
    EXPECT_EQ(firstWords, original.getReader().totalSize().wordCount + 1);
  }
}

TEST(EasyMessage, aCopyWrittenLaterGrowsAndKeepsWhatItHeld) {
  auto builder = std::make_unique<capnp::MallocMessageBuilder>();
  auto error = builder->initRoot<vornak_capnp::Error>();
  error.setMessage("short");
  error.setCode(3);
  const Message original(std::move(builder), capnp::Schema::from<vornak_capnp::Error>(), nullptr);
  auto copy = Message::fromReader(original.getReader(), nullptr);

  // Far beyond the copy's one segment: the text lands in new space, the fields already there stay.
  const std::string longer(100000, 'x');
  copy.getBuilder().set("message", capnp::Text::Reader(longer.c_str(), longer.size()));
  copy.getBuilder().set("code", 9u);
  const auto root = copy.getReader().as<vornak_capnp::Error>();
  EXPECT_EQ(root.getMessage(), longer.c_str());
  EXPECT_EQ(root.getCode(), 9u);
  EXPECT_EQ(original.getReader().as<vornak_capnp::Error>().getMessage(), "short");

  const auto reread = Message::fromPackedCapnp(copy.toPackedCapnp(), copy.getReader().getSchema(), nullptr);
  EXPECT_TRUE(sameContent(reread.getReader(), copy.getReader()));
}

// ---------------------------------------------------------------------------------------------
// Packed input is read in place until it is first written

// The packed form of one segment of raw words, as a peer might write it.
std::string packedWords(const std::vector<uint64_t>& words) {
  const kj::ArrayPtr<const capnp::word> segment(reinterpret_cast<const capnp::word*>(words.data()),
                                                words.size());
  kj::VectorOutputStream output;
  capnp::writePackedMessage(output, kj::arrayPtr(&segment, 1));
  const auto bytes = output.getArray();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

TEST(EasyMessage, packedInputIsReadInPlaceUntilTheFirstWrite) {
  const auto cases = jsonCases();
  const auto& c = cases[0];
  const auto packed = Message::fromJson(c.json, c.schema, nullptr).toPackedCapnp();
  auto message = Message::fromPackedCapnp(packed, c.schema, nullptr);
  EXPECT_TRUE(message.isReadOnly());
  EXPECT_EQ(message.generation(), 0u);
  EXPECT_EQ(message.toJson(false), c.json);
  EXPECT_EQ(message.toPackedCapnp(), packed);
  EXPECT_TRUE(message.isReadOnly());

  const auto before = message.getReader();
  message.getBuilder().set("extraHeaderInfo", 99);
  EXPECT_FALSE(message.isReadOnly());
  EXPECT_EQ(message.generation(), 1u);
  EXPECT_EQ(message.getReader().get("extraHeaderInfo").as<uint32_t>(), 99u);
  // A reader taken before still reads the words as they were read, which no write touches.
  EXPECT_EQ(before.get("extraHeaderInfo").as<uint32_t>(), 7u);
  EXPECT_EQ(before.get("data").as<capnp::Data>(), message.getReader().get("data").as<capnp::Data>());
  message.getBuilder().set("valueType", 1);
  EXPECT_EQ(message.generation(), 1u);
  EXPECT_EQ(Message::fromPackedCapnp(message.toPackedCapnp(), c.schema, nullptr).toJson(false),
            message.toJson(false));

  auto replaced = Message::fromPackedCapnp(packed, c.schema, nullptr);
  replaced.setRoot(message.getReader());
  EXPECT_FALSE(replaced.isReadOnly());
  EXPECT_EQ(replaced.toJson(false), message.toJson(false));
}

// A message read where it was received reads those words until its first write, keeps what owns
// them until it goes, and packs and writes as a copy would.
TEST(EasyMessage, messageReadWhereItWasReceivedIsReadOnlyUntilTheFirstWrite) {
  const auto cases = jsonCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = Message::fromJson(c.json, c.schema, nullptr);
    auto received =
        std::make_shared<Message>(Message::fromPackedCapnp(original.toPackedCapnp(), c.schema, nullptr));
    const std::weak_ptr<Message> watch = received;
    const auto root = received->getReader();
    auto message = Message::inPlace(root, std::move(received), nullptr);
    EXPECT_TRUE(message.isReadOnly());
    EXPECT_EQ(message.getReader().as<capnp::AnyStruct>().getDataSection().begin(),
              root.as<capnp::AnyStruct>().getDataSection().begin());
    EXPECT_EQ(message.toJson(false), c.json);
    EXPECT_TRUE(
        sameContent(Message::fromPackedCapnp(message.toPackedCapnp(), c.schema, nullptr).getReader(), root));
    EXPECT_TRUE(message.isReadOnly());

    message.getBuilder();
    EXPECT_FALSE(message.isReadOnly());
    EXPECT_EQ(message.generation(), 1u);
    EXPECT_TRUE(sameContent(message.getReader(), root));
    EXPECT_FALSE(watch.expired());  // readers taken before still point into it
    Message moved(std::move(message));
    EXPECT_FALSE(watch.expired());
    moved = Message(c.schema, nullptr);
    EXPECT_TRUE(watch.expired());
  }

  const auto schema = capnp::Schema::from<vornak_capnp::Error>();
  auto received = std::make_shared<Message>(schema, nullptr);
  received->getBuilder().set("message", "as sent");
  auto message = Message::inPlace(received->getReader(), received, nullptr);
  message.getBuilder().set("message", "written");
  EXPECT_EQ(message.getReader().get("message").as<capnp::Text>(), "written");
  EXPECT_EQ(received->getReader().get("message").as<capnp::Text>(), "as sent");
}

// The traversal limit bounds the work of reading a message once; a message read in place is read
// again and again, and must not run out of it.
TEST(EasyMessage, messageReadInPlaceReadsAgainAndAgain) {
  const auto schema = capnp::Schema::from<vornak_capnp::VectorData>();
  capnp::MallocMessageBuilder builder;
  builder.initRoot<vornak_capnp::VectorData>().initData(size_t{8} << 20);  // 1 Mi words
  Message original(std::make_unique<capnp::MallocMessageBuilder>(), schema, nullptr);
  original.setRoot(builder.getRoot<capnp::DynamicStruct>(schema).asReader());
  auto message = Message::fromPackedCapnp(original.toPackedCapnp(), schema, nullptr);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(message.getReader().get("data").as<capnp::Data>().size(), size_t{8} << 20);
  }
}

// Messages that a copy would refuse under the default reader limits are refused when read, before
// anything reads them in place.
TEST(EasyMessage, packedInputBeyondTheReaderLimitsIsRefused) {
  const auto schema = capnp::Schema::from<vornak_capnp::LargeVectorData>();
  // The root: one data word and `dataSegments` pointing right after it.
  auto aliased = [](uint64_t aliases, uint64_t words) {
    std::vector<uint64_t> message{uint64_t{1} << 32 | uint64_t{1} << 48, 0, 1 | 6ull << 32 | aliases << 35};
    for (uint64_t i = 0; i < aliases; ++i) {
      message.push_back(1 | (aliases - 1 - i) << 2 | 2ull << 32 | (words * 8) << 35);
    }
    message.resize(message.size() + words);
    return packedWords(message);
  };
  // Every level one more struct with a single pointer to the next.
  std::vector<uint64_t> deep{uint64_t{1} << 32 | uint64_t{1} << 48, 0};
  for (int level = 0; level < 70; ++level) {
    deep.push_back(uint64_t{1} << 48);
  }
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"aliases read beyond the traversal limit", aliased(70, 1 << 17)},
      {"empty elements beyond the traversal limit",
       packedWords({uint64_t{1} << 32 | uint64_t{1} << 48, 0, 1 | uint64_t{1} << 60})},
      {"nesting beyond the limit", packedWords(deep)},
      {"a cycle", packedWords({uint64_t{1} << 48, (uint64_t{0x3FFFFFFF} << 2) | uint64_t{1} << 48})},
      {"a segment beyond the traversal limit", std::string("\x10\x00\x00\xff\xff\xff\x0f", 7)},
      {"too many segments", std::string("\x03\xff\x03", 3)},
  };
  for (const auto& [what, bytes] : refused) {
    SCOPED_TRACE(what);
    EXPECT_THROW(Message::fromPackedCapnp(bytes, schema, nullptr), kj::Exception);
  }
  // Within the limits, aliased parts read in place, and the copy that the first write makes holds
  // each of them on its own.
  auto message = Message::fromPackedCapnp(aliased(2, 1), schema, nullptr);
  auto builder = message.getBuilder();
  builder.get("dataSegments").as<capnp::DynamicList>()[0].as<capnp::Data>()[0] = 5;
  EXPECT_EQ(message.getReader().get("dataSegments").as<capnp::DynamicList>()[1].as<capnp::Data>()[0], 0);
}

TEST(EasyMessage, keepsItsKeepAliveOwnerAsLongAsItLives) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  {
    Message message(capnp::Schema::from<vornak_capnp::Error>(), std::move(owner));
    Message moved(std::move(message));
    EXPECT_FALSE(watch.expired());
    Message assigned(capnp::Schema::from<vornak_capnp::Error>(), nullptr);
    assigned = std::move(moved);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(EasyMessage, badJsonFailsWithTheCodecsError) {
  auto schema = capnp::Schema::from<vornak_capnp::VectorData>();
  struct Case {
    const char* json;
    bool dataError;  // refused by the Data handler (an `Exception`) rather than by the codec (KJ)
  };
  const std::vector<Case> cases = {
      {"not json", false},
      {R"({"valueType":"x"})", false},
      {R"({"valueType":1)", false},
      {R"({"data":"abc"})", true},
      {R"({"data":true})", true},
      {R"({"data":[256]})", true},
      // Bytes that are no UTF-8 are refused wherever they stand, before the codec reads them.
      {"{\"valueType\":1,\"unknown\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.dataError) {
      EXPECT_THROW(Message::fromJson(c.json, schema, nullptr), Exception);
    } else {
      EXPECT_THROW(Message::fromJson(c.json, schema, nullptr), kj::Exception);
    }
  }
}

TEST(EasyMessage, jsonTextIsReadWholeAndItsStringsHoldNoRawControlBytes) {
  auto schema = capnp::Schema::from<vornak_capnp::Error>();
  using namespace std::string_view_literals;
  struct Case {
    std::string_view json;
    const char* description;  // of the KJ exception
  };
  const std::vector<Case> cases = {
      {"{\"code\":1}\0{\"code\":2}"sv,
       "Unexpected input in JSON message: a NUL byte at offset 10, outside any string."},
      {"{\"code\":\0 1}"sv, "Unexpected input in JSON message: a NUL byte at offset 8, outside any string."},
      {"{\"message\":\"a\0b\"}"sv,
       "Raw control byte 0x00 inside a JSON string at offset 13: control characters must be escaped "
       "(\\u0000)."},
      {"{\"message\":\"a\\\"\n\"}"sv,
       "Raw control byte 0x0a inside a JSON string at offset 15: control characters must be escaped "
       "(\\u000a)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto read = [&c, &schema] { Message::fromJson(c.json, schema, nullptr); };
    KJ_IF_MAYBE (e, kj::runCatchingExceptions(read)) {
      EXPECT_EQ(std::string_view(e->getDescription().cStr()), c.description);
    } else {
      ADD_FAILURE() << "accepted";
    }
  }
  // Escaped, the same characters are read; a quote escaped inside a string does not end it.
  auto message = Message::fromJson(R"({"message":"a\"\u0000\n\\","code":3})", schema, nullptr);
  const auto text = message.getReader().get("message").as<capnp::Text>();
  EXPECT_EQ(std::string_view(text.begin(), text.size()), "a\"\0\n\\"sv);
  EXPECT_EQ(message.getReader().get("code").as<uint32_t>(), 3U);
}

TEST(EasyMessage, truncatedOrMalformedPackedBytesFailAndKeepNothing) {
  auto schema = capnp::Schema::from<vornak_capnp::VectorData>();
  auto packed = Message::fromJson(jsonCases()[0].json, schema, nullptr).toPackedCapnp();
  const std::vector<std::string> cases = {
      "",
      packed.substr(0, packed.size() / 2),
      // A segment table announcing a segment far larger than what follows.
      std::string("\x10\x00\x00\xff\xff\xff\x0f", 7),
      // Two segments announced, the root's (a null root) whole and the second missing: the root
      // copies fine and the end of the message is found missing only after that.
      std::string("\x11\x01\x01\x01\x04\x00\x00", 7),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    auto owner = std::make_shared<int>(0);
    EXPECT_THROW(Message::fromPackedCapnp(bytes, schema, owner), kj::Exception);
    // A message made and then abandoned by the failure would still hold the owner.
    EXPECT_EQ(owner.use_count(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Cap'n Proto's own tool reads what this codec writes

class CapnpToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(VORNAK_CAPNP_TOOL)) {
      GTEST_SKIP() << "capnp tool not found at " << VORNAK_CAPNP_TOOL;
    }
    dir_ = std::filesystem::temp_directory_path() / fmt::format("easy_message_test_{}", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // `capnp convert <formats>` of `input` for the root type `type` of value.capnp; the tool's output,
  // or nothing when it fails.
  std::optional<std::string> convert(const std::string& formats, const std::string& type,
                                     const std::string& input) {
    auto in = dir_ / "in";
    auto out = dir_ / "out";
    std::ofstream(in, std::ios::binary) << input;
    auto command = fmt::format(
        "'{}' convert {} --no-standard-import -I'{}' -I'{}' '{}/vornak/io/protocol/capnp/common/value.capnp' "
        "{} "
        "< '{}' > '{}' 2>/dev/null",
        VORNAK_CAPNP_TOOL, formats, VORNAK_CAPNP_SCHEMA_ROOT, VORNAK_CAPNP_INCLUDE_DIR,
        VORNAK_CAPNP_SCHEMA_ROOT, type, in.string(), out.string());
    if (std::system(command.c_str()) != 0) {
      return std::nullopt;
    }
    std::ifstream result(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(result), {});
  }

  std::filesystem::path dir_;
};

TEST_F(CapnpToolTest, readsPackedOutputWithTheSameValues) {
  const auto c = jsonCases()[0];  // with Data
  auto original = Message::fromJson(c.json, c.schema, nullptr);
  // The tool writes Data as arrays of numbers, which the codec reads too.
  auto toolJson = convert("packed:json", "VectorData", original.toPackedCapnp());
  ASSERT_TRUE(toolJson.has_value());
  auto back = Message::fromJson(*toolJson, c.schema, nullptr);
  EXPECT_TRUE(sameContent(back.getReader(), original.getReader())) << *toolJson;
}

TEST_F(CapnpToolTest, readsJsonOutputWithTheSameValues) {
  // The tool reads standard JSON only, so the message holds no Data.
  const auto c = jsonCases()[2];
  auto original = Message::fromJson(c.json, c.schema, nullptr);
  auto binary = convert("json:binary", "AnnotatedValue", original.toJson(false));
  ASSERT_TRUE(binary.has_value());
  ASSERT_EQ(binary->size() % sizeof(capnp::word), 0u);
  auto words = kj::heapArray<capnp::word>(binary->size() / sizeof(capnp::word));
  std::memcpy(words.begin(), binary->data(), binary->size());
  capnp::FlatArrayMessageReader reader(words);
  EXPECT_TRUE(sameContent(reader.getRoot<capnp::DynamicStruct>(c.schema), original.getReader()));
}

}  // namespace
}  // namespace vornak
