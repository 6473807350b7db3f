// fake_data_server: the scripted data server of the tests as a process, for tests outside C++.
//
//   fake_data_server [--hello=good|silent|garbage] [--answer=upgrade|descriptor|error|silent|<status>]
//
// Listens on 127.0.0.1 with a port of the system's choice, prints "port <n>" and a line feed on
// standard output, and serves every connection by the script until standard input ends (or the
// process is killed). Defaults: a good hello block, then a 101 to capnp with RPC behind it.

#include "io/protocol/session/testing/fake_data_server.h"

#include "vornak/utils/kj/test_server_process.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using namespace vornak::testing;

[[noreturn]] void usage(std::string_view bad) {
  std::cerr << "fake_data_server: unknown argument '" << bad << "'\n"
            << "usage: fake_data_server [--hello=good|silent|garbage]"
               " [--answer=upgrade|descriptor|error|silent|<status>]\n";
  std::exit(2);
}

std::optional<std::string> helloFor(std::string_view kind) {
  if (kind == "good") {
    return helloBlock(helloJson({}));
  }
  if (kind == "silent") {
    return std::nullopt;
  }
  if (kind == "garbage") {
    return helloBlock("not a hello");
  }
  usage(kind);
}

std::optional<Answer> answerFor(std::string_view kind) {
  if (kind == "upgrade") {
    return switchingProtocols();
  }
  if (kind == "descriptor") {
    return answerWithBody(200, "application/capnp", descriptorBody({}));
  }
  if (kind == "error") {
    return answerWithBody(200, "application/capnp", orchestratorErrorBody(2, "Device not found"));
  }
  if (kind == "silent") {
    return std::nullopt;
  }
  const int status = std::atoi(std::string(kind).c_str());
  if (status < 100 || status > 999) {
    usage(kind);
  }
  return answerWithBody(static_cast<unsigned>(status), "text/html", "<html></html>");
}

Script parseArguments(int argc, char** argv) {
  Script script;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--hello=")) {
      script.hello = helloFor(arg.substr(8));
    } else if (arg.starts_with("--answer=")) {
      script.answer = answerFor(arg.substr(9));
    } else {
      usage(arg);
    }
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  return vornak::kj_asio::testing::serveUntilEndOfInput<FakeDataServer>(parseArguments(argc, argv));
}
