#include "api/python/capnp/src/capnp_worker_thread.h"

#include "api/python/capnp/src/asyncio/asyncio_loop.h"
#include "api/python/capnp/src/asyncio/gil.h"
#include "api/python/capnp/src/asyncio/spin_window.h"
#include "core/exception_reporting.h"
#include "core/scope_exit.h"
#include "logging/src/logger.h"
#include "logging/src/thread_name.h"
#include "vornak/utils/kj/async.h"
#include "vornak/utils/kj/hopefully.h"
#include "vornak/utils/kj/task_set.h"

#include <fmt/format.h>
#include <boost/throw_exception.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace vornak::python {
namespace {

using logging::Severity;
using logging::detail::LogRecord;
using WorkQueue = kj_asio::CrossThreadQueue<Work, kj_asio::RecyclingFifo<Work>>;

// Worker threads whose thread function is running, this one included until its very end.
std::atomic<std::uint32_t> threadCounter{0};

// Runs the worker's event loop, asleep in the event port while there is nothing to do. After it has
// woken asyncio loops, whose answers (the next call of a sequential caller, a served call's result)
// usually follow within tens of microseconds, the worker spins for them for a while (`SpinWindow`)
// instead of sleeping, looking at its queue and its sockets and yielding its CPU between looks.
// Worker thread only.
class Wakefulness {
 public:
  // The worker has woken asyncio loops: their answers are awaited from now on.
  void awaitAnswers() {
    if (!awaitedSince.has_value()) {
      awaitedSince = std::chrono::steady_clock::now();
    }
    wake();
  }

  // The worker took items from its queue: an answer awaited came, and how long it took teaches
  // the spin window.
  void answered() {
    if (awaitedSince.has_value()) {
      spin.record(std::chrono::steady_clock::now() - *awaitedSince);
      awaitedSince.reset();
    }
  }

  // Runs the loop until `work` completes and returns its outcome; a rejection becomes the error.
  ExceptionOr<void> run(kj::Promise<ExceptionOr<void>> work, kj::WaitScope& waitScope) {
    std::optional<ExceptionOr<void>> outcome;
    kj::Promise<void> watched = kj::mv(work)
                                    .then(
                                        [this, &outcome](ExceptionOr<void>&& result) {
                                          outcome.emplace(kj::mv(result));
                                          wake();
                                        },
                                        [this, &outcome](kj::Exception&& exception) {
                                          outcome.emplace(wrapException(kj::mv(exception)));
                                          wake();
                                        })
                                    .eagerlyEvaluate(nullptr);
    while (!outcome.has_value()) {
      if (awaitedSince.has_value() && spin.spins() &&
          std::chrono::steady_clock::now() < *awaitedSince + spin.window()) {
        if (waitScope.poll() == 0) {
          std::this_thread::yield();
        }
      } else {
        auto paf = kj::newPromiseAndFulfiller<void>();
        sleeper = kj::mv(paf.fulfiller);
        paf.promise.wait(waitScope);
      }
    }
    return *kj::mv(outcome);
  }

 private:
  // Has `run` look again at whether to spin.
  void wake() {
    if (sleeper.get() != nullptr) {
      sleeper->fulfill();
      sleeper = nullptr;
    }
  }

