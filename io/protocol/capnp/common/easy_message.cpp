#include "io/protocol/capnp/common/easy_message.h"

#include "core/string_view_conv.h"
#include "core/utf8.h"
#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include <capnp/serialize-packed.h>
#include <kj/io.h>

#include <utility>

namespace vornak {
namespace {

constexpr size_t kPackedOutputInitialBytes = 4096;

std::unique_ptr<capnp::MallocMessageBuilder> newBuilder() {
  return std::make_unique<capnp::MallocMessageBuilder>(EasyMessage<capnp::DynamicStruct>::firstSegmentWords);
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
  auto builder = newBuilder();
  {
    kj::ArrayInputStream input{StringViewConv<StringTermination::notNullTerminated>(bytes)};
    capnp::PackedMessageReader reader(input);
    builder->setRoot(reader.getRoot<capnp::DynamicStruct>(schema));
    // The reader's destructor reads on to the message's end and throws when bytes are missing
    // there. It runs before the result exists: clang never destroys a return value made before a
    // local's destructor throws, and the message would leak.
  }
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

std::string EasyMessage<capnp::DynamicStruct>::toPackedCapnp() const {
  // A message never accessed has no segment yet, which the library refuses to write; reading makes
  // its root pointer, and a null root reads back as a root of defaults, as every read here shows.
  getReader();
  kj::VectorOutputStream output(kPackedOutputInitialBytes);
  capnp::writePackedMessage(output, *builder_);
  return static_cast<std::string>(StringViewConv<StringTermination::notNullTerminated>(output.getArray()));
}

void EasyMessage<capnp::DynamicStruct>::setRoot(capnp::DynamicStruct::Reader root) {
  builder_->setRoot(root);
}

}  // namespace vornak
