// The orchestrator's answer to a connection request is read by place, not by schema: enum ids and
// the exact byte and pointer places of its structs must hold.

#include "io/protocol/capnp/common/schema_test_support.h"
#include "vornak/io/protocol/capnp/common/result.capnp.h"
#include "vornak/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornak {
namespace {

using schema_test::dataBitOffset;
using schema_test::pointerIndex;

TEST(OrchestratorSchema, enumsHaveTheAgreedIdsAndSizes) {
  struct Case {
    capnp::EnumSchema schema;
    uint64_t id;
    size_t enumerants;
  };
  const std::vector<Case> cases = {
      {capnp::Schema::from<vornak_capnp::ClientWireProtocol>(), 0xe1f874dc54525678, 2},
      {capnp::Schema::from<vornak_capnp::DeviceInterface>(), 0xb2cb5725fb3efecc, 4},
      {capnp::Schema::from<vornak_capnp::ErrorCode>(), 0xfbae13420614145a, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema.getProto().getDisplayName().cStr());
    EXPECT_EQ(c.schema.getProto().getId(), c.id);
    EXPECT_EQ(c.schema.getEnumerants().size(), c.enumerants);
  }
  EXPECT_EQ(static_cast<uint16_t>(vornak_capnp::ClientWireProtocol::BINMSG), 0);
  EXPECT_EQ(static_cast<uint16_t>(vornak_capnp::ClientWireProtocol::CAPNP), 1);
}

TEST(OrchestratorSchema, structsHaveTheAgreedPlaces) {
  auto descriptor = capnp::Schema::from<vornak_capnp::KernelDescriptor>();
  EXPECT_EQ(descriptor.getProto().getStruct().getDataWordCount(), 1u);
  EXPECT_EQ(descriptor.getProto().getStruct().getPointerCount(), 3u);
  EXPECT_EQ(dataBitOffset(descriptor, "port"), 0u);
  EXPECT_EQ(dataBitOffset(descriptor, "protocol"), 16u);
  EXPECT_EQ(dataBitOffset(descriptor, "reserved"), 32u);
  EXPECT_EQ(dataBitOffset(descriptor, "flag"), 48u);
  EXPECT_EQ(pointerIndex(descriptor, "host"), 0u);
  EXPECT_EQ(pointerIndex(descriptor, "uid"), 1u);
  EXPECT_EQ(pointerIndex(descriptor, "version"), 2u);

  auto error = capnp::Schema::from<vornak_capnp::Orchestrator::Error>();
  EXPECT_EQ(error.getProto().getStruct().getDataWordCount(), 1u);
  EXPECT_EQ(error.getProto().getStruct().getPointerCount(), 1u);
  EXPECT_EQ(dataBitOffset(error, "code"), 0u);
  EXPECT_EQ(pointerIndex(error, "message"), 0u);
}

// What a reader of the answer's body finds: the descriptor in pointer 0 of the result, its port at
// bytes 0-1, its protocol at bytes 2-3 and its flag at bit 48.
TEST(OrchestratorSchema, okResultCarriesTheDescriptorAtTheAgreedBytes) {
  capnp::MallocMessageBuilder message;
  auto result = message.initRoot<
      vornak_capnp::Result<vornak_capnp::KernelDescriptor, vornak_capnp::Orchestrator::Error>>();
  auto descriptor = result.initOk();
  descriptor.setPort(8004);
  descriptor.setProtocol(vornak_capnp::ClientWireProtocol::CAPNP);
  descriptor.setFlag(true);
  descriptor.setHost("localhost");

  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  // Segment table, root pointer, the result's data word (discriminant 0 = ok), its pointer, then
  // the descriptor's data word.
  EXPECT_EQ(bytes[16], 0);
  EXPECT_EQ(bytes[17], 0);
  auto data = bytes.slice(32, 40);
  EXPECT_EQ(data[0] | data[1] << 8, 8004);
  EXPECT_EQ(data[2] | data[3] << 8, 1);
  EXPECT_EQ(data[4] | data[5] << 8, 0);
  EXPECT_EQ(data[6], 0x01);
}

}  // namespace
}  // namespace vornak
