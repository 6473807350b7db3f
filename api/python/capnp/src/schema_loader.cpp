#include "api/python/capnp/src/schema_loader.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "core/utf8.h"
#include "version/src/sem_ver.h"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.capnp.h>
#include <capnp/serialize-packed.h>
#include <kj/io.h>

#include <array>
#include <string_view>
#include <vector>

namespace vornak::python {
namespace {

constexpr std::string_view refusedVersionMessage =
    "Cannot load a schema generated with a version older than 3.0.0";

// The value of each character of the standard base64 alphabet, -1 for every other character.
constexpr std::array<int8_t, 256> base64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

// Decodes up to the first "=" or the first character outside the alphabet, without error: what
// is cut off is left to the message reader to judge. A last group of two or three characters gives
// one or two bytes.
std::vector<kj::byte> decodeBase64(std::string_view text) {
  std::vector<kj::byte> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  for (const char c : text) {
    const int value = base64Values[static_cast<unsigned char>(c)];
    if (value < 0) {
      break;
    }
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<kj::byte>(group >> 16));
      bytes.push_back(static_cast<kj::byte>(group >> 8));
      bytes.push_back(static_cast<kj::byte>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    bytes.push_back(static_cast<kj::byte>(group >> 4));
  } else if (count == 3) {
    bytes.push_back(static_cast<kj::byte>(group >> 10));
    bytes.push_back(static_cast<kj::byte>(group >> 2));
  }
  return bytes;
}

void checkVersion(const std::string& version) {
  if (version.empty() || SemVer(version).major() < 3) {
    throwError(PythonCapnpErrc::RuntimeError, "{}", refusedVersionMessage);
  }
}

// Reads every text under `value`: a text without its NUL terminator fails the read, and one that is
// no UTF-8 fails here, since names become Python strings.
void checkTexts(capnp::DynamicValue::Reader value) {
  switch (value.getType()) {
    case capnp::DynamicValue::TEXT: {
      const auto text = value.as<capnp::Text>();
      if (!utf8::isWellFormed({text.begin(), text.size()})) {
        KJ_FAIL_REQUIRE("schema node holds text that is not UTF-8");
      }
      break;
    }
    case capnp::DynamicValue::LIST:
      for (const auto element : value.as<capnp::DynamicList>()) {
        checkTexts(element);
      }
      break;
    case capnp::DynamicValue::STRUCT: {
      const auto object = value.as<capnp::DynamicStruct>();
      for (const auto field : object.getSchema().getNonUnionFields()) {
        checkTexts(object.get(field));
      }
      KJ_IF_MAYBE (active, object.which()) {
        checkTexts(object.get(*active));
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void loadNode(capnp::SchemaLoader& loader, capnp::schema::Node::Reader node) {
  // Cap'n Proto's validator names the field or enumerant it checks in its error context, which
  // it evaluates while it raises a failure: a name without its NUL terminator then fails again
  // inside that failure, over and over until the stack runs out. Checking every text first turns
  // such a node into an ordinary read failure.
  checkTexts(capnp::toDynamic(node));
  loader.load(node);
}

namespace {

// Only the shape is read: a struct whose pointer 0 is a list of nodes. The root's type is not
// checked, so any message of that shape loads.
void loadNodes(capnp::SchemaLoader& loader, kj::ArrayPtr<const kj::byte> packed) {
  kj::ArrayInputStream input(packed);
  capnp::PackedMessageReader reader(input);
  const auto pointers = reader.getRoot<capnp::AnyStruct>().getPointerSection();
  if (pointers.size() == 0) {
    return;
  }
  for (const auto node : pointers[0].getAs<capnp::List<capnp::schema::Node>>()) {
    loadNode(loader, node);
  }
}

}  // namespace

SchemaLoaderWrapper::SchemaLoaderWrapper(const std::string& schema, const std::string& version) {
  checkVersion(version);
  loader = std::make_shared<capnp::SchemaLoader>();
  const auto bytes = decodeBase64(schema);
  try {
    loadNodes(*loader, kj::arrayPtr(bytes.data(), bytes.size()));
  } catch (const kj::Exception& e) {
    throwError(PythonCapnpErrc::BadRequest, "Failed to load schema from string. (Error: {})",
               std::string_view(e.getDescription().cStr(), e.getDescription().size()));
  }
}

InterfaceSchemaWrapper SchemaLoaderWrapper::getInterfaceSchema(unsigned long long id) const {
  if (loader->tryGet(id) == nullptr) {
    throwError(PythonCapnpErrc::KeyError, "Interface with id {} not found in schema loader.", id);
  }
  return InterfaceSchemaWrapper(loader, id);
}

capnp::StructSchema SchemaLoaderWrapper::getStructSchema(unsigned long long id) const {
  KJ_IF_MAYBE (schema, loader->tryGet(id)) {
    return schema->asStruct();
  }
  throwError(PythonCapnpErrc::KeyError, "Struct with id {} not found in schema loader.", id);
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

InterfaceSchemaWrapper::InterfaceSchemaWrapper(std::shared_ptr<capnp::SchemaLoader> loader,
                                               unsigned long long id)
    : loader(std::move(loader)), id(id) {}

capnp::InterfaceSchema InterfaceSchemaWrapper::getInterface() const {
  return loader->get(id).asInterface();
}

kj::Array<capnp::Schema> InterfaceSchemaWrapper::getAllLoaded() const {
  return loader->getAllLoaded();
}

}  // namespace vornak::python

namespace vornak {

void CapnpTrait<python::InterfaceSchemaWrapper, capnp::DynamicStruct>::toCapnp(
    const python::InterfaceSchemaWrapper& schema, capnp::DynamicStruct::Builder target) {
  const auto loaded = schema.getAllLoaded();
  // The nodes are built under the compiled-in node type and then read back under `target`'s own
  // type, so that the copy into `target` sees matching list schemas.
  capnp::MallocMessageBuilder scratch(1024);
  auto root = scratch.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 1);
  auto nodes = root.getPointerSection()[0].initAs<capnp::List<capnp::schema::Node>>(loaded.size());
  for (unsigned i = 0; i < loaded.size(); ++i) {
    nodes.setWithCaveats(i, loaded[i].getProto());
  }
  target.set("typeId", schema.schemaId());
  const auto answer = scratch.getRoot<capnp::DynamicStruct>(target.getSchema()).asReader();
  target.set("theSchema", answer.get("theSchema"));
}

}  // namespace vornak
