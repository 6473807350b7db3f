#pragma once
// Python objects that may be held, moved and dropped on any thread. A reference to a Python object
// may only be taken or dropped under the GIL, yet the worker thread carries keyword arguments and
// callbacks, and result frames carry loops and futures between threads. A `PythonObjectsFactory`
// owns the strong references; a `PyHandle` names one of them. Dropping a handle only buries its
// object in the factory's graveyard; the references there are dropped in one batch by the next
// `create`, which holds the GIL anyway.
//
// Python's collector must see every reference that keeps an object alive, or no cycle through it
// is ever freed. What a Python object keeps through a handle of its own, that object shows
// (`PyHandle::traverse`). What the factory's owner keeps on its native side alone (the functions of
// the capabilities that a context's connections export, the tasks it holds), and what is buried,
// the factory shows on the owner's behalf (`traverseBuried`, `traverseHeldNatively`): through the
// one Python object that stands for the owner.

#include "api/python/capnp/src/asyncio/gil.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornak::python {

class PythonObjectsFactory;
class PyHandle;

// Who keeps a handle, and so who shows its object to the garbage collector: a Python object (or a
// short-lived holder the collector need not see), or the native side of the factory's owner alone,
// shown through the factory.
enum class HeldBy { python, native };

// What a handle needs of its factory: somewhere to bury its object. The base lets the factory hand
// out weak references to itself.
class PythonObjectsGarbageCollector : public std::enable_shared_from_this<PythonObjectsFactory> {
 public:
  // Stays valid while its element moves between the factory's lists.
  using Position = std::list<pybind11::object>::iterator;

  virtual ~PythonObjectsGarbageCollector() = default;

  // Gives up the element at `position`, held as `heldBy` says. A thread that holds the GIL
  // (`holdsGil`) drops the reference at once; any other thread, and one that cannot tell, moves the
  // element to the graveyard without touching Python or waiting for the GIL. Objects left buried
  // would keep alive whatever they reach, the context that owns the factory included, in a cycle
  // that Python's collector sees only through that context (`traverseBuried`).
  virtual void free(Position position, HeldBy heldBy) noexcept = 0;

  // Tracks `object` (a new reference) like the factory's `create` and returns the handle that names
  // it: for a handle's `alongside`. GIL held.
  virtual PyHandle adopt(pybind11::object object, HeldBy heldBy) = 0;
};

// Owns a strong reference for every object that a live handle names (tracked) or whose handle is
// gone (buried). Always owned by `std::shared_ptr` (see `make`); shared by a context and by every
// `AsyncioEventLoop` made from it. One mutex guards both lists; it is held only for list operations,
// never while waiting for the GIL or calling into Python, so the lock order is GIL before mutex.
class PythonObjectsFactory final : public PythonObjectsGarbageCollector {
  struct Token {};

 public:
  static std::shared_ptr<PythonObjectsFactory> make();

  explicit PythonObjectsFactory(Token) noexcept {}
  PythonObjectsFactory(const PythonObjectsFactory&) = delete;
  PythonObjectsFactory& operator=(const PythonObjectsFactory&) = delete;

  // Drops the remaining references, buried ones first. While the interpreter runs and is not
  // finalizing it takes the GIL for that (so the last owner may be any thread, the worker
  // included); otherwise the objects are leaked, since Python can no longer free them safely.
  // Because it may take the GIL, the last owner must not drop it under a lock that a thread holding
  // the GIL may wait for.
  ~PythonObjectsFactory() override;

  // Empties the graveyard, then calls `makeObject()` (no arguments, returning a `pybind11::object`
  // that holds a new reference), tracks the result, held as `heldBy` says, and returns the handle
  // that names it. Takes the GIL for both steps (nesting if the caller holds it); any thread. If
  // `makeObject` throws, the error propagates and nothing is tracked; the graveyard has been emptied
  // all the same.
  template <typename F>
  PyHandle create(F&& makeObject, HeldBy heldBy = HeldBy::python);

  void free(Position position, HeldBy heldBy) noexcept override;
  PyHandle adopt(pybind11::object object, HeldBy heldBy) override;

  // Drops the references of the buried objects now, taking the GIL (nesting if the caller holds
  // it); nothing while the interpreter finalizes. For an owner that creates nothing more (a closed
  // context), whose graveyard would otherwise wait for the factory's end.
  void releaseBuried() noexcept;

  // For the garbage collector, through the Python object that stands for the factory's owner (see
  // `collectable` in bound_class.h). The buried objects are the factory's alone and never used
  // again, so that object may always show them. The objects held natively it shows only while it
  // alone, of all Python objects, keeps the owner alive: they then live exactly as long as it does.
  // Read under the mutex, which the visit does not outlast; a handle buried meanwhile stays shown.
  // GIL held.
  int traverseBuried(visitproc visit, void* arg) const noexcept;
  int traverseHeldNatively(visitproc visit, void* arg) const noexcept;
  // Drops the references of the objects held natively now, outside the mutex: their handles then
  // fail as for an object that is gone (`PyHandle::dropObject`). GIL held.
  void dropHeldNatively() noexcept;

