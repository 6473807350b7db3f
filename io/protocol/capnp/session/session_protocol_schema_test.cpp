// The data server's session interface: ids, ordinals and defaults are shared with the server, and the
// generated code must read omitted parameters as their agreed defaults and let callers cancel calls.

#include "io/protocol/capnp/common/schema_test_support.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"
#include "vornak/io/protocol/capnp/session/session_protocol.capnp.h"

#include <capnp/capability.h>
#include <gtest/gtest.h>
#include <kj/async.h>

#include <optional>
#include <string>
#include <vector>

namespace vornak {
namespace {

using schema_test::enumerantsText;
using schema_test::expectMethods;
using schema_test::nestedNodeId;

// Result struct id shared by the methods that return no fields: disconnectDevice, unsubscribe and
// cancel.
constexpr uint64_t kVoidStruct = 0xdf7fe8e981437816;

// Calls are matched by ordinal, so a method may move within the declaration, changing its third
// column, but its ordinal must stay. The sizes follow from the fields: setValue has two 16-bit
// enums that share one data word, and three pointers for pathExpression, value and client.
TEST(SessionSchema, interfaceHasTheAgreedIdsAndMethods) {
  auto session = capnp::Schema::from<vornak_capnp::Session>();
  EXPECT_EQ(session.getProto().getId(), 0xb9d445582da4a55cu);
  EXPECT_EQ(session.getProto().getScopeId(), 0xb6c21289d5437347u);
  EXPECT_EQ(session.getProto().getDisplayName(),
            "vornak/io/protocol/capnp/session/session_protocol.capnp:Session");
  // Declared in the order: getSessionVersion, listNodes, getValue, setValue, cancel, subscribe,
  // unsubscribe, disconnectDevice, listNodesJson, deprecatedSetValue, deprecatedSetValue2,
  // deprecatedGetValues.
  expectMethods(
      session,
      {
          {0, "listNodes", 1, 0x92035429255ef5a8, 1, 2,
           "pathExpression@0:Text flags@1:UInt32 subscriberId@2:Data", 0xebd34bdb74c961b0, 0, 1,
           "paths@0:List(Text)"},
          {1, "deprecatedGetValues", 11, 0xcd242e1bb990dfe7, 0, 2, "paths@0:List(Text) client@1:Data=\"\"",
           0xe948518c129575bb, 0, 1, "result@0:List(Result(AnnotatedValue, Error))"},
          {2, "deprecatedSetValue", 9, 0xa8f6fded40f38065, 1, 2,
           "path@0:Text value@1:Value completeWhen@2:ReturnFromSetWhen=deviceAck", 0x8aef0146a9595df9, 0, 1,
           "result@0:Result(VoidStruct, Error)"},
          {3, "subscribe", 5, 0xb9b18be9afb1b3e4, 0, 1, "subscription@0:Subscription", 0xa0ca6692df48c93f, 0,
           1, "result@0:Result(VoidStruct, Error)"},
          {4, "disconnectDevice", 7, 0xe682e60b2cd90782, 0, 0, "", kVoidStruct, 0, 0, ""},
          {5, "listNodesJson", 8, 0xcd837fe86531f6c1, 1, 2,
           "pathExpression@0:Text flags@1:UInt32 subscriberId@2:Data", 0xa8151642645bfa32, 0, 1,
           "nodeProps@0:Text"},
          {6, "unsubscribe", 6, 0xb16a1640db91e61c, 0, 2, "subscriberId@0:Data paths@1:List(Text)",
           kVoidStruct, 0, 0, ""},
          {7, "getSessionVersion", 0, 0xd77d14cf14b3405a, 0, 0, "", 0xcc68434da57cf6b3, 0, 1,
           "version@0:Text"},
          {8, "deprecatedSetValue2", 10, 0xdae05cd32680aba1, 1, 3,
           "path@0:Text value@1:Value completeWhen@2:ReturnFromSetWhen=deviceAck client@3:Data=\"\"",
           0xfd47648e56c0e689, 0, 1, "result@0:Result(AnnotatedValue, Error)"},
          {9, "setValue", 3, 0x9fe29a10493e27c7, 1, 3,
           "pathExpression@0:Text value@1:Value lookupMode@2:LookupMode=directLookup "
           "completeWhen@3:ReturnFromSetWhen=deviceAck client@4:Data=\"\"",
           0x9474d85f26f63900, 0, 1, "result@0:List(Result(AnnotatedValue, Error))"},
          {10, "getValue", 2, 0xc5e872236cc4917b, 1, 2,
           "pathExpression@0:Text lookupMode@1:LookupMode=directLookup flags@2:UInt32=0 client@3:Data=\"\"",
           0xce98719dbad0a401, 0, 1, "result@0:List(Result(AnnotatedValue, Error))"},
          {11, "cancel", 4, 0xb77c3d30c74311fc, 0, 1, "client@0:Data", kVoidStruct, 0, 0, ""},
      });
}

TEST(SessionSchema, enumsAndCapabilityVersionAreTheAgreedOnes) {
  auto lookupMode = capnp::Schema::from<vornak_capnp::LookupMode>();
  EXPECT_EQ(lookupMode.getProto().getId(), 0xda5049b5e072f425u);
  // An enumerant travels as its number, so the order matters here: directLookup is 0 and
  // withExpansion is 1. Inserting a name in front would change the meaning of values sent by
  // peers.
  EXPECT_EQ(enumerantsText(lookupMode), "directLookup withExpansion");
  auto returnWhen = capnp::Schema::from<vornak_capnp::ReturnFromSetWhen>();
  EXPECT_EQ(returnWhen.getProto().getId(), 0xdd2da53aac55edf9u);
  EXPECT_EQ(enumerantsText(returnWhen), "asap deviceAck unusedAsync unusedTransactional");

  EXPECT_EQ(nestedNodeId(capnp::Schema::from<vornak_capnp::Session>(), "capabilityVersion"),
            0xb750ae1c962f02d0u);
  EXPECT_EQ(vornak_capnp::Session::CAPABILITY_VERSION.get(), "1.17.0");
}

// ---------------------------------------------------------------------------------------------
// Generated code at work, over local calls

struct SeenOnServer {
  // The fields are optional so that a handler that never ran (no value) differs from one that read
  // a zero. A plain 0 would let the default checks pass without any call.
  std::optional<uint32_t> flags;
  std::optional<vornak_capnp::LookupMode> lookupMode;
  std::optional<size_t> clientBytes;
  std::optional<vornak_capnp::ReturnFromSetWhen> completeWhen;
};

// Copies what the generated getters return into a struct owned by the test, because the parameters
// belong to the call and cannot be inspected once it is over.
class RecordingSession final : public vornak_capnp::Session::Server {
 public:
  explicit RecordingSession(SeenOnServer& seen) : seen_(seen) {}

