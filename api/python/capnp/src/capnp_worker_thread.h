#pragma once

// The background thread of a context: a KJ event loop that runs `Work` items one at a time, in the
// order they were pushed, with the worker's internal context.

#include "api/python/capnp/src/internal_context.h"
#include "core/exception.h"
#include "vornak/utils/kj/cross_thread_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vornak::python {

// Owns one worker thread, named "capnp_client-<n>" with a process-wide number n counted from 0.
//
// Other threads reach the worker only through its queue (`pushWork`, `close`) and learn how it ended
// through the exit reason it publishes as its very last step (`waitExit`). The worker never waits for
// itself: on the worker thread `waitExit` answers at once and the destructor does not wait.
//
// A worker with nothing to do sleeps in its event port until an item, a socket or a timer wakes it.
// Having woken asyncio loops (results, served calls) it spins for their answers, polling its queue
// and its sockets and yielding its CPU between polls, for a window learned from how long their
// answers took (`SpinWindow`: tens of microseconds, never on one CPU, not at all while answers are
// slow). An idle worker sleeps and uses no CPU.
class CapnpWorkerThread {
 public:
  // How the thread ended.
  struct ExitReason {
    // 0: stopped on request; 1: ended by any other exception.
    std::int32_t code = 0;
    // Empty for code 0; the exception's text for code 1.
    std::string message;
  };

  // Thrown by the "Stop thread" item to end the work loop; its text is never shown.
  class CancellationException : public Exception {
   public:
    CancellationException() = default;
  };

  // Starts the thread. The standard library's thread-creation error propagates.
  CapnpWorkerThread();
  // The same, publishing the exit reason through `exitPromise`.
  explicit CapnpWorkerThread(std::promise<ExitReason> exitPromise);
  CapnpWorkerThread(const CapnpWorkerThread&) = delete;
  CapnpWorkerThread& operator=(const CapnpWorkerThread&) = delete;

  // Stops the thread and waits up to 2 s for it, with the GIL released if the caller held it; then
  // joins it, or detaches it with a warning when it did not end in time. On the worker thread itself
  // (the last owner dropped there) it queues the stop and detaches at once.
  ~CapnpWorkerThread();

  // Queues `work`; false once the queue is closed, in which case `work` stays with the caller
  // untouched. Any thread; never blocks beyond the queue's short locks.
  bool pushWork(Work&& work);

  // Like `pushWork`, but lets the worker sleep on: the item runs once a later push, `wake` or
  // `close` wakes the worker, together with everything queued by then. Any thread.
  bool pushWorkQuietly(Work&& work);

  // Has the worker look at its queue. Any thread; does nothing once the queue is closed.
  void wake();

  // Queues the "Stop thread" item behind everything already queued; nothing happens once the queue
  // is closed. Any thread, any number of times; does not wait. Never throws: without memory for the
  // item the worker runs on, and a destructor waiting for it detaches it as it would a stuck one.
  void close() noexcept;

  // The exit reason, once the thread has published it within `timeout` (steady clock); nothing when
  // the time runs out first, and nothing at once when called on the worker thread itself. May be
  // called repeatedly and from several threads at once; each call gets its own copy. Blocks the
  // caller and does not touch the GIL: a caller that holds it releases it first.
  std::optional<ExitReason> waitExit(std::chrono::milliseconds timeout) const;

  // True on the worker thread itself, whose work must never wait for the worker.
  bool isCurrentThread() const noexcept { return std::this_thread::get_id() == thread.get_id(); }

  const std::string& name() const noexcept { return name_; }

  // The number that the next worker thread of the process gets.
  static std::uint32_t nextThreadNumber() noexcept { return threadId.load(); }
  // The number of worker threads whose thread function is still running.
  static std::uint32_t runningThreads() noexcept;

 private:
  static std::atomic<std::uint32_t> threadId;

  std::shared_ptr<kj_asio::CrossThreadQueue<Work, kj_asio::RecyclingFifo<Work>>>
      queue;  // the thread holds a second reference
  std::shared_future<ExitReason> exit;
  std::string name_;
  std::thread thread;
};

}  // namespace vornak::python
