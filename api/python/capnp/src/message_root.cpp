/*
 * Turns Cap'n Proto values into Python objects: scalars, text and data become native objects,
 * while structs and lists become wrappers that share ownership of the message.
 * `dynamicValueToPython` handles one value, passing capabilities to the registry and the rest to
 * `convert`. `createRoot` first ties the message's release to the worker, then either wraps the
 * root or unwraps a result struct into its value or an exception. A wrapper gets a builder just
 * where taking one leaves the message's layout alone. The functions that make Python objects need
 * the GIL.
 */
#include "api/python/capnp/src/message_root.h"

#include "api/python/capnp/src/buffer_view_parsing.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/owning_process.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "api/python/capnp/src/value_limits.h"
#include "core/exception.h"
#include "core/exception_reporting.h"
#include "logging/src/logger.h"

#include <capnp/any.h>
#include <fmt/format.h>
#include <pybind11/complex.h>

#include <complex>
#include <exception>
#include <type_traits>
#include <utility>

namespace vornak::python {
namespace {

namespace py = pybind11;
using logging::Severity;
using logging::detail::LogRecord;

// Type id by which the result struct is recognised. A generic struct has the same id whatever its
// type arguments, so one number covers each use.
constexpr uint64_t resultStructId = 0xbab0f33e1934323d;

// The deleter of a root message's shared pointer: when the last view goes, the message is handed to
// the context to be released on the worker, so that capabilities inside it die there; without a
// (living) context it is released where the last view dropped. In a process forked from the one
// that made it the message is leaked: its capabilities belong to the parent's worker, and releasing
// them would write to the parent's connections.
struct HandBackToWorker {
  SharedMessage inner;
  // Weak, so that a message still held by Python does not keep the context alive.
  std::weak_ptr<CapabilityClientRegistry> registry;
  OwningProcess process;

