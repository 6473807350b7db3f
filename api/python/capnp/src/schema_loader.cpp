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

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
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

namespace schema = capnp::schema;

// Whether `object` has a pointer that is set: texts and everything that can hold one lie behind
// pointers.
bool holdsPointers(schema::Node::Reader object) {
  for (const auto pointer : capnp::AnyStruct::Reader(object).getPointerSection()) {
    if (!pointer.isNull()) {
      return true;
    }
  }
  return false;
}

// Calls `check` with each element of `list`, a list of structs, unless its elements have no pointer
// section. A few bytes of a packed message can stand for hundreds of thousands of empty elements,
// and walking each of them took seconds; those hold no text.
template <typename List, typename Check>
void checkElements(List list, Check&& check) {
  if (list.size() == 0 || capnp::AnyStruct::Reader(list[0]).getPointerSection().size() == 0) {
    return;
  }
  for (const auto element : list) {
    check(element);
  }
}

// The checks below read every text of a node, and every pointer on the way to one, as the node's
// schema lays them out: a text without its NUL terminator, or a pointer of the wrong kind, fails
// the read, and a text that is no UTF-8 fails here, since names become Python strings. Data is read
// for its kind alone. What lies behind an AnyPointer (a default value of a struct or list type) is
// left to the loader, which reads it only under the type it is given.
void checkText(capnp::Text::Reader text) {
  if (!utf8::isWellFormed({text.begin(), text.size()})) {
    KJ_FAIL_REQUIRE("schema node holds text that is not UTF-8");
  }
}

void checkType(schema::Type::Reader type);

void checkBrand(schema::Brand::Reader brand) {
  checkElements(brand.getScopes(), [](schema::Brand::Scope::Reader scope) {
    if (scope.isBind()) {
      checkElements(scope.getBind(), [](schema::Brand::Binding::Reader binding) {
        if (binding.isType()) {
          checkType(binding.getType());
        }
      });
    }
  });
}

void checkType(schema::Type::Reader type) {
  switch (type.which()) {
    case schema::Type::LIST:
      checkType(type.getList().getElementType());
      break;
    case schema::Type::ENUM:
      checkBrand(type.getEnum().getBrand());
      break;
    case schema::Type::STRUCT:
      checkBrand(type.getStruct().getBrand());
      break;
    case schema::Type::INTERFACE:
      checkBrand(type.getInterface().getBrand());
      break;
    default:
      break;
  }
}

void checkValue(schema::Value::Reader value) {
  switch (value.which()) {
    case schema::Value::TEXT:
      checkText(value.getText());
      break;
    case schema::Value::DATA:
      value.getData();
      break;
    default:
      break;
  }
}

void checkAnnotations(capnp::List<schema::Annotation>::Reader annotations) {
  checkElements(annotations, [](schema::Annotation::Reader annotation) {
    checkBrand(annotation.getBrand());
    checkValue(annotation.getValue());
  });
}

void checkParameters(capnp::List<schema::Node::Parameter>::Reader parameters) {
  checkElements(parameters,
                [](schema::Node::Parameter::Reader parameter) { checkText(parameter.getName()); });
}

