#pragma once

// The KJ event loop of a thread, with its asynchronous I/O services, as a reference-counted
// thread-local context, and the handles that keep it alive.
//
// Everything here is bound to one thread: the context is found through a thread-local pointer,
// its reference count is not atomic, and references are taken, copied and dropped only on the
// thread that owns it. An `IoProvider&` obtained from a context is valid only on that thread and
// only while a reference to the context is held.

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/io.h>
#include <kj/refcount.h>
#include <kj/timer.h>

#include "vornak/utils/kj/destructor_catcher.h"

namespace vornak::kj_asio {

// What the rest of the system needs of a thread's event loop, without knowing the context.
class IoProvider {
 public:
  // May throw, like the KJ objects behind it.
  virtual ~IoProvider() noexcept(false) = default;

  // Name lookup, listening and connecting on the thread's loop.
  virtual kj::Network& network() = 0;
  virtual kj::Timer& timer() = 0;
  virtual kj::UnixEventPort& unixEventPort() = 0;
  // Wraps an already connected socket; the stream owns the descriptor from then on and closes it
  // when destroyed.
  virtual kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) = 0;
};

// The one event loop of a thread, created by the first `getThreadLocal()` on that thread and
// destroyed with its last reference. A later `getThreadLocal()` builds a fresh, empty loop.
class ThreadLocalExecutionContext final : public kj::Refcounted, public IoProvider {
 public:
  // A new reference to the calling thread's context, creating it first if the thread has none.
  // If setting up the loop fails, nothing is left behind and the exception propagates.
  static kj::Own<ThreadLocalExecutionContext> getThreadLocal();

  kj::Own<ThreadLocalExecutionContext> addRef();

  // The wait scope of the thread's loop, on which the thread blocks until a promise completes.
  kj::WaitScope& waitScope();

  kj::Network& network() override;
  kj::Timer& timer() override;
  kj::UnixEventPort& unixEventPort() override;
  kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) override;

  // Cancels every promise still detached on the loop, forgets the thread's context, then tears
  // down the I/O providers and the loop (an exception there is logged, not propagated).
  ~ThreadLocalExecutionContext() noexcept(false) override;

 private:
  template <typename T, typename... Params>
  friend kj::Own<T> kj::refcounted(Params&&... params);
  ThreadLocalExecutionContext();

  utils::DestructorCatcher<kj::AsyncIoContext> io;
};

// Tells executors apart by type; nothing acts on the value beyond reporting it.
enum class AsyncBehavior { primary = 0, secondary = 1 };

// A handle that keeps the calling thread's execution context alive; copies share it. Used only on
// the thread that created it. Dropping the last handle of a thread destroys its event loop.
template <AsyncBehavior B>
class ThreadLocalExecutor {
 public:
  ThreadLocalExecutor() : context(ThreadLocalExecutionContext::getThreadLocal()) {}
  ThreadLocalExecutor(const ThreadLocalExecutor& other) : context(other.context.get()->addRef()) {}
  ThreadLocalExecutor& operator=(const ThreadLocalExecutor&) = delete;

  kj::WaitScope& waitScope() { return context.get()->waitScope(); }
  IoProvider& ioProvider() { return *context.get(); }
  static constexpr AsyncBehavior asyncBehavior() { return B; }

 private:
  // Mutable because copying a handle adds a reference, which leaves the source handle as it was.
  mutable utils::DestructorCatcher<kj::Own<ThreadLocalExecutionContext>> context;
};

}  // namespace vornak::kj_asio
