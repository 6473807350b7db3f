#pragma once

// A `Fulfiller` whose sink is a KJ cross-thread promise: the promise waits on its own thread's
// event loop, and the result may be produced on any thread.

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <kj/async.h>

#include "vornak/utils/kj/destructor_catcher.h"
#include "vornak/utils/kj/do_try_and_log.h"
#include "vornak/utils/kj/fulfiller.h"

namespace vornak::kj_asio {

// Any exception as the `kj::Exception` that a KJ promise can fail with: a `kj::Exception` itself
// (type, description and trace unchanged); anything else as FAILED with KJ's labelled description
// of the error's text ("diagnosticInfo(e) = ...", "e.what() = ..." with a foreign error's text as
// `extractMessage` gives it, or Boost's diagnostic text).
// `error` must not be null.
kj::Exception toKjException(std::exception_ptr error);

// Rejects a KJ fulfiller with any exception, converted by `toKjException`.
template <typename F>
void reject(F& fulfiller, std::exception_ptr&& error) {
  fulfiller.reject(toKjException(std::move(error)));
}

// The sink that settles a KJ cross-thread promise. It may be settled and destroyed on any thread;
// the promise resumes its waiter on the promise's own event loop.
//
// Destroyed unsettled, it first hands the KJ fulfiller to `onDrop` (if any), which may settle it;
// what `onDrop` throws is logged at debug severity ("KJFulfiller dtor") and dropped. A KJ fulfiller
// still unsettled after that makes KJ fail the promise, so it never waits for a producer that is
// gone. `onDrop` runs on the thread that drops the last handle.
template <typename T>
class KjFulfiller final : public utils::FulfillerImpl<T> {
 public:
  using OnDrop = std::function<void(kj::CrossThreadPromiseFulfiller<T>&)>;

  KjFulfiller(kj::Own<kj::CrossThreadPromiseFulfiller<T>> fulfiller, OnDrop onDrop)
      : fulfiller(kj::mv(fulfiller)), onDrop(std::move(onDrop)) {}

  ~KjFulfiller() override {
    if (fulfiller->get() != nullptr && onDrop) {
      vornak::detail::doTryAndLog([this]() { onDrop(**fulfiller); }, "KJFulfiller dtor", false,
                                  logging::Severity::debug);
    }
  }

  void fulfill(T&& value) override {
    if (fulfiller->get() != nullptr) {
      (*fulfiller)->fulfill(kj::mv(value));
      *fulfiller = nullptr;
    }
  }

  void reject(std::exception_ptr&& error) override {
    if (fulfiller->get() != nullptr) {
      kj_asio::reject(**fulfiller, std::move(error));
      *fulfiller = nullptr;
    }
  }

 private:
  utils::DestructorCatcher<kj::Own<kj::CrossThreadPromiseFulfiller<T>>> fulfiller;  // empty once settled
  OnDrop onDrop;
};

template <typename T>
struct PromiseAndFulfiller {
  kj::Promise<T> promise;
  utils::Fulfiller<T> fulfiller;
};

// A promise on the calling thread's event loop and the handle with which any thread may settle
// it. The caller keeps the promise on its loop and hands the `Fulfiller` to the producer.
template <typename T>
PromiseAndFulfiller<T> makePromiseAndFulfiller(typename KjFulfiller<T>::OnDrop onDrop = {}) {
  auto paf = kj::newPromiseAndCrossThreadFulfiller<T>();
  return PromiseAndFulfiller<T>{kj::mv(paf.promise), utils::Fulfiller<T>(std::make_shared<KjFulfiller<T>>(
                                                         kj::mv(paf.fulfiller), std::move(onDrop)))};
}

}  // namespace vornak::kj_asio
