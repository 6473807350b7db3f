/*
 * Gives Python live views of the structs, lists and enums in a Cap'n Proto message. The views
 * share the message, and a struct or list view keeps a reader, a builder where values can be
 * changed in place, and a cache of the children it has handed out. Reads first bring the reader up
 * to date, because the first write to a read-only message makes it writable and the values have to
 * be found again by their path from the root. Writes make the message writable, let the cached
 * views of the old value find their places, store the new value and then drop those views from the
 * cache.
 */
#include "api/python/capnp/src/dynamic_value_wrapper.h"

#include "api/python/capnp/src/buffer_view_parsing.h"
#include "api/python/capnp/src/capability_scan.h"
#include "api/python/capnp/src/dynamic_input.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/message_root.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "api/python/capnp/src/schema_loader.h"
#include "api/python/capnp/src/value_limits.h"
#include "core/exception.h"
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
      fmt::format(FMT_STRING("{} has no field named \"{}\"."), unqualifiedNameOf(schema), name));
}

// A view's cached children, handed to `releaseNestedViews` so that a deep chain of views is not
// released recursively.
template <typename Children>
void releaseChildViews(Children& children) {
  // The objects are moved out, which leaves null objects in the cache: this suits a view that is
  // being destroyed, not one that will be read again.
  std::vector<py::object> views;
  views.reserve(children.size());
  for (auto& entry : children) {
    views.push_back(std::move(entry.second));
  }
  releaseNestedViews(std::move(views));
}

bool isStructField(const capnp::StructSchema::Field& field) {
  return field.getType().isStruct();
}
bool isListField(const capnp::StructSchema::Field& field) {
  return field.getType().isList();
}

// JSON with every double quote turned into a single quote, as the values print in Python.
std::string singleQuoted(std::string text) {
  // Quotes inside texts change as well: {"a":"x\"y"} becomes {'a':'x\'y'}. The result is for
  // display, not for parsing back.
  std::replace(text.begin(), text.end(), '"', '\'');
  return text;
}

template <typename Reader>
std::string encodableJson(Reader value) {
  // The check comes first, so that a value it refuses throws before any encoding starts.
  checkEncodable(value);
  return vornak::toJson(value, false);
}

// These descriptions go into the out-of-memory message. They use just the type name or the element
// count, since the content itself may be what found no room.
std::string describe(capnp::DynamicStruct::Reader value) {
  return fmt::format("a {} struct", value.getSchema().getShortDisplayName().cStr());
}

std::string describe(capnp::DynamicList::Reader value) {
  return fmt::format("a list of {} elements", value.size());
}

// The JSON text of `value` as a new Python `str`, with single quotes (what `str()` shows) when
// `quoted`. Python and the text alike may find no room for a large value: that `MemoryError` names
// the text.
template <typename Reader>
py::str textForm(Reader value, bool quoted) {
  return namingLackOfMemory([&value] { return fmt::format("no room for the text of {}.", describe(value)); },
                            [&value, quoted] {
                              std::string text = encodableJson(value);
                              if (quoted) {
                                text = singleQuoted(std::move(text));
                              }
                              return py::str(text);
                            });
}