void checkTexts(schema::Node::Reader node) {
  if (!holdsPointers(node)) {
    return;
  }
  checkText(node.getDisplayName());
  checkParameters(node.getParameters());
  checkElements(node.getNestedNodes(),
                [](schema::Node::NestedNode::Reader nested) { checkText(nested.getName()); });
  checkAnnotations(node.getAnnotations());
  switch (node.which()) {
    case schema::Node::STRUCT:
      checkElements(node.getStruct().getFields(), [](schema::Field::Reader field) {
        checkText(field.getName());
        checkAnnotations(field.getAnnotations());
        if (field.isSlot()) {
          checkType(field.getSlot().getType());
          checkValue(field.getSlot().getDefaultValue());
        }
      });
      break;
    case schema::Node::ENUM:
      checkElements(node.getEnum().getEnumerants(), [](schema::Enumerant::Reader enumerant) {
        checkText(enumerant.getName());
        checkAnnotations(enumerant.getAnnotations());
      });
      break;
    case schema::Node::INTERFACE:
      checkElements(node.getInterface().getMethods(), [](schema::Method::Reader method) {
        checkText(method.getName());
        checkParameters(method.getImplicitParameters());
        checkBrand(method.getParamBrand());
        checkBrand(method.getResultBrand());
        checkAnnotations(method.getAnnotations());
      });
      checkElements(node.getInterface().getSuperclasses(),
                    [](schema::Superclass::Reader superclass) { checkBrand(superclass.getBrand()); });
      break;
    case schema::Node::CONST:
      checkType(node.getConst().getType());
      checkValue(node.getConst().getValue());
      break;
    case schema::Node::ANNOTATION:
      checkType(node.getAnnotation().getType());
      break;
    default:
      break;
  }
}

// Bits that a value of `type` takes in the data section: none for Void and for the types that a
// pointer holds.
uint64_t dataBitsOf(capnp::schema::Type::Which type) {
  using Type = capnp::schema::Type;
  switch (type) {
    case Type::BOOL:
      return 1;
    case Type::INT8:
    case Type::UINT8:
      return 8;
    case Type::INT16:
    case Type::UINT16:
    case Type::ENUM:
      return 16;
    case Type::INT32:
    case Type::UINT32:
    case Type::FLOAT32:
      return 32;
    case Type::INT64:
    case Type::UINT64:
    case Type::FLOAT64:
      return 64;
    default:
      return 0;
  }
}

bool isPointerType(capnp::schema::Type::Which type) {
  using Type = capnp::schema::Type;
  return type == Type::TEXT || type == Type::DATA || type == Type::LIST || type == Type::STRUCT ||
         type == Type::INTERFACE || type == Type::ANY_POINTER;
}

// Cap'n Proto's validator checks where a field or the union discriminant lies in 32-bit arithmetic,
// which an offset near 2^31 (or a discriminant offset of 2^32 - 1) overflows; a builder trusts the
// offset and writes that far past its struct. The same bounds, in 64 bits.
void checkStructLayout(capnp::schema::Node::Struct::Reader node) {
  const uint64_t dataBits = uint64_t{node.getDataWordCount()} * 64;
  if (node.getDiscriminantCount() > 0) {
    KJ_REQUIRE((uint64_t{node.getDiscriminantOffset()} + 1) * 16 <= dataBits,
               "union discriminant lies outside the data section", node.getDiscriminantOffset());
  }
  for (const auto field : node.getFields()) {
    if (!field.isSlot()) {
      continue;
    }
    const auto type = field.getSlot().getType().which();
    const uint64_t end = uint64_t{field.getSlot().getOffset()} + 1;
    if (isPointerType(type)) {
      KJ_REQUIRE(end <= node.getPointerCount(), "field lies outside the pointer section", field.getName());
    } else {
      KJ_REQUIRE(end * dataBitsOf(type) <= dataBits, "field lies outside the data section", field.getName());
    }
  }
}

}  // namespace

void loadNode(capnp::SchemaLoader& loader, capnp::schema::Node::Reader node) {
  // Cap'n Proto's validator names the field or enumerant it checks in its error context, which
  // it evaluates while it raises a failure: a name without its NUL terminator then fails again
  // inside that failure, over and over until the stack runs out. Checking every text first turns
  // such a node into an ordinary read failure.
  checkTexts(node);
  // The validator leaves the prefix length unchecked, and Cap'n Proto cuts a schema's short name out
  // of its display name at that length without a bounds check.
  KJ_REQUIRE(node.getDisplayNamePrefixLength() <= node.getDisplayName().size(),
             "schema node's display name prefix is longer than its display name", node.getId());
  if (node.isStruct()) {
    checkStructLayout(node.getStruct());
  }
  loader.load(node);
}

