#pragma once
// The asyncio loop that a request or a callback captured, reachable from any thread, and the
// asyncio futures made on it.

#include "api/python/capnp/src/asyncio/python_object_factory.h"
#include "api/python/capnp/src/error.h"
#include "core/move_only_function.h"

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vornak::python {

template <typename T>
class PythonFuture;

// The Python object with which an asyncio future is completed for a result of type `T`; called
// under the GIL on the thread that completes the future. `pybind11::object` passes unchanged. Other
// result types supply `pybind11::object toPython(T&& value)` beside their own declaration (for
// `std::unique_ptr<X>`, in the namespace of `X`), where argument-dependent lookup finds it when a
// `PythonFuture<T>` is instantiated.
inline pybind11::object toPython(pybind11::object&& value) noexcept {
  return std::move(value);
}

// The asyncio loop of the thread that made the wrapper (`asyncio.get_event_loop()` at
// construction). Copyable and immutable: copies share one loop handle and are passed by value into
// coroutines, continuations and callbacks, on any thread. The loop handle is buried in the factory
// when the last copy goes, on whatever thread that is.
class AsyncioEventLoop {
 public:
  // Python thread, GIL held. Errors of importing asyncio or getting the loop propagate as
  // `pybind11::error_already_set`.
  explicit AsyncioEventLoop(std::shared_ptr<PythonObjectsFactory> factory);

  // Schedules the Python coroutine object on the loop (`asyncio.run_coroutine_threadsafe`). Its
  // outcome reaches `whenDone` when one is given: it is added as a done callback of the concurrent
  // future that asyncio returns, and is called with that future once the coroutine has ended, on
  // the loop's thread (or here, at once, should the loop have run it to its end meanwhile). Any
  // thread; takes the GIL. Does nothing while the interpreter is
  // finalizing. Python errors propagate; a factory that is gone raises "Underlying python object is
  // no longer accessible".
  void runCoroutineThreadsafe(const pybind11::handle& coroutine,
                              const pybind11::handle& whenDone = pybind11::handle()) const;

  // A new future of the loop (`create_future`), completed through `PythonFuture`. Takes the GIL.
  // Python errors propagate; while the interpreter is finalizing no future can be made and this
  // throws `std::bad_optional_access`.
  template <typename T>
  PythonFuture<T> createPythonFuture() const;

  // Posts `function` (no arguments, returns nothing) to run later on the loop's thread with the GIL
  // held (`call_soon_threadsafe`). Any thread; takes the GIL to post. A loop that refuses it (closed)
  // logs the warning "Could not post continuation on asyncio event loop. ..." and the function is
  // destroyed without running; while the interpreter is finalizing nothing is posted. The function
  // is destroyed on the loop's thread once run, or where the post failed.
  template <typename F>
  void callSoonThreadSafe(F&& function) const {
    post(utils::ts::MoveOnlyFunction<void()>(std::forward<F>(function)));
  }

  // The thread that captured the loop.
  pthread_t getThread() const noexcept { return thread; }

 private:
  void post(utils::ts::MoveOnlyFunction<void()> function) const;
  PyHandle makeFuture() const;

  std::shared_ptr<PythonObjectsFactory> factory;
  std::shared_ptr<PyHandle> loop;  // shared by the copies
  pthread_t thread;
};

namespace detail {

// Completes `future` by calling its method `method` ("set_result" or "set_exception") with the
// object that `makeArgument` makes under the GIL: directly when called on `thread`, otherwise
// posted through the future's loop, where a Python error of posting is logged as `warning`
// followed by the error's text. Errors of the direct path propagate.
void completeFuture(const PyHandle& future, pthread_t thread, const char* method,
                    utils::ts::MoveOnlyFunction<pybind11::object()> makeArgument, const char* warning);

// Runs `complete` and logs at debug severity, under `context`, whatever it throws.
void completeAndLog(utils::ts::MoveOnlyFunction<void()> complete, const char* context) noexcept;

}  // namespace detail

// One asyncio future, completed at most once by the system with a value or an error. Movable, not
// copyable; may be moved to and completed from any thread: on the capturing thread the future is
// completed at once, from any other thread through the loop's `call_soon_threadsafe`. Neither
// completion throws: failures (a cancelled or finished future, a closed loop) are logged. While
// the interpreter is finalizing, nothing is done.
template <typename T>
class PythonFuture {
 public:
  PythonFuture(PyHandle future, pthread_t thread) noexcept : future(std::move(future)), thread(thread) {}

  // Completes the future with `toPython(value)`.
  void setResult(T&& value) noexcept {
    detail::completeAndLog(
        [this, &value] {
          detail::completeFuture(
              future, thread, "set_result", [&value] { return toPython(std::move(value)); },
              "Could not set result on future. ");
        },
        "PythonFuture::setResult");
  }

  // Completes the future with the `errors` object that `makeErrorObject` makes for `error`.
  void setException(std::exception_ptr error) noexcept;

  // A new reference to the Python future; GIL held, Python thread.
  pybind11::object object() const { return future.borrow(); }

 private:
  PyHandle future;
  pthread_t thread;
};

template <typename T>
void PythonFuture<T>::setException(std::exception_ptr error) noexcept {
  detail::completeAndLog(
      [this, &error] {
        detail::completeFuture(
            future, thread, "set_exception", [&error] { return makeErrorObject(error); },
            "Could not set exception on future. ");
      },
      "PythonFuture::setException()");
}

template <typename T>
PythonFuture<T> AsyncioEventLoop::createPythonFuture() const {
  return PythonFuture<T>(makeFuture(), thread);
}

}  // namespace vornak::python