// `what` is "struct" or "list" and fills both places in the message.
[[noreturn]] void raiseReadOnly(std::string_view what) {
  throwError(
      PythonCapnpErrc::BadRequest,
      "This {0} cannot be changed in place: it is stored in the smaller layout of an older schema. Assign "
      "the whole {0} to its field instead.",
      what);
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

// A value of a message, with its builder when its holder has one and taking it leaves the message
// as it is.
struct Located {
  capnp::DynamicValue::Reader reader;
  // Null when the holder has no builder itself or when the value is not laid out for building in
  // place; a value without a builder passes none on to what lies below it.
  kj::Maybe<capnp::DynamicValue::Builder> builder;
};

// The value at `path` in `message`, which is writable; a null path is the root struct.
Located locate(EasyMessage<capnp::DynamicStruct>& message, const ValuePath* path) {
  // Recurses up the parents to the root and then takes one step down per level. For element 5 of
  // the list in root field 2, the path is step 5 with parent step 2, whose parent is null: root,
  // then field 2, then element 5.
  if (path == nullptr) {
    const auto root = message.getReader();
    // Taking the builder of a struct stored in a smaller layout makes Cap'n Proto copy it to a
    // larger place, which would leave existing readers at the old one. So such a root is given as
    // a reader alone.
    if (!buildsInPlace(root)) {
      return {root, nullptr};
    }
    return {root, capnp::DynamicValue::Builder(message.getBuilder())};
  }
  auto holder = locate(message, path->parent.get());
  if (holder.reader.getType() == capnp::DynamicValue::STRUCT) {
    const auto object = holder.reader.as<capnp::DynamicStruct>();
    // The step of a struct is the field's index in the schema, as `DynamicStructWrapper::get`
    // stores it, so it does not depend on which fields are set.
    const auto field = object.getSchema().getFields()[path->step];
    const auto value = object.get(field);
    KJ_IF_MAYBE (writer, holder.builder) {
      if (buildsInPlace(value)) {
        return {value, writer->as<capnp::DynamicStruct>().get(field)};
      }
    }
    return {value, nullptr};
  }
  const auto value = holder.reader.as<capnp::DynamicList>()[path->step];
  KJ_IF_MAYBE (writer, holder.builder) {
    if (buildsInPlace(value)) {
      return {value, writer->as<capnp::DynamicList>()[path->step]};
    }
  }
  return {value, nullptr};
}

// Takes a view's `reader` and `builder` of a `T` anew by its `path` when `message` has become
// writable since `generation`, the message's generation when they were taken.
template <typename T>
void takeAnew(EasyMessage<capnp::DynamicStruct>& message, const SharedPath& path, typename T::Reader& reader,
              kj::Maybe<typename T::Builder>& builder, unsigned& generation) {
  // The usual case costs one comparison; the walk from the root is needed once per view after the
  // message has become writable.
  if (generation == message.generation()) {
    return;
  }
  auto located = locate(message, path.get());
  reader = located.reader.as<T>();
  // Cleared first, because the value may have no builder at its new place, and a builder left from
  // before must not be written through.
  builder = nullptr;
  KJ_IF_MAYBE (writer, located.builder) {
    builder = writer->as<T>();
  }
  generation = message.generation();
}

// Makes a read-only message writable, so that the views of it take their places in the builder.
void makeWritable(EasyMessage<capnp::DynamicStruct>& message) {
  if (message.isReadOnly()) {
    // Called for its effect alone. The message's generation moves on with it, which is how views
    // notice at their next `current()` that they must take their places anew.
    message.getBuilder();
  }
}

// A `Callback` written through a view is served by the view's context, with the message's schema.
MessageOwner ownerOf(const SharedMessage& message, const std::weak_ptr<CapabilityClientRegistry>& registry) {
  return MessageOwner{registry, message->keepAlive()};
}

}  // namespace

// ---- DynamicStructWrapper ----

DynamicStructWrapper::DynamicStructWrapper(SharedMessage message, capnp::DynamicStruct::Reader reader,
                                           kj::Maybe<capnp::DynamicStruct::Builder> builder, SharedPath path,
                                           unsigned level, std::weak_ptr<CapabilityClientRegistry> registry)
    : message(std::move(message)),
      reader(reader),
      builder(builder),
      generation(this->message->generation()),
      path(std::move(path)),
      level(level),
      registry(std::move(registry)),
      isRoot(false) {}

// The path stays null, which `locate` reads as the root struct. A root in a smaller layout starts
// without a builder; `writable()` takes one at the first write.
DynamicStructWrapper::DynamicStructWrapper(SharedMessage message,
                                           std::weak_ptr<CapabilityClientRegistry> registry)
    : message(std::move(message)),
      reader(this->message->getReader()),
      generation(this->message->generation()),
      level(rootLevel),
      registry(std::move(registry)),
      isRoot(true) {
  // A builder would make a read-only message writable.
  if (!this->message->isReadOnly() && buildsInPlace(reader)) {
    builder = this->message->getBuilder();
  }
}

// Once the delegated constructor has finished, the object counts as constructed: when a keyword
// argument below fails, the destructor still runs and releases the children cached so far. The
// registry is empty, as no context stands behind a struct made this way.
DynamicStructWrapper::DynamicStructWrapper(const SchemaLoaderWrapper& loader, unsigned long long structId,
                                           const py::kwargs& kwargs)
    : DynamicStructWrapper(std::make_shared<EasyMessage<capnp::DynamicStruct>>(
                               loader.getStructSchema(structId), loader.getImpl()),
                           std::weak_ptr<CapabilityClientRegistry>{}) {
  // A new message: its root is made now, as every message that Python builds has one.
  writable();
  // A snapshot: user code run by a conversion may change the dict.
  PyObject* snapshot = PyDict_Items(kwargs.ptr());
  // Python has set its error already; it is passed on as it is.
  if (snapshot == nullptr) {
    throw py::error_already_set();
  }
  const auto items = py::reinterpret_steal<py::list>(snapshot);
  for (const auto& item : items) {
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    set(pair[0].cast<std::string_view>(), pair[1]);
  }
}