namespace {

// How deep groups may nest inside one struct. Cap'n Proto's builders and encoders descend into a
// group without limit, a frame or more per level.
constexpr unsigned maxGroupNesting = 64;

// Checks the groups under `parent` and returns how many levels of groups it holds. A group lies
// inside its parent's struct and builders write its fields there, so a group may be no larger than
// its parent; and one that contains itself, at any depth, would be descended into until the stack
// runs out. Cap'n Proto's validator checks neither, only that a group names a struct. `depths`
// holds the depth of every struct checked so far (so each is walked once), and `enclosing` the
// structs whose groups are being walked.
unsigned checkGroups(capnp::StructSchema parent, std::unordered_map<uint64_t, unsigned>& depths,
                     std::vector<uint64_t>& enclosing) {
  const auto id = parent.getProto().getId();
  if (const auto known = depths.find(id); known != depths.end()) {
    return known->second;
  }
  KJ_REQUIRE(enclosing.size() <= maxGroupNesting, "groups nest too deeply", maxGroupNesting);
  const bool containsItself = std::find(enclosing.begin(), enclosing.end(), id) != enclosing.end();
  KJ_REQUIRE(!containsItself, "a group contains itself", parent.getProto().getDisplayName());
  enclosing.push_back(id);
  const auto sizes = parent.getProto().getStruct();
  unsigned depth = 0;
  for (const auto field : parent.getFields()) {
    if (!field.getProto().isGroup()) {
      continue;
    }
    const auto group = field.getType().asStruct();
    const auto groupSizes = group.getProto().getStruct();
    KJ_REQUIRE(groupSizes.getDataWordCount() <= sizes.getDataWordCount() &&
                   groupSizes.getPointerCount() <= sizes.getPointerCount(),
               "group is larger than the struct that holds it", field.getProto().getName());
    depth = std::max(depth, checkGroups(group, depths, enclosing) + 1);
  }
  KJ_REQUIRE(depth <= maxGroupNesting, "groups nest too deeply", maxGroupNesting);
  enclosing.pop_back();
  depths.emplace(id, depth);
  return depth;
}

}  // namespace

void checkLoadedGroups(const capnp::SchemaLoader& loader) {
  std::unordered_map<uint64_t, unsigned> depths;
  std::vector<uint64_t> enclosing;
  for (const auto schema : loader.getAllLoaded()) {
    if (schema.getProto().isStruct()) {
      checkGroups(schema.asStruct(), depths, enclosing);
    }
  }
}

namespace {

// Loads every node of `nodes`, in order, then checks how the loaded structs hold their groups (the
// loader may replace a node by a later one of the same id, so only the final set is checked).
void loadAll(capnp::SchemaLoader& loader, capnp::List<capnp::schema::Node>::Reader nodes) {
  for (const auto node : nodes) {
    loadNode(loader, node);
  }
  checkLoadedGroups(loader);
}

// Only the shape is read: a struct whose pointer 0 is a list of nodes. The root's type is not
// checked, so any message of that shape loads.
void loadNodes(capnp::SchemaLoader& loader, kj::ArrayPtr<const kj::byte> packed) {
  kj::ArrayInputStream input(packed);
  capnp::PackedMessageReader reader(input);
  const auto pointers = reader.getRoot<capnp::AnyStruct>().getPointerSection();
  if (pointers.size() == 0) {
    return;
  }
  loadAll(loader, pointers[0].getAs<capnp::List<capnp::schema::Node>>());
}

}  // namespace

std::string_view unqualifiedNameOf(capnp::Schema schema) {
  const auto proto = schema.getProto();
  return nameOf(proto.getDisplayName()).substr(std::min<size_t>(proto.getDisplayNamePrefixLength(),
                                                                proto.getDisplayName().size()));
}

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
