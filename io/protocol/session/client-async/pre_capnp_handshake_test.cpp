/*
 * Runs the client handshake over an in-memory pipe against a fake server that sends a chosen hello
 * and hangs up. `Harness` returns the outcome as a value, which the tests either unwrap or reduce
 * to an exception kind and text for comparison. Each hello is made from fields that are valid by
 * default, so a test changes just what it is about. The logging tests install a capture sink
 * before the handshake and compare the debug lines it collected.
 */
#include "io/protocol/session/client-async/pre_capnp_handshake.h"

#include "core/client_exceptions.h"
#include "io/protocol/session/testing/failure.h"
#include "io/protocol/session/testing/fake_data_server.h"
#include "logging/src/test_capture_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornak {
namespace {

using testing::Failure;
using testing::FakeDataServer;
using testing::helloBlock;
using testing::HelloFields;
using testing::helloJson;
using vornak_capnp::HelloMsg;

// Shared by the blocks that can't be parsed: whether the JSON or the terminator is bad, the caller
// sees the same failure.
const Failure notAVornakServer{
    "QNIOInternalException",
    "The server cannot be recognized as a Vornak Server. Please make sure host and port "
    "are correct."};

// The expected text is taken from the exception's own `what()`, so the tests don't depend on how
// that class words its message around `text`.
Failure versionMismatch(const std::string& text) {
  return {"ApiVersionMismatchException", ApiVersionMismatchException(text).what()};
}

// The default release equals the client's, 26.11.0, so changing the schema alone tests the "same
// release" wording. `std::nullopt` leaves a field out of the hello.
HelloFields withSchema(std::optional<std::string> schema, std::optional<std::string> kxVer = "26.11.0") {
  HelloFields fields;
  fields.schema = std::move(schema);
  fields.kxVer = std::move(kxVer);
  return fields;
}

// Overwrites the last byte instead of removing it, so the block keeps its full length and fails on
// the terminator, not as a short read. The block must not be empty.
std::string withoutFinalNul(std::string block) {
  block.back() = ' ';
  return block;
}

// Owns the event loop of one test (not a fixture member: KJ's destructors may throw).
class Harness {
 public:
  // Runs the checked handshake (or the unchecked one) against a server that sends `hello` and then
  // closes the connection.
  ExceptionOr<PreCapnpHandshake::HandshakeResult> handshake(
      std::string hello, bool checked = true,
      OnKaltraVersionMismatch policy = OnKaltraVersionMismatch::accept) {
    // `server` is declared before `serving`, so the promise that uses it is destroyed first.
    FakeDataServer server({.hello = std::move(hello), .hangUp = testing::Script::HangUp::afterHello});
    auto pipe = io_.provider->newTwoWayPipe();
    // The server has to make progress while only the client's promise is waited for below.
    auto serving = server.serve(kj::mv(pipe.ends[1])).eagerlyEvaluate(nullptr);
    // Each handshake expects an orchestrator; `policy` has no effect on the unchecked variant.
    auto client = checked ? PreCapnpHandshake::doClientSideHandshake(
                                kj::mv(pipe.ends[0]), PreCapnpHandshake::ServerType::orchestrator, policy)
                          : PreCapnpHandshake::doClientSideHandshakeNoCheck(kj::mv(pipe.ends[0]));
    return kj::mv(client).promise().wait(io_.waitScope);
  }