DynamicStructWrapper::~DynamicStructWrapper() {
  releaseChildViews(children);
}

// Const because reading methods call it too. It must run before message data is read through
// `reader` or a child's builder is taken from `builder`, as both may belong to the time before the
// message became writable.
void DynamicStructWrapper::current() const {
  takeAnew<capnp::DynamicStruct>(*message, path, reader, builder, generation);
}

// Brings a view and the cached views below it up to date while their paths still lead to their own
// values. Called before a value is replaced: afterwards the same path would lead to the new value,
// and an old view would turn into a view of that.
void DynamicStructWrapper::settle(py::object view) {
  // One after the other: a chain of views can be some thousands of levels deep.
  std::vector<py::object> pending{std::move(view)};
  while (!pending.empty()) {
    const auto next = std::move(pending.back());
    pending.pop_back();
    if (py::isinstance<DynamicStructWrapper>(next)) {
      const auto& object = next.cast<const DynamicStructWrapper&>();
      object.current();
      // The children are copied into the list as owning references, so that they stay alive until
      // their turn, whatever happens to the cache they came from. Numbers, texts and enums match
      // neither branch and are dropped.
      for (const auto& entry : object.children) {
        pending.push_back(entry.second);
      }
    } else if (py::isinstance<DynamicListWrapper>(next) || py::isinstance<DynamicListBufferWrapper>(next)) {
      // The buffer list is a `DynamicListWrapper` in C++ but is registered in Python as a class of
      // its own, without a base, so each object has to be cast as its own class first.
      const auto& list = py::isinstance<DynamicListWrapper>(next)
                             ? next.cast<const DynamicListWrapper&>()
                             : next.cast<const DynamicListBufferWrapper&>();
      list.current();
      for (const auto& entry : list.children) {
        pending.push_back(entry.second);
      }
    }
  }
}

// Gives the builder to write through. The message is made writable first and `current()` comes
// after it, as that is what finds this view's builder in the new generation. A root without a
// builder can still get one, because the message can move its root; a nested struct cannot and
// raises.
capnp::DynamicStruct::Builder DynamicStructWrapper::writable() {
  makeWritable(*message);
  current();
  KJ_IF_MAYBE (writer, builder) {
    return *writer;
  }
  if (!isRoot) {
    raiseReadOnly("struct");
  }
  auto root = message->getBuilder();
  builder = root;
  reader = root.asReader();
  // The cached children belong to the root's old place. Without this, a later read would return
  // views that do not see what is written to the new one.
  children.clear();
  return root;
}

capnp::StructSchema::Field DynamicStructWrapper::fieldOrAttributeError(std::string_view name) const {
  // Reads just the schema, not the message's data, so no `current()` is needed.
  const auto schema = reader.getSchema();
  KJ_IF_MAYBE (field, findField(schema, name)) {
    return *field;
  }
  raiseNoField(schema, name);
}

// The pointer is borrowed: it is good until the cache drops the entry, so a caller that keeps it
// must take a reference. Null means the field has to be read with `get`.
PyObject* DynamicStructWrapper::cachedField(std::string_view name) const {
  const auto cached = children.find(name);
  return cached == children.end() ? nullptr : cached->second.ptr();
}

py::object DynamicStructWrapper::get(std::string_view name) {
  // No `current()` is needed for a cached value: a view inside it carries its own path and takes
  // its place anew when it is used.
  if (PyObject* cached = cachedField(name)) {
    return py::reinterpret_borrow<py::object>(cached);
  }
  current();
  KJ_IF_MAYBE (field, findField(reader.getSchema(), name)) {
    if (present(*field)) {
      // The child's builder is offered as a function and is null when this struct has none. The
      // step holds the field's index, which lets the child be found again from the root later.
      auto value = dynamicValueToPython(
          ValueSlot(reader, *field),
          [this, field]() -> kj::Maybe<capnp::DynamicValue::Builder> {
            KJ_IF_MAYBE (writer, builder) {
              return writer->get(*field);
            }
            return nullptr;
          },
          ValueName{name}, ValueStep{path, field->getIndex(), levelOf(*field, level)}, message, registry);
      // Plain numbers are cached as well as views, so repeated reads give the same Python object,
      // and a write has to `forget` the names it may have changed.
      children.emplace(std::string(name), value);
      return value;
    }
  }
  return getDynamicMethod(name);
}

