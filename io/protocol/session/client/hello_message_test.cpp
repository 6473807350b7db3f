/*
 * Pins the hello block byte by byte, then its decoding, its refusals and the protocol names.
 * Blocks come from `make`, from the testing helper or from plain literals, and reach the decoder
 * as borrowed bytes.
 */
#include "io/protocol/session/client/hello_message.h"

#include "core/exceptions.h"
#include "io/protocol/session/testing/fake_data_server.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include <string_view>

namespace vornak {
namespace {

using vornak_capnp::HelloMsg;

// Borrows `text` without copying, so the characters must outlive the decoding call; a temporary
// string passed within the same full expression does.
kj::ArrayPtr<const kj::byte> bytesOf(std::string_view text) {
  return kj::arrayPtr(reinterpret_cast<const kj::byte*>(text.data()), text.size());
}

TEST(HelloMessageTest, MadeBlockIsJsonLineFeedSpacesAndAFinalNul) {
  const auto block = HelloMessage::make(HelloMsg::Kind::ORCHESTRATOR, "1.17.0", HelloMsg::Protocol::CAPNP);
  const std::string_view text(block.begin(), block.size());
  const std::string_view json =
      R"({"kind":"orchestrator","protocol":"capnp","schema":"1.17.0","kxVer":"26.11.0"})";

  // The size is checked fatally since the lines below index up to 255.
  ASSERT_EQ(text.size(), 256u);
  EXPECT_EQ(text.substr(0, json.size()), json);
  EXPECT_EQ(text[json.size()], '\n');
  // The JSON takes 78 bytes, so the line feed is at 78, spaces run from 79 to 254, and the first
  // other character is the NUL at 255.
  EXPECT_EQ(text.find_first_not_of(' ', json.size() + 1), 255u);
  EXPECT_EQ(text[255], '\0');

  const auto hello = HelloMessage::fromRawBuffer(bytesOf(text));
  EXPECT_EQ(hello->getKind(), HelloMsg::Kind::ORCHESTRATOR);
  EXPECT_EQ(hello->getSchema(), "1.17.0");
  EXPECT_EQ(hello->getProtocol(), HelloMsg::Protocol::CAPNP);
  EXPECT_EQ(hello->getKxVer(), "26.11.0");
}

TEST(HelloMessageTest, ReadsABlockWrittenByHandWithDefaultsForAbsentFields) {
  const auto block = testing::helloBlock(R"({"kind":"ubk"})");
  const auto hello = HelloMessage::fromRawBuffer(bytesOf(block));
  EXPECT_EQ(hello->getKind(), HelloMsg::Kind::UBK);
  // The text names no protocol, so this value is the schema's default; the two text fields stay
  // null pointers, which `has` tells apart from empty strings.
  EXPECT_EQ(hello->getProtocol(), HelloMsg::Protocol::CAPNP);
  EXPECT_FALSE(hello->hasSchema());
  EXPECT_FALSE(hello->hasKxVer());
}

TEST(HelloMessageTest, RefusesTextAfterTheValueAndJsonThatDoesNotFit) {
  EXPECT_THROW(HelloMessage::fromRawBuffer(bytesOf(std::string(R"({"kind":"ubk"} x)"))), kj::Exception);
  EXPECT_THROW(HelloMessage::fromRawBuffer(bytesOf("not json")), kj::Exception);

  capnp::MallocMessageBuilder message;
  auto hello = message.initRoot<HelloMsg>();
  // 300 characters of schema alone exceed the 254 bytes available, whatever the other fields add.
  hello.setSchema(std::string(300, '1').c_str());
  // Caught by hand rather than with `EXPECT_THROW`, to look at the code as well as the type.
  try {
    HelloMessage::toString(hello);
    ADD_FAILURE() << "an over-long hello was written";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), make_error_code(QN_ERROR_LENGTH));
  }
}

TEST(HelloMessageTest, ProtocolNames) {
  EXPECT_EQ(toString(HelloMsg::Protocol::UNKNOWN), "unknown");
  EXPECT_EQ(toString(HelloMsg::Protocol::CAPNP), "capnp");
  EXPECT_EQ(toString(HelloMsg::Protocol::HTTP), "http");
  try {
    // 7 matches no case of the switch, so control reaches the throw behind it.
    toString(static_cast<HelloMsg::Protocol>(7));
    ADD_FAILURE() << "an unknown protocol was named";
  } catch (const QNInternalException& e) {
    EXPECT_STREQ(e.what(), "Unknown protocol in HelloMsg::Protocol");
  }
}

}  // namespace
}  // namespace vornak
