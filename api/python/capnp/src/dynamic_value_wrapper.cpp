#include "api/python/capnp/src/dynamic_value_wrapper.h"

#include "api/python/capnp/src/dynamic_input.h"
#include "api/python/capnp/src/message_root.h"
#include "api/python/capnp/src/schema_loader.h"
#include "io/protocol/capnp/common/easy_message_json_codec.h"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <utility>

namespace vornak::python {
namespace {

namespace py = pybind11;

constexpr std::string_view initPrefix = "init_";

// Field names come from Python as views. The lookup text carries its length, so that a name with
// a NUL inside names no field rather than the field named by the part before the NUL.
kj::Maybe<capnp::StructSchema::Field> findField(const capnp::StructSchema& schema, std::string_view name) {
  const std::string text(name);
  return schema.findFieldByName(kj::StringPtr(text.c_str(), text.size()));
}

[[noreturn]] void raiseNoField(const capnp::StructSchema& schema, std::string_view name) {
  throw py::attribute_error(
      fmt::format(FMT_STRING("{} has no field named \"{}\"."), schema.getUnqualifiedName().cStr(), name));
}

bool isStructField(const capnp::StructSchema::Field& field) {
  return field.getType().isStruct();
}
bool isListField(const capnp::StructSchema::Field& field) {
  return field.getType().isList();
}

// JSON with every double quote turned into a single quote, as the values print in Python.
std::string singleQuoted(std::string text) {
  std::replace(text.begin(), text.end(), '"', '\'');
  return text;
}

}  // namespace

// ---- DynamicStructWrapper ----

DynamicStructWrapper::DynamicStructWrapper(SharedMessage message, capnp::DynamicStruct::Builder builder,
                                           std::weak_ptr<CapabilityClientRegistry> registry)
    : message(std::move(message)), builder(builder), registry(std::move(registry)), isRoot(false) {}

DynamicStructWrapper::DynamicStructWrapper(SharedMessage message,
                                           std::weak_ptr<CapabilityClientRegistry> registry)
    : message(std::move(message)),
      builder(this->message->getBuilder()),
      registry(std::move(registry)),
      isRoot(true) {}

DynamicStructWrapper::DynamicStructWrapper(const SchemaLoaderWrapper& loader, unsigned long long structId,
                                           const py::kwargs& kwargs)
    : DynamicStructWrapper(std::make_shared<EasyMessage<capnp::DynamicStruct>>(
                               loader.getStructSchema(structId), loader.getImpl()),
                           std::weak_ptr<CapabilityClientRegistry>{}) {
  for (const auto& [key, value] : kwargs) {
    set(py::cast<std::string_view>(key), value);
  }
}

capnp::StructSchema::Field DynamicStructWrapper::fieldOrAttributeError(std::string_view name) const {
  const auto schema = builder.getSchema();
  KJ_IF_MAYBE (field, findField(schema, name)) {
    return *field;
  }
  raiseNoField(schema, name);
}

py::object DynamicStructWrapper::get(std::string_view name) {
  if (const auto cached = children.find(name); cached != children.end()) {
    return cached->second;
  }
  if (!contains(name)) {
    return getDynamicMethod(name);
  }
  auto value = dynamicValueToPython(builder.get(fieldOrAttributeError(name)), message, registry);
  children.emplace(std::string(name), value);
  return value;
}

py::object DynamicStructWrapper::getDynamicMethod(std::string_view name) {
  const auto schema = builder.getSchema();
  if (name.starts_with(initPrefix)) {
    KJ_IF_MAYBE (field, findField(schema, name.substr(initPrefix.size()))) {
      // The callable refers to the Python object behind `this`, which keeps it valid after the
      // caller has dropped the struct.
      auto self = py::cast(this, py::return_value_policy::reference);
      std::string fieldName(field->getProto().getName().cStr());
      if (isStructField(*field)) {
        return py::cpp_function([self, fieldName](const py::kwargs& kwargs) {
          return self.cast<DynamicStructWrapper&>().initStruct(fieldName, kwargs);
        });
      }
      if (isListField(*field)) {
        return py::cpp_function([self, fieldName](unsigned int size) {
          return self.cast<DynamicStructWrapper&>().initList(fieldName, size);
        });
      }
      throw py::type_error(fmt::format(
          FMT_STRING("Unable to initialize field \"{}\". Field must be of type struct or list"), name));
    }
  }
  if (findField(schema, name) != nullptr) {
    throw py::attribute_error(
        fmt::format(FMT_STRING("Field \"{0}\" cannot be accessed because it has not been initialized. To "
                               "initialize it, call init_{0} first"),
                    name));
  }
  raiseNoField(schema, name);
}

void DynamicStructWrapper::set(std::string_view name, const py::handle& value) {
  const auto field = fieldOrAttributeError(name);
  structElementToCapnp(name, value, builder);
  forget(field);
}

void DynamicStructWrapper::forget(capnp::StructSchema::Field field) {
  if (field.getProto().getDiscriminantValue() == capnp::schema::Field::NO_DISCRIMINANT) {
    children.erase(std::string(field.getProto().getName().cStr()));
    return;
  }
  for (const auto member : builder.getSchema().getUnionFields()) {
    children.erase(std::string(member.getProto().getName().cStr()));
  }
}

bool DynamicStructWrapper::contains(std::string_view name) const {
  KJ_IF_MAYBE (field, findField(builder.getSchema(), name)) {
    return builder.asReader().has(*field, capnp::HasMode::NON_NULL);
  }
  return false;
}

py::iterator DynamicStructWrapper::iterator() {
  py::list snapshot;
  for (const auto& name : availableFields()) {
    snapshot.append(py::make_tuple(name, get(name)));
  }
  return py::iter(snapshot);
}

std::size_t DynamicStructWrapper::length() const {
  const auto active = builder.asReader().which() != nullptr ? 1 : 0;
  return builder.getSchema().getNonUnionFields().size() + active;
}

std::vector<std::string> DynamicStructWrapper::availableFields() const {
  const auto reader = builder.asReader();
  std::vector<std::string> names;
  for (const auto field : builder.getSchema().getNonUnionFields()) {
    if (reader.has(field, capnp::HasMode::NON_NULL)) {
      names.emplace_back(field.getProto().getName().cStr());
    }
  }
  KJ_IF_MAYBE (member, reader.which()) {
    names.emplace_back(member->getProto().getName().cStr());
  }
  return names;
}

std::string DynamicStructWrapper::toRepr() const {
  return singleQuoted(toJson());
}

std::string DynamicStructWrapper::toJson() const {
  return vornak::toJson(builder.asReader(), false);
}

py::bytes DynamicStructWrapper::toPackedCapnp() const {
  if (!isRoot) {
    throw py::value_error("Only the root struct can be packed.");
  }
  return py::bytes(message->toPackedCapnp());
}

std::string DynamicStructWrapper::getUnionElementName() const {
  KJ_IF_MAYBE (member, builder.asReader().which()) {
    return member->getProto().getName().cStr();
  }
  throw py::attribute_error("Struct contains no union element.");
}

py::object DynamicStructWrapper::getUnionElement() {
  return get(getUnionElementName());
}

py::object DynamicStructWrapper::initStruct(std::string_view name, const py::kwargs& kwargs) {
  const auto field = fieldOrAttributeError(name);
  if (!isStructField(field)) {
    throw py::type_error(
        fmt::format(FMT_STRING("Unable to initialize field \"{}\". Field must be of type struct"), name));
  }
  auto child = builder.init(field).as<capnp::DynamicStruct>();
  forget(field);
  for (const auto& [key, value] : kwargs) {
    structElementToCapnp(py::cast<std::string_view>(key), value, child);
  }
  auto object = createChild(message, child, registry);
  children.insert_or_assign(std::string(name), object);
  return object;
}

py::object DynamicStructWrapper::initList(std::string_view name, unsigned int size) {
  const auto field = fieldOrAttributeError(name);
  if (!isListField(field)) {
    throw py::type_error(
        fmt::format(FMT_STRING("Unable to initialize field \"{}\". Field must be of type list"), name));
  }
  auto list = builder.init(field, size).as<capnp::DynamicList>();
  forget(field);
  auto object = py::cast(DynamicListWrapper(message, list, registry), py::return_value_policy::move);
  children.insert_or_assign(std::string(name), object);
  return object;
}

unsigned long long DynamicStructWrapper::getCapnpId() const {
  return builder.getSchema().getProto().getId();
}

// ---- DynamicListWrapper ----

DynamicListWrapper::DynamicListWrapper(SharedMessage message, capnp::DynamicList::Builder builder,
                                       std::weak_ptr<CapabilityClientRegistry> registry)
    : message(std::move(message)), builder(builder), registry(std::move(registry)) {}

const std::vector<py::object>& DynamicListWrapper::getInitializedChildren() {
  if (children.empty()) {
    std::vector<py::object> converted;
    converted.reserve(builder.size());
    for (unsigned i = 0; i < builder.size(); ++i) {
      converted.push_back(dynamicValueToPython(builder[i], message, registry));
    }
    children = std::move(converted);
  }
  return children;
}

py::object DynamicListWrapper::get(unsigned int index) {
  if (index >= builder.size()) {
    throw py::index_error("out of bounds");
  }
  return getInitializedChildren()[index];
}

void DynamicListWrapper::set(unsigned int index, const py::object& value) {
  if (index >= builder.size()) {
    throw py::index_error("out of bounds");
  }
  listElementToCapnp(index, value, builder);
  if (children.empty()) {
    return;
  }
  try {
    children[index] = dynamicValueToPython(builder[index], message, registry);
  } catch (...) {
    // The element was written but cannot be shown: the old object in its slot is stale, so the
    // cache goes and the next access converts every element again.
    children.clear();
    throw;
  }
}

std::size_t DynamicListWrapper::size() const {
  return builder.size();
}

py::iterator DynamicListWrapper::iterator() {
  // The iterator walks a copy of the cache: a write during the iteration may empty and refill the
  // cache, which would leave an iterator into it pointing at released objects.
  py::list snapshot;
  for (const auto& element : getInitializedChildren()) {
    snapshot.append(element);
  }
  return py::iter(snapshot);
}

std::string DynamicListWrapper::toRepr() const {
  return singleQuoted(vornak::toJson(builder.asReader(), false));
}

// ---- DynamicEnumWrapper ----

DynamicEnumWrapper::DynamicEnumWrapper(SharedMessage message, capnp::DynamicEnum value)
    : message(std::move(message)), value(value) {}

std::optional<std::string> DynamicEnumWrapper::enumerant() const {
  KJ_IF_MAYBE (known, value.getEnumerant()) {
    return std::string(known->getProto().getName().cStr());
  }
  return std::nullopt;
}

std::string DynamicEnumWrapper::toString() const {
  return enumerant().value_or(std::to_string(raw()));
}

}  // namespace vornak::python
