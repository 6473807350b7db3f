#pragma once

// Python can make an instance of a bound class through `cls.__new__(cls)` without running its
// constructor, and the binding library would then hand the bound methods (and the buffer protocol)
// storage that holds no object. `ConstructedInstanceCaster` raises `TypeError` wherever such an
// instance is passed, as `self` too. It raises rather than refusing the argument: the binding
// library's buffer protocol aborts the process on a refused `self`.
//
// It also refuses None, which the binding library would otherwise take as a null object wherever
// the class is passed by reference or pointer (`self` of a method called through its class among
// them): the call then raises `TypeError` ("incompatible function arguments"), or goes on to the next
// overload. None as a valid value is spelled out in the signature (`std::optional`).
//
// Every class bound to Python specialises the binding library's caster with it, in the class's own
// header right after the class, so that every translation unit that converts the class sees the
// same caster:
//
//   template <>
//   class pybind11::detail::type_caster<Wrapper> : public vornak::python::ConstructedInstanceCaster<Wrapper>
//   {};

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace vornak::python {

template <typename T>
class ConstructedInstanceCaster : public pybind11::detail::type_caster_base<T> {
 public:
  bool load(pybind11::handle source, bool convert) {
    if (source.is_none()) {
      return false;
    }
    checkConstructed(source);
    return pybind11::detail::type_caster_base<T>::load(source, convert);
  }

 private:
  // Raises for an instance of T (or of a subclass) whose object was never constructed; any other
  // object is left to the base caster.
  void checkConstructed(pybind11::handle source) const {
    const auto* typeInfo = this->typeinfo;
    if (typeInfo == nullptr || PyObject_TypeCheck(source.ptr(), typeInfo->type) == 0) {
      return;
    }
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(source.ptr());
    const auto valueAndHolder =
        instance->get_value_and_holder(const_cast<pybind11::detail::type_info*>(typeInfo), false);
    if (!valueAndHolder || !valueAndHolder.holder_constructed()) {
      throw pybind11::type_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                                 " object was made without its constructor and cannot be used.");
    }
  }
};

// The C++ object of `self`, an instance of a bound class whose object is `T`, or null while it is
// not constructed. For the type's own slots, which must not run the binding library's casts.
template <typename T>
const T* constructedObject(PyObject* self) noexcept {
  const auto valueAndHolder = reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder();
  return valueAndHolder.holder_constructed() ? valueAndHolder.template value_ptr<T>() : nullptr;
}

// A class option (`pybind11::custom_type_setup`) that shows the garbage collector what the C++
// object of the bound class `T` keeps alive where the collector cannot look: Python objects held
// through the Python-object factory, whose references would otherwise count as held from outside,
// so that no cycle through them could ever be collected. `visitObjects(const T&, visitproc, void*)`
// must visit exactly the objects whose references the C++ object owns alone: a reference visited
// twice, or one that something else still uses, would have the collector free objects still in
// use. `dropObjects(const T&)` lets go of them. The collector runs `dropObjects` as the Python
// object's finalizer, before it clears any object of the garbage, so that what may still use
// them elsewhere (the worker's calls) finds them gone rather than half cleared; and again as the
// object's clearing. Both run under the GIL and never fail. An instance made without its
// constructor holds nothing.
template <typename T, auto visitObjects, auto dropObjects>
pybind11::custom_type_setup collectable() {
  return pybind11::custom_type_setup([](PyHeapTypeObject* heapType) {
    auto& type = heapType->ht_type;
    type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {  // the names Py_VISIT uses
      Py_VISIT(Py_TYPE(self));  // an instance of a heap type holds its type
      const T* object = constructedObject<T>(self);
      return object != nullptr ? std::invoke(visitObjects, *object, visit, arg) : 0;
    };
    type.tp_clear = [](PyObject* self) -> int {
      if (const T* object = constructedObject<T>(self)) {
        std::invoke(dropObjects, *object);
      }
      return 0;
    };
    type.tp_finalize = [](PyObject* self) {
      if (const T* object = constructedObject<T>(self)) {
        // What the objects' ends run must not meet an error that is pending here.
        PyObject* errorType = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&errorType, &value, &traceback);
        std::invoke(dropObjects, *object);
        PyErr_Restore(errorType, value, traceback);
      }
    };
  });
}

}  // namespace vornak::python
