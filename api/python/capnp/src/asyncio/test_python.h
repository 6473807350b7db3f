#pragma once
// Test helper for the asyncio bridge: one embedded interpreter per test process with the `errors`
// classes in place, and a fresh asyncio loop per test. Header-only, for the tests of this folder.

#include "api/python/capnp/src/error.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vornak::python::testing {

namespace py = pybind11;

// The main thread holds the GIL throughout a test; it lets go only where a test says so.
class PythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Py_IsInitialized() == 0) {
      new py::scoped_interpreter();  // kept until the process ends
      static PyModuleDef def{};
      static py::module_ module = py::module_::create_extension_module("_comms_bridge", nullptr, &def);
      makeErrorModule(module);
    }
  }

  // A new loop, made the current one, so that `AsyncioEventLoop` captures it.
  void SetUp() override {
    pythonLoop = asyncio().attr("new_event_loop")();
    asyncio().attr("set_event_loop")(pythonLoop);
  }

  void TearDown() override {
    if (!pythonLoop.attr("is_closed")().cast<bool>()) {
      pythonLoop.attr("close")();
    }
    asyncio().attr("set_event_loop")(py::none());
    pythonLoop = py::object();
  }

  static py::module_ asyncio() { return py::module_::import("asyncio"); }

  // Runs the loop until `awaitable` completes, at most 5 s; returns its result or raises its error.
  py::object runUntilComplete(const py::handle& awaitable) {
    return pythonLoop.attr("run_until_complete")(asyncio().attr("wait_for")(awaitable, 5.0));
  }

  // Lets the loop run the callbacks posted so far.
  void runOnce() { runUntilComplete(asyncio().attr("sleep")(0)); }

  // Runs `work` on a new thread and joins it, with the GIL released meanwhile.
  template <typename F>
  static void onOtherThread(F&& work) {
    py::gil_scoped_release release;
    std::thread(std::forward<F>(work)).join();
  }

  // Makes a sub-interpreter and comes back to the main one. One-way: CPython then switches
  // `PyGILState_Check` off for the rest of the process (it answers yes on every thread), so tests run
  // this in a child process (`EXPECT_EXIT`). GIL held.
  static void makeSubInterpreter() {
    PyThreadState* main = PyThreadState_Get();
    if (Py_NewInterpreter() == nullptr) {
      throw std::runtime_error("no sub-interpreter");
    }
    PyThreadState_Swap(main);
  }

  py::object pythonLoop;
};

// The message of the Python exception that `call` raises, or "" when it raises none.
template <typename F>
std::string pythonErrorText(F&& call) {
  try {
    call();
  } catch (py::error_already_set& error) {
    return py::str(error.value()).cast<std::string>();
  }
  return {};
}

}  // namespace vornak::python::testing
