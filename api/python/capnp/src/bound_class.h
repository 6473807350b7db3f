#pragma once

// Python can make an instance of a bound class through `cls.__new__(cls)` without running its
// constructor, and the binding library would then hand the bound methods storage that holds no
// object. `ConstructedInstanceCaster` refuses such an instance wherever it is passed (as `self`
// too), so the call raises the binding library's `TypeError` for incompatible arguments instead.
//
// Every class bound to Python specialises the binding library's caster with it, in the class's own
// header right after the class, so that every translation unit that converts the class sees the
// same caster:
//
//   template <>
//   class pybind11::detail::type_caster<Wrapper> : public vornak::python::ConstructedInstanceCaster<Wrapper> {};

#include <pybind11/pybind11.h>

namespace vornak::python {

template <typename T>
class ConstructedInstanceCaster : public pybind11::detail::type_caster_base<T> {
 public:
  bool load(pybind11::handle source, bool convert) {
    return holdsObject(source) && pybind11::detail::type_caster_base<T>::load(source, convert);
  }

 private:
  // False only for an instance of T (or of a subclass) whose object was never constructed; any
  // other object is left to the base caster.
  bool holdsObject(pybind11::handle source) const {
    const auto* typeInfo = this->typeinfo;
    if (typeInfo == nullptr || PyObject_TypeCheck(source.ptr(), typeInfo->type) == 0) {
      return true;
    }
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(source.ptr());
    const auto valueAndHolder =
        instance->get_value_and_holder(const_cast<pybind11::detail::type_info*>(typeInfo), false);
    return static_cast<bool>(valueAndHolder) && valueAndHolder.holder_constructed();
  }
};

}  // namespace vornak::python
