#include "api/python/capnp/src/python_context.h"

#include "api/python/capnp/src/dynamic_value_wrapper.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "core/exception_reporting.h"
#include "logging/src/exception_logging.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/destructor_catcher.h"
#include "vornak/utils/kj/do_try_and_log.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <future>
#include <utility>
#include <variant>
#include <vector>

namespace vornak::python {

namespace py = pybind11;
using logging::Severity;
using logging::detail::LogRecord;

namespace {

constexpr std::chrono::milliseconds exitWait{2000};
constexpr const char* closedText = "CapnpContext is already closed. No further requests can be made.";
constexpr const char* detachedText =
    "CapnpContext is already closed and detached. No further requests can be made.";

std::string crashedText(const std::string& reason) {
  return fmt::format(
      "Operation cannot be completed. The CapnpContext has crashed due to an unexpected error in the "
      "background thread: {}",
      reason);
}

// A pending operation holds its context weakly; one whose context is gone when the answer arrives
// fails with `std::bad_weak_ptr`.
std::shared_ptr<CapnpContext> lockContext(const std::weak_ptr<CapnpContext>& context) {
  return std::shared_ptr<CapnpContext>(context);
}

// Every context of the process, held weakly, so that interpreter exit can close them all. Never
// destroyed: contexts may still be made and dropped while the process exits.
class LiveContexts {
 public:
  void add(const std::shared_ptr<CapnpContext>& context) {
    std::lock_guard lock(mutex);
    std::erase_if(contexts, [](const auto& known) { return known.expired(); });
    contexts.push_back(context);
  }

  std::vector<std::shared_ptr<CapnpContext>> alive() {
    std::vector<std::shared_ptr<CapnpContext>> result;
    std::lock_guard lock(mutex);
    for (const auto& known : contexts) {
      if (auto context = known.lock()) {
        result.push_back(std::move(context));
      }
    }
    return result;
  }

