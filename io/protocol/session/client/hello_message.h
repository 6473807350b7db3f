#pragma once

// The 256-byte hello block that a server of the maker's family sends before anything else: the
// JSON text of a `HelloMsg`, a line feed, spaces, and a NUL in the last byte.

#include "vornak/io/protocol/capnp/common/hello_msg.capnp.h"

#include <kj/array.h>
#include <kj/memory.h>
#include <kj/string.h>

#include <string>

namespace vornak {

// Pure functions; any thread.
class HelloMessage {
 public:
  HelloMessage() = delete;

  // The block of a hello with `kind`, `schema` and `protocol`, and the client's release (26.11.0)
  // as `kxVer`.
  static kj::String make(vornak_capnp::HelloMsg::Kind kind, capnp::Text::Reader schema,
                         vornak_capnp::HelloMsg::Protocol protocol);

  // The block of `hello`: 256 characters. Throws `Exception` (0x8010) when the JSON text is longer
  // than 254 bytes, since the block could then not end in a line feed and a NUL.
  static kj::String toString(const vornak_capnp::HelloMsg::Builder& hello);

  // Decodes the JSON text in `buffer` (one value, then white space up to the end or a NUL) into a
  // fresh message that the returned reader owns. Throws the codec's `kj::Exception` for anything
  // else.
  static kj::Own<vornak_capnp::HelloMsg::Reader> fromRawBuffer(const kj::ArrayPtr<const kj::byte>& buffer);
};

// "unknown", "capnp" or "http"; any other value throws `QNInternalException`.
std::string toString(vornak_capnp::HelloMsg::Protocol protocol);

}  // namespace vornak
