/*
 * Runs complete upgrade attempts through `HttpProtocolUpgrade::attemptUpgrade` against a scripted
 * fake data server and compares what comes back: an endpoint, or an error judged by its kind and
 * its text. Client and server share one KJ event loop on one thread, so waiting for the attempt is
 * also what lets the server make progress. Most tests describe the server's behaviour as a
 * `Script`, pass it to `Harness::attempt` over an in-process pipe, and then inspect the result or
 * the request heads the server recorded. The last tests use loopback TCP instead, to cover
 * connecting, hanging up and a refused connection.
 */
#include "io/protocol/session/client-async/async_client_http_upgrade.h"

#include "core/client_exceptions.h"
#include "core/peer_text.h"
#include "io/protocol/session/testing/failure.h"
#include "io/protocol/session/testing/fake_data_server.h"
#include "logging/src/test_capture_sink.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"

#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace vornak {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::answerWithBody;
using testing::descriptorBody;
using testing::DescriptorFields;
using testing::Failure;
using testing::FakeDataServer;
using testing::orchestratorErrorBody;
using testing::Script;
using testing::switchingProtocols;

// The uid that a successful attempt is expected to report, parsed from the same text constant that
// the server helpers export.
const KernelUid scriptedUid = boost::uuids::string_generator()(std::string(testing::kernelUidText));

// Serial 8123 shows up as `dev8123` in the request path and `QN_API_LEVEL_6` as `api=6` in the
// query.
DestinationParams deviceDestination(std::string interface = "", bool autolaunch = false) {
  return DestinationParams::deviceConnection(
      DeviceSerial(8123), {std::move(interface), orchestrator::AutoLaunch(autolaunch), QN_API_LEVEL_6});
}

// The expected text goes through the exception's own `what()`, so anything the class adds to a
// message is on both sides of the comparison.
Failure connectionError(const std::string& text) {
  return {"ApiConnectionException", ApiConnectionException(text).what()};
}

// Shared ending of the messages for unsupported protocols, unsupported content types and a
// descriptor without a port.
const std::string newerServer =
    "This usually means that the data-server version is newer than the client version. Please make sure "
    "client and "
    "server are on the same Kaltra version.";

// The answer without the named header.
Answer without(Answer answer, const std::string& name) {
  // Removes every header of that name. The comparison is case-sensitive, so the name must be
  // spelled as the answer spells it.
  std::erase_if(answer.headers, [&](const auto& header) { return header.first == name; });
  return answer;
}

// Replaces a header instead of adding a second one: existing entries of that name go first, then
// the new value is appended, which also moves the header to the end.
Answer with(Answer answer, const std::string& name, std::string value) {
  answer = without(std::move(answer), name);
  answer.headers.emplace_back(name, std::move(value));
  return answer;
}

// For bodies that the upgrade is meant to read as Cap'n Proto; the tests choose the status
// separately because the same body leads to different outcomes on 200 and on other statuses.
Answer capnpAnswer(unsigned status, std::string body) {
  return answerWithBody(status, "application/capnp", std::move(body));
}

// A body whose message ends early: its segment table promises more than follows.
std::string truncated(std::string body) {
  // Eight bytes are one Cap'n Proto word. The body must hold at least that much, since the
  // unsigned subtraction would otherwise wrap and `resize` would throw.
  body.resize(body.size() - 8);
  return body;
}

// What a test may vary about an attempt. Tests name only the fields they change, and designated
// initialisers must keep the declaration order. The 10 s timeout is there to end a stuck attempt;
// tests of the deadline itself pass 30 ms.
struct Options {
  std::vector<ClientWireProtocol> protocols = {ClientWireProtocol::capnp};
  QorVectorParsing qorVectorParsing = QorVectorParsing::on;
  HandshakeBehavior handshakeBehavior = HandshakeBehavior::checked;
  std::chrono::milliseconds timeout = 10s;
};

