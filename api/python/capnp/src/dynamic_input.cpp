#include "api/python/capnp/src/dynamic_input.h"

#include "api/python/capnp/src/asyncio/gil.h"
#include "api/python/capnp/src/asyncio/python_object_factory.h"
#include "api/python/capnp/src/buffer_view_parsing.h"
#include "api/python/capnp/src/capability_scan.h"
#include "api/python/capnp/src/dynamic_server.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "api/python/capnp/src/value_limits.h"
#include "core/exception.h"
#include "logging/src/logger.h"

#include <capnp/any.h>
#include <capnp/message.h>
#include <fmt/format.h>
#include <pybind11/complex.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace vornak {
namespace {

namespace py = pybind11;
using capnp::schema::Type;
using logging::Severity;
using logging::detail::LogRecord;
using python::ConversionLevel;
using python::ConversionTarget;
using python::MessageOwner;
using python::PythonCapnpErrc;

std::string_view descriptionOf(const kj::Exception& e) {
  return {e.getDescription().cStr(), e.getDescription().size()};
}

// Where a value is written, for the error messages: a field by its name, or a list element by its
// index.
struct Place {
  std::string_view field;
  std::optional<unsigned> index;
};

Place fieldPlace(std::string_view name) {
  return {name, std::nullopt};
}
Place elementPlace(unsigned index) {
  return {{}, index};
}

// `list element 3`, or the field's name.
std::string describe(const Place& place) {
  return place.index ? fmt::format("list element {}", *place.index) : std::string(place.field);
}

const char* typeNameOf(const py::handle& value) {
  return Py_TYPE(value.ptr())->tp_name;
}

[[noreturn]] void raiseUnconvertible(const Place& place, std::string_view expected, const py::handle& value) {
  if (place.index) {
    throwError(PythonCapnpErrc::RuntimeError, "Unable to convert list element {} to underlying structure.",
               *place.index);
  }
  throwError(PythonCapnpErrc::RuntimeError,
             "Unable to convert {} to underlying structure. (expected {}, got {}).", place.field, expected,
             typeNameOf(value));
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

// Runs `make` (a Python call that builds a container from `value`, such as `dict(value)`); a
// `TypeError` or `ValueError` from it means that `value` has the wrong shape, and becomes code 2
// naming the place and what was expected; a `MemoryError` becomes one that names the copy that could
// not be made. Any other Python error passes unchanged.
py::object containerOf(PyObject* made, const Place& place, kj::FunctionParam<std::string()> expected,
                       const py::handle& value) {
  if (made != nullptr) {
    return py::reinterpret_steal<py::object>(made);
  }
  if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0) {
    // Python's own says nothing of what it could not hold.
    PyErr_Clear();
    PyErr_Format(PyExc_MemoryError, "Out of memory: no room for a copy of the items given for %s (%s).",
                 describe(place).c_str(), typeNameOf(value));
    throw py::error_already_set();
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
    throw py::error_already_set();
  }
  const py::error_already_set error;
  if (place.index) {
    raiseUnconvertible(place, expected(), value);
  }
  throwError(PythonCapnpErrc::RuntimeError,
             "Unable to convert {} to underlying structure. (expected {}, got {}: {}).", place.field,
             expected(), typeNameOf(value), python::describePythonError(error.value()));
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

// ---- Snapshots of Python containers ----
// User code runs while a value is converted (`__index__`, `__float__`, `__str__`, `__iter__`, buffer
// export) and may change or empty the container being walked. The conversion therefore walks a
// private copy that holds a strong reference to every key and value until it is done.

// `list(value)` as a new list, even when `value` is a list already.
py::list snapshotList(const py::handle& value, const Place& place) {
  return py::reinterpret_steal<py::list>(
      containerOf(
          PySequence_List(value.ptr()), place,
          [] { return std::string("a sequence or a one-dimensional buffer"); }, value)
          .release());
}

// The (key, value) pairs of `dict(value)` as a new list of tuples. `expected` names what was
// expected, called only when `value` is refused.
py::list snapshotItems(const py::handle& value, const Place& place,
                       kj::FunctionParam<std::string()> expected) {
  auto mapping =
      PyDict_Check(value.ptr()) != 0
          ? py::reinterpret_borrow<py::object>(value)
          : containerOf(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr()), place,
                        expected, value);
  PyObject* items = PyDict_Items(mapping.ptr());
  if (items == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::list>(items);
}

// The element count of a list made from a Python iterable, which Cap'n Proto holds in 32 bits.
uint32_t checkedListSize(const py::list& values) {
  if (values.size() >= (size_t{1} << 32)) {
    throwError(PythonCapnpErrc::ValueError, "list size exceeds the maximum allowed size of 2^32.");
  }
  return static_cast<uint32_t>(values.size());
}

// ---- Scalars ----

// The UTF-8 bytes of a `str`, or the bytes of `bytes` or `bytearray`, viewed without a copy; the
// view is valid while `value` lives and is not changed.
std::string_view bytesOf(const py::handle& value, const Place& place) {
  PyObject* object = value.ptr();
  if (PyUnicode_Check(object) != 0) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
      PyErr_Clear();
      raiseUnconvertible(place, "a str that UTF-8 can encode (lone surrogates cannot be)", value);
    }
    return {data, static_cast<size_t>(size)};
  }
  if (PyBytes_Check(object) != 0) {
    return {PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))};
  }
  if (PyByteArray_Check(object) != 0) {
    return {PyByteArray_AS_STRING(object), static_cast<size_t>(PyByteArray_GET_SIZE(object))};
  }
  raiseUnconvertible(place, "str, bytes or bytearray", value);
}

