/*
 * Converts in two steps: one of the `messageFrom...` helpers turns the input into an owned message
 * under the struct's schema, then that message is rendered as JSON text, as packed bytes or as a
 * Python root object. Each message is given the shared loader along with its content, since its
 * schema belongs to that loader. `fromDict` is the exception to the first step and fills its final
 * message directly.
 */
#include "api/python/capnp/src/serialize.h"

#include "api/python/capnp/src/dynamic_input.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/message_root.h"
#include "api/python/capnp/src/value_limits.h"

#include <capnp/message.h>
#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace vornak::python {
namespace {

namespace py = pybind11;
using Message = EasyMessage<capnp::DynamicStruct>;

// The dict is written into a scratch message first and then copied, so that the result holds
// nothing that the conversion overwrote or abandoned along the way.
Message messageFromDict(const py::dict& input, const SchemaLoaderWrapper& schema,
                        unsigned long long structId) {
  // The first segment is 1024 words, 8 KiB. A larger dict makes the builder add segments, so this
  // is no limit on the input.
  capnp::MallocMessageBuilder scratch(1024);
  const auto structSchema = schema.getStructSchema(structId);
  auto root = scratch.initRoot<capnp::DynamicStruct>(structSchema);
  // No context: such a message can carry no `Callback`.
  CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(input, root, rootLevel, {});
  // `scratch` and its segments end with this function, so the result must own its content rather
  // than refer to `root`.
  return Message::fromReader(root.asReader(), schema.getImpl());
}

Message messageFromJson(std::string_view input, const SchemaLoaderWrapper& schema,
                        unsigned long long structId) {
  return namingLackOfMemory(
      [&input] {
        return fmt::format("no room for the message read from {} bytes of JSON text.", input.size());
      },
      [&input, &schema, structId] {
        // The schema lookup is an argument of `fromJson`, so an unknown id throws before the text
        // is parsed.
        return Message::fromJson(input, schema.getStructSchema(structId), schema.getImpl());
      });
}

Message messageFromPacked(std::string_view input, const SchemaLoaderWrapper& schema,
                          unsigned long long structId) {
  // The size reported is that of the packed input. The message itself may need far more: packing
  // shortens zero words, so two bytes (00 ff) can stand for 256 of them, 2048 bytes.
  return namingLackOfMemory(
      [&input] { return fmt::format("no room for the message read from {} packed bytes.", input.size()); },
      [&input, &schema, structId] {
        return Message::fromPackedCapnp(input, schema.getStructSchema(structId), schema.getImpl());
      });
}

// Puts the message under a shared owner before the root object is made, because views held by
// Python outlive this call.
py::object rootOf(Message&& message) {
  return DynamicStructWrapper::createRoot(std::make_shared<Message>(std::move(message)), {});
}

}  // namespace

py::str toJson(const py::dict& input, const SchemaLoaderWrapper& schema, unsigned long long structId) {
  // The message is a temporary that lives to the end of this statement, so its reader is valid
  // only while `jsonTextOf` runs.
  return jsonTextOf(messageFromDict(input, schema, structId).getReader());
}

py::str toJson(const py::bytes& input, const SchemaLoaderWrapper& schema, unsigned long long structId) {
  // The view borrows the buffer of `input`, which the caller's reference keeps alive for the call.
  return jsonTextOf(messageFromPacked(std::string_view(input), schema, structId).getReader());
}

py::bytes toPackedCapnp(const py::dict& input, const SchemaLoaderWrapper& schema,
                        unsigned long long structId) {
  return packedBytesOf(messageFromDict(input, schema, structId));
}

// A `string_view` means JSON here but packed bytes in `fromPackedCapnp`; the function called
// decides, not the argument's type.
py::bytes toPackedCapnp(std::string_view input, const SchemaLoaderWrapper& schema,
                        unsigned long long structId) {
  return packedBytesOf(messageFromJson(input, schema, structId));
}

py::object fromJson(std::string_view input, const SchemaLoaderWrapper& schema,
                    unsigned long long structId) {
  return rootOf(messageFromJson(input, schema, structId));
}

py::object fromPackedCapnp(std::string_view input, const SchemaLoaderWrapper& schema,
                           unsigned long long structId) {
  return rootOf(messageFromPacked(input, schema, structId));
}

py::object fromDict(const py::dict& input, const SchemaLoaderWrapper& schema, unsigned long long structId) {
  auto message = std::make_shared<Message>(schema.getStructSchema(structId), schema.getImpl());
  // Written without the scratch copy, so whatever the conversion overwrites or abandons stays in
  // the message until it is freed. If this throws, the partly filled message is dropped before a
  // root object exists.
  CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(input, message->getBuilder(), rootLevel, {});
  return DynamicStructWrapper::createRoot(std::move(message), {});
}

}  // namespace vornak::python