// Owns the event loop of one test and the fake server of its latest attempt (not a fixture:
// KJ's destructors may throw).
class Harness {
 public:
  // One attempt over an in-process pipe to a fresh server playing `script`, which stays available
  // (and keeps serving) until the next attempt.
  ExceptionOr<KernelEndpoint> attempt(
      Script script, Options options = {},
      DestinationParams destination = DestinationParams::qnConnection(QN_API_LEVEL_6)) {
    // The previous serving task is cancelled before its server is replaced; in the other order it
    // would briefly outlive the object it was started on.
    serving_ = nullptr;
    server_.emplace(std::move(script));
    auto pipe = io_.provider->newTwoWayPipe();
    // KJ runs a continuation only when something waits for it. Eager evaluation lets the server
    // proceed while the loop waits for the client's promise; without it both sides would stall
    // until the deadline.
    serving_ = server_->serve(kj::mv(pipe.ends[1])).eagerlyEvaluate(nullptr);
    // The stream is already given, so `data.server` is never looked up or contacted; host and port
    // only appear in the request's `Host` header.
    return HttpProtocolUpgrade::attemptUpgrade(io_.provider->getNetwork(), io_.provider->getTimer(), host_,
                                               8004, std::move(destination), options.handshakeBehavior,
                                               options.timeout, options.protocols, options.qorVectorParsing,
                                               OnKaltraVersionMismatch::accept, kj::mv(pipe.ends[0]))
        .promise()
        .wait(io_.waitScope);
  }

  // Valid only after a first `attempt`, because the optional is empty until then. The next
  // `attempt` replaces the server, so references into it must not be kept across attempts.
  const FakeDataServer& server() const { return *server_; }
  kj::AsyncIoContext& io() { return io_; }

  // Blocks until the attempt is over, so whatever should answer on the port must already be
  // running as an eagerly evaluated task.
  ExceptionOr<KernelEndpoint> attemptOverTcp(std::uint16_t port, std::chrono::milliseconds timeout = 10s) {
    return startOverTcp(port, timeout).promise().wait(io_.waitScope);
  }
  // Hands back the pending attempt, so that a test can accept the connection itself before waiting
  // for the outcome. The null stream at the end makes the upgrade open its own connection.
  kj_asio::Hopefully<KernelEndpoint> startOverTcp(std::uint16_t port, std::chrono::milliseconds timeout) {
    return HttpProtocolUpgrade::attemptUpgrade(
        io_.provider->getNetwork(), io_.provider->getTimer(), loopback_, port,
        DestinationParams::qnConnection(QN_API_LEVEL_6), HandshakeBehavior::checked, timeout,
        {ClientWireProtocol::capnp}, QorVectorParsing::on, OnKaltraVersionMismatch::accept,
        kj::Own<kj::AsyncIoStream>());
  }
  // Port 0 lets the system pick a free port, which the test reads back with `getPort()`. This
  // keeps parallel test runs from colliding.
  kj::Own<kj::ConnectionReceiver> listen() {
    return io_.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io_.waitScope)->listen();
  }

 private:
  // Declared first and therefore destroyed last: the promises and streams below belong to this
  // event loop and must be gone before it.
  kj::AsyncIoContext io_ = kj::setupAsyncIo();
  const kj::String host_ = kj::str("data.server");
  const kj::String loopback_ = kj::str("127.0.0.1");
  std::optional<FakeDataServer> server_;
  // Declared last so that it is destroyed first, which cancels the serving task while the server
  // and the loop still exist.
  kj::Promise<void> serving_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The request

