// Schema text given to `SchemaLoader`: the input is the packed message that the text encodes. What
// loads is used as the Python layer uses it: every struct built field by field (each union member
// in turn, groups, nested structs and lists), read back, checked and shown as JSON as `to_json`
// does, and named as error texts name it; every enumerant named; every interface's methods looked
// up.

#include "api/python/capnp/src/schema_loader.h"
#include "api/python/capnp/src/value_limits.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/value_roots.h"
#include "io/protocol/capnp/common/easy_message.h"

#include <kj/encoding.h>

#include <functional>
#include <string>
#include <string_view>

namespace {

using namespace vornak;

// Struct fields and struct list elements are built this many levels down: a recursive type would
// otherwise go on for ever. Groups lie inside their parent and do not count.
constexpr unsigned maxStructLevels = 3;

// Reads every character of a name, as formatting it into a text or a Python string does.
void readName(std::string_view name) {
  static volatile std::size_t sink = 0;
  sink = sink + std::hash<std::string_view>{}(name);
}

void fill(capnp::DynamicStruct::Builder target, unsigned levels);

void fillElements(capnp::DynamicList::Builder list, unsigned levels) {
  const auto elementType = list.getSchema().getElementType();
  if (elementType.isStruct() && levels > 0) {
    fill(list[0].as<capnp::DynamicStruct>(), levels - 1);
  } else if (elementType.isText()) {
    list.set(0, "element");
  } else if (elementType.isEnum()) {
    list.set(0, capnp::DynamicEnum(elementType.asEnum(), 1));
  }
}

// Writes a value of its type into `field`, the way the conversion from Python writes it: by the
// field's schema type alone.
void fillField(capnp::DynamicStruct::Builder target, capnp::StructSchema::Field field, unsigned levels) {
  // A name with a NUL inside must read whole, as `keys()` hands it to Python.
  const auto name = python::nameOf(field.getProto().getName());
  readName(name);
  KJ_ASSERT(target.getSchema().findFieldByName(kj::heapString(name.data(), name.size())) != nullptr);
  const auto type = field.getType();
  switch (type.which()) {
    case capnp::schema::Type::VOID:
      target.set(field, capnp::VOID);
      break;
    case capnp::schema::Type::BOOL:
      target.set(field, true);
      break;
    case capnp::schema::Type::TEXT:
      target.set(field, "text");
      break;
    case capnp::schema::Type::DATA:
      target.set(field, capnp::Data::Reader(reinterpret_cast<const kj::byte*>("data"), 4));
      break;
    case capnp::schema::Type::ENUM: {
      const auto schema = type.asEnum();
      readName(python::unqualifiedNameOf(schema));
      for (const auto enumerant : schema.getEnumerants()) {
        readName(python::nameOf(enumerant.getProto().getName()));
        target.set(field, capnp::DynamicEnum(enumerant));
      }
      break;
    }
    case capnp::schema::Type::STRUCT:
      if (field.getProto().isGroup()) {
        fill(target.init(field).as<capnp::DynamicStruct>(), levels);
      } else if (levels > 0) {
        fill(target.init(field).as<capnp::DynamicStruct>(), levels - 1);
      }
      break;
    case capnp::schema::Type::LIST:
      fillElements(target.init(field, 2).as<capnp::DynamicList>(), levels);
      break;
    case capnp::schema::Type::INTERFACE:
    case capnp::schema::Type::ANY_POINTER:
      break;
    default:
      target.set(field, 7);  // every number type takes a small integer
      break;
  }
  target.asReader().get(field);
}

void fill(capnp::DynamicStruct::Builder target, unsigned levels) {
  readName(python::unqualifiedNameOf(target.getSchema()));
  for (const auto field : target.getSchema().getFields()) {
    fuzz::refusalsAllowed([&] { fillField(target, field, levels); });
  }
}

void useStruct(const python::SchemaLoaderWrapper& loaded, std::uint64_t id) {
  EasyMessage<capnp::DynamicStruct> message(loaded.getStructSchema(id), loaded.getImpl());
  message.toJson(false);
  fill(message.getBuilder(), maxStructLevels);
  python::checkEncodable(message.getReader());
  if (std::size_t budget = fuzz::jsonValueBudget; fuzz::fewValues(message.getReader(), budget)) {
    message.toJson(false);
  }
  message.toPackedCapnp();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kj::encodeBase64(fuzz::asBytes(data, size)).cStr());
  fuzz::refusalsAllowed([&] {
    const python::SchemaLoaderWrapper loaded(text, "4.3.0");
    for (const auto schema : loaded.getImpl()->getAllLoaded()) {
      fuzz::refusalsAllowed([&] {
        const auto id = schema.getProto().getId();
        readName(python::unqualifiedNameOf(schema));
        if (schema.getProto().isStruct()) {
          useStruct(loaded, id);
        } else if (schema.getProto().isInterface()) {
          for (const auto method : loaded.getInterfaceSchema(id).getInterface().getMethods()) {
            readName(python::nameOf(method.getProto().getName()));
            method.getParamType();
            method.getResultType();
          }
        }
      });
    }
  });
  return 0;
}