capnp::Data::Reader asData(std::string_view bytes) {
  return {reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()};
}

capnp::Text::Reader asText(std::string_view text) {
  return {text.data(), text.size()};
}

template <typename T>
std::string expectationOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a bool";
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::is_same_v<T, float> ? "a number within the range of Float32" : "a number";
  } else {
    return fmt::format("an integer from {} to {}", std::numeric_limits<T>::min(),
                       std::numeric_limits<T>::max());
  }
}

// The binding library's converting caster, as for a field of that type; a value that it refuses, and
// a finite number beyond Float32's range (which would become infinite), is refused with code 2.
template <typename T>
capnp::DynamicValue::Reader castScalar(const py::handle& value, const Place& place) {
  py::detail::make_caster<std::conditional_t<std::is_same_v<T, float>, double, T>> caster;
  if (!caster.load(value, true)) {
    raiseUnconvertible(place, expectationOf<T>(), value);
  }
  if constexpr (std::is_same_v<T, float>) {
    const auto number = static_cast<double>(caster);
    const auto narrowed = static_cast<float>(number);
    if (std::isinf(narrowed) && std::isfinite(number)) {
      raiseUnconvertible(place, expectationOf<T>(), value);
    }
    return capnp::DynamicValue::Reader(narrowed);
  } else {
    return capnp::DynamicValue::Reader(static_cast<T>(caster));
  }
}

capnp::DynamicValue::Reader castPrimitive(Type::Which type, const py::handle& value, const Place& place) {
  switch (type) {
    case Type::BOOL:
      return castScalar<bool>(value, place);
    case Type::INT8:
      return castScalar<int8_t>(value, place);
    case Type::INT16:
      return castScalar<int16_t>(value, place);
    case Type::INT32:
      return castScalar<int32_t>(value, place);
    case Type::INT64:
      return castScalar<int64_t>(value, place);
    case Type::UINT8:
      return castScalar<uint8_t>(value, place);
    case Type::UINT16:
      return castScalar<uint16_t>(value, place);
    case Type::UINT32:
      return castScalar<uint32_t>(value, place);
    case Type::UINT64:
      return castScalar<uint64_t>(value, place);
    case Type::FLOAT32:
      return castScalar<float>(value, place);
    case Type::FLOAT64:
      return castScalar<double>(value, place);
    default:
      KJ_FAIL_ASSERT("not a primitive type", static_cast<int>(type));
  }
}