TEST(UpgradeTest, RequestHeadNamesTheDestinationAndTheWishes) {
  // The 404 is only a quick way to end each attempt. Its outcome is discarded, since the request
  // head is already recorded by then.
  Harness harness;
  struct Case {
    std::string name;
    DestinationParams destination;
    Options options;
    std::string head;
  };
  // Headers expected on every request, whatever the destination or the options. The host and port
  // are the ones fixed in `Harness::attempt`.
  const std::string tail =
      "Host: data.server:8004\r\nAccept: application/capnp\r\n"
      "Vornak.Client.WantsCntAndTriggersAsVectors: true\r\n";
  // Kept apart from `tail` because it disappears when vector parsing is off.
  const std::string qor = "Vornak.Client.WantsQorVectors: true\r\n";
  // The heads are compared byte for byte, so header order counts too. In `1 GbE&x` the space
  // becomes `+` and the ampersand `%26`; a bare `&` would start a new query parameter. An empty
  // interface still sends `interface=`. Two protocols are joined by a comma without a space, in
  // the order given, and an empty list drops the `Upgrade` header but keeps `Connection: Upgrade`.
  const std::vector<Case> cases = {
      {"device with an empty interface",
       deviceDestination(),
       {},
       "GET /api/v1/kernel/devid/dev8123?interface=&autolaunch=0&api=6 HTTP/1.1\r\n"
       "Connection: Upgrade\r\nUpgrade: capnp\r\n" +
           tail + qor + "\r\n"},
      {"device with an interface that needs encoding",
       deviceDestination("1 GbE&x", true),
       {},
       "GET /api/v1/kernel/devid/dev8123?interface=1+GbE%26x&autolaunch=1&api=6 HTTP/1.1\r\n"
       "Connection: Upgrade\r\nUpgrade: capnp\r\n" +
           tail + qor + "\r\n"},
      {"node tree",
       DestinationParams::qnConnection(QN_API_LEVEL_6),
       {},
       "GET /api/v1/kernel/qn?apiLevel=6 HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: capnp\r\n" + tail + qor +
           "\r\n"},
      {"node tree without vector parsing",
       DestinationParams::qnConnection(QN_API_LEVEL_6),
       {.qorVectorParsing = QorVectorParsing::off},
       "GET /api/v1/kernel/qn?apiLevel=6 HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: capnp\r\n" + tail +
           "\r\n"},
      {"two protocols in order",
       DestinationParams::qnConnection(QN_API_LEVEL_6),
       {.protocols = {ClientWireProtocol::binmsg, ClientWireProtocol::capnp}},
       "GET /api/v1/kernel/qn?apiLevel=6 HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: binmsg,capnp\r\n" +
           tail + qor + "\r\n"},
      {"no protocol",
       DestinationParams::qnConnection(QN_API_LEVEL_6),
       {.protocols = {}},
       "GET /api/v1/kernel/qn?apiLevel=6 HTTP/1.1\r\nConnection: Upgrade\r\n" + tail + qor + "\r\n"},
  };
  for (const auto& c : cases) {
    (void)harness.attempt(Script{.answer = answerWithBody(404, "", "")}, c.options, c.destination);
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(harness.server().requestHeads().size(), 1u) << c.name;
    EXPECT_EQ(harness.server().requestHeads()[0], c.head) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The answer

TEST(UpgradeTest, EveryKindOfAnswerHasItsOutcome) {
  Harness harness;
  struct Case {
    std::string name;
    Answer answer;
    Failure outcome;
    Options options = {};
  };
  // `describeFailure` reports an endpoint as kind "success" with an empty text, so successes fit
  // in the same table as failures.
  const Failure upgraded{"success", ""};
  const DescriptorFields descriptor;
  // The cases also pin the order of the checks. A malformed version is reported even on a 404, so
  // headers are parsed before the status is judged, and a 101 with no headers at all complains
  // about the uid first. An orchestrator error in the body wins over the status, on 200 and on 404
  // alike. A body that ends early on a 503 yields the plain status error, and so does a valid
  // descriptor on a 404. Status 299 is reported as 0.
  const std::vector<Case> cases = {
      {"101 with a uid that is no UUID", with(switchingProtocols(), "Vornak-Kernel-Uid", "no-uuid"),
       connectionError("Server UUID 'no-uuid' cannot be parsed")},
      {"404 with a version that reads as 0.0.0",
       with(answerWithBody(404, "text/html", "<html/>"), "Vornak-Kernel-Version", "x.y"),
       connectionError("Server version 'x.y' cannot be parsed")},
      {"101 without any header",
       {.headers = {}},
       connectionError("Server response does not have a UUID header")},
      {"101 without version", without(switchingProtocols(), "Vornak-Kernel-Version"),
       connectionError("Server did not provide its version")},
      {"101 to Capnp", with(switchingProtocols(), "Upgrade", "Capnp"),
       connectionError("Server requires upgrade to unsupported protocol Capnp. " + newerServer)},
      {"101 to a list", with(switchingProtocols(), "Upgrade", "capnp,binmsg"),
       connectionError("Server requires upgrade to unsupported protocol capnp,binmsg. " + newerServer)},
      {"101 without Upgrade", without(switchingProtocols(), "Upgrade"),
       connectionError("Server HTTP response does not contain an 'Upgrade' header.")},
      {"101 to binmsg that was not offered", switchingProtocols("binmsg"),
       connectionError("Server requires upgrade to unsupported protocol binmsg. " + newerServer)},
      {"101 to binmsg that was offered",
       switchingProtocols("binmsg"),
       upgraded,
       {.protocols = {ClientWireProtocol::binmsg, ClientWireProtocol::capnp}}},
      {"101 to capnp", switchingProtocols(), upgraded},
      {"200 without uid", without(capnpAnswer(200, descriptorBody(descriptor)), "Vornak-Kernel-Uid"),
       connectionError("Server response does not have a UUID header")},
      {"200 without content type", without(capnpAnswer(200, descriptorBody(descriptor)), "Content-Type"),
       connectionError("Server response does not specify the content type.")},
      {"200 with a foreign content type", answerWithBody(200, "text/{x}'", "x"),
       connectionError("The server returned a response with the unsupported content type 'text/{x}''. " +
                       newerServer)},
      {"200 with a descriptor that has no port", capnpAnswer(200, descriptorBody({.port = 0})),
       connectionError("The client does not support protocol upgrade. " + newerServer)},
      {"200 with an orchestrator error",
       capnpAnswer(200, orchestratorErrorBody(2, "Device dev8123 not found")),
       {"ApiServerException",
        ApiServerException(QN_ERROR_DEVICE_NOT_FOUND, "Device dev8123 not found").what()}},
      {"404 with an orchestrator error",
       capnpAnswer(404, orchestratorErrorBody(4, "not visible")),
       {"ApiServerException", ApiServerException(QN_ERROR_DEVICE_NOT_VISIBLE, "not visible").what()}},
      {"503 with a body that ends early", capnpAnswer(503, truncated(descriptorBody(descriptor))),
       connectionError("The server reported HTTP status code 503")},
      {"404 with an HTML page", answerWithBody(404, "text/html", "<html/>"),
       connectionError("The server returned a response with the unsupported content type 'text/html'. " +
                       newerServer)},
      {"404 without content type", without(answerWithBody(404, "text/html", ""), "Content-Type"),
       connectionError("Server response does not specify the content type.")},
      {"404 with a descriptor", capnpAnswer(404, descriptorBody(descriptor)),
       connectionError("The server reported HTTP status code 404")},
      {"299, a status the table does not know", capnpAnswer(299, descriptorBody(descriptor)),
       connectionError("The server reported HTTP status code 0")},
  };
  for (const auto& c : cases) {
    // Kind and full text must both match, so rewording a message in the upgrade means changing
    // this table as well.
    EXPECT_EQ(testing::describeFailure(harness.attempt(Script{.answer = c.answer}, c.options)), c.outcome)
        << c.name;
  }
}

// A server's texts may hold terminal sequences (clear the screen, colour what follows), backspaces
// that hide what came before, or a hundred kilobytes: quoted, they can do none of that.
TEST(UpgradeTest, TheServersTextsAreQuotedEscapedAndCut) {
  Harness harness;
  // Real ESC bytes: the first sequence clears a terminal, the second switches to bold red.
  const std::string clear = "evil\x1b[2J\x1b[1;31mRED";
  // A raw string, so `\x1b` here is four visible characters, which is what the message must
  // contain in place of the control byte.
  const std::string clearQuoted = R"(evil\x1b[2J\x1b[1;31mRED)";
  const std::string hide = "evil\x07\x08\x08\x08ok";
  const std::string hideQuoted = R"(evil\x07\x08\x08\x08ok)";
  const std::string huge(100 * 1024, 'u');
  // Only the first `peerTextLimit` bytes are kept, and the mark gives the size before the cut: 100
  // * 1024 = 102400.
  const std::string hugeQuoted = std::string(peerTextLimit, 'u') + "... (cut, 102400 bytes in all)";
  struct Case {
    std::string name;
    Answer answer;
    Failure outcome;
  };
  // Covers each place where a server's text reaches an error message: the protocol, the uid, the
  // version, the content type and the orchestrator's own error text, which comes from the body and
  // not from a header.
  const std::vector<Case> cases = {
      {"Upgrade clearing the screen", with(switchingProtocols(), "Upgrade", clear),
       connectionError("Server requires upgrade to unsupported protocol " + clearQuoted + ". " +
                       newerServer)},
      {"Upgrade hiding text", with(switchingProtocols(), "Upgrade", hide),
       connectionError("Server requires upgrade to unsupported protocol " + hideQuoted + ". " + newerServer)},
      {"Upgrade of 100 KB", with(switchingProtocols(), "Upgrade", huge),
       connectionError("Server requires upgrade to unsupported protocol " + hugeQuoted + ". " + newerServer)},
      {"uid of 100 KB", with(switchingProtocols(), "Vornak-Kernel-Uid", huge),
       connectionError("Server UUID '" + hugeQuoted + "' cannot be parsed")},
      {"uid hiding text", with(switchingProtocols(), "Vornak-Kernel-Uid", hide),
       connectionError("Server UUID '" + hideQuoted + "' cannot be parsed")},
      {"version clearing the screen", with(switchingProtocols(), "Vornak-Kernel-Version", clear),
       connectionError("Server version '" + clearQuoted + "' cannot be parsed")},
      {"content type clearing the screen", answerWithBody(200, clear, "x"),
       connectionError("The server returned a response with the unsupported content type '" + clearQuoted +
                       "'. " + newerServer)},
      {"orchestrator error of 100 KB", capnpAnswer(200, orchestratorErrorBody(2, huge)),
       {"ApiServerException", ApiServerException(QN_ERROR_DEVICE_NOT_FOUND, hugeQuoted).what()}},
      {"orchestrator error hiding text", capnpAnswer(404, orchestratorErrorBody(2, hide)),
       {"ApiServerException", ApiServerException(QN_ERROR_DEVICE_NOT_FOUND, hideQuoted).what()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::describeFailure(harness.attempt(Script{.answer = c.answer})), c.outcome) << c.name;
  }
  // The HTTP reader's own account of a header it cannot take quotes the header.
  for (const std::string header : {"Content-Length", "Transfer-Encoding"}) {
    // These two headers are interpreted by KJ's HTTP reader itself, so the failure arises before
    // the upgrade sees any header. The rest of the wording is the library's, hence the checks for
    // the kind, the escaped value and the absence of a raw ESC only.
    const auto failure = testing::describeFailure(
        harness.attempt(Script{.answer = with(capnpAnswer(200, descriptorBody({})), header, clear)}));
    EXPECT_EQ(failure.kind, "ApiConnectionException") << header;
    EXPECT_NE(failure.text.find(clearQuoted), std::string::npos) << failure.text;
    EXPECT_EQ(failure.text.find('\x1b'), std::string::npos) << failure.text;
  }

  // The sink has to exist before the attempt to see its log line. Port 0 makes the attempt fail,
  // but the line with the host from the descriptor is written before that and must be escaped like
  // the messages.
  logging::testing::CaptureSink sink;
  (void)harness.attempt(Script{.answer = capnpAnswer(200, descriptorBody({.host = clear, .port = 0}))});
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"debug|Protocol upgrade to " + clearQuoted +
                                                   ":0 rejected by the server."});
}

TEST(UpgradeTest, UnreadableBodyOfA200NamesTheParseFailure) {
  Harness harness;
  // On a 200 the parse failure itself is the error, unlike the 503 with a truncated body in the
  // table above, which falls back to the status code.
  const auto failure = testing::describeFailure(
      harness.attempt(Script{.answer = capnpAnswer(200, truncated(descriptorBody({})))}));
  EXPECT_EQ(failure.kind, "ApiConnectionException");
  const std::string prefix = ApiConnectionException("Could not parse data-server HTTP response: ").what();
  // What follows the prefix is the library's description, so the test only requires that there is
  // some.
  EXPECT_TRUE(failure.text.starts_with(prefix) && failure.text.size() > prefix.size()) << failure.text;
}

// The most address space that the process has had mapped at once.
std::size_t peakMappedBytes() {
  // The value follows the 7 characters of `VmPeak:` and is in kB; `stoull` skips the blanks before
  // it and stops at the unit. The peak never falls during a process, so a later reading minus an
  // earlier one cannot wrap. The result is 0 when the entry is not found.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmPeak:")) {
      return std::stoull(line.substr(7)) * 1024;
    }
  }
  return 0;
}

