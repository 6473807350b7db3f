#pragma once

// The producer's end of a one-shot channel: whoever computes a result settles it, once, with a
// value or an error, and the result reaches whoever waits for it, often on another thread.

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "core/exception_or.h"

namespace vornak::utils {

// Where a result goes: a KJ cross-thread promise, an asyncio result frame, ... Settled at most
// once; implementations ignore every call after the first. Whether it may be settled or destroyed
// on another thread is up to the implementation (the two of the system may).
template <typename T>
class FulfillerImpl {
 public:
  virtual ~FulfillerImpl() = default;
  virtual void fulfill(T&& value) = 0;
  virtual void reject(std::exception_ptr&& error) = 0;
};

// A handle on a sink, shared with its copies (the shared pointer's count is all they share). The
// first call through a handle settles the sink and empties the handle; an empty handle ignores
// every call. A handle is used by one thread at a time and carries no lock. The sink is destroyed
// with its last handle, on the thread that drops it.
template <typename T>
class Fulfiller {
 public:
  explicit Fulfiller(std::shared_ptr<FulfillerImpl<T>> sink) : sink(std::move(sink)) {}

  // Settles the sink from a value-or-error: a success fulfils it with the value, an error rejects
  // it with the very exception pointer. This lets a handle serve as the continuation of a
  // `Hopefully<T>`'s promise; a KJ-level rejection of that promise never reaches it.
  void operator()(ExceptionOr<T>&& result) {
    if (!sink) {
      return;
    }
    auto target = std::move(sink);  // let go once settled, whatever settling does
    auto outcome = std::move(result).variant();
    if (outcome.index() == 0) {
      target->fulfill(std::get<0>(std::move(outcome)));
    } else {
      target->reject(std::get<1>(std::move(outcome)));
    }
  }

  // Rejects the sink with an exception pointer holding `error` as an object of its own type.
  template <typename E>
  void reject(E&& error) {
    if (!sink) {
      return;
    }
    auto target = std::move(sink);
    target->reject(std::make_exception_ptr(std::forward<E>(error)));
  }

 private:
  std::shared_ptr<FulfillerImpl<T>> sink;  // empty once settled
};

}  // namespace vornak::utils
