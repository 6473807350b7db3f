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

}  // namespace vornak::python
