#include "io/protocol/capnp/common/easy_message.h"

#include "core/string_view_conv.h"
#include "core/utf8.h"
#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include <capnp/serialize-packed.h>
#include <kj/io.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace vornak {
namespace {

// A builder whose first segment holds at least `words` words.
std::unique_ptr<capnp::MallocMessageBuilder> newBuilder(
    size_t words = EasyMessage<capnp::DynamicStruct>::firstSegmentWords) {
  const auto first = std::max<size_t>(words, EasyMessage<capnp::DynamicStruct>::firstSegmentWords);
  return std::make_unique<capnp::MallocMessageBuilder>(
      static_cast<unsigned>(std::min<size_t>(first, std::numeric_limits<unsigned>::max())));
}

// Packing and unpacking go through this thread's scratch space, which is kept between calls:
// messages of one size packed or read again and again then neither allocate nor fault in fresh
// memory for the intermediate bytes. Nothing stays in it once a call returns. It grows to the
// largest message so far, up to `scratchMaxWords`; larger ones use space of their own, so that a
// rare huge message does not stay in memory.
constexpr size_t scratchMaxWords = size_t{2} << 20;  // 16 MiB
thread_local kj::Array<capnp::word> scratch;

// The scratch space, first grown to `words` when that is within the limit; it may be smaller.
kj::ArrayPtr<capnp::word> keptScratch(size_t words) {
  if (words > scratch.size() && words <= scratchMaxWords) {
    scratch = kj::heapArray<capnp::word>(words);
  }
  return scratch;
}

// The words of `reader`'s segment table and segments, as read from the stream.
size_t wordsRead(capnp::MessageReader& reader) {
  size_t segments = 0;
  size_t words = 0;
  for (auto segment = reader.getSegment(0); segment != nullptr; segment = reader.getSegment(++segments)) {
    words += segment.size();
  }
  return words + segments / 2 + 1;
}

}  // namespace

EasyMessage<capnp::DynamicStruct>::EasyMessage(capnp::StructSchema schema, std::shared_ptr<void> keepAlive)
    : EasyMessage(newBuilder(), schema, std::move(keepAlive)) {}

EasyMessage<capnp::DynamicStruct>::EasyMessage(std::unique_ptr<capnp::MallocMessageBuilder> builder,
                                               capnp::StructSchema schema, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)), builder_(std::move(builder)), schema_(schema) {}

EasyMessage<capnp::DynamicStruct>& EasyMessage<capnp::DynamicStruct>::operator=(
    EasyMessage&& other) noexcept {
  // The old builder goes before the old keep-alive owner, as in the destructor.
  builder_ = std::move(other.builder_);
  schema_ = other.schema_;
  keepAlive_ = std::move(other.keepAlive_);
  return *this;
}

EasyMessage<capnp::DynamicStruct> EasyMessage<capnp::DynamicStruct>::fromJson(
    std::string_view json, capnp::StructSchema schema, std::shared_ptr<void> keepAlive) {
  // The codec takes the bytes of strings as they are, so text that is no UTF-8 would reach Text fields.
  if (!utf8::isWellFormed(json)) {
    kj::throwFatalException(KJ_EXCEPTION(FAILED, "JSON text is not valid UTF-8"));
  }
  EasyMessageJsonCodec codec;
  auto builder = newBuilder();
  // Decoded into an orphan first, so that nothing reaches the root unless decoding succeeds.
  auto root = codec.decode(StringViewConv<StringTermination::notNullTerminated>(json), schema,
                           builder->getOrphanage());
  builder->adoptRoot(kj::mv(root));
  return EasyMessage(std::move(builder), schema, std::move(keepAlive));
}

EasyMessage<capnp::DynamicStruct> EasyMessage<capnp::DynamicStruct>::fromPackedCapnp(
    std::string_view bytes, capnp::StructSchema schema, std::shared_ptr<void> keepAlive) {
  kj::ArrayInputStream input{StringViewConv<StringTermination::notNullTerminated>(bytes)};
  std::unique_ptr<capnp::MallocMessageBuilder> builder;
  size_t unpackedWords = 0;
  {
    capnp::PackedMessageReader reader(input, capnp::ReaderOptions(), keptScratch(0));
    // One first segment as large as the message read, which the copy fills, instead of a small one
    // and then more. (Asking the root for its size would walk the whole message once more.)
    unpackedWords = wordsRead(reader);
    builder = newBuilder(unpackedWords);
    builder->setRoot(reader.getRoot<capnp::DynamicStruct>(schema));
    // The reader's destructor reads on to the message's end and throws when bytes are missing
    // there. It runs before the result exists: clang never destroys a return value made before a
    // local's destructor throws, and the message would leak.
  }
  // Sized for the next message like this one, now that the reader is done with the old space.
  keptScratch(unpackedWords);
  return EasyMessage(std::move(builder), schema, std::move(keepAlive));
}

EasyMessage<capnp::DynamicStruct> EasyMessage<capnp::DynamicStruct>::fromReader(
    const capnp::DynamicStruct::Reader& root, std::shared_ptr<void> keepAlive) {
  EasyMessage message(root.getSchema(), std::move(keepAlive));
  message.setRoot(root);
  return message;
}

capnp::DynamicStruct::Reader EasyMessage<capnp::DynamicStruct>::getReader() const {
  // Through the root pointer, not a root builder: a builder would move a root stored smaller than
  // the schema (written under an older one) into a new place, so reading would change the message.
  return builder_->getRoot<capnp::AnyPointer>().asReader().getAs<capnp::DynamicStruct>(schema_);
}

capnp::DynamicStruct::Builder EasyMessage<capnp::DynamicStruct>::getBuilder() {
  return builder_->getRoot<capnp::DynamicStruct>(schema_);
}

std::string EasyMessage<capnp::DynamicStruct>::toJson(bool pretty) const {
  return vornak::toJson(getReader(), pretty);
}

void EasyMessage<capnp::DynamicStruct>::withPackedBytes(
    kj::FunctionParam<void(kj::ArrayPtr<const kj::byte>)> use) const {
  // A message never accessed has no segment yet, which the library refuses to write; reading makes
  // its root pointer, and a null root reads back as a root of defaults, as every read here shows.
  getReader();
  const auto segments = builder_->getSegmentsForOutput();
  size_t words = segments.size() / 2 + 1;
  for (const auto segment : segments) {
    words += segment.size();
  }
  // The packed form spends at most a tag, the eight bytes and a run count on a word.
  const size_t bound = words * (sizeof(capnp::word) + 2);
  const size_t boundWords = (bound + sizeof(capnp::word) - 1) / sizeof(capnp::word);
  auto space = keptScratch(boundWords);
  kj::Array<capnp::word> ownSpace;
  if (space.size() < boundWords) {
    ownSpace = kj::heapArray<capnp::word>(boundWords);
    space = ownSpace;
  }
  kj::ArrayOutputStream output(space.asBytes());
  capnp::writePackedMessage(output, segments);
  use(output.getArray());
}

std::string EasyMessage<capnp::DynamicStruct>::toPackedCapnp() const {
  std::string packed;
  withPackedBytes([&packed](kj::ArrayPtr<const kj::byte> bytes) {
    packed.assign(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
  });
  return packed;
}

void EasyMessage<capnp::DynamicStruct>::setRoot(capnp::DynamicStruct::Reader root) {
  builder_->setRoot(root);
}

}  // namespace vornak