TEST(UpgradeTest, ABodyThatAnnouncesAMessageItDoesNotBringTakesNoMemoryForIt) {
  Harness harness;
  // The segment table of one segment of 8 Mi - 1 words (64 MiB), and nothing of it.
  const std::string table("\0\0\0\0\xff\xff\x7f\0", 8);
  // Read after the harness is built, so that setting up the event loop does not count.
  const std::size_t before = peakMappedBytes();
  const auto failure = testing::describeFailure(harness.attempt(Script{.answer = capnpAnswer(200, table)}));
  // The limit of 16 MiB is a quarter of the announced 64 MiB: it leaves room for ordinary
  // allocations but is exceeded if the whole segment is reserved up front.
  EXPECT_LT(peakMappedBytes() - before, std::size_t{16} << 20);
  const std::string prefix = ApiConnectionException("Could not parse data-server HTTP response: ").what();
  EXPECT_TRUE(failure.text.starts_with(prefix)) << failure.text;
}

TEST(UpgradeTest, DescriptorThatDoesNotConvertIsAnInternalErrorOnEveryStatus) {
  Harness harness;
  // The message itself is readable here, but its uid has 15 bytes instead of 16. Such a conversion
  // failure is not replaced by the status error on a 404, in contrast to a body that cannot be
  // read at all.
  for (unsigned status : {200u, 404u}) {
    const auto failure = testing::describeFailure(harness.attempt(
        Script{.answer = capnpAnswer(status, descriptorBody({.uid = std::string(15, 'u')}))}));
    EXPECT_EQ(failure.kind, "ApiInternalException") << status;
    EXPECT_NE(
        failure.text.find("Failed to parse message from the server. Exception: Cannot deserialize UUID from "
                          "capnp. The capnp data is 15 bytes instead of 16"),
        std::string::npos)
        << failure.text;
  }
}