  SpinWindow spin;
  std::optional<std::chrono::steady_clock::time_point> awaitedSince;  // set while answers are awaited
  kj::Own<kj::PromiseFulfiller<void>> sleeper;                         // set while the worker sleeps
};

// Runs `log`, which writes a log line, and drops the line when it cannot be made (out of memory):
// on the way out of the thread or of an item nothing may throw.
template <typename Log>
void logQuietly(const Log& log) noexcept {
  try {
    log();
  } catch (...) {
  }
}

// Runs the queue's items one by one until one of them, or the pop, throws; it has no exit of its
// own. The internal context lives exactly as long as the loop. Whatever is queued when the worker
// looks is taken at once into `taken` and run in one turn of the event loop, so that calls pushed
// together leave together (Cap'n Proto writes the messages of one turn at once) at the cost of one
// wake-up. Between batches the loop lets the event loop run dry and look at its sockets: a caller
// that keeps queueing would otherwise hold back every message, and every answer, until it stops.
// Items of `taken` not yet run when the loop ends are left there for the caller to drop.
kj_asio::Hopefully<void> workLoop(kj_asio::ThreadLocalExecutor<kj_asio::AsyncBehavior::primary> executor,
                                  WorkQueue& queue, WorkQueue::Batch& taken, Wakefulness& wakefulness) {
  // The results that one turn completes wake their asyncio loops together, just before the worker
  // waits again. Both outlive the context, so that what its end completes still wakes the loops.
  kj_asio::LoggingTaskSet flushes;
  AsyncioEventLoop::HeldWakeUps wakeUps([&flushes, &wakeUps, &wakefulness] {
    flushes.fireAndForget(kj::evalLast([&wakeUps, &wakefulness] {
                            wakeUps.flush();
                            wakefulness.awaitAnswers();
                          }),
                          "waking asyncio loops");
  });
  CapnpThreadInternalContext context(executor.ioProvider());
  for (;;) {
    taken = co_await WorkQueue::popAllFrom(queue.weak_from_this());
    wakefulness.answered();
    while (!taken.empty()) {
      Work work = std::move(taken.front());
      taken.pop();
      try {
        work(context);
      } catch (const std::bad_alloc&) {
        // Out of memory fails the item, not the worker and every connection on it: the item goes,
        // and with it the fulfiller of whoever waits for it.
        logQuietly([&work] {
          LogRecord(Severity::error, "Out of memory in work item {}: the item is dropped.", work.name());
        });
      }
    }
    queue.recycle(taken);
    // A timer fires only once the queue of events is empty and the sockets were looked at.
    co_await executor.ioProvider().timer().afterDelay(0 * kj::NANOSECONDS);
  }
}

void threadFunction(std::shared_ptr<WorkQueue> queue, std::promise<CapnpWorkerThread::ExitReason> exitPromise,
                    const std::string& name) {
  ++threadCounter;
  CapnpWorkerThread::ExitReason reason;
  // Published last, so that whoever sees the reason also sees the thread no longer counted.
  ScopeExit publish([&reason, &exitPromise]() {
    --threadCounter;
    exitPromise.set_value(reason);
  });
  // Freed before the exit reason is published: whoever waits for the reason has let go of the GIL.
  const KeptThreadState pythonState;
  try {
    WorkQueue::Batch taken;
    ScopeExit dropQueued([&queue, &taken]() {
      // Dropped items are destroyed here, on the worker, outside the queue's lock, in the order they
      // were pushed: those taken but not run first.
      WorkQueue::Batch queued = queue->closeAndTakeAll();
      const auto dropped = taken.size() + queued.size();
      for (auto* batch : {&taken, &queued}) {
        while (!batch->empty()) {
          batch->pop();
        }
      }
      logQuietly([dropped] { LogRecord(Severity::info, "{} work items dropped.", dropped); });
    });
    setThreadName(name);
    LogRecord(Severity::info, "Starting {}", name);
    kj_asio::ThreadLocalExecutor<kj_asio::AsyncBehavior::primary> executor;
    Wakefulness wakefulness;
    wakefulness.run(workLoop(executor, *queue, taken, wakefulness).promise(), executor.waitScope()).unwrap();
  } catch (const CapnpWorkerThread::CancellationException&) {
    logQuietly([&name] { LogRecord(Severity::info, "{} exit requested.", name); });
  } catch (...) {
    reason.code = 1;
    logQuietly([&reason, &name] {
      reason.message = extractCurrentExceptionMessage();
      LogRecord(Severity::error, "{} exited with an unexpected exception: {}", name, reason.message);
    });
  }
}

}  // namespace

std::atomic<std::uint32_t> CapnpWorkerThread::threadId{0};

std::uint32_t CapnpWorkerThread::runningThreads() noexcept {
  return threadCounter.load();
}

CapnpWorkerThread::CapnpWorkerThread() : CapnpWorkerThread(std::promise<ExitReason>()) {}

CapnpWorkerThread::CapnpWorkerThread(std::promise<ExitReason> exitPromise)
    : queue(SharedOnly<WorkQueue>::makeShared()),
      exit(exitPromise.get_future().share()),
      name_(fmt::format("capnp_client-{}", threadId++)),
      thread(threadFunction, queue, std::move(exitPromise), name_) {}

CapnpWorkerThread::~CapnpWorkerThread() {
  close();
  if (isCurrentThread()) {
    // The last owner went away inside a work item: the stop item ends the loop once the item
    // returns, and nothing may wait for that here.
    thread.detach();
    return;
  }
  bool ended = false;
  {
    GilScopedReleaseIfHeld released;
    ended = exit.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (ended) {
      thread.join();
    }
  }
  if (ended) {
    logQuietly([this] { LogRecord(Severity::status, "Thread {} joined.", name_); });
  } else {
    logQuietly([this] {
      LogRecord(
          Severity::warning,
          "The {} thread could not be closed cleanly and will be detached. {} detached threads outstanding.",
          name_, threadCounter.load());
    });
    thread.detach();
  }
}

bool CapnpWorkerThread::pushWork(Work&& work) {
  return queue->push(std::move(work));
}

bool CapnpWorkerThread::pushWorkQuietly(Work&& work) {
  return queue->pushQuietly(std::move(work));
}

void CapnpWorkerThread::wake() {
  queue->wake();
}

void CapnpWorkerThread::close() noexcept {
  try {
    pushWork(Work(
        [](CapnpThreadInternalContext&) {
          boost::throw_exception(CancellationException(), BOOST_CURRENT_LOCATION);
        },
        "Stop thread"));
  } catch (...) {
    logQuietly([this] { LogRecord(Severity::error, "Out of memory: {} could not be told to stop.", name_); });
  }
}

std::optional<CapnpWorkerThread::ExitReason> CapnpWorkerThread::waitExit(
    std::chrono::milliseconds timeout) const {
  std::shared_future<ExitReason> own = exit;
  if (isCurrentThread()) {
    return std::nullopt;
  }
  if (own.wait_until(std::chrono::steady_clock::now() + timeout) != std::future_status::ready) {
    return std::nullopt;
  }
  return own.get();
}

}  // namespace vornak::python
