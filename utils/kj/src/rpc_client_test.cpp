#include "vornak/utils/kj/rpc_client.h"

#include <string>

#include <gtest/gtest.h>

#include "test_echo_server.h"
#include "vornak/utils/kj/async.h"

namespace vornak::kj_asio {
namespace {

using testing::EchoServer;

// A client on one end of an in-process pipe; the test plays the server on the other end.
class RpcClientTest : public ::testing::Test {
 protected:
  ThreadLocalExecutor<AsyncBehavior::primary> executor;
  kj::WaitScope& waitScope = executor.waitScope();
  utils::DestructorCatcher<kj::TwoWayPipe> pipe{kj::newTwoWayPipe()};
  RpcClient client{kj::mv(pipe->ends[1]), capnp::ReaderOptions()};
};

TEST_F(RpcClientTest, EachGetMainIsAWorkingCapabilityOfItsOwn) {
  capnp::TwoPartyVatNetwork network(*pipe->ends[0], capnp::rpc::twoparty::Side::SERVER);
  auto server = capnp::makeRpcServer(network, kj::heap<EchoServer>());

  auto first = client.getMain();
  auto second = client.getMain();
  EXPECT_EQ(testing::echo(kj::mv(first), waitScope, "one"), "one");
  EXPECT_EQ(testing::echo(kj::mv(second), waitScope, "two"), "two");
}

TEST_F(RpcClientTest, APeerThatClosesTheConnectionIsADisconnectionWithoutError) {
  auto main = client.getMain();  // the connection starts with the first use
  auto disconnected = client.onDisconnect();
  pipe->ends[0] = nullptr;

  EXPECT_NO_THROW(disconnected.wait(waitScope).unwrap());
}

}  // namespace
}  // namespace vornak::kj_asio