 private:
  std::mutex mutex;
  std::vector<std::weak_ptr<CapnpContext>> contexts;  // guarded by `mutex`
};

LiveContexts& liveContexts() {
  static auto* contexts = new LiveContexts;
  return *contexts;
}

}  // namespace

std::shared_ptr<CapnpContext> CapnpContext::make() {
  // A child of the process that made the context leaks it rather than run its destructor, which
  // would wait for a worker thread that is not there and release the parent's connections.
  std::shared_ptr<CapnpContext> context(new CapnpContext(Token{}), [](CapnpContext* made) noexcept {
    if (made->process.isCurrent()) {
      delete made;
    }
  });
  liveContexts().add(context);
  return context;
}

void CapnpContext::closeAll() noexcept {
  vornak::detail::doTryAndLog(
      [] {
        // Before the workers are told to stop: once Python finalizes, a thread that takes the GIL is
        // ended by an unwind that no worker survives, and daemon threads go on making contexts.
        shutGilToOtherThreads(exitWait);
        // The references are dropped outside the registry's lock: a context's destructor waits.
        for (const auto& context : liveContexts().alive()) {
          context->close();
        }
      },
      "CapnpContext::closeAll", false, Severity::debug);
}

std::shared_ptr<CapnpContext> CapnpContext::heldByPython(std::shared_ptr<CapnpContext> context) {
  CapnpContext* const held = context.get();
  held->otherPythonHolders.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<CapnpContext>(held, [context = std::move(context)](CapnpContext* released) mutable {
    released->otherPythonHolders.fetch_sub(1, std::memory_order_relaxed);
    context.reset();
  });
}

py::object CapnpContext::standIn() const {
  return py::reinterpret_borrow<py::object>(standInObject);
}

CapnpContext::CapnpContext(Token)
    : factory(PythonObjectsFactory::make()),
      servedTasks(factory->create([] { return py::set(); }, HeldBy::native)) {}

CapnpContext::~CapnpContext() {
  close();
}

// ---------------------------------------------------------------------------------------------------
// Closing

void CapnpContext::close() noexcept {
  if (!process.isCurrent()) {
    return;  // the worker and its queue are the parent's
  }
  thread.close();
  vornak::detail::doTryAndLog(
      [this] {
        if (thread.isCurrentThread()) {
          // Reached from user code on the worker: the worker ends once the item it runs now returns,
          // and it cannot wait for that here.
          fixClosingMessage(closedText);
        } else {
          markThreadAsExited();
          // The calls are gone: their tasks live on only if something else holds them.
          servedTasks.reset();
          // Nothing creates objects on this factory any more, and what the worker buried could keep
          // this context alive through Python objects that refer back to it.
          factory->releaseBuried();
        }
      },
      "CapnpContext::close", false, Severity::debug);
}

std::optional<std::string> CapnpContext::closingMessage() const {
  std::lock_guard lock(closedMessageLock);
  return closedMessage;
}

std::string CapnpContext::fixClosingMessage(std::string message) {
  std::lock_guard lock(closedMessageLock);
  if (!closedMessage) {
    closedMessage = std::move(message);
  }
  return *closedMessage;
}

std::string CapnpContext::markThreadAsExited() {
  if (auto message = closingMessage()) {
    return *std::move(message);
  }
  if (thread.isCurrentThread()) {
    // The worker's queue refused an item while the worker ends; its exit reason is published only
    // after this thread is done, so nothing is fixed here and a caller off the worker learns it.
    return closedText;
  }
  std::optional<CapnpWorkerThread::ExitReason> reason;
  {
    GilScopedReleaseIfHeld release;
    reason = thread.waitExit(exitWait);
  }
  std::string message = !reason             ? std::string(detachedText)
                        : reason->code == 0 ? std::string(closedText)
                                            : crashedText(reason->message);
  std::lock_guard lock(closedMessageLock);
  closedMessage = message;  // two waiters: the last one to store wins
  workerDetached = !reason;
  return message;
}

void CapnpContext::tryPushWorkOrLeak(Work&& work, const AsyncioEventLoop* soonOn) {
  try {
    if (soonOn != nullptr) {
      tryPushWorkSoon(std::move(work), *soonOn);
    } else {
      tryPushWork(std::move(work));
    }
  } catch (...) {
    bool workerMayUseIt = !process.isCurrent();  // the parent's worker, which goes on
    if (!workerMayUseIt) {
      std::lock_guard lock(closedMessageLock);
      workerMayUseIt = workerDetached;
    }
    if (workerMayUseIt) {
      [[maybe_unused]] auto* leaked = new Work(std::move(work));
    }
    throw;
  }
}

void CapnpContext::tryPushWork(Work&& work) {
  pushOrThrow(std::move(work), true);
}

void CapnpContext::pushOrThrow(Work&& work, bool wakeWorker) {
  process.requireCurrent();
  if (!closingMessage() &&
      (wakeWorker ? thread.pushWork(std::move(work)) : thread.pushWorkQuietly(std::move(work)))) {
    return;
  }
  throwError(PythonCapnpErrc::Unavailable, "{}", markThreadAsExited());
}

// Ends a run of pushes that `tryPushWorkSoon` queued on one loop without waking the worker: wakes
// the worker if anything was so queued. Runs when the loop runs it or, should the loop drop it unrun
// (closed first), as it is destroyed. Python threads, GIL held.
class CapnpContext::WorkerWake {
 public:
  WorkerWake(std::weak_ptr<CapnpContext> context, AsyncioEventLoop loop) noexcept
      : context(std::move(context)), loop(std::move(loop)) {}
  WorkerWake(const WorkerWake&) = delete;
  WorkerWake& operator=(const WorkerWake&) = delete;
  ~WorkerWake() { wake(); }

  bool isOn(const AsyncioEventLoop& other) const noexcept { return loop.sharesLoopWith(other); }

  // Every `wakeEvery` quiet pushes wake the worker at once: it sends what is queued while the loop
  // goes on making calls, and their answers come back meanwhile.
  void queuedQuietly() noexcept {
    quiet = true;
    if (++queued % wakeEvery == 0) {
      if (auto owner = context.lock()) {
        quiet = false;
        owner->thread.wake();
      }
    }
  }

  void wake() noexcept {
    auto owner = std::exchange(context, {}).lock();
    if (owner && std::exchange(quiet, false)) {
      owner->thread.wake();
    }
  }

 private:
  static constexpr unsigned wakeEvery = 8;

