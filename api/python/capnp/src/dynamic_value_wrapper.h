#pragma once

// The Python value classes `DynamicStruct`, `DynamicList`, `DynamicListBuffer` (buffer_view_parsing.h)
// and `DynamicEnum`: views into a Cap'n Proto message that they share with every other view of it.
// No object copies data out of its message, and a write through any view goes into the message at
// once. A write is all or nothing: one that fails leaves the message and every cache as they were.
// Every view knows its level in its message, from which a write through it counts the nesting of
// what it writes, so that nothing is written deeper than Cap'n Proto's reader reads (value_limits.h).
//
// Ownership: every view holds the message through a `std::shared_ptr`, so a message lives as long
// as any object that views it (a child keeps the whole message alive after its parent is gone);
// what happens when the last reference goes is decided where the root is made (message_root.h).
// The context is held only weakly, through `CapabilityClientRegistry`, and is empty for values
// made without one.
//
// A message read from packed bytes starts read-only (easy_message.h): its views read the unpacked
// words and hold no builder, and the first write through any of them makes the message writable.
// Views made before then keep the `ValuePath` by which they were reached and, when they next find
// the message in a newer generation, take their reader and builder anew by it, so that they see
// every write from then on. Before a write replaces a value that such a view shows (and every view
// cached below it), the view takes its place at once, so that it keeps showing the replaced value
// as a view made after the conversion does, and not what the write puts at its path.
//
// Reading never changes the message: every read goes through a Cap'n Proto reader. A view holds a
// builder for writing only when taking it leaves the message as it is; Cap'n Proto rewrites a
// struct or struct list stored in a smaller layout than the schema's (written under an older
// schema) into a new place when a builder takes it. A root takes its builder on the first write;
// any other view of such a value is read-only, and writing through it raises code 5 (assigning the
// whole value to its field in the parent works).
//
// Python may make an instance through `cls.__new__(cls)` without running a constructor; the
// binding library would hand such an instance's unconstructed storage to the methods, so the
// classes here are cast through `ConstructedInstanceCaster` (bound_class.h), and such instances
// raise `TypeError`.
//
// Threads: only Python threads holding the GIL touch these objects; the GIL is their only lock.

#include "api/python/capnp/src/bound_class.h"
#include "api/python/capnp/src/capability_client_registry.h"
#include "core/string_hash.h"
#include "io/protocol/capnp/common/easy_message.h"

#include <capnp/dynamic.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornak::python {

class SchemaLoaderWrapper;

using SharedMessage = std::shared_ptr<EasyMessage<capnp::DynamicStruct>>;

// The way from the root struct of a message to a struct or list in it, one step per level: a field
// (by its index in the struct's fields) or a list element (by its index). Kept only by views made
// while their message is read-only; a node is shared with the views below it and holds no view, so
// that a view and the cache of its parent never keep each other alive.
struct ValuePath {
  // Null for a step from the root struct.
  std::shared_ptr<const ValuePath> parent;
  unsigned step = 0;
};
// Null (for a view made while its message is read-only): the root struct itself.
using SharedPath = std::shared_ptr<const ValuePath>;

// Python `DynamicStruct`: one struct of a message. Fields are converted lazily, when first read, and
// the Python value is kept in `children` until the field is written through this object, so
// repeated reads give the same Python object.
class DynamicStructWrapper {
 public:
  // A child view of `reader` inside `message`, writable through `builder` when given: not a root,
  // empty cache. `path` leads to it while `message` is read-only; it lies at `level` of the message
  // (value_limits.h), where what is written through it counts from.
  DynamicStructWrapper(SharedMessage message, capnp::DynamicStruct::Reader reader,
                       kj::Maybe<capnp::DynamicStruct::Builder> builder, SharedPath path, unsigned level,
                       std::weak_ptr<CapabilityClientRegistry> registry);
  // A root view of `message`; it takes no builder while the message is read-only.
  DynamicStructWrapper(SharedMessage message, std::weak_ptr<CapabilityClientRegistry> registry);
  // The Python constructor: a new message of the struct `structId` (raises `KeyError` for an id the
  // loader does not hold), then every keyword argument written in order; the first failure
  // propagates. No context, and a generic result made this way is not unwrapped.
  DynamicStructWrapper(const SchemaLoaderWrapper& loader, unsigned long long structId,
                       const pybind11::kwargs& kwargs);
  DynamicStructWrapper(const DynamicStructWrapper&) = default;
  DynamicStructWrapper(DynamicStructWrapper&&) = default;
  DynamicStructWrapper& operator=(const DynamicStructWrapper&) = delete;
  DynamicStructWrapper& operator=(DynamicStructWrapper&&) = delete;
  // Releases the cached views through `releaseNestedViews`. GIL held.
  ~DynamicStructWrapper();

