/*
 * Checks the limits that providers state, then opens real loopback connections to a scripted data
 * server. The fixture runs server and provider on one `WorkerLoop`, so waiting for the provider
 * also lets the server answer. Most checks stop at the opened stream or its error; the last goes
 * on to a connected client.
 */
#include "api/python/capnp/src/connection_providers.h"

#include "api/python/capnp/src/worker_test_support.h"
#include "io/protocol/session/testing/failure.h"
#include "io/protocol/session/testing/fake_data_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace vornak::python {
namespace {

using namespace std::chrono_literals;
using python::testing::testServiceSchema;
using python::testing::WorkerLoop;
using vornak::testing::describeFailure;
using vornak::testing::Failure;
using vornak::testing::FakeDataServer;
using vornak::testing::Script;

// The adjacent literals join into the same text as the provider's. That constant sits in an
// unnamed namespace and cannot be used here, so a change of wording has to be made in both places.
constexpr const char* unsupportedVersion =
    "The Server has an unsupported version. This usually means that the data-server version is older than "
    "the "
    "client version. Please make sure client and server are on the same Kaltra version.";

TEST(ConnectionProviderTest, EachProviderNamesTheLimitOfItsConnect) {
  // The converting constructor asks the provider for its limit before moving it in, so the limit
  // can be read without opening anything.
  const ConnectionProvider plain(PlainConnectionProvider("db.example", 5000, 5000ms));
  ASSERT_TRUE(plain.deadline().has_value());
  EXPECT_EQ(plain.deadline()->timeout, 5000ms);
  EXPECT_EQ(plain.deadline()->description, "connection to db.example:5000");

  const ConnectionProvider kaltra(
      KaltraConnectionProvider("db.example", 8004, DestinationParams::qnConnection(QN_API_LEVEL_6), 1500ms));
  ASSERT_TRUE(kaltra.deadline().has_value());
  EXPECT_EQ(kaltra.deadline()->timeout, 1500ms);
  EXPECT_EQ(kaltra.deadline()->description, "connection to the data-server");

  // `create()` returns a temporary, so `ends[0]` is moved out of it, and the other end is
  // destroyed with the statement.
  EXPECT_FALSE(ConnectionProvider(PipeConnectionProvider(PipeConnectionProvider::create().ends[0]))
                   .deadline()
                   .has_value());
}

class KaltraProviderTest : public ::testing::Test {
 protected:
  // Serves `script` on a free port of the test's loop.
  std::uint16_t serve(Script script) { return loop.serve(servers.emplace_back(std::move(script))); }

  ExceptionOr<kj::Own<kj::AsyncIoStream>> open(std::uint16_t port, std::chrono::milliseconds timeout) {
    KaltraConnectionProvider provider("127.0.0.1", port, DestinationParams::qnConnection(QN_API_LEVEL_6),
                                      timeout);
    // `wait` runs the loop until the result settles, which keeps the local `provider` alive for as
    // long as the coroutine needs it.
    return provider(loop.io().network(), loop.io().timer()).promise().wait(loop.waitScope);
  }

  // A list, because adding a server leaves the earlier ones at their addresses while the loop may
  // still refer to them.
  std::list<FakeDataServer> servers;  // outlives the loop's tasks that serve it
  WorkerLoop loop;
};

TEST_F(KaltraProviderTest, EveryAnswerOfTheServerEndsAsItShould) {
  struct Case {
    std::string name;
    Script script;
    std::string kind;
    // The end of the text: client exceptions put their name and code in front.
    std::string textEnd;
  };
  // A default `Script` upgrades, and each other case changes one answer. Without a hello the
  // client waits until its 200 ms run out, hence "200ms" in the expected text.
  const std::vector<Case> cases = {
      {"upgrade", Script{}, "success", ""},
      {"descriptor instead of an upgrade",
       Script{.answer = vornak::testing::answerWithBody(200, "application/capnp",
                                                        vornak::testing::descriptorBody({}))},
       "ApiConnectionException", unsupportedVersion},
      {"no hello", Script{.hello = std::nullopt}, "QNTimeoutException",
       "Execution of connection to the data-server took longer than 200ms."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = describeFailure(open(serve(c.script), 200ms));
    EXPECT_EQ(failure.kind, c.kind);
    // Every text ends with the empty string, so for "upgrade" only the kind is really checked.
    EXPECT_THAT(failure.text, ::testing::EndsWith(c.textEnd));
  }
}

TEST_F(KaltraProviderTest, UpgradedStreamCarriesTheClient) {
  const auto port = serve(Script{});
  const auto client =
      std::move(loop.connect(KaltraConnectionProvider(
                                 "127.0.0.1", port, DestinationParams::qnConnection(QN_API_LEVEL_6), 2000ms),
                             testServiceSchema()))
          .unwrap();
  // The first client of a fresh loop is expected to get id 1.
  EXPECT_EQ(client.id, ClientId(1));
}

}  // namespace
}  // namespace vornak::python