// Reached when no set field has this name. For "init_child" the part after the prefix names the
// field: a struct field gives a callable that takes keyword arguments, a list field one that takes
// a size, and a field of another type raises TypeError.
py::object DynamicStructWrapper::getDynamicMethod(std::string_view name) {
  const auto schema = reader.getSchema();
  if (name.starts_with(initPrefix)) {
    KJ_IF_MAYBE (field, findField(schema, name.substr(initPrefix.size()))) {
      // The callable refers to the Python object behind `this`, which keeps it valid after the
      // caller has dropped the struct.
      auto self = py::cast(this, py::return_value_policy::reference);
      // A copy, because `name` is a view that may be gone by the time Python calls the result.
      std::string fieldName(nameOf(field->getProto().getName()));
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
  // Also reached for "init_x" when there is no field "x", so an unset field whose own name starts
  // with the prefix still gets the message about setting it.
  if (findField(schema, name) != nullptr) {
    throw py::attribute_error(
        fmt::format(FMT_STRING("Field \"{0}\" cannot be accessed because it has not been initialized. To "
                               "initialize it, call init_{0} first"),
                    name));
  }
  raiseNoField(schema, name);
}

// The name is looked up first, so that an unknown one leaves a read-only message read-only. The
// old views are settled while the old value is still in place, and forgotten only after the write:
// a failed conversion keeps the cache, and a value cached by user code during the conversion is
// dropped too.
void DynamicStructWrapper::set(std::string_view name, const py::handle& value) {
  const auto field = fieldOrAttributeError(name);
  auto target = writable();
  settleReplaced(field);
  structElementToCapnp(field, value, target, level, ownerOf(message, registry));
  forget(field);
}

template <typename Use>
void DynamicStructWrapper::forEachReplaced(capnp::StructSchema::Field field, Use use) {
  if (children.empty()) {
    return;
  }
  // A field outside a union replaces just itself. Writing a union member also ends whichever
  // member was active, so with members `a` and `b`, writing `b` visits both names.
  if (field.getProto().getDiscriminantValue() == capnp::schema::Field::NO_DISCRIMINANT) {
    use(nameOf(field.getProto().getName()));
    return;
  }
  for (const auto member : reader.getSchema().getUnionFields()) {
    use(nameOf(member.getProto().getName()));
  }
}

void DynamicStructWrapper::settleReplaced(capnp::StructSchema::Field field) {
  // Only a message that was read-only has views that find their place by path.
  if (message->generation() == 0) {
    return;
  }
  forEachReplaced(field, [this](std::string_view name) {
    if (PyObject* cached = cachedField(name)) {
      settle(py::reinterpret_borrow<py::object>(cached));
    }
  });
}

void DynamicStructWrapper::forget(capnp::StructSchema::Field field) {
  // Just the cache's reference goes; a view that Python still holds lives on.
  forEachReplaced(field, [this](std::string_view name) { children.erase(std::string(name)); });
}

bool DynamicStructWrapper::present(capnp::StructSchema::Field field) const {
  // With NON_NULL a number counts as set even when it is 0. False is left for a null pointer and
  // for a union member that is not the active one.
  return reader.has(field, capnp::HasMode::NON_NULL);
}

bool DynamicStructWrapper::contains(std::string_view name) const {
  current();
  KJ_IF_MAYBE (field, findField(reader.getSchema(), name)) {
    return present(*field);
  }
  // An unknown name is simply not contained, where `get` would raise AttributeError.
  return false;
}

py::iterator DynamicStructWrapper::iterator() {
  // The pairs of name and value are collected before the iteration starts, so a write in the
  // loop's body cannot disturb it.
  py::list snapshot;
  for (const auto& name : availableFields()) {
    snapshot.append(py::make_tuple(name, get(name)));
  }
  return py::iter(snapshot);
}

std::size_t DynamicStructWrapper::length() const {
  current();
  // `which()` is null when the struct has no union or when the active member is one this schema
  // does not know.
  const auto active = reader.which() != nullptr ? 1 : 0;
  return reader.getSchema().getNonUnionFields().size() + active;
}

std::vector<std::string> DynamicStructWrapper::availableFields() const {
  current();
  std::vector<std::string> names;
  for (const auto field : reader.getSchema().getNonUnionFields()) {
    if (present(field)) {
      names.emplace_back(nameOf(field.getProto().getName()));
    }
  }
  KJ_IF_MAYBE (member, reader.which()) {
    if (present(*member)) {
      names.emplace_back(nameOf(member->getProto().getName()));
    }
  }
  return names;
}

// Names the active union member if `availableFields` leaves it out for its null pointer, or if its
// type is AnyPointer. The result is empty when the active member is neither, or when there is
// none.
std::optional<std::string> DynamicStructWrapper::uncopiedUnionMember() const {
  current();
  KJ_IF_MAYBE (member, reader.which()) {
    if (!present(*member) || member->getType().isAnyPointer()) {
      return std::string(nameOf(member->getProto().getName()));
    }
  }
  return std::nullopt;
}

py::str DynamicStructWrapper::toRepr() const {
  current();
  return textForm(reader, true);
}

py::str DynamicStructWrapper::toJson() const {
  current();
  return jsonTextOf(reader);
}

py::bytes DynamicStructWrapper::toPackedCapnp() const {
  if (!isRoot) {
    throw py::value_error("Only the root struct can be packed.");
  }
  // Packing takes the whole message, which is why a nested struct is refused above, and it does
  // not use `reader`, so no `current()` is needed.
  return packedBytesOf(*message);
}

std::string DynamicStructWrapper::getUnionElementName() const {
  current();
  KJ_IF_MAYBE (member, reader.which()) {
    return std::string(nameOf(member->getProto().getName()));
  }
  throw py::attribute_error("Struct contains no union element.");
}

// A member that is active but holds a null pointer has a name, yet reading it here raises the
// AttributeError for a field that is not set.
py::object DynamicStructWrapper::getUnionElement() {
  return get(getUnionElementName());
}

py::object DynamicStructWrapper::initStruct(std::string_view name, const py::kwargs& kwargs) {
  const auto field = fieldOrAttributeError(name);
  // Checked before `writable()`, so that a wrong type leaves the message untouched.
  if (!isStructField(field)) {
    throw py::type_error(
        fmt::format(FMT_STRING("Unable to initialize field \"{}\". Field must be of type struct"), name));
  }
  // Written like a dict assigned to the field: all or nothing.
  auto target = writable();
  settleReplaced(field);
  structElementToCapnp(field, kwargs, target, level, ownerOf(message, registry));
  auto child = target.get(field).as<capnp::DynamicStruct>();
  forget(field);
  // The null path is enough: the message is writable by now, so the child's generation will not
  // fall behind and its path is not looked up.
  auto object = createChild(message, child.asReader(), child, nullptr, levelOf(field, level), registry);
  // Cached after `forget`, which would have removed it; the next read of the field returns this
  // same object.
  children.insert_or_assign(std::string(name), object);
  return object;
}

py::object DynamicStructWrapper::initList(std::string_view name, unsigned int size) {
  const auto field = fieldOrAttributeError(name);
  if (!isListField(field)) {
    throw py::type_error(
        fmt::format(FMT_STRING("Unable to initialize field \"{}\". Field must be of type list"), name));
  }
  // The list lies one level below this struct, and its structs (a list of any size has them) one
  // below the list.
  const auto listLevel = level + 1;
  // In a struct at level 3 the list lies at level 4 and its structs at level 5, so 5 is checked;
  // an empty list, or one of numbers, is checked at 4. This happens before the message is touched.
  const bool holdsStructs = size > 0 && field.getType().asList().getElementType().isStruct();
  checkNestingLevel(holdsStructs ? listLevel + 1 : listLevel);
  auto target = writable();
  // Has to come before `init`, which discards the old list: if this throws, the field still holds
  // its value.
  checkNoCapabilityReplaced(target.asReader(), field);
  settleReplaced(field);
  auto list = target.init(field, size).as<capnp::DynamicList>();
  forget(field);
  auto object = py::cast(DynamicListWrapper(message, list.asReader(), list, nullptr, listLevel, registry),
                         py::return_value_policy::move);
  children.insert_or_assign(std::string(name), object);
  return object;
}

unsigned long long DynamicStructWrapper::getCapnpId() const {
  return reader.getSchema().getProto().getId();
}

// ---- DynamicListWrapper ----

DynamicListWrapper::DynamicListWrapper(SharedMessage message, capnp::DynamicList::Reader reader,
                                       kj::Maybe<capnp::DynamicList::Builder> builder, SharedPath path,
                                       unsigned level, std::weak_ptr<CapabilityClientRegistry> registry)
    : message(std::move(message)),
      reader(reader),
      builder(builder),
      generation(this->message->generation()),
      path(std::move(path)),
      level(level),
      registry(std::move(registry)) {}

void DynamicListWrapper::current() const {
  takeAnew<capnp::DynamicList>(*message, path, reader, builder, generation);
}

DynamicListWrapper::~DynamicListWrapper() {
  releaseChildViews(children);
}

py::object DynamicListWrapper::get(unsigned int index) {
  current();
  // Negative indices do not get this far, as pybind11 refuses them for an unsigned parameter, so
  // the upper bound is enough: a list of 3 takes 0 to 2.
  if (index >= reader.size()) {
    throw py::index_error("out of bounds");
  }
  if (const auto cached = children.find(index); cached != children.end()) {
    return cached->second;
  }
  auto value = dynamicValueToPython(
      ValueSlot(reader, index),
      [this, index]() -> kj::Maybe<capnp::DynamicValue::Builder> {
        KJ_IF_MAYBE (writer, builder) {
          return (*writer)[index];
        }
        return nullptr;
      },
      ValueName{{}, index}, ValueStep{path, index, level + 1}, message, registry);
  children.emplace(index, value);
  return value;
}

void DynamicListWrapper::set(unsigned int index, const py::object& value) {
  current();
  // Checked before `makeWritable`, so that a bad index leaves a read-only message read-only.
  if (index >= reader.size()) {
    throw py::index_error("out of bounds");
  }
  makeWritable(*message);
  // Needed a second time: the line above may have started a new generation, and `builder` is null
  // or out of date until the list is found again.
  current();
  KJ_IF_MAYBE (writer, builder) {
    // As in `settleReplaced`, generation 0 means that no view has to find its place by path.
    if (const auto cached = children.find(index); cached != children.end() && message->generation() != 0) {
      DynamicStructWrapper::settle(cached->second);
    }
    listElementToCapnp(index, value, *writer, level, ownerOf(message, registry));
  } else {
    // Unlike the root struct, a list has no way to get a builder later, so the write is refused.
    raiseReadOnly("list");
  }
  // Comes after the write, so a failed conversion leaves the cached element in place.
  children.erase(index);
}

std::size_t DynamicListWrapper::size() const {
  current();
  return reader.size();
}

py::iterator DynamicListWrapper::iterator() {
  current();
  // The iterator walks a list of its own: a write during the iteration changes the cache.
  py::list snapshot(reader.size());
  for (unsigned i = 0; i < reader.size(); ++i) {
    // The new list starts with empty slots, and this macro takes over the reference, hence
    // `release()`. If `get` throws part way, the list is freed correctly with its remaining slots
    // empty.
    PyList_SET_ITEM(snapshot.ptr(), static_cast<Py_ssize_t>(i), get(i).release().ptr());
  }
  return py::iter(snapshot);
}

py::str DynamicListWrapper::toRepr() const {
  current();
  return textForm(reader, true);
}

// Takes the reader as it is: a caller with a view must call `current()` first, as `toJson` does.
py::str jsonTextOf(capnp::DynamicStruct::Reader value) {
  return textForm(value, false);
}

// ---- DynamicEnumWrapper ----

DynamicEnumWrapper::DynamicEnumWrapper(SharedMessage message, capnp::DynamicEnum value)
    : message(std::move(message)), value(value) {}

// Empty for a number that the schema has no name for, as a message from a newer schema may hold.
// An empty result equals no string, so comparing such a value with a name gives false.
std::optional<std::string> DynamicEnumWrapper::enumerant() const {
  KJ_IF_MAYBE (known, value.getEnumerant()) {
    return std::string(nameOf(known->getProto().getName()));
  }
  return std::nullopt;
}

std::string DynamicEnumWrapper::toString() const {
  // A known value prints its name; an unknown number 7 prints as "7".
  return enumerant().value_or(std::to_string(raw()));
}

}  // namespace vornak::python
