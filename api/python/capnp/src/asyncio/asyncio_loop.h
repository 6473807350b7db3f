#pragma once
// The asyncio loop that a request or a callback captured, reachable from any thread, and the
// asyncio futures made on it.

#include "api/python/capnp/src/asyncio/python_object_factory.h"
#include "api/python/capnp/src/error.h"
#include "core/move_only_function.h"

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
// construction). Copyable and immutable: copies share one loop handle and one queue of posted
// functions (synchronised of its own), and are passed by value into coroutines, continuations and
// callbacks, on any thread. The loop handle is buried in the factory
// when the last copy goes, on whatever thread that is.
class AsyncioEventLoop {
  struct PostQueue;

 public:
  // Python thread, GIL held; the thread may run no Python code (a program that embeds the
  // interpreter), which gets the loop that a Python caller would. Errors of importing asyncio or
  // getting the loop propagate as `pybind11::error_already_set`.
  explicit AsyncioEventLoop(std::shared_ptr<PythonObjectsFactory> factory);

  // Remembers a wrapper without keeping it or its loop alive. Guarded by the GIL.
  class Recent {
    friend AsyncioEventLoop;
    std::weak_ptr<PyHandle> loop;
    std::weak_ptr<PostQueue> queue;
    const void* identity = nullptr;  // the loop object's, valid while `loop` lives
    pthread_t thread{};
  };

  // The wrapper of the calling thread's current loop: a copy of the one `recent` remembers while
  // some copy of it lives and it wraps that loop on this thread, so that concurrent operations share
  // one post queue and their results wake the loop once; otherwise a new wrapper, which `recent`
  // then remembers. Python thread, GIL held; errors as for the constructor.
  static AsyncioEventLoop current(const std::shared_ptr<PythonObjectsFactory>& factory, Recent& recent);

  // As `current`, for the loop running on the calling thread; nothing when none runs here.
  static std::optional<AsyncioEventLoop> running(const std::shared_ptr<PythonObjectsFactory>& factory,
                                                 Recent& recent);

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
  // held (`call_soon_threadsafe`). Any thread. Functions posted through copies of one wrapper run in
  // the order posted, and those that arrive before the loop has run the earlier ones share their
  // single wake-up: only the first of them takes the GIL to post. A turn of the loop that ran some
  // leaves a look for more on the next turn; after `drainSoon` the loop also looks on each turn,
  // and once it has nothing else to run it waits for the answers, with the GIL released, for the
  // window that its thread's `SpinWindow` allows (spinning with two CPUs or more, blocked otherwise):
  // functions posted meanwhile need no GIL, and wake it, if at all, with a plain signal. Otherwise
  // the loop sleeps in its selector until a post wakes it. A loop that refuses the post (closed)
  // logs the warning "Could not post continuation on asyncio event loop. ..." once for each function
  // waiting on it, and they are destroyed without running; a loop closed after the post destroys
  // its waiting functions unrun when it drops the post (without a warning); a signal handler's
  // exception raised in the post is no refusal (see `deferInterrupt`). While the interpreter is
  // finalizing nothing is posted. A function is destroyed on the loop's thread once run, or where the
  // post failed.
  template <typename F>
  void callSoonThreadSafe(F&& function) const {
    post(utils::ts::MoveOnlyFunction<void()>(std::forward<F>(function)));
  }

  // As `callSoonThreadSafe`, except that a `HeldWakeUps` of this thread never holds the wake-up back:
  // a loop with no drain pending is woken now, taking the GIL here; the holder still arranges its
  // flush, as for a held wake-up. For work that the loop should start on while this thread goes on
  // with the rest of its turn (a served call, which Python can answer while the worker still reads
  // the calls that came with it); what follows it in the same turn joins the drain it posted and
  // needs no GIL. The loop, having run it, awaits the next such function as it awaits answers after
  // `drainSoon`: a client that makes one call after the other sends the next soon after its answer.
  // Any thread.
  template <typename F>
  void callSoonThreadSafeAtOnce(F&& function) const {
    postAtOnce(utils::ts::MoveOnlyFunction<void()>(std::forward<F>(function)));
  }

