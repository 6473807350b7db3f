#pragma once
// The one-shot slot that carries a result from the thread that produces it to whoever waits for it:
// a coroutine of the context or an asyncio future on the Python thread.

#include "core/exception_or.h"
#include "core/move_only_function.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vornak::python {

enum class ResultState : int {
  pending = 0,    // no result yet
  available = 1,  // a value or an error is stored
  consumed = 2,   // the result was read
};

namespace detail {

// "{name} RF: Building ResultFrame" at trace severity. Never throws.
void logFrameBuilt(const std::string& name) noexcept;
// The error of a cancelled frame: code `Internal`, "Operation was cancelled.", no throw site; when
// that cannot be made, the `std::bad_alloc` that stopped it (as for the error below).
std::exception_ptr cancelledError() noexcept;
// The error returned when a frame is read before its result: "Unable read result value before it was
// set." with the general code.
std::exception_ptr unreadResultError() noexcept;
// Throws "Unable to consume a Coroutine more than once." (code `Internal`) with the caller's site.
[[noreturn]] void throwConsumedTwice();

}  // namespace detail

// Whoever waits installs one continuation; the frame runs it once both the result and the
// continuation are there, on the thread that supplies the second of them, and at most once: it is
// taken out of its slot under the lock and run after the lock is released. One lock guards the
// state, the stored result and the continuation together; nothing else runs under it (no
// continuation, no Python code, and no destructor of a replaced result or continuation, which may
// take the GIL). Always owned by `std::shared_ptr`; destroyed, with whatever it still stores, on the
// thread that drops the last one. Frames whose `T` holds Python objects (`pybind11::object`) are
// completed, read and destroyed on the Python thread with the GIL held.
template <typename T>
class ResultFrame : public std::enable_shared_from_this<ResultFrame<T>> {
 public:
  using Continuation = utils::ts::MoveOnlyFunction<void(ResultFrame&)>;

  static std::shared_ptr<ResultFrame> make(const std::string& name) {
    return std::make_shared<ResultFrame>(name);
  }

  // `name` names the operation whose result this is, in the log lines of the bridge.
  explicit ResultFrame(std::string name) : name(std::move(name)) { detail::logFrameBuilt(this->name); }
  ResultFrame(const ResultFrame&) = delete;
  ResultFrame& operator=(const ResultFrame&) = delete;

  const std::string& getName() const noexcept { return name; }

  // Stores the value (replacing any stored result) and runs the continuation if one is waiting.
  void setValue(T value) noexcept { store(ExceptionOr<T>(std::move(value)), false); }

  // Stores `error` (not null) like `setValue`; with `onlyIfUnset`, only while the frame is pending.
  void doSetError(const std::exception_ptr& error, bool onlyIfUnset) noexcept {
    store(ExceptionOr<T>(error), onlyIfUnset);
  }

  // Fails a pending frame with "Operation was cancelled."; nothing otherwise.
  void cancel() noexcept { doSetError(detail::cancelledError(), true); }

  // Takes the stored result out (the frame becomes consumed); before there is one, returns the
  // "Unable read result value before it was set." error and changes nothing.
  ExceptionOr<T> readValue() noexcept {
    std::lock_guard lock(mutex);
    if (!slot) {
      return ExceptionOr<T>(detail::unreadResultError());
    }
    state = ResultState::consumed;
    ExceptionOr<T> result = std::move(*slot);
    slot.reset();
    return result;
  }

  // Installs `continuation` (callable with `ResultFrame&`, must not throw): stored while pending
  // (replacing a stored one), run at once on the calling thread when the result is there. On a
  // consumed frame throws "Unable to consume a Coroutine more than once.".
  template <typename C>
  void setContinuation(C&& continuation) {
    Continuation installed(std::forward<C>(continuation));
    std::optional<Continuation> replaced;  // destroyed after the lock is released
    ResultState seen;
    {
      std::lock_guard lock(mutex);
      seen = state;
      if (seen == ResultState::pending) {
        replaced = std::exchange(waiting, std::move(installed));
      }
    }
    if (seen == ResultState::available) {
      installed(*this);
    } else if (seen == ResultState::consumed) {
      detail::throwConsumedTwice();
    }
  }

  ResultState getState() const {
    std::lock_guard lock(mutex);
    return state;
  }

 private:
  void store(ExceptionOr<T>&& result, bool onlyIfUnset) noexcept {
    std::optional<ExceptionOr<T>> replaced;  // both destroyed after the lock is released
    std::optional<Continuation> continuation;
    {
      std::lock_guard lock(mutex);
      if (onlyIfUnset && state != ResultState::pending) {
        return;
      }
      replaced = std::exchange(slot, std::move(result));
      state = ResultState::available;
      continuation = std::exchange(waiting, std::nullopt);
    }
    if (continuation) {
      (*continuation)(*this);
    }
  }

  const std::string name;
  mutable std::mutex mutex;
  ResultState state = ResultState::pending;  // guarded by `mutex`
  std::optional<ExceptionOr<T>> slot;        // guarded by `mutex`
  std::optional<Continuation> waiting;       // guarded by `mutex`
};

}  // namespace vornak::python
