#pragma once
// The coroutine type of the context's operations on the Python thread, and the pieces that carry a
// worker's result into such a coroutine and a coroutine's result into an asyncio future.
//
// The road of one operation: a Python call starts a context coroutine (`CoroState`), which runs at
// once. It pairs a new result frame with a fulfiller (`makeAwaitable`), hands the fulfiller to the
// worker and awaits the frame; unless the result is already there it suspends and leaves a
// `CoroutineContinuation` on the frame. The call returns the coroutine's own awaitable turned into
// an asyncio future (`forwardToFuture`, which leaves a `PythonFutureContinuation` on the
// coroutine's frame). The worker completes the fulfiller; the continuation posts the coroutine's
// resumption to the loop; the coroutine finishes there, and its result completes the future.

#include "api/python/capnp/src/asyncio/asyncio_loop.h"
#include "api/python/capnp/src/asyncio/result_frame.h"
#include "vornak/utils/kj/fulfiller.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vornak::python {

namespace detail {

template <typename R>
class CoroState;

// "{name} {text}" at debug severity. Never throws.
void logBridge(const std::string& name, std::string_view text) noexcept;

// Posts the resumption of `handle` to `loop` unless the interpreter is finalizing; a failure to post
// is logged and the coroutine stays suspended for good. Never throws.
void postResumption(const AsyncioEventLoop& loop, const std::string& frameName,
                    std::coroutine_handle<> handle) noexcept;

// The error that a worker's rejection stores in a frame: a `kj::Exception` (which must not be
// released on another thread) becomes an `Exception` with the code `getPythonCapnpErrc` gives for
// it and the text of `describeForPython` (the KJ description, empty when it has none); anything
// else unchanged.
std::exception_ptr toFrameError(std::exception_ptr&& error) noexcept;

}  // namespace detail

// Awaits a result frame inside a context coroutine, or hands it to an asyncio future. Also the
// return type of the context coroutines (`R` = their result), whose caller either awaits it from
// another context coroutine or calls `forwardToFuture`. Python thread, GIL held, on the loop's
// thread.
template <typename T>
class AsyncioAwaitable {
 public:
  using promise_type = detail::CoroState<T>;

  AsyncioAwaitable(AsyncioEventLoop loop, std::shared_ptr<ResultFrame<T>> frame) noexcept
      : loop(std::move(loop)), frame(std::move(frame)) {}

  bool await_ready() const {
    if (frame->getState() == ResultState::available) {
      detail::logBridge(frame->getName(), "A: Coroutine won't suspend. Result is already available");
      return true;
    }
    return false;
  }

  // Always suspends. The resumption is posted to the loop, never run inline, even when the result
  // arrives during this call.
  template <typename R>
  void await_suspend(std::coroutine_handle<detail::CoroState<R>> handle);

  // The value, or the stored error rethrown into the coroutine.
  T await_resume() const { return frame->readValue().unwrap(); }

  // A new asyncio future of the loop that completes with the frame's result; completed before it is
  // returned when the result is already there. Consumes the awaitable. Raises "Unable to consume a
  // Coroutine more than once." when the frame was already read.
  pybind11::object forwardToFuture() &&;

  const std::shared_ptr<ResultFrame<T>>& getFrame() const noexcept { return frame; }

 private:
  AsyncioEventLoop loop;
  std::shared_ptr<ResultFrame<T>> frame;
};

// Writes a worker's result into a frame; the `utils::Fulfiller<T>` that `makeAwaitable` returns
// shares it. Fulfilled or rejected from any thread (normally the worker, without the GIL), at most
// once: the first call claims it before it stores anything, later calls are ignored. A rejection
// with an empty error is ignored and claims nothing. Destroying it unfulfilled cancels the frame
// ("Operation was cancelled."), which runs the frame's continuation on the destroying thread: it
// must not be destroyed under a lock that a thread holding the GIL may wait for.
template <typename T>
class AsyncioFulfiller final : public utils::FulfillerImpl<T> {
 public:
  explicit AsyncioFulfiller(std::shared_ptr<ResultFrame<T>> frame) noexcept : frame(std::move(frame)) {}
  AsyncioFulfiller(const AsyncioFulfiller&) = delete;
  AsyncioFulfiller& operator=(const AsyncioFulfiller&) = delete;
  ~AsyncioFulfiller() override { frame->cancel(); }

  void fulfill(T&& value) override {
    if (claim()) {
      frame->setValue(std::move(value));
    }
  }

  void reject(std::exception_ptr&& error) override {
    if (error && claim()) {
      frame->doSetError(detail::toFrameError(std::move(error)), false);
    }
  }

