// The reflection interface lets a client fetch the schema a server serves; its ids and method
// ordinals are shared with every peer, and its generated server must refuse what it does not serve
// with Cap'n Proto's own "unimplemented" errors.

#include "io/protocol/capnp/common/schema_test_support.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"
#include "vornak/io/protocol/capnp/session/session_protocol.capnp.h"

#include <capnp/capability.h>
#include <gtest/gtest.h>
#include <kj/async.h>

namespace vornak {
namespace {

using schema_test::expectMethods;
using schema_test::expectStruct;
using schema_test::nestedNodeId;

// The checks read the schema compiled into the generated code, so they need no server and no event
// loop.
TEST(ReflectionSchema, interfaceHasTheAgreedIdsAndMethods) {
  auto reflection = capnp::Schema::from<vornak_capnp::Reflection>();
  EXPECT_EQ(reflection.getProto().getId(), 0xf9a52e68104bc776u);
  EXPECT_EQ(reflection.getProto().getScopeId(), 0x8461c2916c39ad0eu);
  EXPECT_EQ(reflection.getProto().getDisplayName(),
            "vornak/io/protocol/capnp/reflection/reflection.capnp:Reflection");
  // Each row holds the ordinal, the name, the position in declaration order, then the id, data
  // words, pointers and fields of the parameters, and the same four for the results. getTheSchema
  // takes nothing, hence 0, 0 and an empty text; its one struct field costs one pointer.
  expectMethods(reflection, {
                                {0, "getTheSchema", 1, 0x86a77be57bfa08f7, 0, 0, "", 0xc9db2193e1883dd1, 0, 1,
                                 "theSchema@0:CapSchema"},
                                {1, "getReflectionVersion", 0, 0xe3e32fd4d93c1199, 0, 0, "",
                                 0xfb31a67fd905411a, 0, 1, "version@0:Text"},
                            });
  // The UInt64 fills one data word and the list takes one pointer, which gives the 1, 1 here.
  expectStruct(capnp::Schema::from<vornak_capnp::CapSchema>(), 0xcb31ef7a76eb85cf, 1, 1,
               "typeId@0:UInt64 theSchema@1:List(Node)");
  // The field text shows just the short name Node; comparing type ids proves it is Cap'n Proto's
  // own schema node.
  auto node = capnp::Schema::from<vornak_capnp::CapSchema>().getFieldByName("theSchema").getType().asList();
  EXPECT_EQ(node.getStructElementType().getProto().getId(), capnp::typeId<capnp::schema::Node>());
}

TEST(ReflectionSchema, capabilityVersionIsOneZeroZero) {
  EXPECT_EQ(nestedNodeId(capnp::Schema::from<vornak_capnp::Reflection>(), "capabilityVersion"),
            0x8ccbe575060ffd5au);
  EXPECT_EQ(vornak_capnp::Reflection::CAPABILITY_VERSION.get(), "1.0.0");
}

// Overrides nothing, so both methods keep their generated default bodies.
class NothingServed final : public vornak_capnp::Reflection::Server {};

TEST(ReflectionSchema, generatedServerRefusesUnservedMethodsAndForeignInterfaces) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  vornak_capnp::Reflection::Client client = kj::heap<NothingServed>();

  // Sending just returns a promise; the error surfaces in wait(), which therefore has to sit
  // inside the lambda.
  auto unserved = kj::runCatchingExceptions([&] { client.getTheSchemaRequest().send().wait(waitScope); });
  KJ_IF_MAYBE (e, unserved) {
    EXPECT_EQ(e->getType(), kj::Exception::Type::UNIMPLEMENTED);
    EXPECT_TRUE(kj::StringPtr(e->getDescription()).startsWith("Method not implemented."))
        << e->getDescription().cStr();
    EXPECT_NE(std::string(e->getDescription().cStr())
                  .find("vornak/io/protocol/capnp/reflection/reflection.capnp:Reflection"),
              std::string::npos);
  } else {
    FAIL() << "getTheSchema succeeded on a server that serves nothing";
  }

  // castAs changes the client's static type without asking the server, so the refusal comes from
  // dispatch, where the Reflection server meets an interface id that it does not know.
  auto foreign = kj::runCatchingExceptions(
      [&] { client.castAs<vornak_capnp::Session>().getSessionVersionRequest().send().wait(waitScope); });
  KJ_IF_MAYBE (e, foreign) {
    EXPECT_EQ(e->getType(), kj::Exception::Type::UNIMPLEMENTED);
    EXPECT_TRUE(kj::StringPtr(e->getDescription()).startsWith("Requested interface not implemented."))
        << e->getDescription().cStr();
  } else {
    FAIL() << "a Session call succeeded on a Reflection server";
  }
}

}  // namespace
}  // namespace vornak