  // Queues `function` (no arguments, returns nothing) with the loop's `call_soon` and returns true
  // when the loop is running on the calling thread: it runs once the loop has run the callbacks
  // that are ready now, or is destroyed unrun (under the GIL) should the loop be closed first. A
  // signal handler's exception raised in `call_soon` does not lose it: it is queued again, and the
  // exception deferred (see `deferInterrupt`).
  // Returns false, leaving `function` unused, when the loop is not running here or the interpreter
  // is finalizing. Python thread, GIL held; Python errors propagate.
  bool callSoonIfRunningHere(utils::ts::MoveOnlyFunction<void()> function) const;

  // Makes sure that a drain runs on the loop after the callbacks that are ready now, unless one is
  // already posted, and marks answers as awaited from now on: functions posted meanwhile from other
  // threads (the answers to calls that the current callback makes) then need neither a wake-up nor
  // the GIL, and the drain may wait for them (see `callSoonThreadSafe`). For a caller that awaits an
  // answer on this loop. Python thread of the loop, GIL held; without a loop running here (or one
  // that refuses the drain) nothing is awaited, and what is posted wakes the loop as usual.
  void drainSoon() const;

  // Whether `other` is a copy of this wrapper (or this a copy of it).
  bool sharesLoopWith(const AsyncioEventLoop& other) const noexcept { return loop == other.loop; }

  // The thread that captured the loop.
  pthread_t getThread() const noexcept { return thread; }

  // While one lives on a thread, the wake-ups that posts made on that thread would give their loops
  // are held back and made together by `flush()`: a thread that completes many results in one go
  // (the worker, in one turn of its event loop) then takes the GIL once per loop, not once per
  // result, and each loop runs the whole lot in one callback. Nothing else changes: functions run in
  // the order posted, and a refused wake-up is logged at the flush as it would have been at the
  // post. At most one per thread; lives on that thread, and flushes once more as it goes.
  class HeldWakeUps {
   public:
    // `arrangeFlush` is called on this thread whenever a wake-up is held back, or a post made at
    // once (`callSoonThreadSafeAtOnce`) passes the holder, while no flush is arranged: it must have
    // `flush()` called soon on this thread. Should it throw (out of memory), the holder flushes at
    // once instead, and asks again at the next post.
    explicit HeldWakeUps(utils::ts::MoveOnlyFunction<void()> arrangeFlush) noexcept;
    HeldWakeUps(const HeldWakeUps&) = delete;
    HeldWakeUps& operator=(const HeldWakeUps&) = delete;
    ~HeldWakeUps();

    // Wakes every loop held back since the last flush, taking the GIL for it. Never throws: an
    // error other than a refused post is logged at debug severity.
    void flush() noexcept;

   private:
    friend AsyncioEventLoop;
    // Has a flush arranged unless one is; never throws.
    void arrange() noexcept;

    utils::ts::MoveOnlyFunction<void()> arrangeFlush;
    std::vector<AsyncioEventLoop> held;  // each loop at most once, since its drain is marked posted
    bool arranged = false;
  };

 private:
  using Posted = utils::ts::MoveOnlyFunction<void()>;

  // The wrapper that `recent` remembers if it wraps `pythonLoop` on this thread and a copy of it
  // lives; otherwise a new one, which `recent` then remembers. GIL held.
  static AsyncioEventLoop remembered(const std::shared_ptr<PythonObjectsFactory>& factory, Recent& recent,
                                     const pybind11::object& pythonLoop);
  // Wraps `pythonLoop`, captured on the calling thread. GIL held.
  AsyncioEventLoop(std::shared_ptr<PythonObjectsFactory> factory, const pybind11::object& pythonLoop);
  AsyncioEventLoop(std::shared_ptr<PythonObjectsFactory> factory, std::shared_ptr<PyHandle> loop,
                   std::shared_ptr<PostQueue> queue, pthread_t thread) noexcept
      : factory(std::move(factory)), loop(std::move(loop)), queue(std::move(queue)), thread(thread) {}

