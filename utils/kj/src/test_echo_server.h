#pragma once
// Test helper: the server side of the tests' echo interface.

#include "test_echo.capnp.h"

namespace vornak::kj_asio::testing {

class EchoServer final : public TestEcho::Server {
 protected:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults().setText(context.getParams().getText());
    return kj::READY_NOW;
  }
};

// One request on `capability`, waited for on `waitScope`; returns the echoed text.
inline std::string echo(capnp::Capability::Client capability, kj::WaitScope& waitScope, const char* text) {
  auto request = capability.castAs<TestEcho>().echoRequest();
  request.setText(text);
  return request.send().wait(waitScope).getText().cStr();
}

}  // namespace vornak::kj_asio::testing