  // ---- Message roots and children (message_root.cpp) ----

  // The one road by which a whole message becomes a Python value: a root `DynamicStruct`, or for a
  // struct of the generic result form the unwrapped `ok` value, or its `err` raised. From here on
  // the message is released through `registry` (on the worker) when its last view goes, or where it
  // drops when there is no registry. GIL held.
  static pybind11::object createRoot(SharedMessage message, std::weak_ptr<CapabilityClientRegistry> registry);
  // A new Python child `DynamicStruct` over `reader` at `level` of `message`, writable through
  // `builder` when given, reached by `path` while `message` is read-only. GIL held.
  static pybind11::object createChild(SharedMessage message, capnp::DynamicStruct::Reader reader,
                                      kj::Maybe<capnp::DynamicStruct::Builder> builder, SharedPath path,
                                      unsigned level, std::weak_ptr<CapabilityClientRegistry> registry);
  // For a generic result struct its `ok` value (or its `err` raised); for any other struct a new
  // Python object viewing the same struct, with a copy of the cache.
  pybind11::object unwrap();

  // ---- Python operations ----

  pybind11::object get(std::string_view name);
  // The object that `get` would return from the cache (borrowed), or null when `name` is not cached.
  PyObject* cachedField(std::string_view name) const;
  void set(std::string_view name, const pybind11::handle& value);
  // True for a field of that name that is present (`present`).
  bool contains(std::string_view name) const;
  // Iterates (name, value) over the present fields, in the order of `availableFields`, from a
  // snapshot taken when called, so reads and writes during the iteration cannot disturb it.
  pybind11::iterator iterator();
  // Every non-union field, present or not, plus one when a union member is active.
  std::size_t length() const;
  // The present non-union fields in schema order, then the active union member when it is present.
  // What `keys()`, `dir()`, iteration and `dict()` show.
  std::vector<std::string> availableFields() const;
  // The active union member when its value cannot be copied although which member is active is
  // part of the value: absent (its pointer is null), which `availableFields` leaves out, or of the
  // AnyPointer family, which reads as None and takes no value from Python. A copy of the struct
  // makes it active, null.
  std::optional<std::string> uncopiedUnionMember() const;
  // JSON text (`jsonTextOf`); `toRepr` has single quotes.
  pybind11::str toRepr() const;
  pybind11::str toJson() const;
  // The whole message packed; raises `ValueError` unless this is the root.
  pybind11::bytes toPackedCapnp() const;
  std::string getUnionElementName() const;
  pybind11::object getUnionElement();
  // Code 5 when the new struct, or the new list or its struct elements, would lie deeper than
  // `maxNestingDepth` (value_limits.h); the message is then left as it was.
  pybind11::object initStruct(std::string_view name, const pybind11::kwargs& kwargs);
  pybind11::object initList(std::string_view name, unsigned int size);
  unsigned long long getCapnpId() const;

  // Takes reader and builder anew by the path when the message has become writable since they
  // were taken. Every operation calls it first.
  void current() const;
  // `current` of `view`, when it is a struct or list view, and of every view cached below it: what
  // a write does before it replaces what they show. GIL held.
  static void settle(pybind11::object view);

 private:
  // The one rule for what is present: not an inactive union member, not a null pointer (an active
  // union member included). Everything else is, groups too.
  bool present(capnp::StructSchema::Field field) const;
  // What `get` returns for a name that is no present field: an init_ callable, or the error.
  pybind11::object getDynamicMethod(std::string_view name);
  capnp::StructSchema::Field fieldOrAttributeError(std::string_view name) const;
  // The cached values that a write of `field` replaces: its own and, for a union member, those of
  // every member of that union, since the union switches.
  template <typename Use>
  void forEachReplaced(capnp::StructSchema::Field field, Use use);
  // Settles the views among them (`settle`) before the write.
  void settleReplaced(capnp::StructSchema::Field field);
  // Drops them after the write: none of them may be served from the cache any more.
  void forget(capnp::StructSchema::Field field);
  // The builder to write through, once a read-only message has been made writable: for a root
  // without one, the message's root builder, taken now (which may move a root stored in an older
  // layout, so the cache is read afresh afterwards); code 5 for any other view without one.
  capnp::DynamicStruct::Builder writable();