  // The functions posted and not yet taken by the loop, shared by the copies and by the one drain
  // that the loop holds while any wait. Any thread; the mutex is never held while touching Python,
  // waiting for the GIL, or running or destroying a function.
  struct PostQueue {
    std::mutex mutex;
    std::vector<Posted> waiting;  // guarded by `mutex`
    // Guarded by `mutex`: the storage of a batch that the loop has run, kept for the next one, so
    // that posting threads do not allocate what the loop's thread then frees.
    std::vector<Posted> spare;
    bool drainPosted = false;  // guarded by `mutex`: the loop holds a drain that will take `waiting`
    bool drainWaits = false;   // guarded by `mutex`: that drain waits on `posted` for functions
    bool servedWaiting = false;  // guarded by `mutex`: `waiting` holds the start of a served call
    std::condition_variable posted;
    // The loop's thread only (GIL held): since when answers to calls that the loop made are awaited
    // (`drainSoon`), or the next served call once the loop has started one.
    std::optional<std::chrono::steady_clock::time_point> awaitedSince;
  };

  // `served`: the function starts a served call, whose caller is likely to call again soon.
  void post(Posted function, bool served = false) const;
  // `post` with this thread's held wake-ups, if any, set aside.
  void postAtOnce(Posted function) const;
  // Posts the drain that runs, in one loop callback, everything waiting in `queue` when it runs. A
  // refused post gives the waiting functions up; errors other than Python's propagate.
  void postDrain() const;
  // The loop callback that runs everything waiting in `queue` when it runs, spinning for it first
  // when answers are awaited and the loop has nothing else to run, and that leaves another drain
  // for the loop's next turn (`lookAgain`) when it found something or answers are still awaited
  // within the spin window. Dropped unrun by `pythonLoop` while it lives on unclosed, it posts a new
  // drain there (`repostDrain`); otherwise it drops what waits and marks `queue` as having no drain
  // posted. GIL held.
  static pybind11::object makeDrain(const std::shared_ptr<PostQueue>& queue,
                                    const pybind11::handle& pythonLoop);
  // Posts a new drain of `queue` to `pythonLoop` (`call_soon_threadsafe`) unless that loop is closed;
  // whether it did. GIL held.
  static bool repostDrain(const std::shared_ptr<PostQueue>& queue,
                          const pybind11::handle& pythonLoop) noexcept;
  // When answers are awaited in `queue` within the spin window and the running loop of this thread
  // has nothing else to run: waits for them with the GIL released until the window ends (spinning,
  // or blocked on `queue.posted`), and returns what came (nothing when the window passed). Returns
  // nothing at once otherwise. `served` tells whether what came holds the start of a served call.
  // GIL held; blocks the loop for at most `SpinWindow::longest`.
  static std::vector<Posted> awaitAnswers(PostQueue& queue, bool& served);
  // Posts a new drain of `queue` to the running loop of this thread, with `call_soon`; false when
  // none runs here or it refuses. GIL held.
  static bool lookAgain(const std::shared_ptr<PostQueue>& queue) noexcept;
  // Empties `queue` and marks it as having no drain posted.
  static std::vector<Posted> takeWaiting(PostQueue& queue) noexcept;
  PyHandle makeFuture() const;

  std::shared_ptr<PythonObjectsFactory> factory;
  std::shared_ptr<PyHandle> loop;    // shared by the copies
  std::shared_ptr<PostQueue> queue;  // shared by the copies
  pthread_t thread;
};

