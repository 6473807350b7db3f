#pragma once

#include <memory>
#include <utility>

namespace vornak {

// Base of classes whose objects exist only behind a `std::shared_ptr`, so that they can hand out
// weak references to themselves (`weak_from_this()`) to work that may outlive them.
//
// A derived class keeps its constructors private and befriends `SharedOnly<Derived>`; the only
// way to build one is `makeShared`. Thread-safety is that of `std::shared_ptr`.
template <typename T>
class SharedOnly : public std::enable_shared_from_this<T> {
 public:
  virtual ~SharedOnly() = default;

  // Called once by `makeShared` after the object is held by its shared pointer, when
  // `shared_from_this()` already works. Does nothing unless a derived class needs it.
  virtual void init() {}

  // Builds a `T` from the arguments on the heap and returns the first shared reference to it.
  template <typename... Args>
  static std::shared_ptr<T> makeShared(Args&&... args) {
    std::shared_ptr<T> object(new T(std::forward<Args>(args)...));
    object->init();
    return object;
  }

 protected:
  SharedOnly() = default;
};

}  // namespace vornak