  kj::Promise<void> getValue(GetValueContext context) override {
    auto params = context.getParams();
    seen_.flags = params.getFlags();
    seen_.lookupMode = params.getLookupMode();
    seen_.clientBytes = params.getClient().size();
    // The results are left unset; the caller gets an empty result struct, which is enough as the
    // tests look at the parameters alone.
    return kj::READY_NOW;
  }

  kj::Promise<void> deprecatedSetValue(DeprecatedSetValueContext context) override {
    seen_.completeWhen = context.getParams().getCompleteWhen();
    return kj::READY_NOW;
  }

 private:
  // Held by reference, so the struct must outlive the server. The tests declare it before the
  // client, which is then destroyed first.
  SeenOnServer& seen_;
};

TEST(SessionSchema, omittedParametersReadAsTheirDefaultsOnTheServer) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  SeenOnServer seen;
  vornak_capnp::Session::Client client = kj::heap<RecordingSession>(seen);

  // No setter is called, so the parameters arrive as zero bits and null pointers, and the getters
  // have to supply the defaults.
  client.getValueRequest().send().wait(waitScope);
  EXPECT_EQ(seen.flags, 0u);
  EXPECT_EQ(seen.lookupMode, vornak_capnp::LookupMode::DIRECT_LOOKUP);
  EXPECT_EQ(seen.clientBytes, 0u);

  client.deprecatedSetValueRequest().send().wait(waitScope);
  // This is the telling case: deviceAck is enumerant 1, not 0. Cap'n Proto stores a value XORed
  // with its default, so the omitted field's 0 reads back as 0 XOR 1 = 1; without the declared
  // default it would read as asap.
  EXPECT_EQ(seen.completeWhen, vornak_capnp::ReturnFromSetWhen::DEVICE_ACK);
}

TEST(SessionSchema, unservedMethodFailsNamingTheSessionInterface) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  SeenOnServer seen;
  vornak_capnp::Session::Client client = kj::heap<RecordingSession>(seen);