bool isPrimitive(Type::Which type) {
  return type >= Type::BOOL && type <= Type::FLOAT64;
}

// ---- Enums ----

// An enumerant by number: code 100 for any int that names none (negative, too large, beyond 16 bits).
capnp::DynamicEnum enumerantByNumber(const capnp::EnumSchema& schema, const py::handle& number) {
  int overflow = 0;
  const auto value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    throw py::error_already_set();
  }
  const auto enumerants = schema.getEnumerants();
  if (overflow != 0 || value < 0 || value >= static_cast<long long>(enumerants.size())) {
    // The number as int prints it, without running a subclass's own `__repr__`.
    const auto text = py::reinterpret_steal<py::str>(PyLong_Type.tp_repr(number.ptr()));
    throwError(PythonCapnpErrc::ValueError,
               "Unable to convert enum value {} to underlying structure. Enum value is out of range.",
               text.cast<std::string>());
  }
  return capnp::DynamicEnum(enumerants[static_cast<unsigned>(value)]);
}

capnp::DynamicEnum enumerantByName(const capnp::EnumSchema& schema, std::string_view name,
                                   const Place& place) {
  const std::string text(name);
  KJ_IF_MAYBE (enumerant, schema.findEnumerantByName(kj::StringPtr(text.c_str(), text.size()))) {
    return capnp::DynamicEnum(*enumerant);
  }
  throwError(PythonCapnpErrc::BadRequest,
             "Unable to convert {} to underlying structure. ({} has no enumerant \"{}\").", describe(place),
             python::unqualifiedNameOf(schema), name);
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

// Whether an enum value may be given by number: a field's may, a list element's may not.
enum class EnumNumbers { accepted, refused };

// A `DynamicEnum` of the target's enum is taken as it was read (a number that the schema does not
// name included), so that a value read from a message can be written into another; the enums are
// matched by id, since every loader of a schema holds it apart. One of another enum is taken by its
// enumerant's name, as the text of any other value is. Where `numbers` accepts them, an int (or
// bool) or an object with an int `value` attribute (a Python enum member) gives the number;
// otherwise a field takes the text of the value as the enumerant's name, a list element only a str
// or bytes.
capnp::DynamicEnum enumFromPython(const capnp::EnumSchema& schema, const py::handle& value,
                                  const Place& place, EnumNumbers numbers) {
  if (py::isinstance<python::DynamicEnumWrapper>(value)) {
    const auto read = value.cast<const python::DynamicEnumWrapper&>().getCapnpValue();
    if (read.getSchema().getProto().getId() == schema.getProto().getId()) {
      return {schema, read.getRaw()};
    }
    const py::str name(value);
    return enumerantByName(schema, bytesOf(name, place), place);
  }
  if (numbers == EnumNumbers::refused) {
    if (PyUnicode_Check(value.ptr()) == 0 && PyBytes_Check(value.ptr()) == 0) {
      raiseUnconvertible(place, "an enumerant name or a DynamicEnum", value);
    }
    return enumerantByName(schema, bytesOf(value, place), place);
  }
  if (PyLong_Check(value.ptr()) != 0) {
    return enumerantByNumber(schema, value);
  }
  if (py::hasattr(value, "value")) {
    const auto number = value.attr("value");
    if (PyLong_Check(number.ptr()) == 0) {
      raiseUnconvertible(place, "an enum member whose value is an int", value);
    }
    return enumerantByNumber(schema, number);
  }
  const py::str name(value);
  return enumerantByName(schema, bytesOf(name, place), place);
}

// ---- Structs, lists, capabilities ----
// The functions in this section write straight into their target and may leave it partly written
// when they fail; they are used where the target is fresh (a scratch message, a new root). The
// entry points at the end give writes into an existing message their all-or-nothing form.

void convertStructInput(std::string_view name, const py::handle& value, capnp::DynamicStruct::Builder target,
                        const MessageOwner& owner);
void convertListValue(const py::list& values, capnp::DynamicList::Builder target, const MessageOwner& owner);

// The text of a field name given as a dict key.
std::string_view fieldNameOf(const py::handle& key) {
  PyObject* object = key.ptr();
  if (PyUnicode_Check(object) == 0 && PyBytes_Check(object) == 0) {
    throwError(PythonCapnpErrc::RuntimeError,
               "Unable to convert python input. (field names must be str, got {}).", typeNameOf(key));
  }
  if (PyUnicode_Check(object) != 0) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
      PyErr_Clear();
      throwError(PythonCapnpErrc::RuntimeError,
                 "Unable to convert python input. (a field name holds characters that UTF-8 cannot encode).");
    }
    return {data, static_cast<size_t>(size)};
  }
  return {PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))};
}