 private:
  kj::AsyncIoContext io_ = kj::setupAsyncIo();
};

TEST(HandshakeTest, HelloChecksTellTheCallerWhatIsWrong) {
  Harness harness;
  struct Case {
    std::string name;
    std::string block;
    Failure failure;
  };
  const std::string sameRelease =
      "Incompatible server version. Please ensure the client and server run on the same Kaltra version.";
  // The rows follow the order of the checks. "0.x" and "26.11.0.x" fail while being parsed, before
  // anything is compared, so their errors come from the version types. Schema 2.0.0 appears with
  // two releases because the message depends on whether the server's release equals the client's,
  // and 0.9.0 without a release shows the "unknown" wording.
  const std::vector<Case> cases = {
      {"good block", helloBlock(helloJson({})), {"success", ""}},
      {"older minor schema", helloBlock(helloJson(withSchema("1.3.0"))), {"success", ""}},
      {"no schema reads as 1.0.0", helloBlock(helloJson(withSchema(std::nullopt))), {"success", ""}},
      {"bad JSON", helloBlock(R"({"kind":)"), notAVornakServer},
      {"JSON followed by text", helloBlock(R"({"kind":"orchestrator"} trailing)"), notAVornakServer},
      {"no final NUL", withoutFinalNul(helloBlock(helloJson({}))), notAVornakServer},
      {"schema 2.0.0 on another release", helloBlock(helloJson(withSchema("2.0.0", "27.1.0"))),
       versionMismatch(
           "The client version is too old to connect to the data server. The client is on version "
           "26.11.0 while the server is on version 27.1.0")},
      {"schema 2.0.0 on the same release", helloBlock(helloJson(withSchema("2.0.0"))),
       versionMismatch(sameRelease)},
      {"schema 0.9.0 without release", helloBlock(helloJson(withSchema("0.9.0", std::nullopt))),
       versionMismatch(
           "The server version is too old. The server runs on version 'unknown' but the client runs on "
           "version '26.11.0'. Please update the Kaltra Software.")},
      {"schema 0.x",
       helloBlock(helloJson(withSchema("0.x"))),
       {"Exception", "Invalid version expression: '0.x'."}},
      {"schema with terminal escapes",
       helloBlock(helloJson(withSchema("\x1b[2J\x1b[1;31m0.x"))),
       {"Exception", R"(Invalid version expression: '\x1b[2J\x1b[1;31m0.x'.)"}},
      {"kind ubk",
       helloBlock(helloJson({.kind = "ubk"})),
       {"QNIOInternalException",
        "The server is not supported. This usually indicates a outdated client. Please update the client to "
        "the "
        "latest Kaltra release."}},
      {"bad release text",
       helloBlock(helloJson(withSchema("1.17.0", "26.11.0.x"))),
       {"boost::bad_lexical_cast", "bad lexical cast: source type value could not be interpreted as target"}},
  };
  // One event loop serves all rows, but each call makes its own pipe and server, so a failed
  // handshake leaves nothing behind for the next row.
  for (const auto& c : cases) {
    EXPECT_EQ(testing::describeFailure(harness.handshake(c.block)), c.failure) << c.name;
  }
}

TEST(HandshakeTest, ShortBlockFailsAsAConnectionProblem) {
  Harness harness;
  // The server hangs up after 100 of the 256 bytes, so the read fails and the content is never
  // parsed; hence a connection error and not "cannot be recognized".
  const auto failure = testing::describeFailure(harness.handshake(std::string(100, '{')));
  EXPECT_EQ(failure.kind, "QNIOConnectionResetException");
  EXPECT_TRUE(failure.text.starts_with("Issues connecting to the server: ")) << failure.text;

  // The unchecked handshake needs the whole block as well and fails in the same way.
  EXPECT_EQ(testing::describeFailure(harness.handshake(std::string(100, '{'), false)).kind,
            "QNIOConnectionResetException");
}

TEST(HandshakeTest, GoodHelloGivesTheServersVersionsAndTheStream) {
  Harness harness;
  // The hello leaves `protocol` out, so the `CAPNP` expected below is the default that the message
  // schema gives the field.
  auto result = std::move(harness.handshake(helloBlock(helloJson({.protocol = std::nullopt})))).unwrap();
  EXPECT_TRUE(result.stream);
  EXPECT_EQ(result.schemaVersion, SemVer("1.17.0"));
  EXPECT_EQ(result.protocol, HelloMsg::Protocol::CAPNP);
  EXPECT_EQ(result.releaseVersion, CalVer("26.11.0"));
  EXPECT_EQ(PreCapnpHandshake::clientVersion(), SemVer("1.17.0"));
}

TEST(HandshakeTest, UncheckedHandshakeAcceptsAnyBlock) {
  Harness harness;
  // This block has neither JSON nor a final NUL, so the checked handshake would refuse it. The
  // versions in the result are defaults and say nothing about the server.
  auto result = std::move(harness.handshake(std::string(256, 'x'), false)).unwrap();
  EXPECT_TRUE(result.stream);
  EXPECT_EQ(result.schemaVersion, SemVer());
  EXPECT_EQ(result.protocol, HelloMsg::Protocol::UNKNOWN);
  EXPECT_FALSE(isSet(result.releaseVersion));
}

TEST(HandshakeTest, ReleaseMismatchFailsOnlyUnderTheRaisingPolicy) {
  Harness harness;
  // The schema equals the client's, which leaves the release, 26.4.0 against 26.11.0, as the sole
  // difference for the policy to judge.
  const auto block = helloBlock(helloJson(withSchema("1.17.0", "26.4.0")));
  EXPECT_EQ(testing::describeFailure(harness.handshake(block, true, OnKaltraVersionMismatch::accept)).kind,
            "success");
  const auto failure =
      testing::describeFailure(harness.handshake(block, true, OnKaltraVersionMismatch::raise));
  EXPECT_EQ(failure.kind, "ApiVersionMismatchException");
  EXPECT_NE(failure.text.find("The server is at Kaltra version '26.4.0'"), std::string::npos) << failure.text;
}

TEST(HandshakeTest, UnreadableHelloIsLoggedWithItsBytesEscaped) {
  Harness harness;
  logging::testing::CaptureSink sink;
  // The JSON string is never closed, so the codec rejects the block although its last byte is NUL.
  std::string block = helloBlock(R"({"kind":"orch)");
  // The text fills bytes 0 to 12, a line feed is at 13 and padding follows, so this NUL lands
  // after six spaces. The expected line below shows just that sequence in escaped form.
  block[20] = '\0';
  (void)harness.handshake(block);
  const auto lines = sink.lines();
  // A raw line feed from the block would have split the entry; a single line shows that it was
  // escaped.
  ASSERT_EQ(lines.size(), 1u) << sink.text();
  const std::string prefix = "debug|Failed to parse the hello message from the server. Error: ";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_EQ(lines[0].find('\0'), std::string::npos);
  EXPECT_NE(lines[0].find(R"(. Received bytes: {"kind":"orch\n      \x00 )"), std::string::npos)
      << lines[0];
  // The block's own terminator is logged too, so the bytes are shown to their very end.
  EXPECT_TRUE(lines[0].ends_with(R"( \x00)")) << lines[0];
}

TEST(HandshakeTest, RejectedHellosAreLogged) {
  Harness harness;
  {
    // Each hello gets a sink in its own scope, so the lines of one rejection can't satisfy the
    // check of another.
    logging::testing::CaptureSink sink;
    (void)harness.handshake(withoutFinalNul(helloBlock(helloJson({}))));
    // The two full stops are expected: one ends the error text, the other comes from the log
    // format.
    EXPECT_NE(sink.text().find("Error: The server sent a hello message without null termination. This is not "
                               "accepted.. Received bytes: "),
              std::string::npos)
        << sink.text();
  }
  {
    logging::testing::CaptureSink sink;
    (void)harness.handshake(helloBlock(helloJson({.kind = "ubk"})));
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"debug|Connection to server failed. Unkown server type "
                                                     "\"ubk\"'. Expected: \"orchestrator\""});
  }
  {
    logging::testing::CaptureSink sink;
    (void)harness.handshake(helloBlock(helloJson(withSchema("2.3.0"))));
    // The release is the client's own here, so the exception would name no version at all; the log
    // line still gives both schema versions.
    EXPECT_EQ(sink.lines(),
              std::vector<std::string>{
                  "debug|Connection to server failed. Incompatible protocol version. The server "
                  "schema version is '2.3.0' but the client is on version '1.17.0'."});
  }
}

}  // namespace
}  // namespace vornak