  // RecordingSession overrides getValue and deprecatedSetValue but not listNodes, so this call
  // lands in the generated default body.
  auto failure = kj::runCatchingExceptions([&] { client.listNodesRequest().send().wait(waitScope); });
  KJ_IF_MAYBE (e, failure) {
    EXPECT_EQ(e->getType(), kj::Exception::Type::UNIMPLEMENTED);
    std::string description = e->getDescription().cStr();
    // rfind with start position 0 can match nowhere but at the beginning, which makes this a
    // prefix test.
    EXPECT_EQ(description.rfind("Method not implemented.", 0), 0u) << description;
    EXPECT_NE(description.find("vornak/io/protocol/capnp/session/session_protocol.capnp:Session"),
              std::string::npos)
        << description;
    EXPECT_NE(description.find("listNodes"), std::string::npos) << description;
  } else {
    FAIL() << "listNodes succeeded on a server that does not serve it";
  }
}

// Session calls may be cancelled by their caller; reflection calls run to their end.
class NeverAnswering final : public vornak_capnp::Session::Server, public vornak_capnp::Reflection::Server {
 public:
  // The flag is written when a pending call is destroyed, which can be as late as the teardown of
  // the loop, so it must outlive the server and its calls.
  explicit NeverAnswering(bool& cancelled) : cancelled_(cancelled) {}

  kj::Promise<void> getSessionVersion(GetSessionVersionContext) override { return pending(); }
  kj::Promise<void> getReflectionVersion(GetReflectionVersionContext) override { return pending(); }

  // Both bases dispatch; each takes the calls of its own interface.
  DispatchCallResult dispatchCall(uint64_t interfaceId, uint16_t methodId,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) override {
    // An interface id other than Reflection's goes to the Session dispatcher, which also refuses
    // the unknown ones. Nothing in this class permits or forbids cancellation, so the difference
    // that the test sees comes from the two generated dispatchers.
    if (interfaceId == capnp::typeId<vornak_capnp::Reflection>()) {
      return vornak_capnp::Reflection::Server::dispatchCall(interfaceId, methodId, context);
    }
    return vornak_capnp::Session::Server::dispatchCall(interfaceId, methodId, context);
  }

 private:
  kj::Promise<void> pending() {
    // The promise never resolves, so the deferred action cannot run on completion; it runs when
    // the promise is destroyed. The flag therefore means that the server side of the call was
    // dropped.
    return kj::Promise<void>(kj::NEVER_DONE).attach(kj::defer([this]() { cancelled_ = true; }));
  }

  bool& cancelled_;
};

TEST(SessionSchema, droppedSessionCallIsCancelledWhileReflectionCallRunsOn) {
  struct Case {
    const char* name;
    bool cancellable;
  };
  const std::vector<Case> cases = {{"Session.getSessionVersion", true},
                                   {"Reflection.getReflectionVersion", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the loop and the server so that it is destroyed after them. The reflection
    // call is still pending when the check is made, and its teardown then writes to a variable
    // that is still alive.
    bool cancelled = false;
    kj::EventLoop loop;
    kj::WaitScope waitScope(loop);
    // An untyped client, since the same server is cast to one interface or the other depending on
    // the case.
    capnp::Capability::Client server = kj::heap<NeverAnswering>(cancelled);
    {
      // ignoreResult() turns both calls into the same promise type, which the conditional
      // expression needs.
      auto call =
          c.cancellable
              ? server.castAs<vornak_capnp::Session>().getSessionVersionRequest().send().ignoreResult()
              : server.castAs<vornak_capnp::Reflection>().getReflectionVersionRequest().send().ignoreResult();
      // Lets the call reach the server while its promise is still held. Without this turn of the
      // loop the promise could be dropped before the method had started, and there would be no
      // pending work to observe.
      waitScope.poll();
    }
    // The call's promise is gone by now. This second turn lets a cancellation take effect, and
    // gives a wrongly cancelled reflection call the chance to show itself before the check.
    waitScope.poll();
    EXPECT_EQ(cancelled, c.cancellable);
  }
}

}  // namespace
}  // namespace vornak