TEST(UpgradeTest, AnswerThatIsNoHttpFailsWithTheLibrarysDescription) {
  Harness harness;
  struct Case {
    std::string name;
    Script script;
  };
  // The line break inside the reason phrase ends the status line early, so the remaining text
  // arrives as a header line without a colon.
  const std::vector<Case> cases = {
      {"a head that is no HTTP", Script{.answer = Answer{.reason = "OK\r\nthis line is no header"}}},
      {"connection closed before the head", Script{.hangUp = Script::HangUp::afterRequestHead}},
  };
  for (const auto& c : cases) {
    const auto failure = testing::describeFailure(harness.attempt(c.script));
    EXPECT_EQ(failure.kind, "ApiConnectionException") << c.name;
    // The description is the library's and may vary, so the test only demands that the message is
    // not empty.
    EXPECT_NE(failure.text, ApiConnectionException("").what()) << c.name;
  }
}

TEST(UpgradeTest, DescriptorAnswerCarriesTheHeaderUidAndIsLogged) {
  Harness harness;
  {
    // Logged before it is refused.
    logging::testing::CaptureSink sink;
    // This attempt has a sink and a scope of its own, so its log line does not mix with that of
    // the successful attempt below.
    EXPECT_EQ(
        testing::describeFailure(
            harness.attempt(Script{.answer = capnpAnswer(200, descriptorBody({.host = "k", .port = 0}))}))
            .kind,
        "ApiConnectionException");
    EXPECT_EQ(sink.lines(),
              std::vector<std::string>{"debug|Protocol upgrade to k:0 rejected by the server."});
  }
  logging::testing::CaptureSink sink;
  auto endpoint =
      std::move(harness.attempt(Script{.answer = capnpAnswer(200, descriptorBody({.host = "kernel.host"}))}))
          .unwrap();
  EXPECT_EQ(endpoint.uid, scriptedUid);
  // Alternative 1 is the descriptor. The assertion stops the test here, where `std::get` would
  // otherwise throw.
  ASSERT_EQ(endpoint.connection.index(), 1u);
  const auto& descriptor = std::get<KernelDescriptor>(endpoint.connection);
  EXPECT_EQ(descriptor.host, "kernel.host");
  EXPECT_EQ(descriptor.port, 8004);
  EXPECT_EQ(descriptor.version, (VersionTriple{1, 2, 3}));
  EXPECT_EQ(sink.lines(),
            std::vector<std::string>{"debug|Protocol upgrade to kernel.host:8004 rejected by the server."});

  // A parameter after the media type is accepted because the type only has to be contained in the
  // header, whereas `Upgrade` has to match exactly.
  auto charset = capnpAnswer(200, descriptorBody({}));
  charset = with(std::move(charset), "Content-Type", "application/capnp; charset=binary");
  EXPECT_EQ(testing::describeFailure(harness.attempt(Script{.answer = charset})).kind, "success");
}