  // Counts for tests and diagnostics, read under the mutex. Objects held natively are tracked.
  std::size_t trackedObjects() const;
  std::size_t graveyardSize() const;

 private:
  std::list<pybind11::object> takeGraveyard() noexcept;
  PyHandle track(std::list<pybind11::object>&& element, HeldBy heldBy) noexcept;
  std::list<pybind11::object>& listOf(HeldBy heldBy) noexcept {
    return heldBy == HeldBy::native ? native : tracked;
  }

  mutable std::mutex mutex;
  std::list<pybind11::object> tracked;    // guarded by `mutex`; held by Python objects
  std::list<pybind11::object> native;     // guarded by `mutex`; held by the owner's native side
  std::list<pybind11::object> graveyard;  // guarded by `mutex`
};

// Names one object of a factory; owns it exactly while `position` is set. Move-only. Moving and
// destroying touch no Python and may happen on any thread; using the object goes through `visit`
// or `borrow`, which take the GIL. A handle is used by one thread at a time.
class PyHandle {
 public:
  using Position = PythonObjectsGarbageCollector::Position;

  PyHandle(std::weak_ptr<PythonObjectsGarbageCollector> collector, Position position,
           HeldBy heldBy = HeldBy::python) noexcept;
  PyHandle(PyHandle&& other) noexcept;
  // Buries the object this handle owned, if any, then takes over `other`'s.
  PyHandle& operator=(PyHandle&& other) noexcept;
  PyHandle(const PyHandle&) = delete;
  PyHandle& operator=(const PyHandle&) = delete;
  // Buries the object in its factory's graveyard; nothing if the factory is gone or the handle owns
  // nothing. Any thread; takes no GIL, unless the factory lost its other owners meanwhile and its
  // destructor runs here.
  ~PyHandle();

  // Calls `f(const pybind11::handle&)` with the object (a borrowed reference, valid during the call)
  // under the GIL, keeping the factory alive meanwhile. Does nothing, without error, while the
  // interpreter is finalizing. Throws "Underlying python object is no longer accessible" when the
  // factory is gone or the handle owns nothing; an error of `f` propagates after the GIL is
  // released.
  template <typename F>
  void visit(F&& f) const;

  // A new reference to the object, taken under the GIL; it must be dropped under the GIL too, so
  // this is for Python threads. Same error as `visit`; does not look at finalization.
  pybind11::object borrow() const;

  // A new handle of `object` (a further reference, given by the caller), tracked by this handle's
  // factory and held as `heldBy` says: for an owner that needs handles of its own beside this one.
  // GIL held; throws the error of `visit` when this handle's factory is gone.
  PyHandle alongside(pybind11::object object, HeldBy heldBy = HeldBy::python) const;

  // What the garbage collector needs of the one Python object that owns this handle's reference
  // (no other object sharing it; a reference visited twice would have the collector free objects
  // still in use). `traverse` visits the object; `dropObject` drops the reference now, after which
  // `visit` and `borrow` throw as for an object that is gone, and the handle is buried as usual
  // when it goes. Both do nothing once the factory is gone or the handle owns nothing. GIL held,
  // which keeps a factory that still exists from going meanwhile (its end takes the GIL).
  int traverse(visitproc visit, void* arg) const noexcept;
  void dropObject() const noexcept;

 private:
  // The factory, kept alive by the result, and the object; throws the error above when either is
  // gone. GIL held.
  std::pair<std::shared_ptr<PythonObjectsGarbageCollector>, pybind11::handle> lockObject() const;
  void release() noexcept;

  std::weak_ptr<PythonObjectsGarbageCollector> collector;
  std::optional<Position> position;
  HeldBy heldBy;
};

template <typename F>
PyHandle PythonObjectsFactory::create(F&& makeObject, HeldBy heldBy) {
  std::list<pybind11::object> buried = takeGraveyard();
  std::list<pybind11::object> element;
  {
    GilScopedAcquire gil;
    buried.clear();
    element.push_back(std::forward<F>(makeObject)());
  }
  return track(std::move(element), heldBy);
}

template <typename F>
void PyHandle::visit(F&& f) const {
  if (isFinalizing()) {
    return;
  }
  GilScopedAcquire gil;
  // Declared after the GIL, so a last factory reference is dropped while the GIL is still held.
  auto [owner, object] = lockObject();
  std::forward<F>(f)(std::as_const(object));
}

}  // namespace vornak::python