  std::weak_ptr<CapnpContext> context;
  const AsyncioEventLoop loop;
  bool quiet = false;
  unsigned queued = 0;
};

void CapnpContext::tryPushWorkSoon(Work&& work, const AsyncioEventLoop& loop) {
  if (auto pending = pendingWake.lock(); pending && pending->isOn(loop)) {
    pushOrThrow(std::move(work), false);
    pending->queuedQuietly();
    return;
  }
  // The first of a run goes at once: a lone call waits for nothing. This push also wakes the worker
  // for anything that an earlier run on another loop left queued.
  pushOrThrow(std::move(work), true);
  auto wake = std::make_shared<WorkerWake>(weak_from_this(), loop);
  try {
    if (loop.callSoonIfRunningHere([wake] { wake->wake(); })) {
      pendingWake = wake;
    }
  } catch (...) {
    // The loop would not take it: the next push wakes the worker at once again.
  }
}

// ---------------------------------------------------------------------------------------------------
// Python objects

AsyncioEventLoop CapnpContext::createEventLoop() {
  return AsyncioEventLoop::current(factory, recentLoop);
}

PyHandle CapnpContext::wrapPythonObject(py::object object) {
  return factory->create([&object] { return object; });
}

// References of `heldByPython` are made under the GIL, which the collector holds: none appears
// between the passes of one collection, and one that goes meanwhile only has later passes show more.
int CapnpContext::visitObjects(visitproc visit, void* arg) const noexcept {
  if (!process.isCurrent()) {
    return 0;  // the fork may have copied the factory's lock held
  }
  if (const int stopped = factory->traverseBuried(visit, arg)) {
    return stopped;
  }
  return otherPythonHolders.load(std::memory_order_relaxed) == 0 ? factory->traverseHeldNatively(visit, arg)
                                                                 : 0;
}

void CapnpContext::dropObjects() const noexcept {
  if (!process.isCurrent()) {
    return;
  }
  if (otherPythonHolders.load(std::memory_order_relaxed) == 0) {
    factory->dropHeldNatively();
  }
  factory->releaseBuried();
}

std::size_t CapnpContext::trackedObjects() const {
  return factory->trackedObjects();
}

std::size_t CapnpContext::buriedObjects() const {
  return factory->graveyardSize();
}

bool CapnpContext::holdServedTask(const py::handle& task) {
  if (!servedTasks || closingMessage()) {
    return false;
  }
  try {
    servedTasks->visit([&task](const py::handle& tasks) {
      if (PySet_Add(tasks.ptr(), task.ptr()) != 0) {
        throw py::error_already_set();
      }
    });
  } catch (const Exception&) {
    return false;  // the set went as the `_CapnpContext` was collected (`dropObjects`)
  }
  return true;
}

void CapnpContext::releaseServedTask(const py::handle& task) noexcept {
  if (!servedTasks) {
    return;
  }
  vornak::detail::doTryAndLog(
      [this, &task] {
        servedTasks->visit([&task](const py::handle& tasks) {
          if (PySet_Discard(tasks.ptr(), task.ptr()) < 0) {
            throw py::error_already_set();
          }
        });
      },
      "CapnpContext::releaseServedTask", false, Severity::debug);
}

// ---------------------------------------------------------------------------------------------------
// Operations. After its first wait a coroutine reaches the context only through `self`: `this` may
// be gone by then.

AsyncioAwaitable<std::unique_ptr<DynamicClientWrapper>> CapnpContext::connect(
    AsyncioEventLoop loop, std::string /*name*/, ConnectionProvider provider,
    std::optional<std::shared_ptr<InterfaceSchemaWrapper>> schema) {
  const std::weak_ptr<CapnpContext> self = weak_from_this();
  auto [connected, fulfiller] = makeAwaitable<ClientInformation>(loop, "connectInternal");
  // Or leaked: the provider may hold a pipe end whose other end the worker serves.
  tryPushWorkOrLeak(Work(
      [provider = std::move(provider), schema = std::move(schema),
       fulfiller = std::move(fulfiller)](CapnpThreadInternalContext& context) mutable {
        context.connect(std::move(provider), std::move(schema), std::move(fulfiller));
      },
      "connect"));
  LogRecord(Severity::status, "waiting for client connection");
  ClientInformation information = co_await connected;
  LogRecord(Severity::status) << "connection established with id " << information.id;
  co_return std::make_unique<DynamicClientWrapper>(lockContext(self), std::move(information));
}

namespace {

// Completes a call's asyncio future once the worker has stored the answer in the call's frame: the
// answer is read and converted on the loop's thread, where the loop runs the posted answers of one
// worker turn together. The frame goes with the posted function, so that memory the loop's thread
// allocated is freed there too.
class AnswerContinuation {
 public:
  AnswerContinuation(AsyncioEventLoop loop, PythonFuture<py::object> future,
                     std::weak_ptr<CapnpContext> context) noexcept
      : loop(std::move(loop)), future(std::move(future)), context(std::move(context)) {}