  void operator()(EasyMessage<capnp::DynamicStruct>* /*same object as inner*/) noexcept {
    // Moved into a local so that the reference is given up when this call ends. Left in `inner`,
    // it would live as long as the control block, which a remaining weak pointer can keep for much
    // longer.
    auto message = std::move(inner);
    if (!process.isCurrent()) {
      [[maybe_unused]] auto* leaked = new SharedMessage(std::move(message));
      return;
    }
    if (const auto context = registry.lock()) {
      context->destroyRootOnWorkerThread(std::move(message));
    }
  }
};

// The wrapper is moved into the new Python object, which then owns it; no second wrapper is left
// behind.
template <typename Wrapper>
py::object toPython(Wrapper&& wrapper) {
  return py::cast(std::forward<Wrapper>(wrapper), py::return_value_policy::move);
}

py::object capabilityToPython(ValueSlot slot, const SharedMessage& message,
                              const std::weak_ptr<CapabilityClientRegistry>& registry) {
  // The lock keeps the context alive during the registration. The message goes along because the
  // client made from it needs it.
  const auto context = registry.lock();
  if (!context) {
    throwError(PythonCapnpErrc::Internal,
               "Unable to create capability client. Underlying context is no longer available.");
  }
  return context->registerCapabilityClient(slot, message);
}

// The builder of a struct or list `value` when taking it leaves the message as it is.
template <typename T>
kj::Maybe<typename T::Builder> builderInPlace(
    capnp::DynamicValue::Reader value,
    kj::FunctionParam<kj::Maybe<capnp::DynamicValue::Builder>()>& builderOf) {
  // `builderOf` is called just after this check has passed, since asking for a builder can itself
  // move the value. It may still return nothing, for instance when the message is read-only.
  if (buildsInPlace(value)) {
    KJ_IF_MAYBE (writer, builderOf()) {
      return writer->as<T>();
    }
  }
  return nullptr;
}

// Tells whether the stored struct is at least as large as its schema wants. With 2 data words and
// 1 pointer wanted, 16 data bytes are needed; a struct written under an older schema with 1 word
// has 8 and does not fit. Cap'n Proto would copy such a struct to a larger place when asked for
// its builder.
bool structFits(capnp::AnyStruct::Reader stored, capnp::StructSchema schema) {
  const auto wanted = schema.getProto().getStruct();
  return stored.getDataSection().size() >= size_t{wanted.getDataWordCount()} * sizeof(capnp::word) &&
         stored.getPointerSection().size() >= wanted.getPointerCount();
}

// The path of a view of the value at `place`, kept only while the message is read-only.
SharedPath pathTo(const ValueStep& place, const SharedMessage& message) {
  if (!message->isReadOnly()) {
    return nullptr;
  }
  return std::make_shared<const ValuePath>(ValuePath{place.holder, place.step});
}

py::object convert(capnp::DynamicValue::Reader value,
                   kj::FunctionParam<kj::Maybe<capnp::DynamicValue::Builder>()>& builderOf,
                   const ValueName& name, const ValueStep& place, const SharedMessage& message,
                   const std::weak_ptr<CapabilityClientRegistry>& registry) {
  switch (value.getType()) {
    case capnp::DynamicValue::VOID:
      return py::none();
    case capnp::DynamicValue::BOOL:
      return py::bool_(value.as<bool>());
    case capnp::DynamicValue::INT:
      // Signed and unsigned values are read separately, so that a UInt64 above the Int64 range,
      // such as 2^64 - 1, keeps its value.
      return py::int_(value.as<int64_t>());
    case capnp::DynamicValue::UINT:
      return py::int_(value.as<uint64_t>());
    case capnp::DynamicValue::FLOAT:
      return py::float_(value.as<double>());
    case capnp::DynamicValue::TEXT: {
      // All of the stored text, NUL bytes included.
      const auto text = value.as<capnp::Text>();
      // Checked before decoding so that the error can name the field or list element and the
      // offset of the bad byte.
      if (const auto offset = invalidUtf8Offset({text.begin(), text.size()})) {
        raiseInvalidText(name.describe(), *offset);
      }
      PyObject* decoded = PyUnicode_DecodeUTF8(text.begin(), static_cast<Py_ssize_t>(text.size()), nullptr);
      if (decoded == nullptr) {
        throw py::error_already_set();
      }
      // The decoder returned a new reference, which is taken over without raising the count again.
      return py::reinterpret_steal<py::object>(decoded);
    }
    case capnp::DynamicValue::DATA: {
      const auto data = value.as<capnp::Data>();
      // `py::bytes` copies the data, so the result does not depend on the message.
      return py::bytes(reinterpret_cast<const char*>(data.begin()), data.size());
    }
    case capnp::DynamicValue::LIST: {
      const auto list = value.as<capnp::DynamicList>();
      auto builder = builderInPlace<capnp::DynamicList>(value, builderOf);
      if (DynamicListBufferWrapper::supportsBufferView(list)) {
        return toPython(
            DynamicListBufferWrapper(message, list, builder, pathTo(place, message), place.level, registry));
      }
      return toPython(
          DynamicListWrapper(message, list, builder, pathTo(place, message), place.level, registry));
    }
    case capnp::DynamicValue::ENUM:
      return toPython(DynamicEnumWrapper(message, value.as<capnp::DynamicEnum>()));
    case capnp::DynamicValue::STRUCT: {
      const auto object = value.as<capnp::DynamicStruct>();
      // Becomes a native `complex`, a copy: changing it in Python has no effect on the message.
      if (isComplexStruct(object.getSchema())) {
        return py::cast(
            std::complex<double>(object.get("real").as<double>(), object.get("imag").as<double>()));
      }
      return DynamicStructWrapper::createChild(message, object,
                                               builderInPlace<capnp::DynamicStruct>(value, builderOf),
                                               pathTo(place, message), place.level, registry);
    }
    // There is no type to convert by, so the result is `None` whatever the pointer holds.
    case capnp::DynamicValue::ANY_POINTER:
      return py::none();
    // Capabilities do not get here from `dynamicValueToPython`, which sends slots of an interface
    // type to the registry.
    default: {
      const auto kind = static_cast<unsigned>(value.getType());
      LogRecord(Severity::error) << "Received unknown capnp type " << std::to_string(kind);
      throwError(
          PythonCapnpErrc::Unimplemented,
          "Encountered unkown capnp type \"{}\", while converting capnp object to Python. This usually "
          "indicates a outdated client. Please update the client to the latest Kaltra release.",
          kind);
      __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
    }
  }
}

// What the Python object of `value` (absent: a capability), read for `name`, takes: the failure's
// text when Python has no room for it.
std::string roomFor(kj::Maybe<capnp::DynamicValue::Reader> value, const ValueName& name) {
  // An empty field name marks a list element. A 5-byte text in field `name` gives "no room for a
  // str of 5 bytes of UTF-8 for field name."
  const auto place = name.field.empty() ? fmt::format("list element {}", name.index)
                                        : fmt::format("field {}", name.field);
  KJ_IF_MAYBE (read, value) {
    switch (read->getType()) {
      case capnp::DynamicValue::TEXT:
        return fmt::format("no room for a str of {} bytes of UTF-8 for {}.", read->as<capnp::Text>().size(),
                           place);
      case capnp::DynamicValue::DATA:
        return fmt::format("no room for a bytes object of {} bytes for {}.", read->as<capnp::Data>().size(),
                           place);
      default:
        break;
    }
  }
  return fmt::format("no room for the Python value of {}.", place);
}

// The generic result's `ok` value, its `err` raised, or (for a member the schema does not know) the
// result struct itself.
// `resultPath` is the result struct's own path (while the message is read-only), `resultLevel` its
// level.
py::object unwrapResult(capnp::DynamicStruct::Reader result, kj::Maybe<capnp::DynamicStruct::Builder> builder,
                        const SharedPath& resultPath, unsigned resultLevel, const SharedMessage& message,
                        const std::weak_ptr<CapabilityClientRegistry>& registry) {
  KJ_IF_MAYBE (member, result.which()) {
    // The member with index 0 is the `ok` value; any other known member is taken as the error and
    // must be a struct. `which` gives nothing when the stored discriminant is unknown to the
    // schema.
    if (member->getIndex() == 0) {
      return dynamicValueToPython(
          ValueSlot(result, *member),
          [&builder, member]() -> kj::Maybe<capnp::DynamicValue::Builder> {
            KJ_IF_MAYBE (writer, builder) {
              return writer->get(*member);
            }
            return nullptr;
          },
          ValueName{"ok"}, ValueStep{resultPath, member->getIndex(), levelOf(*member, resultLevel)}, message,
          registry);
    }
    rethrowError(result.get(*member).as<capnp::DynamicStruct>());
  }
  LogRecord(Severity::error, "Tried to unwrap a struct that is not a result struct.");
  return DynamicStructWrapper::createChild(message, result, builder, resultPath, resultLevel, registry);
}

// A root whose single non-union field is a struct field "result" of the generic result type.
kj::Maybe<capnp::StructSchema::Field> resultFieldOf(capnp::DynamicStruct::Reader root) {
  const auto fields = root.getSchema().getNonUnionFields();
  if (fields.size() != 1) {
    return nullptr;
  }
  const auto field = fields[0];
  // The type is checked before the field is read below, since `as<DynamicStruct>` would throw on a
  // field that is not a struct.
  if (field.getProto().getName() != "result" || !field.getType().isStruct()) {
    return nullptr;
  }
  if (root.get(field).as<capnp::DynamicStruct>().getSchema().getProto().getId() != resultStructId) {
    return nullptr;
  }
  return field;
}

}  // namespace

SharedMessage marshalDestructionToWorkerThread(SharedMessage message,
                                               const std::weak_ptr<CapabilityClientRegistry>& registry) {
  // With no context to hand it to, the message goes where its last reference drops without help.
  const std::weak_ptr<CapabilityClientRegistry> none;
  // The two comparisons single out a pointer that was never given a context. One whose context has
  // died still has its control block, so it passes on and gets the deleter, which also looks at
  // the process.
  if (!registry.owner_before(none) && !none.owner_before(registry)) {
    return message;
  }
  // Already wrapped, so a second deleter around the first is avoided.
  if (std::get_deleter<HandBackToWorker>(message) != nullptr) {
    return message;
  }
  // Read before the move below, which empties `message`. The new pointer points at the same
  // object, and the deleter's `inner` keeps that object alive.
  auto* raw = message.get();
  return SharedMessage(raw, HandBackToWorker{std::move(message), registry, OwningProcess()});
}

// Goes by the declared type and reads nothing from the message, so a null capability counts too.
bool ValueSlot::holdsCapability() const {
  return std::visit(
      [](const auto& slot) {
        if constexpr (std::is_same_v<std::decay_t<decltype(slot)>, Field>) {
          return slot.field.getType().isInterface();
        } else {
          return slot.holder.getSchema().getElementType().isInterface();
        }
      },
      holder);
}

capnp::DynamicValue::Reader ValueSlot::read() const {
  return std::visit(
      [](const auto& slot) -> capnp::DynamicValue::Reader {
        if constexpr (std::is_same_v<std::decay_t<decltype(slot)>, Field>) {
          return slot.holder.get(slot.field);
        } else {
          return slot.holder[slot.index];
        }
      },
      holder);
}

std::string ValueName::describe() const {
  return field.empty() ? fmt::format("List element {}", index) : fmt::format("Field \"{}\"", field);
}

bool buildsInPlace(capnp::DynamicValue::Reader value) {
  switch (value.getType()) {
    case capnp::DynamicValue::STRUCT: {
      const auto object = value.as<capnp::DynamicStruct>();
      return structFits(object, object.getSchema());
    }
    case capnp::DynamicValue::LIST: {
      const auto list = value.as<capnp::DynamicList>();
      // An empty list has no first element for the size check below, so it gets no builder.
      if (list.size() == 0) {
        return false;
      }
      const auto elementType = list.getSchema().getElementType();
      if (elementType.isList() || elementType.which() != capnp::schema::Type::STRUCT) {
        return true;
      }
      // A list of structs may be stored in a plainer encoding, which would have to be rewritten
      // for a builder. In the inline composite encoding the elements share one size, so measuring
      // the first is enough.
      return capnp::AnyList::Reader(list).getElementSize() == capnp::ElementSize::INLINE_COMPOSITE &&
             structFits(list[0].as<capnp::DynamicStruct>(), elementType.asStruct());
    }
    default:
      return false;
  }
}

py::object dynamicValueToPython(ValueSlot slot,
                                kj::FunctionParam<kj::Maybe<capnp::DynamicValue::Builder>()> builderOf,
                                ValueName name, ValueStep place, const SharedMessage& message,
                                const std::weak_ptr<CapabilityClientRegistry>& registry) {
  // Read outside the guard: a damaged message fails with KJ's own error, as any read of it does. A
  // capability is read by the worker.
  kj::Maybe<capnp::DynamicValue::Reader> value;
  // For a capability `value` stays empty, which is how both lambdas below recognise it.
  if (!slot.holdsCapability()) {
    value = slot.read();
  }
  try {
    return namingLackOfMemory([&value, &name] { return roomFor(value, name); },
                              [&value, &builderOf, &name, &place, &message, &registry, &slot] {
                                KJ_IF_MAYBE (read, value) {
                                  return convert(*read, builderOf, name, place, message, registry);
                                }
                                return capabilityToPython(slot, message, registry);
                              });
  } catch (const Exception&) {
    // These errors already carry their code and text. Whatever else is thrown inside the guard is
    // turned into `Unimplemented`, with the original text in parentheses.
    throw;
  } catch (...) {
    throwError(
        PythonCapnpErrc::Unimplemented,
        "Error converting capnp object to Python. This usually indicates a outdated client. Please update "
        "the client to the latest Kaltra release. ({})",
        extractMessage(std::current_exception()));
    __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
  }
}

py::bytes packedBytesOf(const EasyMessage<capnp::DynamicStruct>& message) {
  return namingLackOfMemory(
      [&message] {
        return fmt::format("no room for the packed bytes of a message of {} words.",
                           message.getReader().totalSize().wordCount);
      },
      [&message] {
        py::bytes packed;
        // The callback is lent the bytes without owning them, so they are copied into the Python
        // object before it returns.
        message.withPackedBytes([&packed](kj::ArrayPtr<const kj::byte> bytes) {
          packed = py::bytes(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
        });
        return packed;
      });
}

py::object DynamicStructWrapper::createRoot(SharedMessage message,
                                            std::weak_ptr<CapabilityClientRegistry> registry) {
  // Done before any view is made, so that the views share the pointer with the deleter and the
  // last one to go triggers it, whichever that is.
  auto wrapped = marshalDestructionToWorkerThread(std::move(message), registry);
  const auto root = wrapped->getReader();
  KJ_IF_MAYBE (field, resultFieldOf(root)) {
    const auto result = root.get(*field).as<capnp::DynamicStruct>();
    kj::Maybe<capnp::DynamicStruct::Builder> builder = nullptr;
    // The way to the result's builder leads through the root's, so both structs have to fit their
    // schemas. If either does not, or the message is read-only, the result is unwrapped from its
    // reader alone.
    if (!wrapped->isReadOnly() && buildsInPlace(root) && buildsInPlace(result)) {
      builder = wrapped->getBuilder().get(*field).as<capnp::DynamicStruct>();
    }
    const SharedPath rootPath;
    const auto resultLevel = levelOf(*field, rootLevel);
    return unwrapResult(result, builder, pathTo(ValueStep{rootPath, field->getIndex(), resultLevel}, wrapped),
                        resultLevel, wrapped, registry);
  }
  return toPython(DynamicStructWrapper(std::move(wrapped), std::move(registry)));
}

// Does no wrapping of its own: the deleter attached in `createRoot` comes along with a `message`
// taken from there.
py::object DynamicStructWrapper::createChild(SharedMessage message, capnp::DynamicStruct::Reader reader,
                                             kj::Maybe<capnp::DynamicStruct::Builder> builder,
                                             SharedPath path, unsigned level,
                                             std::weak_ptr<CapabilityClientRegistry> registry) {
  return toPython(DynamicStructWrapper(std::move(message), reader, builder, std::move(path), level,
                                       std::move(registry)));
}

py::object DynamicStructWrapper::unwrap() {
  // Anything other than a result struct is returned as a new wrapper over the same message, with
  // no error.
  if (getCapnpId() != resultStructId) {
    return toPython(DynamicStructWrapper(*this));
  }
  current();
  return unwrapResult(reader, builder, path, level, message, registry);
}

}  // namespace vornak::python