namespace detail {

// What the bridge and the served calls use of asyncio for every call: its functions, and the names
// of the loop, future and task methods they call. Looked up once and kept for the process: a fresh
// lookup costs more than the call. Like pybind11's own state, it does not survive a restart of the
// interpreter.
struct AsyncioNames {
  pybind11::module_ asyncio = pybind11::module_::import("asyncio");
  pybind11::object getEventLoop = asyncio.attr("get_event_loop");
  pybind11::object getRunningLoop = asyncio.attr("get_running_loop");
  pybind11::object runningLoopOrNone = asyncio.attr("_get_running_loop");  // None outside a running loop
  pybind11::object runCoroutineThreadsafe = asyncio.attr("run_coroutine_threadsafe");
  pybind11::object currentTask = asyncio.attr("current_task");
  pybind11::str callSoon{"call_soon"};
  pybind11::str callSoonThreadsafe{"call_soon_threadsafe"};
  pybind11::str createFuture{"create_future"};
  pybind11::str createTask{"create_task"};
  pybind11::str addDoneCallback{"add_done_callback"};
  pybind11::str cancelled{"cancelled"};
  pybind11::str done{"done"};
  pybind11::str isClosed{"is_closed"};
  pybind11::str exception{"exception"};
  pybind11::str setResult{"set_result"};
  pybind11::str setException{"set_exception"};
  pybind11::str ready{"_ready"};  // the callbacks that asyncio's own loops will run on their next turn
  pybind11::str getLoop{"get_loop"};
  pybind11::str callbacks{"_callbacks"};       // a future's done callbacks, as (callback, context) pairs
  pybind11::str handleCallback{"_callback"};   // what a handle of `_ready` runs
  pybind11::str handleArguments{"_args"};      // and with what
  pybind11::tuple contextKeyword = pybind11::make_tuple("context");
  // Completes a future that no other error object can be made for, short of memory: shared by them,
  // so that none is left pending for good.
  pybind11::object keptMemoryError = pybind11::reinterpret_borrow<pybind11::object>(PyExc_MemoryError)();
};

// The kept names. GIL held; errors of importing asyncio propagate.
const AsyncioNames& asyncioNames();

// `object.method()`, or `object.method(argument)` when one is given, without the argument tuple and
// bound method that a pybind11 call makes. GIL held; Python errors propagate.
pybind11::object callMethod(const pybind11::handle& object, const pybind11::handle& method,
                            const pybind11::handle& argument = pybind11::handle());

// Completes `future` by calling its method `method` (`&AsyncioNames::setResult` or `setException`)
// with the object that `makeArgument` makes under the GIL: directly when called on `thread`,
// otherwise posted through the future's loop, where a Python error of posting is logged as
// `warning` followed by the error's text. Errors of the direct path propagate, except a signal
// handler's exception, which is deferred once the future is completed (see `deferInterrupt`).
//
// Asyncio marks a future done before it schedules the callbacks that wake its awaiters (with the
// loop's `call_soon`, which allocates), and drops every callback not yet scheduled should that
// raise: a signal handler's exception, or `MemoryError`. On the direct path the callbacks are
// taken first, and those that such an exception kept from the loop's ready queue are scheduled
// here, each once (on a loop with asyncio's own ready queue, where a scheduled one can be told
// from a lost one). Short of memory, the loop's thread gives the address space that it keeps for
// this (4 MiB, mapped without access) back to the system and tries once more; it maps it again at
// the next completion that finds room. A future whose outcome cannot be made even then (asyncio
// instantiates the class given to `set_exception`) is completed with a kept `MemoryError` rather
// than left pending.
void completeFuture(const PyHandle& future, pthread_t thread, pybind11::str AsyncioNames::* method,
                    utils::ts::MoveOnlyFunction<pybind11::object()> makeArgument, const char* warning);

// `makeErrorObject(error)`, or the class `MemoryError` (which asyncio makes an instance of, from
// Python's reserve of them) when that runs out of memory. GIL held; other errors propagate.
pybind11::object errorObjectOrMemoryError(const std::exception_ptr& error);

// Runs `complete` and logs at debug severity, under `context`, whatever it throws.
void completeAndLog(utils::ts::MoveOnlyFunction<void()> complete, const char* context) noexcept;

// A signal handler's exception in the library's own Python calls. Python runs the handler of a
// signal on the main thread wherever that thread next runs Python code, and raises there what the
// handler raises (`KeyboardInterrupt` for Ctrl-C, `SystemExit` from a handler that ends the
// program): in the library's own calls too (posting to a loop, completing a future, starting a
// served call's task). Asyncio lets `KeyboardInterrupt` and `SystemExit` out of its callbacks to the
// program; the library does the same, having first finished what it was delivering, so that a
// program that runs its loop again finds it delivered: the interrupted call is made again, and the
// exception deferred, for the library callback that runs this code to raise as it ends, or for
// Python to raise at its next check for signals (in the caller of a binding that returns first).

// Whether `error` is one that asyncio lets out of its callbacks: `KeyboardInterrupt` or `SystemExit`.
bool isInterrupt(const pybind11::error_already_set& error);

// Keeps `error` to be raised later on this thread, as above. While one waits, a later one is
// dropped: the program stops at the first. GIL held.
void deferInterrupt(pybind11::error_already_set error) noexcept;

// Runs the handlers of the signals that came and not yet handled, deferring what they raise: for a
// caller about to make a Python call that an exception raised half way would leave half done. GIL
// held.
void deferPendingSignals() noexcept;

// Makes the Python call `call` (GIL held), again for as long as an interrupt raised in it leaves
// `undone()` true (a call made twice must then do no harm), and then defers the first interrupt.
// Other errors propagate.
template <typename Call, typename Undone>
void callPastInterrupts(Call&& call, Undone&& undone) {
  std::optional<pybind11::error_already_set> interrupted;
  for (;;) {
    try {
      call();
      break;
    } catch (pybind11::error_already_set& error) {
      if (!isInterrupt(error)) {
        if (interrupted) {
          deferInterrupt(std::move(*interrupted));
        }
        throw;
      }
      if (!interrupted) {
        interrupted.emplace(std::move(error));
      }
      if (!undone()) {
        break;
      }
    }
  }
  if (interrupted) {
    deferInterrupt(std::move(*interrupted));
  }
}

// As above, for a call that an interrupt always leaves to be made again.
template <typename Call>
void callPastInterrupts(Call&& call) {
  callPastInterrupts(std::forward<Call>(call), [] { return true; });
}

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

  // Completes the future with `toPython(value)`, or, should that fail (out of memory), with the
  // error it raised: a value that cannot be made does not leave the future pending.
  void setResult(T&& value) noexcept {
    std::exception_ptr unmade;
    detail::completeAndLog(
        [this, &value, &unmade] {
          detail::completeFuture(
              future, thread, &detail::AsyncioNames::setResult,
              [&value, &unmade] {
                try {
                  return toPython(std::move(value));
                } catch (...) {
                  unmade = std::current_exception();
                  throw;
                }
              },
              "Could not set result on future. ");
        },
        "PythonFuture::setResult");
    if (unmade) {
      setException(std::move(unmade));
    }
  }

  // Completes the future with the `errors` object that `makeErrorObject` makes for `error`, or with
  // `MemoryError` when there is no memory to make it.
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
            future, thread, &detail::AsyncioNames::setException,
            [&error] { return detail::errorObjectOrMemoryError(error); }, "Could not set exception on future. ");
      },
      "PythonFuture::setException()");
}

template <typename T>
PythonFuture<T> AsyncioEventLoop::createPythonFuture() const {
  return PythonFuture<T>(makeFuture(), thread);
}

}  // namespace vornak::python