  void operator()(ResultFrame<SharedMessage>& frame) noexcept {
    if (isFinalizing()) {
      return;
    }
    vornak::detail::doTryAndLog(
        [this, &frame] {
          // The loop's copy keeps the factory that owns the future alive until it is completed,
          // should the context be gone by then.
          loop.callSoonThreadSafe(
              [loop = loop, frame = frame.shared_from_this(), future = std::move(future),
               context = std::move(context)]() mutable { deliver(frame->readValue(), future, context); });
        },
        "AnswerContinuation", false, Severity::debug);
  }

 private:
  // Loop thread, GIL held.
  static void deliver(ExceptionOr<SharedMessage>&& answer, PythonFuture<py::object>& future,
                      const std::weak_ptr<CapnpContext>& context) noexcept {
    auto outcome = std::move(answer).variant();
    if (outcome.index() == 1) {
      future.setException(std::get<1>(std::move(outcome)));
      return;
    }
    py::object result;
    try {
      const std::shared_ptr<CapabilityClientRegistry> registry = lockContext(context);
      result = DynamicStructWrapper::createRoot(std::get<0>(std::move(outcome)), registry);
    } catch (...) {
      future.setException(std::current_exception());
      return;
    }
    future.setResult(std::move(result));
  }

  AsyncioEventLoop loop;
  PythonFuture<py::object> future;
  std::weak_ptr<CapnpContext> context;
};

}  // namespace

py::object CapnpContext::send(const AsyncioEventLoop& loop, ClientId client, std::string method,
                              py::kwargs kwargs) {
  auto future = loop.createPythonFuture<py::object>();
  py::object result = future.object();
  auto [answered, fulfiller] = makeAwaitable<SharedMessage>(loop, "sendInternal");
  try {
    // A call without arguments has nothing to convert: the worker sends it without the GIL. The
    // dict is the call's own, so nothing can fill it meanwhile.
    std::optional<PyHandle> arguments;
    if (!kwargs.empty()) {
      arguments.emplace(wrapPythonObject(kwargs));
    }
    Work work(
        [client, method, arguments = std::move(arguments),
         owner = std::weak_ptr<CapabilityClientRegistry>(weak_from_this()),
         fulfiller = std::move(fulfiller)](CapnpThreadInternalContext& context) mutable {
          context.send(client, std::move(method), std::move(arguments), std::move(owner),
                       std::move(fulfiller));
        },
        method);
    tryPushWorkSoon(std::move(work), loop);
  } catch (...) {
    auto notSent = [] { return std::string(CapnpThreadInternalContext::callNotSent); };
    future.setException(lackOfMemoryNamed(std::current_exception(), notSent));
    return result;
  }
  // Installed once queued: a refused item cancels the frame, and its error is not the call's.
  answered.getFrame()->setContinuation(AnswerContinuation(loop, std::move(future), weak_from_this()));
  loop.drainSoon();
  return result;
}

AsyncioAwaitable<std::unique_ptr<DynamicServerWrapper>> CapnpContext::listen(
    AsyncioEventLoop loop, std::string /*name*/, std::string host, std::uint16_t port,
    PythonCallback callback, std::shared_ptr<InterfaceSchemaWrapper> schema) {
  const std::weak_ptr<CapnpContext> self = weak_from_this();
  auto [listening, fulfiller] = makeAwaitable<ServerInformation>(loop, "listenInternal");
  PythonCallback served = callback;  // for the server's handle
  tryPushWork(Work(
      [port, host = std::move(host), fulfiller = std::move(fulfiller), callback = std::move(callback),
       schema = std::move(schema)](CapnpThreadInternalContext& context) mutable {
        context.listen(std::move(host), port, std::move(callback), std::move(schema), std::move(fulfiller));
      },
      "listen"));
  const ServerInformation information = co_await listening;
  co_return std::make_unique<DynamicServerWrapper>(lockContext(self), information, std::move(served));
}

AsyncioAwaitable<std::unique_ptr<DynamicServerWrapper>> CapnpContext::serveSingleStream(
    AsyncioEventLoop loop, std::string /*name*/, kj::Own<kj::AsyncIoStream> stream, PythonCallback callback,
    std::shared_ptr<InterfaceSchemaWrapper> schema) {
  const std::weak_ptr<CapnpContext> self = weak_from_this();
  auto [serving, fulfiller] = makeAwaitable<ServerInformation>(loop, "listenPipeInternal");
  PythonCallback served = callback;  // for the server's handle
  tryPushWorkOrLeak(Work(
      [stream = utils::DestructorCatcher<kj::Own<kj::AsyncIoStream>>(kj::mv(stream)),
       fulfiller = std::move(fulfiller), callback = std::move(callback),
       schema = std::move(schema)](CapnpThreadInternalContext& context) mutable {
        auto outcome =
            context.serveSingleStream(kj::mv(*stream), std::move(callback), std::move(schema)).variant();
        if (outcome.index() == 0) {
          fulfiller(ExceptionOr<ServerInformation>(std::get<0>(outcome)));
        } else {
          fulfiller.reject(Exception(std::get<1>(std::move(outcome))));
        }
      },
      "listen"));
  const ServerInformation information = co_await serving;
  co_return std::make_unique<DynamicServerWrapper>(lockContext(self), information, std::move(served));
}

AsyncioAwaitable<py::object> CapnpContext::createPipe(AsyncioEventLoop loop, std::string /*name*/,
                                                      PythonCallback callback,
                                                      std::shared_ptr<InterfaceSchemaWrapper> schema) {
  const std::weak_ptr<CapnpContext> self = weak_from_this();
  auto pipe = PipeConnectionProvider::create();
  PipeConnectionProvider clientEnd(kj::mv(pipe.ends[1]));
  // The halves run one after the other: the server is complete before the client connects.
  std::unique_ptr<DynamicServerWrapper> server =
      co_await serveSingleStream(loop, "pipeServer", kj::mv(pipe.ends[0]), std::move(callback), schema);
  // Should the client half fail, `server` goes with this frame and unregisters its server.
  std::unique_ptr<DynamicClientWrapper> client = co_await lockContext(self)->connect(
      loop, "pipeClient", ConnectionProvider(std::move(clientEnd)), std::move(schema));
  co_return py::make_tuple(toPython(std::move(server)), toPython(std::move(client)));
}

PythonCallback CapnpContext::registerCallback(py::object function) {
  return PythonCallback(std::make_shared<PyHandle>(wrapPythonObject(std::move(function))), createEventLoop(),
                        weak_from_this(),
                        std::make_shared<PyHandle>(wrapPythonObject(copyOfCurrentPythonContext())));
}

void CapnpContext::unregister(ClientId id) noexcept {
  queueRemoval(id);
}

void CapnpContext::unregister(ServerId id) noexcept {
  queueRemoval(id);
}

template <typename Id>
void CapnpContext::queueRemoval(Id id) noexcept {
  if (!process.isCurrent()) {
    return;  // the client or server is the parent's, which removes it or keeps it
  }
  try {
    tryPushWork(Work([id](CapnpThreadInternalContext& context) { context.unregister(id); }, "unregister"));
  } catch (...) {
    try {
      // Worded alike for clients and servers. A debug record: a handle let go after its context
      // closed is the ordinary course of things (the worker let go of everything as it ended, and a
      // worker that crashed or was detached said so itself), and the line must not reach stderr
      // before `init_logs` as a warning would.
      LogRecord(Severity::debug) << "Attempted to close server but encountered error"
                                 << extractMessage(std::current_exception());
    } catch (...) {
      // Out of memory: the line goes, the item with it; the worker drops what it holds at its end.
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Capability registry

py::object CapnpContext::registerCapabilityClient(ValueSlot slot, SharedMessage message) {
  return toPython(doRegisterCapabilityClient(slot, message));
}

std::unique_ptr<DynamicClientWrapper> CapnpContext::doRegisterCapabilityClient(const ValueSlot& slot,
                                                                              const SharedMessage& message) {
  if (thread.isCurrentThread()) {
    // The registration waits for the worker, which is this thread.
    throwError(PythonCapnpErrc::Internal,
               "A capability cannot be made into a client on its context's worker thread.");
  }
  std::promise<ClientInformation> promise;
  auto registered = promise.get_future();
  tryPushWork(Work(
      // The slot holds no reference to the capability: the worker takes and keeps the only ones.
      [slot, message, promise = std::move(promise)](CapnpThreadInternalContext& context) mutable {
        auto outcome = context.registerCapabilityClient(slot, message).variant();
        if (outcome.index() == 0) {
          promise.set_value(std::get<0>(std::move(outcome)));
        } else {
          promise.set_exception(std::make_exception_ptr(Exception(std::get<1>(std::move(outcome)))));
        }
      },
      "registerCapabilityClient"));
  auto information = [&registered] {
    GilScopedReleaseIfHeld release;
    return registered.get();
  }();
  return std::make_unique<DynamicClientWrapper>(shared_from_this(), std::move(information));
}

// Messages waiting to be released by one work item. The item takes them on the worker; an item
// destroyed unrun releases them where it goes, and a leaked item leaks them, exactly as an item
// holding them itself would. Once taken or given up the batch is closed: a message let go later
// starts a new one.
class CapnpContext::ReleaseBatch {
 public:
  // False when the batch is closed; `message` is then left with the caller.
  bool add(SharedMessage& message) {
    std::lock_guard lock(mutex);
    if (closed) {
      return false;
    }
    messages.push_back(std::move(message));
    return true;
  }

  // Closes the batch and hands over its messages (destroyed by the caller, outside the lock).
  std::vector<SharedMessage> close() noexcept {
    std::lock_guard lock(mutex);
    closed = true;
    return std::exchange(messages, {});
  }

 private:
  std::mutex mutex;
  std::vector<SharedMessage> messages;  // guarded by `mutex`
  bool closed = false;                  // guarded by `mutex`
};

namespace {

// The work item's hold on a batch: run, it releases the batch's messages on the worker; destroyed
// unrun, wherever it is destroyed.
template <typename Batch>
class ReleaseTicket {
 public:
  explicit ReleaseTicket(std::shared_ptr<Batch> batch) noexcept : batch(std::move(batch)) {}
  ReleaseTicket(ReleaseTicket&&) noexcept = default;
  ReleaseTicket& operator=(ReleaseTicket&&) = delete;
  ~ReleaseTicket() { release(); }

  void release() noexcept {
    if (batch) {
      std::exchange(batch, {})->close();
    }
  }

 private:
  std::shared_ptr<Batch> batch;
};

}  // namespace

void CapnpContext::destroyRootOnWorkerThread(SharedMessage message) noexcept {
  if (!message) {
    return;
  }
  try {
    auto batch = std::make_shared<ReleaseBatch>();
    {
      std::lock_guard lock(releaseLock);
      if (auto open = openRelease.lock(); open && open->add(message)) {
        return;  // the item queued for the open batch takes it along
      }
      batch->add(message);
      openRelease = batch;
    }
    // Leaked if refused by a detached worker, which may still use what the messages hold.
    Work work([ticket = ReleaseTicket<ReleaseBatch>(std::move(batch))](
                  CapnpThreadInternalContext&) mutable { ticket.release(); },
              "destroy message root");
    // Views that a loop callback drops (the results of one gather, say) go to the worker together.
    std::optional<AsyncioEventLoop> loop;
    if (!isFinalizing() && holdsGil()) {
      loop = AsyncioEventLoop::running(factory, recentLoop);
    }
    tryPushWorkOrLeak(std::move(work), loop ? &*loop : nullptr);
  } catch (...) {
    vornak::detail::logExceptionNoexcept(Severity::debug, std::current_exception(),
                                         "destroyRootOnWorkerThread", false);
  }
}

}  // namespace vornak::python