  SharedMessage message;
  // Taken anew by `current`, which const operations call too.
  mutable capnp::DynamicStruct::Reader reader;
  mutable kj::Maybe<capnp::DynamicStruct::Builder> builder;
  mutable unsigned generation;
  SharedPath path;
  // The struct's level in its message: `rootLevel` for the root.
  unsigned level;
  std::unordered_map<std::string, pybind11::object, StringHash, std::equal_to<>> children;
  std::weak_ptr<CapabilityClientRegistry> registry;
  bool isRoot;
};

// Python `DynamicList`: one list of a message. Each element is converted when it is first read and
// kept until it is written through this object, so reading one element costs the same whatever the
// list's length, and repeated reads give the same Python object.
class DynamicListWrapper {
 public:
  // A view of `reader` at `level` of `message`, writable through `builder` when given, reached by
  // `path` while `message` is read-only.
  DynamicListWrapper(SharedMessage message, capnp::DynamicList::Reader reader,
                     kj::Maybe<capnp::DynamicList::Builder> builder, SharedPath path, unsigned level,
                     std::weak_ptr<CapabilityClientRegistry> registry);
  DynamicListWrapper(const DynamicListWrapper&) = default;
  DynamicListWrapper(DynamicListWrapper&&) = default;
  DynamicListWrapper& operator=(const DynamicListWrapper&) = delete;
  DynamicListWrapper& operator=(DynamicListWrapper&&) = delete;
  // Releases the cached elements through `releaseNestedViews`. GIL held.
  ~DynamicListWrapper();

  // Raises `IndexError` "out of bounds" for an index not below the size. A failed conversion caches
  // nothing, so the next read converts again.
  pybind11::object get(unsigned int index);
  // All or nothing; code 5 for a read-only view. The element's cached object goes, so the next read
  // shows what was written.
  void set(unsigned int index, const pybind11::object& value);
  std::size_t size() const;
  // Iterates over the elements as they were when called (all of them are read first), so writes
  // during the iteration cannot disturb it.
  pybind11::iterator iterator();
  // JSON text with single quotes, refused like `DynamicStructWrapper::toJson`; short of memory a
  // `MemoryError` names the text.
  pybind11::str toRepr() const;
  capnp::DynamicList::Reader getCapnpReader() const {
    current();
    return reader;
  }

  // As `DynamicStructWrapper::current`.
  void current() const;

 private:
  // Its `settle` walks the element cache.
  friend class DynamicStructWrapper;

  SharedMessage message;
  mutable capnp::DynamicList::Reader reader;
  mutable kj::Maybe<capnp::DynamicList::Builder> builder;
  mutable unsigned generation;
  SharedPath path;
  // The list's level in its message.
  unsigned level;
  // The elements read so far, by index: a map, so that a huge list that is read sparsely costs
  // only what was read.
  std::unordered_map<unsigned, pybind11::object> children;
  std::weak_ptr<CapabilityClientRegistry> registry;
};

// Python `DynamicEnum`: an enum value; keeps the message so that the enum's schema stays alive.
class DynamicEnumWrapper {
 public:
  DynamicEnumWrapper(SharedMessage message, capnp::DynamicEnum value);

  // The value; its schema lives as long as this object.
  capnp::DynamicEnum getCapnpValue() const { return value; }
  uint16_t raw() const { return value.getRaw(); }
  // The enumerant's name; none for a number that the schema does not name.
  std::optional<std::string> enumerant() const;
  // The name, or the number for a value without a name.
  std::string toString() const;
  std::size_t hash() const { return value.getRaw(); }

 private:
  SharedMessage message;
  capnp::DynamicEnum value;
};

// The JSON text of `value` as a new Python `str`: code 5 for a struct nested deeper than
// `maxNestingDepth` or holding text that is not UTF-8 (value_limits.h); short of memory a
// `MemoryError` that names the text. GIL held.
pybind11::str jsonTextOf(capnp::DynamicStruct::Reader value);

}  // namespace vornak::python

template <>
class pybind11::detail::type_caster<vornak::python::DynamicStructWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::DynamicStructWrapper> {};
template <>
class pybind11::detail::type_caster<vornak::python::DynamicListWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::DynamicListWrapper> {};
template <>
class pybind11::detail::type_caster<vornak::python::DynamicEnumWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::DynamicEnumWrapper> {};