// ---------------------------------------------------------------------------------------------
// After a 101

TEST(UpgradeTest, UpgradedStreamCarriesRpc) {
  Harness harness;
  // The endpoint owns the stream and is declared after the harness, so the stream is closed while
  // its event loop is still alive.
  auto endpoint = std::move(harness.attempt(Script{})).unwrap();
  EXPECT_EQ(endpoint.uid, scriptedUid);
  ASSERT_EQ(endpoint.connection.index(), 0u);
  auto& kernel = std::get<KernelStream>(endpoint.connection);
  EXPECT_EQ(kernel.protocol, ClientWireProtocol::capnp);
  EXPECT_EQ(kernel.version, (VersionTriple{3, 4, 5}));

  // The RPC client only refers to the stream, so the endpoint must outlive it; the order of
  // declaration ensures that.
  capnp::TwoPartyClient client(*kernel.stream);
  auto reflection = client.bootstrap().castAs<vornak_capnp::Reflection>();
  // The harness keeps the server task running after the attempt has returned, and this wait drives
  // it along with the client.
  auto response = reflection.getReflectionVersionRequest().send().wait(harness.io().waitScope);
  EXPECT_EQ(response.getVersion(), vornak_capnp::Reflection::CAPABILITY_VERSION.get());
}

TEST(UpgradeTest, BytesTheServerSendsRightAfterTheHeadAreNotLost) {
  Harness harness;
  // Instead of speaking RPC, the server sends plain bytes directly behind the head, where a reader
  // that buffers ahead would swallow them.
  auto answer = switchingProtocols();
  answer.serveRpc = false;
  answer.trailing = "first bytes of the new protocol";
  auto endpoint = std::move(harness.attempt(Script{.answer = answer})).unwrap();
  auto& kernel = std::get<KernelStream>(endpoint.connection);
  // `readAllText` returns only at the end of the stream, so the comparison covers everything sent
  // after the head: nothing missing, and no remnant of the head in front.
  EXPECT_EQ(std::string(kernel.stream->readAllText().wait(harness.io().waitScope).cStr()), answer.trailing);
}

