#pragma once

// Numeric data between Python buffers (PEP 3118) and Cap'n Proto lists, without a Python object per
// element: a one-dimensional buffer of a supported format is copied into a list in one pass, and a
// list of numbers or of `Complex` is shown to Python as a read-only buffer over the message's own
// bytes. Everything here runs on a Python thread with the GIL held.

#include "api/python/capnp/src/dynamic_value_wrapper.h"

#include <capnp/dynamic.h>
#include <capnp/schema.h>
#include <pybind11/buffer_info.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace vornak::python {

// True for the common schema's `Complex` struct (by its type id).
bool isComplexStruct(const capnp::StructSchema& schema);

// The buffer of one Python object, held (and released on destruction) for one conversion.
class BufferInfoWrapper {
 public:
  // Requests the buffer with strides and format, not writable; an object that cannot provide one
  // raises the Python error.
  explicit BufferInfoWrapper(pybind11::handle object);

  // The format is one of the table's, compared exactly (no byte-order or size prefix).
  bool isSupportedBufferType() const;
  // A one-dimensional buffer whose items are of the element type of lists of `schema`, in the
  // table's format or another spelling of the same kind and item size in the host's byte order
  // (`l` for a 64-bit integer on Linux, `<d`). Such a buffer is copied in bulk like one of the
  // table's formats; any other buffer of another spelling (a NumPy scalar, another element type)
  // goes element by element as before, where its values are range-checked.
  bool holdsElementsOf(capnp::ListSchema schema) const;
  // A one-dimensional buffer whose items do not lie in one run from the data pointer (a sliced or
  // reversed NumPy array). `copyToBuffer` reads items as one run, so such a buffer must take the
  // element-by-element road instead.
  bool isStrided() const;
  // The total element count; code 100 from 2^32 on, since lists hold at most 2^32 - 1 elements.
  uint32_t size() const;
  // Whether the items, read as one run from the data pointer, share memory with `bytes`.
  bool overlaps(kj::ArrayPtr<const kj::byte> bytes) const;
  // Code 100 for a buffer that is not one-dimensional or whose format does not fit lists of
  // `schema`. Callers check before they initialise a list, so that a refused buffer leaves the
  // message as it was.
  void checkFits(capnp::ListSchema schema) const;
  // Fills `list`, already initialised with `size()` elements, from the buffer; the same checks as
  // `checkFits` first.
  void copyToBuffer(capnp::DynamicList::Builder list) const;

 private:
  pybind11::buffer_info info;
};

// Python `DynamicListBuffer`: a `DynamicList` that also exports the buffer protocol over the list's
// bytes inside the message. A view made from it keeps this object, and through it the message,
// alive; the view is read-only, so the message is not written through it.
class DynamicListBufferWrapper : public DynamicListWrapper {
 public:
  using DynamicListWrapper::DynamicListWrapper;

  // Whether a list is shown as `DynamicListBuffer` rather than `DynamicList`: lists of numbers and
  // of `Complex` whose elements each take exactly one item of the buffer format. Bool lists are
  // not, since they store one bit per element; neither are lists whose elements were written with
  // a wider step (by a newer schema), which a plain item-by-item view would misread.
  static bool supportsBufferView(capnp::DynamicList::Reader list);

  // The read-only one-dimensional description of the list's bytes; code 7 for a list type without
  // a view.
  pybind11::buffer_info getBufferInfo();
};

}  // namespace vornak::python

template <>
class pybind11::detail::type_caster<vornak::python::DynamicListBufferWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::DynamicListBufferWrapper> {};