// Writes every (key, value) pair of `items`, a snapshot list of tuples, in order.
void convertItems(const py::list& items, capnp::DynamicStruct::Builder target, const MessageOwner& owner) {
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
    const py::handle key(PyTuple_GET_ITEM(pair, 0));
    convertStructInput(fieldNameOf(key), PyTuple_GET_ITEM(pair, 1), target, owner);
  }
}

std::optional<std::complex<double>> complexOf(const py::handle& value) {
  py::detail::make_caster<std::complex<double>> caster;
  if (!caster.load(value, true)) {
    return std::nullopt;
  }
  return py::detail::cast_op<std::complex<double>>(caster);
}

void setComplex(capnp::DynamicStruct::Builder target, std::complex<double> number) {
  target.set("real", number.real());
  target.set("imag", number.imag());
}

// Writes `value` into `target`: a complex number into a `Complex`, a `DynamicStruct` field by field,
// anything else through `dict(value)`.
void convertStruct(const py::handle& value, capnp::DynamicStruct::Builder target, const Place& place,
                   const MessageOwner& owner) {
  const bool isComplex = python::isComplexStruct(target.getSchema());
  if (isComplex) {
    if (const auto number = complexOf(value)) {
      setComplex(target, *number);
      return;
    }
  }
  if (py::isinstance<python::DynamicStructWrapper>(value)) {
    const auto source = py::reinterpret_borrow<py::object>(value);
    auto& wrapper = source.cast<python::DynamicStructWrapper&>();
    for (const auto& name : wrapper.availableFields()) {
      const auto item = wrapper.get(name);
      convertStructInput(name, item, target, owner);
    }
    if (const auto member = wrapper.uncopiedUnionMember()) {
      // Null; clearing a union member makes it the active one.
      target.clear(target.getSchema().getFieldByName(kj::StringPtr(member->c_str(), member->size())));
    }
    return;
  }
  auto expected = [isComplex, schema = target.getSchema()] {
    return fmt::format("{}a dict or a DynamicStruct of {}", isComplex ? "a complex number, " : "",
                       python::unqualifiedNameOf(schema));
  };
  convertItems(snapshotItems(value, place, expected), target, owner);
}

// A capability of `schema` whose calls reach the Python function of `value`, a `Callback` of the
// message's own context.
capnp::DynamicCapability::Client callbackCapability(const py::handle& value, capnp::InterfaceSchema schema,
                                                    const Place& place, const MessageOwner& owner) {
  if (!py::isinstance<python::PythonCallback>(value)) {
    raiseUnconvertible(place, "a Callback", value);
  }
  auto callback = py::reinterpret_borrow<py::object>(value).cast<python::PythonCallback>();
  if (!callback.belongsTo(owner.context)) {
    throwError(PythonCapnpErrc::RuntimeError,
               "Unable to convert {} to underlying structure. (the Callback was registered on another "
               "context than the one this message belongs to).",
               describe(place));
  }
  return kj::heap<python::DynamicServer>(schema, owner.schemaKeepAlive, std::move(callback));
}

// A buffer that the bulk copy can read as it is, checked against lists of `schema`; none for a value
// that must go element by element. Strided one-dimensional buffers take the element road, where
// every item is read through Python at its true place.
std::optional<python::BufferInfoWrapper> bulkSource(const py::handle& value, capnp::ListSchema schema) {
  if (PyObject_CheckBuffer(value.ptr()) == 0) {
    return std::nullopt;
  }
  python::BufferInfoWrapper buffer(value);
  if (buffer.isStrided()) {
    return std::nullopt;
  }
  if (buffer.isSupportedBufferType()) {
    buffer.checkFits(schema);
    return buffer;
  }
  if (buffer.holdsElementsOf(schema)) {
    return buffer;
  }
  return std::nullopt;
}