 private:
  bool claim() noexcept { return !settled.exchange(true); }

  std::shared_ptr<ResultFrame<T>> frame;
  std::atomic<bool> settled = false;
};

// A new frame named `name`, its awaitable on `loop`, and the fulfiller that completes it.
template <typename T>
std::pair<AsyncioAwaitable<T>, utils::Fulfiller<T>> makeAwaitable(AsyncioEventLoop loop,
                                                                  const std::string& name) {
  auto frame = ResultFrame<T>::make(name);
  utils::Fulfiller<T> fulfiller(std::make_shared<AsyncioFulfiller<T>>(frame));
  return {AsyncioAwaitable<T>(std::move(loop), std::move(frame)), std::move(fulfiller)};
}

// Resumes a suspended coroutine on the loop's thread once its awaited frame has the result: it
// posts the resumption (taking the GIL only to post) from whichever thread completes the frame.
template <typename T, typename R>
class CoroutineContinuation {
 public:
  CoroutineContinuation(AsyncioEventLoop loop, std::coroutine_handle<detail::CoroState<R>> handle) noexcept
      : loop(std::move(loop)), handle(handle) {}

  void operator()(ResultFrame<T>& frame) noexcept { detail::postResumption(loop, frame.getName(), handle); }

 private:
  AsyncioEventLoop loop;
  std::coroutine_handle<detail::CoroState<R>> handle;
};

// Moves a frame's result into an asyncio future (a value through `toPython`, an error through
// `makeErrorObject`). Runs on the loop's thread with the GIL held.
template <typename T>
class PythonFutureContinuation {
 public:
  explicit PythonFutureContinuation(PythonFuture<T> future) noexcept : future(std::move(future)) {}

  void operator()(ResultFrame<T>& frame) noexcept {
    auto outcome = frame.readValue().variant();
    if (outcome.index() == 0) {
      future.setResult(std::get<0>(std::move(outcome)));
    } else {
      future.setException(std::get<1>(std::move(outcome)));
    }
  }

 private:
  PythonFuture<T> future;
};

namespace detail {

// The promise of a context coroutine: a function returning `AsyncioAwaitable<R>` whose parameters
// begin with the `AsyncioEventLoop` and the operation's name (`std::string`), after the object for
// a member function. Never suspends at its start or end: the body runs inside the call up to its
// first wait, and the coroutine state is destroyed where the body ends. Its result or escaping
// error goes to its own frame, named like the operation. Python thread, GIL held.
template <typename R>
class CoroState {
 public:
  template <typename... Rest>
  CoroState(const AsyncioEventLoop& loop, const std::string& name, const Rest&... /*rest*/)
      : name(name), loop(loop), frame(std::make_shared<ResultFrame<R>>(name)) {}

  template <typename Self, typename... Rest>
    requires(!std::same_as<std::remove_cvref_t<Self>, AsyncioEventLoop>)
  CoroState(const Self& /*self*/, const AsyncioEventLoop& loop, const std::string& name,
            const Rest&... /*rest*/)
      : CoroState(loop, name) {}

  AsyncioAwaitable<R> get_return_object() { return AsyncioAwaitable<R>(loop, frame); }

  std::suspend_never initial_suspend() noexcept {
    logBridge(name, "CS: Starting coroutine");
    return {};
  }

  std::suspend_never final_suspend() noexcept {
    logBridge(name, "CS: Ending coroutine");
    return {};
  }

  void return_value(R value) {
    logBridge(name, "CS: Return value");
    frame->setValue(std::move(value));
  }

  void unhandled_exception() noexcept {
    logBridge(name, "CS: Encountered exception");
    frame->doSetError(std::current_exception(), false);
  }

 private:
  std::string name;
  AsyncioEventLoop loop;
  std::shared_ptr<ResultFrame<R>> frame;
};

}  // namespace detail

template <typename T>
template <typename R>
void AsyncioAwaitable<T>::await_suspend(std::coroutine_handle<detail::CoroState<R>> handle) {
  detail::logBridge(frame->getName(), "A: await_suspend()");
  frame->setContinuation(CoroutineContinuation<T, R>(loop, handle));
}

template <typename T>
pybind11::object AsyncioAwaitable<T>::forwardToFuture() && {
  auto consumed = std::move(frame);
  auto future = loop.template createPythonFuture<T>();
  auto object = future.object();
  consumed->setContinuation(PythonFutureContinuation<T>(std::move(future)));
  return object;
}

}  // namespace vornak::python
