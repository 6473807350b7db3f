#include "api/python/capnp/src/asyncio/gil.h"

namespace vornak::python {

bool isFinalizing() noexcept {
  if (Py_IsInitialized() == 0) {
    return true;
  }
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  // Before 3.13 the same question is only answered by the interpreter's private name.
  return _Py_IsFinalizing() != 0;
#endif
}

GilScopedReleaseIfHeld::GilScopedReleaseIfHeld() {
  // Without an interpreter (not yet started, or already finalized) the check answers yes, yet there
  // is no thread state to give up.
  if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
    release.emplace();
  }
}

KeptThreadState::KeptThreadState() noexcept {
  // A thread that has one already (a Python thread) keeps using its own.
  if (Py_IsInitialized() != 0 && !isFinalizing() && PyGILState_GetThisThreadState() == nullptr) {
    // Needs no GIL; the new state becomes this thread's, which every later acquisition finds.
    state = PyThreadState_New(PyInterpreterState_Main());
  }
}

KeptThreadState::~KeptThreadState() {
  if (state == nullptr || isFinalizing()) {
    return;
  }
  PyEval_RestoreThread(state);
  PyThreadState_Clear(state);
  PyThreadState_DeleteCurrent();
}

}  // namespace vornak::python
