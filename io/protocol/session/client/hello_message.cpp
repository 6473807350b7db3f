/*
 * Builds and reads the fixed-size hello block. Fields go into a Cap'n Proto message, the JSON
 * codec turns that into text, and the text is laid over a block of spaces; reading decodes the
 * text back into a message. Both ways share only constants.
 */
#include "io/protocol/session/client/hello_message.h"

#include "core/exception.h"
#include "core/exceptions.h"
#include "io/protocol/session/client/version_check.h"

#include <capnp/compat/json.h>
#include <capnp/message.h>
#include <boost/throw_exception.hpp>

#include <algorithm>

namespace vornak {

namespace {

using vornak_capnp::HelloMsg;

constexpr std::size_t blockSize = HelloMsg::FIXED_LENGTH;
// The line feed and the final NUL must fit behind the text.
constexpr std::size_t maxJsonSize = blockSize - 2;
// In 8-byte words, so 8 KiB; a message that needs more gets further segments.
constexpr unsigned firstSegmentWords = 1024;

}  // namespace

kj::String HelloMessage::make(HelloMsg::Kind kind, capnp::Text::Reader schema, HelloMsg::Protocol protocol) {
  capnp::MallocMessageBuilder message(firstSegmentWords);
  auto hello = message.initRoot<HelloMsg>();
  hello.setKind(kind);
  hello.setSchema(schema);
  hello.setProtocol(protocol);
  // Qualified because the member `toString` hides the overloads at namespace scope.
  hello.setKxVer(vornak::toString(clientKaltraVersion()));
  return toString(hello);
}

kj::String HelloMessage::toString(const HelloMsg::Builder& hello) {
  const auto json = capnp::JsonCodec().encode(hello.asReader());
  // At 254 bytes the line feed lands at index 254 and the NUL at 255; one byte more and the NUL
  // would overwrite the line feed.
  if (json.size() > maxJsonSize) {
    throwError(QN_ERROR_LENGTH, "Hello message of {} bytes does not fit into the {}-byte block", json.size(),
               blockSize);
  }
  auto block = kj::heapString(blockSize);
  // `heapString` leaves its characters uninitialised, so the padding must be written before the
  // text.
  std::fill(block.begin(), block.end(), ' ');
  std::copy(json.begin(), json.end(), block.begin());
  block[json.size()] = '\n';
  block[blockSize - 1] = '\0';
  return block;
}

kj::Own<HelloMsg::Reader> HelloMessage::fromRawBuffer(const kj::ArrayPtr<const kj::byte>& buffer) {
  auto message = kj::heap<capnp::MallocMessageBuilder>(firstSegmentWords);
  auto hello = message->initRoot<HelloMsg>();
  capnp::JsonCodec().decode(buffer.asChars(), hello);
  // The reader only points into the builder's memory; attaching the builder keeps that memory
  // alive as long as the reader.
  return kj::heap<HelloMsg::Reader>(hello.asReader()).attach(kj::mv(message));
}

std::string toString(HelloMsg::Protocol protocol) {
  switch (protocol) {
    case HelloMsg::Protocol::UNKNOWN:
      return "unknown";
    case HelloMsg::Protocol::CAPNP:
      return "capnp";
    case HelloMsg::Protocol::HTTP:
      return "http";
  }
  boost::throw_exception(QNInternalException("Unknown protocol in HelloMsg::Protocol"),
                         BOOST_CURRENT_LOCATION);
}

}  // namespace vornak