// Copies `buffer` into the list of type `schema` that `init(size)` makes at the current level. The
// structs of a list (`Complex` numbers) lie one level below it, copied or not.
template <typename InitList>
void copyInBulk(const python::BufferInfoWrapper& buffer, capnp::ListSchema schema, InitList&& init) {
  const auto size = buffer.size();
  if (size > 0 && schema.getElementType().isStruct()) {
    const ConversionLevel elements;
  }
  buffer.copyToBuffer(init(size));
}

// Fills a list of type `schema`, initialised through `init(size)`, from `value`: in bulk from a
// buffer that allows it, otherwise item by item through `list(value)`.
template <typename InitList>
void fillList(const py::handle& value, capnp::ListSchema schema, const Place& place,
              const MessageOwner& owner, InitList&& init) {
  const ConversionLevel level;
  if (const auto buffer = bulkSource(value, schema)) {
    copyInBulk(*buffer, schema, init);
    return;
  }
  const auto items = snapshotList(value, place);
  convertListValue(items, init(checkedListSize(items)), owner);
}

// One element of a list, by the list's element type.
void convertElement(unsigned index, const py::handle& value, capnp::DynamicList::Builder target,
                    const MessageOwner& owner) {
  const auto place = elementPlace(index);
  const auto elementType = target.getSchema().getElementType();
  if (elementType.isList()) {
    fillList(value, elementType.asList(), place, owner,
             [&target, index](uint32_t size) { return target.init(index, size).as<capnp::DynamicList>(); });
    return;
  }
  const auto which = elementType.which();
  if (isPrimitive(which)) {
    target.set(index, castPrimitive(which, value, place));
    return;
  }
  switch (which) {
    case Type::VOID:
    case Type::ANY_POINTER:
      target.set(index, capnp::VOID);
      return;
    case Type::TEXT:
      target.set(index, asText(bytesOf(value, place)));
      return;
    case Type::DATA:
      target.set(index, asData(bytesOf(value, place)));
      return;
    case Type::ENUM:
      target.set(index, enumFromPython(elementType.asEnum(), value, place, EnumNumbers::refused));
      return;
    case Type::STRUCT: {
      const ConversionLevel level;
      convertStruct(value, target[index].as<capnp::DynamicStruct>(), place, owner);
      return;
    }
    case Type::INTERFACE:
      target.set(index, callbackCapability(value, elementType.asInterface(), place, owner));
      return;
    default:
      throwError(
          PythonCapnpErrc::RuntimeError,
          "Unable to convert to unknown capnp type for list. This indicates an outdated client version. "
          "Please update the client to the latest version.");
  }
}

void convertListValue(const py::list& values, capnp::DynamicList::Builder target, const MessageOwner& owner) {
  LogRecord(Severity::debug, "Using plain list to convert list.");
  for (unsigned i = 0; i < target.size(); ++i) {
    convertElement(i, PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i)), target, owner);
  }
}

// `None` leaves a field that is not Void as it was.
bool leavesAsItWas(const capnp::StructSchema::Field& field, const py::handle& value) {
  return value.is_none() && field.getType().which() != Type::VOID;
}

// The field that `value` is written into, or none when `leavesAsItWas`. Sized, so that a name with a
// NUL inside is an unknown name (a KJ error), not the part before the NUL.
kj::Maybe<capnp::StructSchema::Field> fieldToWrite(std::string_view name, const py::handle& value,
                                                   capnp::DynamicStruct::Builder target) {
  const std::string fieldName(name);
  const auto field = target.getSchema().getFieldByName(kj::StringPtr(fieldName.c_str(), fieldName.size()));
  if (leavesAsItWas(field, value)) {
    return nullptr;
  }
  return field;
}