// ---------------------------------------------------------------------------------------------
// The hello and the deadline

TEST(UpgradeTest, UncheckedHandshakeTakesAnyBlock) {
  Harness harness;
  // As long as a real hello block, so the unchecked exchange consumes exactly this and the HTTP
  // answer follows undisturbed.
  const Script script{.hello = std::string(256, 'x')};
  EXPECT_EQ(
      testing::describeFailure(harness.attempt(script, {.handshakeBehavior = HandshakeBehavior::unchecked}))
          .kind,
      "success");
  // The value 2 has no enumerator. It must behave like `unchecked`, since only the value 1 turns
  // the check on.
  EXPECT_EQ(testing::describeFailure(
                harness.attempt(script, {.handshakeBehavior = static_cast<HandshakeBehavior>(2)}))
                .kind,
            "success");
  EXPECT_EQ(testing::describeFailure(harness.attempt(script)).kind, "QNIOInternalException");
}

TEST(UpgradeTest, SilentServerRunsIntoTheDeadline) {
  Harness harness;
  // One server never sends its hello, the other never answers the request. Both must end in the
  // same error, as a single deadline spans the whole attempt.
  const std::vector<Script> silent = {Script{.hello = std::nullopt}, Script{.answer = std::nullopt}};
  for (const auto& script : silent) {
    EXPECT_EQ(
        testing::describeFailure(harness.attempt(script, {.timeout = 30ms})),
        (Failure{"QNTimeoutException", "Execution of connection to the data-server took longer than 30ms."}));
  }
}

