#include "api/python/capnp/src/asyncio/python_object_factory.h"

#include "core/api_error_messages.h"
#include "core/exception.h"

#include <array>

namespace vornak::python {

namespace {

// Leaves the reference owned by nobody: the object lives until the process ends.
void leak(std::list<pybind11::object>& objects) noexcept {
  for (auto& object : objects) {
    object.release();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PythonObjectsFactory

std::shared_ptr<PythonObjectsFactory> PythonObjectsFactory::make() {
  return std::make_shared<PythonObjectsFactory>(Token{});
}

PythonObjectsFactory::~PythonObjectsFactory() {
  // No other thread can reach the lists any more: handles only hold weak references.
  if (!isFinalizing()) {
    try {
      GilScopedAcquire gil;
      graveyard.clear();
      tracked.clear();
      native.clear();
      return;
    } catch (...) {
      // No thread state could be made for this thread: fall through and leak.
    }
  }
  leak(graveyard);
  leak(tracked);
  leak(native);
}

void PythonObjectsFactory::free(Position position, HeldBy heldBy) noexcept {
  std::list<pybind11::object> released;
  // Only a thread that can tell it holds the GIL drops the reference; any other buries it.
  const bool dropHere = !isFinalizing() && holdsGil();
  {
    std::lock_guard lock(mutex);
    auto& into = dropHere ? released : graveyard;
    into.splice(into.end(), listOf(heldBy), position);
  }
  // With the GIL held, `released` drops its reference here, outside the mutex.
}

PyHandle PythonObjectsFactory::adopt(pybind11::object object, HeldBy heldBy) {
  std::list<pybind11::object> element;
  element.push_back(std::move(object));
  return track(std::move(element), heldBy);
}

void PythonObjectsFactory::releaseBuried() noexcept {
  if (isFinalizing()) {
    return;
  }
  auto buried = takeGraveyard();
  if (buried.empty()) {
    return;
  }
  try {
    GilScopedAcquire gil;
    buried.clear();
  } catch (...) {
    // No thread state could be made for this thread: keep them for the factory's end.
    std::lock_guard lock(mutex);
    graveyard.splice(graveyard.end(), buried);
  }
}

// `visit` and `arg`: the names Py_VISIT uses.
int PythonObjectsFactory::traverseBuried(visitproc visit, void* arg) const noexcept {
  std::lock_guard lock(mutex);
  for (const auto& object : graveyard) {
    Py_VISIT(object.ptr());
  }
  return 0;
}

int PythonObjectsFactory::traverseHeldNatively(visitproc visit, void* arg) const noexcept {
  std::lock_guard lock(mutex);
  for (const auto& object : native) {
    Py_VISIT(object.ptr());
  }
  return 0;
}

void PythonObjectsFactory::dropHeldNatively() noexcept {
  // In batches, without allocating: the references are dropped outside the mutex, since what their
  // ends run may drop handles of this factory. Those that the ends add are dropped too.
  constexpr std::size_t batchSize = 64;
  for (;;) {
    std::array<pybind11::object, batchSize> dropped;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex);
      for (auto& object : native) {
        if (object) {
          dropped[count++] = std::move(object);
          if (count == batchSize) {
            break;
          }
        }
      }
    }
    if (count == 0) {
      return;
    }
  }
}

std::size_t PythonObjectsFactory::trackedObjects() const {
  std::lock_guard lock(mutex);
  return tracked.size() + native.size();
}

std::size_t PythonObjectsFactory::graveyardSize() const {
  std::lock_guard lock(mutex);
  return graveyard.size();
}

std::list<pybind11::object> PythonObjectsFactory::takeGraveyard() noexcept {
  std::list<pybind11::object> buried;
  std::lock_guard lock(mutex);
  buried.swap(graveyard);
  return buried;
}

PyHandle PythonObjectsFactory::track(std::list<pybind11::object>&& element, HeldBy heldBy) noexcept {
  auto position = element.begin();
  {
    std::lock_guard lock(mutex);
    auto& into = listOf(heldBy);
    into.splice(into.end(), element);
  }
  return PyHandle(weak_from_this(), position, heldBy);
}

// ---------------------------------------------------------------------------------------------
// PyHandle

PyHandle::PyHandle(std::weak_ptr<PythonObjectsGarbageCollector> collector, Position position,
                   HeldBy heldBy) noexcept
    : collector(std::move(collector)), position(position), heldBy(heldBy) {}

PyHandle::PyHandle(PyHandle&& other) noexcept
    : collector(std::move(other.collector)),
      position(std::exchange(other.position, std::nullopt)),
      heldBy(other.heldBy) {}

PyHandle& PyHandle::operator=(PyHandle&& other) noexcept {
  if (this != &other) {
    release();
    collector = std::move(other.collector);
    position = std::exchange(other.position, std::nullopt);
    heldBy = other.heldBy;
  }
  return *this;
}

PyHandle::~PyHandle() {
  release();
}

void PyHandle::release() noexcept {
  if (auto owned = std::exchange(position, std::nullopt)) {
    // The strong reference may turn out to be the factory's last one: its destructor then runs
    // here, outside any lock of this handle.
    if (auto owner = collector.lock()) {
      owner->free(*owned, heldBy);
    }
  }
  collector.reset();
}

std::pair<std::shared_ptr<PythonObjectsGarbageCollector>, pybind11::handle> PyHandle::lockObject() const {
  auto owner = collector.lock();
  if (!owner || !position || !**position) {
    throwError(QN_ERROR_GENERAL, "Underlying python object is no longer accessible");
  }
  return {std::move(owner), **position};
}

pybind11::object PyHandle::borrow() const {
  GilScopedAcquire gil;
  auto [owner, object] = lockObject();
  return pybind11::reinterpret_borrow<pybind11::object>(object);
}

PyHandle PyHandle::alongside(pybind11::object object, HeldBy heldBy) const {
  auto owner = collector.lock();
  if (!owner) {
    throwError(QN_ERROR_GENERAL, "Underlying python object is no longer accessible");
  }
  return owner->adopt(std::move(object), heldBy);
}

int PyHandle::traverse(visitproc visit, void* arg) const noexcept {  // `arg`: the name Py_VISIT uses
  if (position && !collector.expired()) {
    Py_VISIT((*position)->ptr());
  }
  return 0;
}

void PyHandle::dropObject() const noexcept {
  if (position && !collector.expired()) {
    // Moved out first: what the last reference's end runs finds the element empty already.
    const pybind11::object dropped = std::move(**position);
  }
}

}  // namespace vornak::python
