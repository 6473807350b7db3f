// The streaming interface carries subscribed values; a subscription names its handle.

#include "io/protocol/capnp/common/schema_test_support.h"
#include "vornak/io/protocol/capnp/streaming/streaming.capnp.h"

#include <capnp/stream.capnp.h>
#include <gtest/gtest.h>

namespace vornak {
namespace {

using schema_test::expectStruct;

TEST(StreamingSchema, sendValuesIsAStreamingMethod) {
  auto handle = capnp::Schema::from<vornak_capnp::StreamingHandle>();
  EXPECT_EQ(handle.getProto().getId(), 0xf51e28a7f5b41574u);
  EXPECT_EQ(handle.getProto().getScopeId(), 0xcc93f4056b9c74c8u);
  ASSERT_EQ(handle.getMethods().size(), 1u);
  auto sendValues = handle.getMethods()[0];
  EXPECT_EQ(sendValues.getProto().getName(), "sendValues");
  expectStruct(sendValues.getParamType(), 0xa30bad0f967c47b6, 0, 1, "values@0:List(AnnotatedValue)");
  // Cap'n Proto's stream result is what gives the method flow control.
  EXPECT_EQ(sendValues.getResultType().getProto().getId(), capnp::typeId<capnp::StreamResult>());
}

TEST(StreamingSchema, subscriptionHasTheAgreedFields) {
  expectStruct(capnp::Schema::from<vornak_capnp::Subscription>(), 0xedac21a53de1b1d4, 0, 4,
               "path@0:Text streamingHandle@1:StreamingHandle subscriberId@2:Data kwargs@3:Kwargs");
}

}  // namespace
}  // namespace vornak
