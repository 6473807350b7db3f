#include "api/python/capnp/src/asyncio/asyncio_loop.h"

#include "api/python/capnp/src/asyncio/gil.h"
#include "api/python/capnp/src/asyncio/spin_window.h"
#include "api/python/capnp/src/c_function.h"

#include "logging/src/logger.h"
#include "vornak/utils/kj/do_try_and_log.h"

#include <cxxabi.h>
#include <pybind11/eval.h>
#include <pybind11/gil_safe_call_once.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <thread>

namespace vornak::python {

using logging::Severity;
using logging::detail::LogRecord;

namespace detail {

const AsyncioNames& asyncioNames() {
  PYBIND11_CONSTINIT static pybind11::gil_safe_call_once_and_store<AsyncioNames> names;
  return names.call_once_and_store_result([] { return AsyncioNames(); }).get_stored();
}

pybind11::object callMethod(const pybind11::handle& object, const pybind11::handle& method,
                            const pybind11::handle& argument) {
  PyObject* result = argument ? PyObject_CallMethodOneArg(object.ptr(), method.ptr(), argument.ptr())
                              : PyObject_CallMethodNoArgs(object.ptr(), method.ptr());
  if (result == nullptr) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

namespace {

// The exception deferred on this thread (what `PyErr_Fetch` gives, owned), and how many library
// callbacks run on it, one inside the other: while one runs, it raises what waits as it ends.
struct Deferred {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  int callbacks = 0;
};

thread_local Deferred deferred;

// Sets the deferred exception as Python's current error; false when none waits.
bool restoreDeferred() noexcept {
  if (deferred.type == nullptr) {
    return false;
  }
  PyErr_Restore(std::exchange(deferred.type, nullptr), std::exchange(deferred.value, nullptr),
                std::exchange(deferred.trace, nullptr));
  return true;
}

// Run by Python on the main thread at its next check for signals: raises there what waits, unless
// something raised it first.
int raiseDeferredAtCheck(void* /*unused*/) noexcept {
  return restoreDeferred() ? -1 : 0;
}

}  // namespace

bool isInterrupt(const pybind11::error_already_set& error) {
  return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

void deferInterrupt(pybind11::error_already_set error) noexcept {
  if (deferred.type != nullptr) {
    return;
  }
  error.restore();
  PyErr_Fetch(&deferred.type, &deferred.value, &deferred.trace);
  // Outside a library callback (in a binding) Python raises it in the caller. Inside one, only the
  // callback does: Python would raise it in the callback's next Python call, whatever that is.
  if (deferred.callbacks == 0 && Py_AddPendingCall(raiseDeferredAtCheck, nullptr) != 0) {
    PyErr_Clear();  // Python's queue of pending calls is full: the next library callback raises it
  }
}

void deferPendingSignals() noexcept {
  if (PyErr_CheckSignals() != 0) {
    deferInterrupt(pybind11::error_already_set());
  }
}

}  // namespace detail

using detail::asyncioNames;
using detail::callMethod;
using detail::callPastInterrupts;

namespace {

// A Python callable that takes no arguments and owns `function`, which goes with the callable
// (under the GIL), run or not.
using Posted = utils::ts::MoveOnlyFunction<void()>;

// Runs its function once: a post made twice, as a post interrupted half way may be, runs nothing
// more. A signal handler's exception deferred meanwhile is raised as it ends, ahead of any error of
// the function's. Lets only Python's forced unwind out: the end of a daemon thread that the
// function's Python code left waiting for the GIL as the interpreter finalized.
PyObject* callCallable(PyObject* self, PyObject* /*noArguments*/) {
  try {
    struct Running {
      Running() noexcept { ++detail::deferred.callbacks; }
      Running(const Running&) = delete;
      Running& operator=(const Running&) = delete;
      ~Running() { --detail::deferred.callbacks; }
    } running;
    Posted function = std::move(cFunctionState<Posted>(self));
    if (function) {
      function();
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if (!detail::restoreDeferred()) {
      // Raised in Python like an error of a bound function.
      pybind11::detail::try_translate_exceptions();
    }
    return nullptr;
  }
  if (detail::restoreDeferred()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef callableMethod{"posted", callCallable, METH_NOARGS, nullptr};

pybind11::object pythonCallable(Posted function) {
  return makeCFunction(callableMethod, "vornak.python.callable",
                       std::make_unique<Posted>(std::move(function)));
}

// `asyncio.get_event_loop()`. Outside a running loop it asks the loop policy, which from Python
// 3.12 on looks up its caller's Python frame (to warn about the loop it may make) and fails with
// "call stack is not deep enough" where there is none: on the main thread of a program that embeds
// the interpreter and calls the module from C or C++. Such a caller gets what a Python caller gets:
// the policy is asked from a Python frame of our own. GIL held; Python errors propagate.
pybind11::object currentPythonLoop() {
  auto running = asyncioNames().runningLoopOrNone();
  if (!running.is_none()) {
    return running;
  }
  if (PyEval_GetFrame() != nullptr) {
    return asyncioNames().getEventLoop();
  }
  PYBIND11_CONSTINIT static pybind11::gil_safe_call_once_and_store<pybind11::object> framed;
  return framed
      .call_once_and_store_result([] {
        pybind11::dict scope;
        scope["__name__"] = "vornak.comms";  // what the policy's warning names as its origin
        scope["get_event_loop"] = asyncioNames().getEventLoop;
        pybind11::exec("def framed():\n    return get_event_loop()\n", scope);
        return pybind11::object(scope["framed"]);
      })
      .get_stored()();
}

}  // namespace

AsyncioEventLoop::AsyncioEventLoop(std::shared_ptr<PythonObjectsFactory> factory)
    : AsyncioEventLoop(std::move(factory), currentPythonLoop()) {}

AsyncioEventLoop::AsyncioEventLoop(std::shared_ptr<PythonObjectsFactory> factory,
                                   const pybind11::object& pythonLoop)
    : factory(std::move(factory)),
      loop(std::make_shared<PyHandle>(this->factory->create([&pythonLoop] { return pythonLoop; }))),
      queue(std::make_shared<PostQueue>()),
      thread(pthread_self()) {
  LogRecord(Severity::debug, "Created asyncio event loop");
}

AsyncioEventLoop AsyncioEventLoop::current(const std::shared_ptr<PythonObjectsFactory>& factory,
                                           Recent& recent) {
  return remembered(factory, recent, currentPythonLoop());
}

std::optional<AsyncioEventLoop> AsyncioEventLoop::running(
    const std::shared_ptr<PythonObjectsFactory>& factory, Recent& recent) {
  auto pythonLoop = asyncioNames().runningLoopOrNone();
  if (pythonLoop.is_none()) {
    return std::nullopt;
  }
  return remembered(factory, recent, pythonLoop);
}

AsyncioEventLoop AsyncioEventLoop::remembered(const std::shared_ptr<PythonObjectsFactory>& factory,
                                              Recent& recent, const pybind11::object& pythonLoop) {
  // Locked before the identity is compared: a live handle keeps the remembered loop, and so its
  // address, from being reused.
  auto loop = recent.loop.lock();
  auto queue = recent.queue.lock();
  if (loop && queue && recent.identity == pythonLoop.ptr() &&
      pthread_equal(recent.thread, pthread_self()) != 0) {
    return AsyncioEventLoop(factory, std::move(loop), std::move(queue), recent.thread);
  }
  AsyncioEventLoop made(factory, pythonLoop);
  recent.loop = made.loop;
  recent.queue = made.queue;
  recent.identity = pythonLoop.ptr();
  recent.thread = made.thread;
  return made;
}

void AsyncioEventLoop::runCoroutineThreadsafe(const pybind11::handle& coroutine,
                                              const pybind11::handle& whenDone) const {
  loop->visit([&coroutine, &whenDone](const pybind11::handle& pythonLoop) {
    // Nothing here waits for the coroutine: the concurrent future is dropped once `whenDone` is on it.
    const auto future = asyncioNames().runCoroutineThreadsafe(coroutine, pythonLoop);
    if (whenDone) {
      future.attr("add_done_callback")(whenDone);
    }
  });
}

bool AsyncioEventLoop::callSoonIfRunningHere(Posted function) const {
  bool queued = false;
  loop->visit([&function, &queued](const pybind11::handle& pythonLoop) {
    if (!asyncioNames().runningLoopOrNone().is(pythonLoop)) {
      return;
    }
    const auto callable = pythonCallable(std::move(function));
    callPastInterrupts(
        [&pythonLoop, &callable] { callMethod(pythonLoop, asyncioNames().callSoon, callable); });
    queued = true;
  });
  return queued;
}

PyHandle AsyncioEventLoop::makeFuture() const {
  std::optional<PyHandle> future;
  loop->visit([this, &future](const pybind11::handle& pythonLoop) {
    future.emplace(
        factory->create([&pythonLoop] { return callMethod(pythonLoop, asyncioNames().createFuture); }));
  });
  return std::move(future).value();
}

namespace {

// How long the loop of this thread waits for the answers to its calls, and whether it spins. Kept by
// the thread, not by the loop's wrapper: a sequential caller's wrappers come and go with its calls.
thread_local SpinWindow answerSpin;

// The holder of the calling thread's held-back wake-ups, if one lives.
thread_local AsyncioEventLoop::HeldWakeUps* heldWakeUps = nullptr;

}  // namespace

AsyncioEventLoop::HeldWakeUps::HeldWakeUps(utils::ts::MoveOnlyFunction<void()> arrangeFlush) noexcept
    : arrangeFlush(std::move(arrangeFlush)) {
  heldWakeUps = this;
}

AsyncioEventLoop::HeldWakeUps::~HeldWakeUps() {
  heldWakeUps = nullptr;
  flush();
}

void AsyncioEventLoop::HeldWakeUps::arrange() noexcept {
  if (arranged) {
    return;
  }
  try {
    arrangeFlush();
    arranged = true;
  } catch (...) {
    flush();  // none arranged (out of memory): what is held back goes now
  }
}

void AsyncioEventLoop::HeldWakeUps::flush() noexcept {
  arranged = false;
  // Copies of the loops are released here, after their drains are posted.
  const std::vector<AsyncioEventLoop> loops = std::exchange(held, {});
  for (const auto& loop : loops) {
    vornak::detail::doTryAndLog([&loop] { loop.postDrain(); }, "AsyncioEventLoop::HeldWakeUps::flush", false,
                                Severity::debug);
  }
}

void AsyncioEventLoop::post(Posted function, bool served) const {
  bool drainPosted = false;  // the drain that the loop holds then takes this function along
  bool drainWaits = false;   // and waits for it
  {
    std::lock_guard lock(queue->mutex);
    if (queue->waiting.capacity() == 0) {
      queue->waiting.swap(queue->spare);
    }
    queue->waiting.push_back(std::move(function));
    queue->servedWaiting = queue->servedWaiting || served;
    drainPosted = std::exchange(queue->drainPosted, true);
    drainWaits = queue->drainWaits;
  }
  if (drainWaits) {
    queue->posted.notify_one();
  }
  if (heldWakeUps != nullptr) {
    // The holder hears of every post: its flush is the thread's sign that the loop will answer soon.
    bool heldBack = drainPosted;
    if (!drainPosted) {
      try {
        heldWakeUps->held.push_back(*this);
        heldBack = true;
      } catch (const std::bad_alloc&) {
        // Not held back: woken below, or what waits is dropped, not left without a drain for good.
      }
    }
    heldWakeUps->arrange();
    if (heldBack) {
      return;
    }
  }
  if (!drainPosted) {
    postDrain();
  }
}

void AsyncioEventLoop::postAtOnce(Posted function) const {
  HeldWakeUps* const held = std::exchange(heldWakeUps, nullptr);
  {
    // Put back however `post` ends, so that the thread's later posts are held back again.
    struct Restore {
      HeldWakeUps* held;
      ~Restore() { heldWakeUps = held; }
    } restore{held};
    post(std::move(function), true);
  }
  // The holder hears of the post all the same: its flush is the thread's sign that the loop it
  // woke will answer soon.
  if (held != nullptr) {
    held->arrange();
  }
}

std::vector<AsyncioEventLoop::Posted> AsyncioEventLoop::takeWaiting(PostQueue& queue) noexcept {
  std::lock_guard lock(queue.mutex);
  queue.drainPosted = false;
  return std::exchange(queue.waiting, {});
}

namespace {

// Held by the drain that the loop holds; made and destroyed under the GIL. A drain that its loop
// drops unrun hands the functions that waited for it to a new drain (`repost`) while the loop lives
// on unclosed: asyncio loses the callback that a signal handler's exception interrupts as it starts.
// Dropped by a loop that is closed or gone, it drops them, since they would otherwise wait for a
// next post that may never come, and lets the next post try the loop again.
template <typename Queue>
class DrainTicket {
 public:
  // Posts a new drain of `queue` to `pythonLoop`; false, posting nothing, when that loop is closed.
  using Repost = bool (*)(const std::shared_ptr<Queue>& queue, const pybind11::handle& pythonLoop) noexcept;

  // `loop`: a weak reference to the loop (none for a loop that takes no weak references).
  DrainTicket(std::shared_ptr<Queue> queue, pybind11::object loop, Repost repost) noexcept
      : queue(std::move(queue)), loop(std::move(loop)), repost(repost) {}
  DrainTicket(const DrainTicket&) = delete;
  DrainTicket& operator=(const DrainTicket&) = delete;
  ~DrainTicket() {
    if (ran) {
      return;
    }
    if (loop) {
      // The loop itself, or None once it is gone; no Python code runs.
      const auto pythonLoop = pybind11::reinterpret_steal<pybind11::object>(PyObject_CallNoArgs(loop.ptr()));
      if (pythonLoop && !pythonLoop.is_none() && repost(queue, pythonLoop)) {
        return;
      }
      PyErr_Clear();
    }
    decltype(queue->waiting) dropped;  // destroyed after the lock is released
    std::lock_guard lock(queue->mutex);
    queue->drainPosted = false;
    dropped.swap(queue->waiting);
  }

  Queue& use() noexcept {
    ran = true;
    return *queue;
  }

 private:
  std::shared_ptr<Queue> queue;
  pybind11::object loop;
  Repost repost;
  bool ran = false;
};

}  // namespace

namespace {

// Whether the running loop `pythonLoop` has callbacks ready to run besides the current one. A loop
// without the ready queue of asyncio's own loops is taken to have none. GIL held.
bool hasReadyCallbacks(const pybind11::handle& pythonLoop) noexcept {
  PyObject* ready = PyObject_GetAttr(pythonLoop.ptr(), asyncioNames().ready.ptr());
  if (ready == nullptr) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t size = PyObject_Size(ready);
  Py_DECREF(ready);
  if (size < 0) {
    PyErr_Clear();
    return false;
  }
  return size > 0;
}

}  // namespace

std::vector<AsyncioEventLoop::Posted> AsyncioEventLoop::awaitAnswers(PostQueue& queue, bool& served) {
  const auto since = queue.awaitedSince;
  if (!since.has_value()) {
    return {};
  }
  const auto until = *since + answerSpin.window();
  if (std::chrono::steady_clock::now() >= until || hasReadyCallbacks(asyncioNames().getRunningLoop())) {
    return {};
  }
  std::vector<Posted> came;
  {
    // The worker posts without the GIL while a drain is posted; other Python threads may run meanwhile.
    const GilScopedReleaseIfHeld released;
    std::unique_lock lock(queue.mutex);
    if (answerSpin.spins()) {
      while (queue.waiting.empty() && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    } else {
      queue.drainWaits = true;
      queue.posted.wait_until(lock, until, [&queue] { return !queue.waiting.empty(); });
      queue.drainWaits = false;
    }
    served = std::exchange(queue.servedWaiting, false);
    came = std::exchange(queue.waiting, {});
  }
  if (came.empty()) {
    // A whole window for nothing costs what a late answer does, and the answer may never come: the
    // window learns of it now, and the loop sleeps until something is posted.
    answerSpin.record(std::chrono::steady_clock::now() - *since);
    queue.awaitedSince.reset();
  }
  return came;
}

pybind11::object AsyncioEventLoop::makeDrain(const std::shared_ptr<PostQueue>& queue,
                                             const pybind11::handle& pythonLoop) {
  pybind11::object loopReference;
  if (PyObject* const reference = PyWeakref_NewRef(pythonLoop.ptr(), nullptr)) {
    loopReference = pybind11::reinterpret_steal<pybind11::object>(reference);
  } else {
    PyErr_Clear();  // a loop that takes no weak references: a drain that it drops drops what waits
  }
  auto ticket = std::make_shared<DrainTicket<PostQueue>>(queue, std::move(loopReference), &repostDrain);
  return pythonCallable([ticket = std::move(ticket), queue] {
    // The worker may be waiting for the GIL, to convert the arguments of calls this loop made: a
    // loop that keeps looking would otherwise keep it for Python's whole switch interval.
    yieldGilToWaitingThreads();
    std::vector<Posted> batch;
    bool served = false;
    {
      std::lock_guard lock(ticket->use().mutex);
      batch = std::exchange(queue->waiting, {});
      served = std::exchange(queue->servedWaiting, false);
    }
    if (batch.empty()) {
      batch = awaitAnswers(*queue, served);
    }
    const bool found = !batch.empty();
    if (found && queue->awaitedSince.has_value()) {
      answerSpin.record(std::chrono::steady_clock::now() - *queue->awaitedSince);
      queue->awaitedSince.reset();
    }
    if (served) {
      queue->awaitedSince = std::chrono::steady_clock::now();
    }
    // Every function of the batch runs; the first error then reaches the loop.
    std::exception_ptr firstError;
    for (auto& function : batch) {
      try {
        function();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        if (!firstError) {
          firstError = std::current_exception();
        }
      }
    }
    batch.clear();  // outside the lock: a function's destructor may post again
    bool again = false;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->spare.capacity() < batch.capacity()) {
        queue->spare.swap(batch);
      }
      // Looked for again after the callbacks that the batch made ready (a task resumed by an answer
      // then makes its next call first): more is likely to come while functions keep coming, and
      // while answers are awaited within the spin window.
      again = queue->drainPosted =
          found || !queue->waiting.empty() ||
          (queue->awaitedSince.has_value() &&
           std::chrono::steady_clock::now() < *queue->awaitedSince + answerSpin.window());
    }
    if (again) {
      lookAgain(queue);
    }
    if (firstError) {
      std::rethrow_exception(firstError);
    }
  });
}

bool AsyncioEventLoop::lookAgain(const std::shared_ptr<PostQueue>& queue) noexcept {
  // A refused drain goes unrun, with what waited for it; the next post tries the loop again.
  bool posted = false;
  vornak::detail::doTryAndLog(
      [&queue, &posted] {
        // The loop first: without one no drain is made, whose end unrun would drop what waits for it.
        const auto running = asyncioNames().getRunningLoop();
        const auto drain = makeDrain(queue, running);
        callPastInterrupts([&running, &drain] { callMethod(running, asyncioNames().callSoon, drain); });
        posted = true;
      },
      "AsyncioEventLoop::lookAgain", false, Severity::debug);
  return posted;
}

bool AsyncioEventLoop::repostDrain(const std::shared_ptr<PostQueue>& queue,
                                   const pybind11::handle& pythonLoop) noexcept {
  bool posted = false;
  vornak::detail::doTryAndLog(
      [&queue, &pythonLoop, &posted] {
        bool closed = false;
        callPastInterrupts([&pythonLoop, &closed] {
          closed = callMethod(pythonLoop, asyncioNames().isClosed).cast<bool>();
        });
        if (closed) {
          return;
        }
        const auto drain = makeDrain(queue, pythonLoop);
        callPastInterrupts(
            [&pythonLoop, &drain] { callMethod(pythonLoop, asyncioNames().callSoonThreadsafe, drain); });
        posted = true;
      },
      "AsyncioEventLoop::repostDrain", false, Severity::debug);
  return posted;
}

void AsyncioEventLoop::drainSoon() const {
  queue->awaitedSince = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(queue->mutex);
    if (std::exchange(queue->drainPosted, true)) {
      return;
    }
  }
  if (lookAgain(queue)) {
    return;
  }
  // No loop runs here to take it: answers wake the loop as any post does, including those that
  // came meanwhile and counted on this drain.
  queue->awaitedSince.reset();
  {
    std::lock_guard lock(queue->mutex);
    if (queue->waiting.empty()) {
      queue->drainPosted = false;
      return;
    }
  }
  vornak::detail::doTryAndLog([this] { postDrain(); }, "AsyncioEventLoop::drainSoon", false, Severity::debug);
}

void AsyncioEventLoop::postDrain() const {
  std::vector<Posted> refused;  // destroyed after the GIL and the lock are released
  try {
    loop->visit([this, &refused](const pybind11::handle& pythonLoop) {
      try {
        const auto drain = makeDrain(queue, pythonLoop);
        callPastInterrupts(
            [&pythonLoop, &drain] { callMethod(pythonLoop, asyncioNames().callSoonThreadsafe, drain); });
      } catch (pybind11::error_already_set& error) {
        refused = takeWaiting(*queue);
        const std::string text = describePythonError(error);
        for (std::size_t i = 0; i < refused.size(); ++i) {
          LogRecord(Severity::warning, "Could not post continuation on asyncio event loop. {}", text);
        }
      }
    });
  } catch (...) {
    refused = takeWaiting(*queue);
    throw;
  }
}

namespace detail {

namespace {

// Address space that the loops' thread keeps to complete futures once memory runs out: asyncio
// allocates the handle that wakes a future's awaiters after it has marked the future done, and
// Python maps its object arenas a mebibyte at a time, so memory freed to a heap would not do. Mapped
// without access, it costs no memory. GIL held.
class CompletionRoom {
 public:
  static constexpr std::size_t bytes = std::size_t{4} << 20;

  // Maps the room unless it is held, once as much address space again is free besides: a room taken
  // back as soon as the last completion gave it would leave the process as short as it was.
  void keep() noexcept {
    if (room == nullptr) {
      void* const mapped =
          mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (mapped != MAP_FAILED) {
        munmap(static_cast<char*>(mapped) + bytes, bytes);
        room = mapped;
      }
    }
  }

  // Gives the room back to the system; false when it was not held.
  bool give() noexcept {
    if (room == nullptr) {
      return false;
    }
    munmap(std::exchange(room, nullptr), bytes);
    return true;
  }

 private:
  void* room = nullptr;
};

CompletionRoom completionRoom;

// Runs the Python step `step`, and once more, having given the room back, should it fail for lack
// of memory while the room was held. Other errors propagate.
template <typename Step>
void withRoom(Step&& step) {
  try {
    step();
  } catch (pybind11::error_already_set& error) {
    if (!error.matches(PyExc_MemoryError) || !completionRoom.give()) {
      throw;
    }
    step();
  }
}

// The (callback, context) pairs that completing `future` is to schedule, in a list of their own (a
// Python future empties its own as it schedules them), or None. Short of memory even with the room
// given, None: the future is then completed as asyncio alone would. Made with Python's own calls, and
// an error cleared unseen: a pybind11 error would make the `MemoryError` object that there is no
// memory for, and Python ends the process when it cannot make one. GIL held.
pybind11::object callbacksToSchedule(const pybind11::handle& future) noexcept {
  for (;;) {
    PyObject* callbacks = PyObject_GetAttr(future.ptr(), asyncioNames().callbacks.ptr());
    if (callbacks != nullptr && callbacks != Py_None && Py_REFCNT(callbacks) > 1) {
      Py_SETREF(callbacks, PySequence_List(callbacks));
    }
    if (callbacks != nullptr) {
      return pybind11::reinterpret_steal<pybind11::object>(callbacks);
    }
    const bool tryAgain = PyErr_ExceptionMatches(PyExc_MemoryError) != 0 && completionRoom.give();
    PyErr_Clear();
    if (!tryAgain) {
      return pybind11::none();
    }
  }
}

// Whether `ready` (a loop's ready queue) holds a handle that calls `callback(future)`. GIL held;
// errors propagate.
bool isScheduled(const pybind11::handle& ready, const pybind11::handle& callback,
                 const pybind11::handle& future) {
  for (const auto handle : ready) {
    const pybind11::object scheduled = handle.attr(asyncioNames().handleCallback);
    const pybind11::object arguments = handle.attr(asyncioNames().handleArguments);
    if (scheduled.is(callback) && PyTuple_Check(arguments.ptr()) && PyTuple_GET_SIZE(arguments.ptr()) == 1 &&
        PyTuple_GET_ITEM(arguments.ptr(), 0) == future.ptr()) {
      return true;
    }
  }
  return false;
}

// Schedules each of `callbacks` of the done `future` that is not in its loop's ready queue, as
// asyncio would have. A loop without asyncio's own ready queue, where the scheduled ones cannot be
// told from the lost ones, is left as asyncio left it. GIL held; Python errors propagate, and an
// interrupt is deferred once each is scheduled.
void scheduleLostCallbacks(const pybind11::handle& future, const pybind11::handle& callbacks) {
  const auto pythonLoop = callMethod(future, asyncioNames().getLoop);
  PyObject* const ready = PyObject_GetAttr(pythonLoop.ptr(), asyncioNames().ready.ptr());
  if (ready == nullptr) {
    PyErr_Clear();
    return;
  }
  const auto readyQueue = pybind11::reinterpret_steal<pybind11::object>(ready);
  for (const auto pair : callbacks) {
    const auto entry = pybind11::reinterpret_borrow<pybind11::tuple>(pair);
    const pybind11::object callback = entry[0];
    const pybind11::object context = entry[1];
    withRoom([&pythonLoop, &readyQueue, &callback, &context, &future] {
      callPastInterrupts([&pythonLoop, &readyQueue, &callback, &context, &future] {
        // Asked again after an interrupt: `call_soon` may have queued the handle before it came.
        if (isScheduled(readyQueue, callback, future)) {
          return;
        }
        std::array<PyObject*, 4> arguments{pythonLoop.ptr(), callback.ptr(), future.ptr(), context.ptr()};
        PyObject* const handle = PyObject_VectorcallMethod(asyncioNames().callSoon.ptr(), arguments.data(), 3,
                                                           asyncioNames().contextKeyword.ptr());
        if (handle == nullptr) {
          throw pybind11::error_already_set();
        }
        Py_DECREF(handle);
      });
    });
  }
}

bool isDone(const pybind11::handle& future) {
  return callMethod(future, asyncioNames().done).cast<bool>();
}

// Calls `future.method(argument)`, and tells whether the future's callbacks are safe: false when
// the call raised `MemoryError` once the future was done. A `MemoryError` raised before, that the
// room given back does not cure, completes the future with the kept one (asyncio instantiates the
// class given to `set_exception`, which may be what found no memory). The error is cleared unseen:
// a pybind11 error would make the `MemoryError` object that there is no memory for, and Python ends
// the process when it cannot make one. Other errors propagate. GIL held.
bool complete(const pybind11::handle& future, const pybind11::str& method, const pybind11::handle& argument) {
  const pybind11::str* name = &method;
  pybind11::handle completion = argument;
  for (;;) {
    PyObject* const completed = PyObject_CallMethodOneArg(future.ptr(), name->ptr(), completion.ptr());
    if (completed != nullptr) {
      Py_DECREF(completed);
      return true;
    }
    if (PyErr_ExceptionMatches(PyExc_MemoryError) == 0) {
      throw pybind11::error_already_set();
    }
    PyErr_Clear();
    if (isDone(future)) {
      return false;
    }
    if (completionRoom.give()) {
      continue;
    }
    if (completion.is(asyncioNames().keptMemoryError)) {
      throw std::bad_alloc();
    }
    name = &asyncioNames().setException;
    completion = asyncioNames().keptMemoryError;
  }
}

}  // namespace

void completeFuture(const PyHandle& future, pthread_t thread, pybind11::str AsyncioNames::* method,
                    utils::ts::MoveOnlyFunction<pybind11::object()> makeArgument, const char* warning) {
  if (pthread_equal(pthread_self(), thread) != 0) {
    future.visit([method, &makeArgument](const pybind11::handle& pythonFuture) {
      completionRoom.keep();
      const auto argument = makeArgument();
      const auto callbacks = callbacksToSchedule(pythonFuture);
      // A signal that came meanwhile is handled before the future changes.
      deferPendingSignals();
      bool lost = false;  // the completion raised once the future was done: callbacks may be lost
      callPastInterrupts(
          [&pythonFuture, method, &argument, &lost] {
            lost = !complete(pythonFuture, asyncioNames().*method, argument);
          },
          [&pythonFuture, &lost] {
            lost = isDone(pythonFuture);
            return !lost;
          });
      if (lost && !callbacks.is_none()) {
        scheduleLostCallbacks(pythonFuture, callbacks);
      }
    });
    return;
  }
  future.visit([method, &makeArgument, warning](const pybind11::handle& pythonFuture) {
    try {
      auto complete = pythonFuture.attr(asyncioNames().*method);
      pythonFuture.attr("get_loop")().attr("call_soon_threadsafe")(complete, makeArgument());
    } catch (pybind11::error_already_set& error) {
      LogRecord(Severity::warning) << warning << describePythonError(error);
    }
  });
}

pybind11::object errorObjectOrMemoryError(const std::exception_ptr& error) {
  try {
    return makeErrorObject(error);
  } catch (const std::bad_alloc&) {
  } catch (pybind11::error_already_set& pythonError) {
    if (!pythonError.matches(PyExc_MemoryError)) {
      throw;
    }
  }
  return pybind11::reinterpret_borrow<pybind11::object>(PyExc_MemoryError);
}

void completeAndLog(utils::ts::MoveOnlyFunction<void()> complete, const char* context) noexcept {
  vornak::detail::doTryAndLog(complete, context, false, Severity::debug);
}

}  // namespace detail

}  // namespace vornak::python