// A field whose value is written in one step: primitives, text, data, enums and the rest.
void setSingleValueField(const capnp::StructSchema::Field& field, std::string_view name,
                         const py::handle& value, capnp::DynamicStruct::Builder target,
                         const MessageOwner& owner) {
  const auto place = fieldPlace(name);
  const auto type = field.getType();
  const auto which = type.which();
  if (isPrimitive(which)) {
    target.set(field, castPrimitive(which, value, place));
    return;
  }
  switch (which) {
    case Type::VOID:
      target.set(field, capnp::VOID);
      return;
    case Type::TEXT:
      target.set(field, asText(bytesOf(value, place)));
      return;
    case Type::DATA:
      target.set(field, asData(bytesOf(value, place)));
      return;
    case Type::ENUM:
      target.set(field, enumFromPython(type.asEnum(), value, place, EnumNumbers::accepted));
      return;
    case Type::INTERFACE:
      target.set(field, callbackCapability(value, type.asInterface(), place, owner));
      return;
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

void convertStructInput(std::string_view name, const py::handle& value, capnp::DynamicStruct::Builder target,
                        const MessageOwner& owner) {
  KJ_IF_MAYBE (field, fieldToWrite(name, value, target)) {
    const auto type = field->getType();
    if (type.isList()) {
      fillList(value, type.asList(), fieldPlace(name), owner, [&target, field](uint32_t size) {
        return target.init(*field, size).as<capnp::DynamicList>();
      });
    } else if (type.which() == Type::STRUCT) {
      const ConversionLevel level(*field);
      convertStruct(value, target.init(*field).as<capnp::DynamicStruct>(), fieldPlace(name), owner);
    } else {
      setSingleValueField(*field, name, value, target, owner);
    }
  }
}

// ---- All-or-nothing writes into an existing message ----
// A struct or a list that is converted piece by piece is built in a scratch message and copied in
// only once it is complete, so a failure half way leaves the message as it was. This also protects
// a value that is a view of the content it replaces (`s.f64s = s.f64s`, `s.inners = list(s.inners)`,
// an array over a buffer view): initialising the slot in place would zero that content before it is
// read. A buffer copied in bulk from memory outside the old list skips the scratch message: it is
// checked before the slot is touched, so nothing can fail once writing starts, and the common case
// of assigning a fresh array keeps its single copy.

template <typename InitList, typename SetList>
void writeList(const py::handle& value, capnp::ListSchema schema, capnp::DynamicList::Reader held,
               const Place& place, const MessageOwner& owner, InitList&& init, SetList&& set) {
  if (const auto buffer = bulkSource(value, schema);
      buffer && !buffer->overlaps(capnp::AnyList::Reader(held).getRawBytes())) {
    const ConversionLevel level;
    copyInBulk(*buffer, schema, init);
    return;
  }
  capnp::MallocMessageBuilder scratch;
  auto root = scratch.getRoot<capnp::AnyPointer>();
  fillList(value, schema, place, owner,
           [&root, &schema](uint32_t size) { return root.initAs<capnp::DynamicList>(schema, size); });
  set(root.asReader().getAs<capnp::DynamicList>(schema));
}

// `init()` gives the struct to write a complex number into directly; `apart(scratch)` makes an empty
// struct of the same type inside a scratch message, and `set(reader)` copies it in once built. The
// caller enters the struct's level.
template <typename InitStruct, typename MakeApart, typename SetStruct>
void writeStruct(const py::handle& value, capnp::StructSchema schema, const Place& place,
                 const MessageOwner& owner, InitStruct&& init, MakeApart&& apart, SetStruct&& set) {
  if (python::isComplexStruct(schema)) {
    if (const auto number = complexOf(value)) {
      setComplex(init(), *number);
      return;
    }
  }
  capnp::MallocMessageBuilder scratch;
  auto copy = apart(scratch);
  convertStruct(value, copy, place, owner);
  set(copy.asReader());
}

// Copies the group `from` into `to`, a group just cleared, member by member as Cap'n Proto's own
// group copy does, but keeping a null pointer null: Cap'n Proto writes the active union member
// whatever it holds, so that a null one would read back as an empty text, list or struct.
void copyGroup(capnp::DynamicStruct::Reader from, capnp::DynamicStruct::Builder to) {
  const auto copyMember = [&from, &to](capnp::StructSchema::Field member) {
    if (member.getProto().isGroup()) {
      copyGroup(from.get(member).as<capnp::DynamicStruct>(), to.init(member).as<capnp::DynamicStruct>());
    } else if (from.has(member, capnp::HasMode::NON_NULL)) {
      to.set(member, from.get(member));
    } else {
      to.clear(member);  // null, and made the active member when it is one of the union's
    }
  };
  KJ_IF_MAYBE (member, from.which()) {
    copyMember(*member);
  }
  for (const auto member : from.getSchema().getNonUnionFields()) {
    copyMember(member);
  }
}

// The words that the lists, texts and data among the top-level `values` of a struct of `schema`
// will take beyond the struct itself: a buffer for a list field, a str for a Text field, bytes or
// bytearray for a Data field. Anything else (nested structs, sequences, keys that name no field) is
// left to the message's growth. Reads sizes only: no user code runs and nothing fails, so the
// conversion that follows reports whatever is wrong.
uint64_t bulkWords(const py::dict& values, capnp::StructSchema schema) {
  uint64_t words = 0;
  for (const auto& [key, value] : values) {
    Py_ssize_t nameSize = 0;
    const char* name =
        PyUnicode_Check(key.ptr()) != 0 ? PyUnicode_AsUTF8AndSize(key.ptr(), &nameSize) : nullptr;
    if (name == nullptr) {
      PyErr_Clear();
      continue;
    }
    KJ_IF_MAYBE (field, schema.findFieldByName(kj::StringPtr(name, static_cast<size_t>(nameSize)))) {
      const auto type = field->getType();
      PyObject* object = value.ptr();
      Py_ssize_t bytes = 0;
      if (type.isList() && PyObject_CheckBuffer(object) != 0) {
        Py_buffer view;
        if (PyObject_GetBuffer(object, &view, PyBUF_ND) != 0) {
          PyErr_Clear();
          continue;
        }
        bytes = view.len;
        PyBuffer_Release(&view);
      } else if (type.isText() && PyUnicode_Check(object) != 0) {
        bytes = PyUnicode_GET_LENGTH(object) + 1;  // at least one byte per code point, and the NUL
      } else if (type.isData() && PyBytes_Check(object) != 0) {
        bytes = PyBytes_GET_SIZE(object);
      } else if (type.isData() && PyByteArray_Check(object) != 0) {
        bytes = PyByteArray_GET_SIZE(object);
      }
      // One word more for the tag of a list of structs.
      words += bytes == 0 ? 0 : (static_cast<uint64_t>(bytes) + 7) / 8 + 1;
    }
  }
  return words;
}

}  // namespace

void CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(const py::dict& values,
                                                         capnp::DynamicStruct::Builder target,
                                                         unsigned targetLevel, const MessageOwner& owner) {
  const py::gil_scoped_acquire gil;
  const python::RunsPythonCodeScope runsPythonCode;
  try {
    const ConversionTarget at(targetLevel);
    const auto items =
        snapshotItems(values, fieldPlace("python input"), [] { return std::string("a dict"); });
    convertItems(items, target, owner);
  } catch (const kj::Exception& e) {
    if (python::isOutOfMemory(e)) {
      throw;  // not the input's fault: it reaches Python as the lack of memory it is
    }
    LogRecord(Severity::error, "Error converting python object: {}", descriptionOf(e));
    throwError(PythonCapnpErrc::RuntimeError, "Unable to convert python input. ({}).", descriptionOf(e));
  }
}

void CapnpTrait<python::PyHandle, capnp::DynamicStruct>::toCapnp(
    const python::PyHandle& values, capnp::StructSchema schema,
    kj::FunctionParam<capnp::DynamicStruct::Builder(uint64_t)> makeTarget, const MessageOwner& owner) {
  bool converted = false;
  values.visit([&converted, schema, &makeTarget, &owner](const py::handle& object) {
    // Always a new dict that nothing else can reach, so user code run by the conversion
    // (`__index__`, `__iter__`) cannot change the entries while they are walked.
    const py::dict copy =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(object);
    CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(copy, makeTarget(bulkWords(copy, schema)),
                                                        python::rpcPayloadLevel, owner);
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

void structElementToCapnp(capnp::StructSchema::Field field, const py::handle& value,
                          capnp::DynamicStruct::Builder target, unsigned targetLevel,
                          const MessageOwner& owner) {
  const python::RunsPythonCodeScope runsPythonCode;
  if (!leavesAsItWas(field, value)) {
    python::checkNoCapabilityReplaced(target.asReader(), field);
    const ConversionTarget at(targetLevel);
    const auto type = field.getType();
    const auto name = python::nameOf(field.getProto().getName());
    const auto place = fieldPlace(name);
    if (type.isList()) {
      const auto held = target.has(field, capnp::HasMode::NON_NULL)
                            ? target.asReader().get(field).as<capnp::DynamicList>()
                            : capnp::DynamicList::Reader();
      writeList(
          value, type.asList(), held, place, owner,
          [&target, field](uint32_t size) { return target.init(field, size).as<capnp::DynamicList>(); },
          [&target, field](capnp::DynamicList::Reader list) { target.set(field, list); });
    } else if (type.which() == Type::STRUCT) {
      // Built inside a struct laid out like the target, since a group exists only inside its
      // parent. The target may itself be a group, which cannot be a message's root: its layout is
      // taken as a plain struct of its sizes (a group's fields lie within them).
      const ConversionLevel level(field);
      writeStruct(
          value, type.asStruct(), place, owner,
          [&target, field]() { return target.init(field).as<capnp::DynamicStruct>(); },
          [&target, field](capnp::MallocMessageBuilder& scratch) {
            const auto schema = target.getSchema();
            const auto sizes = schema.getProto().getStruct();
            auto parent = scratch.getRoot<capnp::AnyPointer>()
                              .initAsAnyStruct(sizes.getDataWordCount(), sizes.getPointerCount())
                              .as<capnp::DynamicStruct>(schema);
            return parent.init(field).as<capnp::DynamicStruct>();
          },
          [&target, field](capnp::DynamicStruct::Reader copy) {
            if (field.getProto().isGroup()) {
              copyGroup(copy, target.init(field).as<capnp::DynamicStruct>());
            } else {
              target.set(field, copy);
            }
          });
    } else {
      setSingleValueField(field, name, value, target, owner);
    }
  }
}

void listElementToCapnp(unsigned index, const py::handle& value, capnp::DynamicList::Builder target,
                        unsigned targetLevel, const MessageOwner& owner) {
  const python::RunsPythonCodeScope runsPythonCode;
  python::checkNoCapabilityReplaced(target.asReader(), index);
  const ConversionTarget at(targetLevel);
  const auto elementType = target.getSchema().getElementType();
  const auto place = elementPlace(index);
  if (elementType.isList()) {
    writeList(
        value, elementType.asList(), target.asReader()[index].as<capnp::DynamicList>(), place, owner,
        [&target, index](uint32_t size) { return target.init(index, size).as<capnp::DynamicList>(); },
        [&target, index](capnp::DynamicList::Reader list) { target.set(index, list); });
  } else if (elementType.which() == Type::STRUCT) {
    const auto schema = elementType.asStruct();
    const ConversionLevel level;
    writeStruct(
        value, schema, place, owner,
        [&target, index]() { return target[index].as<capnp::DynamicStruct>(); },
        [&schema](capnp::MallocMessageBuilder& scratch) {
          return scratch.getRoot<capnp::AnyPointer>().initAs<capnp::DynamicStruct>(schema);
        },
        [&target, index](capnp::DynamicStruct::Reader copy) { target.set(index, copy); });
  } else {
    convertElement(index, value, target, owner);
  }
}

}  // namespace vornak