TEST(UpgradeOverTcpTest, ConnectsByItselfWhenNoStreamIsGiven) {
  Harness harness;
  // Server, receiver and accept loop are declared in this order so that the loop is cancelled
  // before the objects it uses are destroyed.
  FakeDataServer server(Script{});
  auto receiver = harness.listen();
  // Has to be evaluated eagerly, because `attemptOverTcp` blocks and nothing else would accept the
  // connection.
  auto accepting = server.acceptLoop(*receiver).eagerlyEvaluate(nullptr);

  auto endpoint = std::move(harness.attemptOverTcp(receiver->getPort())).unwrap();
  auto& kernel = std::get<KernelStream>(endpoint.connection);
  capnp::TwoPartyClient client(*kernel.stream);
  auto response =
      client.bootstrap().castAs<vornak_capnp::Reflection>().getReflectionVersionRequest().send().wait(
          harness.io().waitScope);
  // Getting a reply proves that the self-opened connection was handed over in a usable state, not
  // merely that the upgrade was agreed.
  EXPECT_EQ(response.getVersion(), "1.0.0");
  ASSERT_EQ(server.requestHeads().size(), 1u);
  // The port is picked by the system, so only the part of the header before it is compared.
  EXPECT_NE(server.requestHeads()[0].find("Host: 127.0.0.1:"), std::string::npos);
}

TEST(UpgradeOverTcpTest, ServerThatNeverAnswersTimesOutAndIsHungUpOn) {
  Harness harness;
  auto receiver = harness.listen();
  // Started without waiting, so the test can take the server's end itself and stay silent on it:
  // not even the hello is sent.
  auto attempting = harness.startOverTcp(receiver->getPort(), 30ms);
  auto accepted = receiver->accept().wait(harness.io().waitScope);

  // Completing the promise destroys the attempt together with its stream. The read that follows
  // depends on this, as it returns only once the client's end is closed; its empty result also
  // shows that the client sends no request before the hello.
  EXPECT_EQ(testing::describeFailure(kj::mv(attempting).promise().wait(harness.io().waitScope)).kind,
            "QNTimeoutException");
  // The attempt is over: its end of the connection is closed.
  EXPECT_EQ(std::string(accepted->readAllText().wait(harness.io().waitScope).cStr()), "");
}

TEST(UpgradeOverTcpTest, ClosedPortIsAConnectionError) {
  Harness harness;
  auto receiver = harness.listen();
  const auto port = receiver->getPort();
  // Closes the listening socket, which leaves a port number that was free a moment ago and on
  // which nobody listens.
  receiver = nullptr;
  const auto failure = testing::describeFailure(harness.attemptOverTcp(port));
  EXPECT_EQ(failure.kind, "QNIOConnectionResetException");
  // The details come from the system or the library, so only the fixed beginning with address and
  // port is compared.
  EXPECT_TRUE(failure.text.starts_with(fmt::format("Could not connect to 127.0.0.1:{}. Details: ", port)))
      << failure.text;
}

}  // namespace
}  // namespace vornak
