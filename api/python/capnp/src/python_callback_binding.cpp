/*
 * Gives Python its two classes for served calls: the one-shot answer channel with its reject
 * reasons, and the registered function. No constructor is defined for either, so instances reach
 * Python only from C++. The function class also takes part in Python's cyclic garbage collection,
 * through two small adapters that both choose the same ownership mode.
 */
#include "api/python/capnp/src/python_callback_binding.h"

#include "api/python/capnp/src/python_callback.h"

#include <memory>

namespace vornak::python {

namespace py = pybind11;

namespace {

// What a `Callback` alone keeps alive: what no copy of it (in a message, a server or a call) shares.
int visitUnshared(const PythonCallback& callback, visitproc visit, void* arg) noexcept {
  // The visitor's result goes back as it is: under CPython's traversal protocol a nonzero value
  // must end the traversal.
  return callback.visitObjects(visit, arg, PythonCallback::Owned::unshared);
}

// Has to use the same mode as `visitUnshared`, so that the collector clears just what it was
// shown. Dropping shared handles as well would fail the calls of a copy that still needs them.
void dropUnshared(const PythonCallback& callback) noexcept {
  callback.dropObjects(PythonCallback::Owned::unshared);
}

}  // namespace

// A second call in one process would throw, since pybind11 refuses to register the same C++ type
// twice.
void addPythonBindingsForCallback(py::module_& module) {
  using RejectReason = FulfillerWrapper::RejectReason;

  // A shared holder: the end-of-coroutine check of a served call holds the `Fulfiller` weakly.
  py::class_<FulfillerWrapper, std::shared_ptr<FulfillerWrapper>> fulfiller(
      module, "Fulfiller",
      "Fulfiller of a request.\n\n"
      "A Fulfiller is used to fulfill or reject a request. The result will \n"
      "be send back to the caller through capnp.");
  // The `None` default is what lets `fulfill(text='x')` take its data from the keyword arguments;
  // given both, the dictionary wins. A result field that is itself called `dict` has to be passed
  // inside a dictionary, since as a keyword it would bind to this parameter.
  fulfiller.def("fulfill", &FulfillerWrapper::fulfill, py::arg("dict") = py::none(),
                "Fulfill the request.\n\n"
                "The data is passed as a dictionary. Optionally, the data can be passed\n"
                "as keyword arguments.");
  // Registered ahead of `reject`, so that the signature pybind11 writes into that method's
  // docstring shows the Python name of the enum. Python can still make a value outside the four,
  // such as `RejectReason(7)`, which `reject` takes as FAILED.
  py::enum_<RejectReason>(
      fulfiller, "RejectReason",
      "Reason for rejecting a promise.\n"
      " This information can be used by the client to decide how to handle the rejection.")
      .value("FAILED", RejectReason::FAILED, "Something went wrong. This is the usual reject reason.")
      .value("OVERLOADED", RejectReason::OVERLOADED,
             "The call failed because of a temporary lack of resources. This\n"
             "could be space resources (out of memory, out of disk space) or\n"
             "time resources (request queue overflow, operation timed out).\n\n"
             "The operation might work if tried again, but it should NOT be \n"
             "repeated immediately as this may simply exacerbate the problem.")
      .value("DISCONNECTED", RejectReason::DISCONNECTED,
             "The call required communication over a connection that has been \n"
             "lost. The callee will need to re-establish connections and try \n"
             "again.")
      .value("UNIMPLEMENTED", RejectReason::UNIMPLEMENTED,
             "The requested method is not implemented. The caller may wish to \n"
             "revert to a fallback approach based on other methods.")
      .export_values();
  // Neither binding has a call guard that releases the GIL, so both methods run with it held;
  // `fulfill` needs that, as it reads Python objects.
  fulfiller.def("reject", &FulfillerWrapper::reject, py::arg("reason"), py::arg("message"),
                "Reject the request.\n\n"
                "Args:\n"
                "    reason: The reason for rejecting the request.\n"
                "    message: A message that describes the reason for rejecting the \n"
                "        request.");

  // Collection matters here because the function may refer back to its own `Callback`, say through
  // its globals, and reference counts alone would never free such a cycle.
  py::class_<PythonCallback>(module, "Callback",
                             "Registered Callback.\n\n"
                             "This class wraps around an async function and allows passing it into \n"
                             "the API.\n\n"
                             "The signature of the function should be:\n\n"
                             "```python\n"
                             "    async def callback(\n"
                             "        interface_id: int,\n"
                             "        method_index: int,\n"
                             "        input: DynamicStruct, \n"
                             "        fulfiller: Fulfiller) -> None:\n"
                             "        ...\n"
                             "```\n\n"
                             "The `input` contains the parameter the method was called with.\n"
                             "The `fulfiller` is used to fulfill or reject the request. Note that \n"
                             "the function must not return anything, but use the `fulfiller` to \n"
                             "return the result. The reason for that is to allow the capnp thread\n"
                             "to easily await the result, without having to deal with the async \n"
                             "function directly.\n"
                             "If the function returns or raises an exception before the result is \n"
                             "fulfilled, that capnp request fails (FAILED, with the exception's\n"
                             "text when it raised).",
                             collectable<PythonCallback, &visitUnshared, &dropUnshared>());
}

}  // namespace vornak::python
