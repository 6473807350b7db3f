// The 256-byte hello block a server sends first: parsed and checked as the protocol upgrade does.

#include "fuzz/fuzz_target.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vornak::PreCapnpHandshake;
  for (const auto policy :
       {vornak::OnKaltraVersionMismatch::accept, vornak::OnKaltraVersionMismatch::raise}) {
    vornak::fuzz::refusalsAllowed([&] {
      try {
        PreCapnpHandshake::parseAndCheckHelloMessage(vornak::fuzz::asBytes(data, size),
                                                     PreCapnpHandshake::ServerType::orchestrator, policy);
      } catch (const boost::bad_lexical_cast&) {
        // A release with three dots and a build that is no number: the release type's own refusal,
        // which the check passes on.
      }
    });
  }
  return 0;
}
