#include "api/python/capnp/src/dynamic_input.h"

#include "api/python/capnp/src/asyncio/python_object_factory.h"
#include "api/python/capnp/src/buffer_view_parsing.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "logging/src/logger.h"

#include <capnp/any.h>
#include <capnp/message.h>
#include <pybind11/complex.h>

#include <complex>
#include <cstdint>
#include <exception>
#include <string>

namespace vornak {
namespace {

namespace py = pybind11;
using capnp::schema::Type;
using logging::Severity;
using logging::detail::LogRecord;
using python::PythonCapnpErrc;

std::string_view descriptionOf(const kj::Exception& e) {
  return {e.getDescription().cStr(), e.getDescription().size()};
}

// The element count of a list made from a Python iterable, which Cap'n Proto holds in 32 bits.
uint32_t checkedListSize(const py::list& values) {
  if (values.size() >= (size_t{1} << 32)) {
    throwError(PythonCapnpErrc::ValueError, "list size exceeds the maximum allowed size of 2^32.");
  }
  return static_cast<uint32_t>(values.size());
}

// A buffer that the bulk copy can read as it is. Strided one-dimensional buffers are left to the
// element-by-element road, where every item is read through Python at its true place.
bool copiesInBulk(const python::BufferInfoWrapper& buffer) {
  return buffer.isSupportedBufferType() && !buffer.isStrided();
}

// ---- Scalars ----

// The converting caster of the binding library, as for a field of that type.
template <typename T>
capnp::DynamicValue::Reader castScalar(const py::handle& value) {
  return capnp::DynamicValue::Reader(py::cast<T>(value));
}

capnp::DynamicValue::Reader castPrimitive(Type::Which type, const py::handle& value) {
  switch (type) {
    case Type::BOOL:
      return castScalar<bool>(value);
    case Type::INT8:
      return castScalar<int8_t>(value);
    case Type::INT16:
      return castScalar<int16_t>(value);
    case Type::INT32:
      return castScalar<int32_t>(value);
    case Type::INT64:
      return castScalar<int64_t>(value);
    case Type::UINT8:
      return castScalar<uint8_t>(value);
    case Type::UINT16:
      return castScalar<uint16_t>(value);
    case Type::UINT32:
      return castScalar<uint32_t>(value);
    case Type::UINT64:
      return castScalar<uint64_t>(value);
    case Type::FLOAT32:
      return castScalar<float>(value);
    case Type::FLOAT64:
      return castScalar<double>(value);
    default:
      KJ_FAIL_ASSERT("not a primitive type", static_cast<int>(type));
  }
}

bool isPrimitive(Type::Which type) {
  return type >= Type::BOOL && type <= Type::FLOAT64;
}

capnp::Data::Reader asData(std::string_view bytes) {
  return {reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()};
}

// `str` (as UTF-8), `bytes` or `bytearray`, viewed without a copy; Python keeps the characters
// alive while `value` lives, and the setter copies them into the message.
capnp::Text::Reader asText(std::string_view text) {
  return {text.data(), text.size()};
}

// ---- Enums ----

capnp::DynamicEnum getEnumerantByValue(const capnp::EnumSchema& schema, uint16_t value) {
  const auto enumerants = schema.getEnumerants();
  if (value >= enumerants.size()) {
    throwError(PythonCapnpErrc::ValueError,
               "Unable to convert enum value {} to underlying structure. Enum value is out of range.", value);
  }
  return capnp::DynamicEnum(enumerants[value]);
}

// An int (or bool), an object with a `value` attribute (a Python enum member), or else the text of
// the value as an enumerant name.
capnp::DynamicEnum enumFromPython(const capnp::EnumSchema& schema, const py::handle& value) {
  if (PyLong_Check(value.ptr())) {
    return getEnumerantByValue(schema, py::cast<uint16_t>(value));
  }
  if (py::hasattr(value, "value")) {
    return getEnumerantByValue(schema, py::cast<uint16_t>(value.attr("value")));
  }
  const auto name = py::str(value).cast<std::string>();
  return capnp::DynamicEnum(schema.getEnumerantByName(name));
}

// ---- Structs, lists, capabilities ----

void convertStructInput(std::string_view name, const py::handle& value, capnp::DynamicStruct::Builder target);
void convertListValue(const py::list& values, capnp::DynamicList::Builder target);

// Writes `value` into `target`: a complex number into a `Complex`, a `DynamicStruct` field by field,
// anything else through `dict(value)`.
void convertStruct(const py::handle& value, capnp::DynamicStruct::Builder target) {
  if (python::isComplexStruct(target.getSchema())) {
    py::detail::make_caster<std::complex<double>> complexCaster;
    if (complexCaster.load(value, true)) {
      const auto number = py::detail::cast_op<std::complex<double>>(complexCaster);
      target.set("real", number.real());
      target.set("imag", number.imag());
      return;
    }
  }
  if (py::isinstance<python::DynamicStructWrapper>(value)) {
    auto& source = py::cast<python::DynamicStructWrapper&>(value);
    for (const auto& name : source.availableFields()) {
      convertStructInput(name, source.get(name), target);
    }
    return;
  }
  for (const auto& [key, item] : py::dict(py::reinterpret_borrow<py::object>(value))) {
    convertStructInput(py::cast<std::string_view>(key), item, target);
  }
}

[[noreturn]] void refuseCapability() {
  throwError(
      PythonCapnpErrc::Unimplemented,
      "Interface values cannot be converted yet: serving a Callback from inside a message is not supported "
      "by this version.");
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

// Initialises a list through `init(size)` and fills it from `value`: in bulk from a buffer that
// allows it, otherwise item by item through `list(value)`.
template <typename InitList>
void fillList(const py::handle& value, InitList&& init) {
  if (PyObject_CheckBuffer(value.ptr()) != 0) {
    const python::BufferInfoWrapper buffer(value);
    if (copiesInBulk(buffer)) {
      buffer.copyToBuffer(init(buffer.size()));
      return;
    }
  }
  const py::list items(py::reinterpret_borrow<py::object>(value));
  convertListValue(items, init(checkedListSize(items)));
}

// ---- Writing over content that is still in place ----
// Initialising a pointer slot zeroes what it held before the new value is read, and the value may
// be a view of exactly that content (`s.f64s = s.f64s`, `s.inners = list(s.inners)`, an array over
// a buffer view). A slot that holds something therefore gets its new value built in a scratch
// message and copied in, except for a buffer copied in bulk from memory outside the old list: the
// common case of assigning a fresh array keeps its single copy.

bool isBulkCopyFromOutside(const py::handle& value, capnp::DynamicList::Reader old) {
  if (PyObject_CheckBuffer(value.ptr()) == 0) {
    return false;
  }
  const python::BufferInfoWrapper buffer(value);
  return copiesInBulk(buffer) && !buffer.overlaps(capnp::AnyList::Reader(old).getRawBytes());
}

// Writes `value` as a list of type `schema` into a slot that holds `held` now (empty when it holds
// nothing): through `init(size)` in place, or through `set(reader)` from a scratch copy.
template <typename InitList, typename SetList>
void convertList(const py::handle& value, capnp::ListSchema schema, capnp::DynamicList::Reader held,
                 InitList&& init, SetList&& set) {
  if (held.size() == 0 || isBulkCopyFromOutside(value, held)) {
    fillList(value, init);
    return;
  }
  capnp::MallocMessageBuilder scratch;
  auto root = scratch.getRoot<capnp::AnyPointer>();
  fillList(value, [&root, &schema](uint32_t size) { return root.initAs<capnp::DynamicList>(schema, size); });
  set(root.asReader().getAs<capnp::DynamicList>(schema));
}

// One element of a list, by the list's element type.
void convertElement(unsigned index, const py::handle& value, capnp::DynamicList::Builder target) {
  const auto elementType = target.getSchema().getElementType();
  if (elementType.isList()) {
    convertList(
        value, elementType.asList(), target.asReader()[index].as<capnp::DynamicList>(),
        [&target, index](uint32_t size) { return target.init(index, size).as<capnp::DynamicList>(); },
        [&target, index](capnp::DynamicList::Reader list) { target.set(index, list); });
    return;
  }
  const auto which = elementType.which();
  if (isPrimitive(which) || which == Type::TEXT) {
    try {
      if (which == Type::TEXT) {
        target.set(index, asText(py::cast<std::string_view>(value)));
      } else {
        target.set(index, castPrimitive(which, value));
      }
    } catch (const std::exception&) {
      throwError(PythonCapnpErrc::RuntimeError, "Unable to convert list element {} to underlying structure.",
                 index);
    }
    return;
  }
  switch (which) {
    case Type::VOID:
    case Type::ANY_POINTER:
      target.set(index, capnp::VOID);
      return;
    case Type::DATA:
      target.set(index, asData(py::cast<std::string_view>(value)));
      return;
    case Type::ENUM:
      target.set(index,
                 capnp::DynamicEnum(elementType.asEnum().getEnumerantByName(py::cast<std::string>(value))));
      return;
    case Type::STRUCT:
      convertStruct(value, target[index].as<capnp::DynamicStruct>());
      return;
    case Type::INTERFACE:
      refuseCapability();
    default:
      throwError(
          PythonCapnpErrc::RuntimeError,
          "Unable to convert to unknown capnp type for list. This indicates an outdated client version. "
          "Please update the client to the latest version.");
  }
}

void convertListValue(const py::list& values, capnp::DynamicList::Builder target) {
  LogRecord(Severity::debug, "Using plain list to convert list.");
  for (unsigned i = 0; i < target.size(); ++i) {
    convertElement(i, values[i], target);
  }
}

void convertStructInput(std::string_view name, const py::handle& value,
                        capnp::DynamicStruct::Builder target) {
  // Sized, so that a name with a NUL inside is an unknown name, not the part before the NUL.
  const std::string fieldName(name);
  const auto field = target.getSchema().getFieldByName(kj::StringPtr(fieldName.c_str(), fieldName.size()));
  const auto type = field.getType();
  if (value.is_none() && !(type.which() == Type::VOID)) {
    return;
  }
  const bool holdsValue = target.has(field, capnp::HasMode::NON_NULL);
  if (type.isList()) {
    convertList(
        value, type.asList(),
        holdsValue ? target.asReader().get(field).as<capnp::DynamicList>() : capnp::DynamicList::Reader(),
        [&target, &field](uint32_t size) { return target.init(field, size).as<capnp::DynamicList>(); },
        [&target, &field](capnp::DynamicList::Reader list) { target.set(field, list); });
    return;
  }
  const auto which = type.which();
  if (isPrimitive(which)) {
    try {
      target.set(field, castPrimitive(which, value));
    } catch (const std::exception& e) {
      throwError(PythonCapnpErrc::RuntimeError, "Unable to convert {} to underlying structure. ({}).", name,
                 e.what());
    }
    return;
  }
  switch (which) {
    case Type::VOID:
      target.set(field, capnp::VOID);
      return;
    case Type::TEXT:
      target.set(field, asText(py::cast<std::string_view>(value)));
      return;
    case Type::DATA:
      target.set(field, asData(py::cast<std::string_view>(value)));
      return;
    case Type::ENUM:
      target.set(field, enumFromPython(type.asEnum(), value));
      return;
    case Type::STRUCT:
      if (holdsValue) {
        capnp::MallocMessageBuilder scratch;
        auto copy = scratch.getRoot<capnp::AnyPointer>().initAs<capnp::DynamicStruct>(type.asStruct());
        convertStruct(value, copy);
        target.set(field, copy.asReader());
      } else {
        convertStruct(value, target.init(field).as<capnp::DynamicStruct>());
      }
      return;
    case Type::INTERFACE:
      refuseCapability();
    case Type::ANY_POINTER:
      target.init(field);
      return;
    default:
      throwError(
          PythonCapnpErrc::RuntimeError,
          "Unable to convert to unknown capnp type for {}. This indicates an outdated client version. Please "
          "update the client to the latest version.",
          name);
  }
}

}  // namespace

void CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(const py::dict& values,
                                                         capnp::DynamicStruct::Builder target) {
  const py::gil_scoped_acquire gil;
  try {
    for (const auto& [key, value] : values) {
      convertStructInput(py::cast<std::string_view>(key), value, target);
    }
  } catch (const kj::Exception& e) {
    LogRecord(Severity::error, "Error converting python object: {}", descriptionOf(e));
    throwError(PythonCapnpErrc::RuntimeError, "Unable to convert python input. ({}).", descriptionOf(e));
  }
}

void CapnpTrait<python::PyHandle, capnp::DynamicStruct>::toCapnp(const python::PyHandle& values,
                                                                 capnp::DynamicStruct::Builder target) {
  bool converted = false;
  values.visit([&converted, &target](const py::handle& object) {
    // Always a new dict that nothing else can reach, so user code run by the conversion
    // (`__index__`, `__iter__`) cannot change the entries while they are walked.
    const py::dict copy =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(object);
    CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(copy, target);
    converted = true;
  });
  if (!converted) {
    // The interpreter is finalizing: nothing could be read, and a request without its arguments
    // must not go out.
    throwError(
        PythonCapnpErrc::Unavailable,
        "The Python interpreter is shutting down: the request's arguments cannot be read, so it is not "
        "sent.");
  }
}

void structElementToCapnp(std::string_view name, const py::handle& value,
                          capnp::DynamicStruct::Builder target) {
  convertStructInput(name, value, target);
}

void listElementToCapnp(unsigned index, const py::handle& value, capnp::DynamicList::Builder target) {
  convertElement(index, value, target);
}

}  // namespace vornak
