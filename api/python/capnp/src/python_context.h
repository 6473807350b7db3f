#pragma once

// `CapnpContext`, the object behind one Python `_CapnpContext`: it owns the context's worker thread
// and Python-object factory, and everything Python asks of the RPC layer passes through it.

#include "api/python/capnp/src/asyncio/asyncio_awaitable.h"
#include "api/python/capnp/src/asyncio/asyncio_loop.h"
#include "api/python/capnp/src/asyncio/gil.h"
#include "api/python/capnp/src/asyncio/python_object_factory.h"
#include "api/python/capnp/src/capability_client_registry.h"
#include "api/python/capnp/src/capnp_worker_thread.h"
#include "api/python/capnp/src/connection_providers.h"
#include "api/python/capnp/src/dynamic_client.h"
#include "api/python/capnp/src/dynamic_server_wrapper.h"
#include "api/python/capnp/src/internal_context.h"
#include "api/python/capnp/src/owning_process.h"
#include "api/python/capnp/src/python_callback.h"
#include "api/python/capnp/src/schema_loader.h"

#include <capnp/dynamic.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vornak::python {

// Lives only behind a `std::shared_ptr` (`make()`): its operations and handles take
// `shared_from_this()`. Strong owners are the Python `_CapnpContext` and the client and server
// handles with their method callables; value objects, callbacks and pending operations hold it
// weakly, so an operation whose context is gone when its answer arrives fails with
// `std::bad_weak_ptr`.
//
// Garbage collection: the Python `_CapnpContext` stands for the context before the collector
// (`visitObjects`, `dropObjects`). What the worker holds of Python objects on its own (the
// functions of the `Callback`s that its connections export, or that messages on their way hold,
// and the tasks of served calls) lives as long as the context, which lives as long as the Python
// objects that hold it. The client and server handles and the client's method callables hold the
// `_CapnpContext` where the collector sees it (`standIn`), so that it is reachable exactly when the
// context is; until they are handed to Python, and when it is gone, they are counted
// (`heldByPython`) instead. While none is counted, a cycle from those objects back to any of them is
// a cycle that the collector frees, and the context then closes.
//
// Threads: every operation is called on a Python thread with the GIL held, except where noted. The
// worker thread may reach the context too, through user code that runs during its keyword
// conversion (a handle or a message view dropped there) or a message deleter; what it reaches is
// made not to wait for the worker itself.
//
// Closing: once the worker has stopped (on request, by a crash, or not within the wait), the
// closing message is fixed and every later request fails with `UnavailableError` carrying it.
//
// Forking: a context belongs to the process that made it. In a child of that process (fork()) every
// request fails at once with `UnavailableError` (`OwningProcess::requireCurrent`), `close()` does
// nothing, and the context is never destroyed: the worker thread is not there, and its objects hold
// sockets that the parent goes on using. Every operation from Python checks the process first,
// before it touches any lock of the context, which the fork may have copied held.
class CapnpContext : public CapabilityClientRegistry, public std::enable_shared_from_this<CapnpContext> {
 public:
  // Starts the worker thread; its failure to start propagates. The last reference destroys the
  // context in the process that made it and leaks it in any other.
  static std::shared_ptr<CapnpContext> make();

  // A reference to `context` for a Python object other than the `_CapnpContext` (a client or server
  // handle) that does not hold the `_CapnpContext`; copies of it (a client's method callables) count
  // with it. While any such reference lives, the context may be reachable where the collector cannot
  // tell, and `visitObjects` shows only what is buried. Any thread.
  static std::shared_ptr<CapnpContext> heldByPython(std::shared_ptr<CapnpContext> context);

  // The `_CapnpContext` of this context (a new reference), or a null object once it is gone or for
  // a context made without one. `setStandIn` is how the `_CapnpContext` makes itself known (before
  // it makes clients or servers) and forgets itself as it goes: the pointer is borrowed. Python
  // thread, GIL held.
  pybind11::object standIn() const;
  void setStandIn(PyObject* object) noexcept { standInObject = object; }

  // For the garbage collector, through the `_CapnpContext` (see `collectable` in bound_class.h):
  // shows what is buried, and what the worker holds natively while no other Python object holds
  // the context; `dropObjects` releases the same. Nothing in a process that inherited the context.
  // Python thread, GIL held.
  int visitObjects(visitproc visit, void* arg) const noexcept;
  void dropObjects() const noexcept;

  // Closes every context of the process that still exists. Run when the interpreter begins to exit,
  // before it finalizes: a worker that waits for the GIL once finalization has begun is ended by
  // the interpreter in the middle of its work, so every worker must have stopped by then, and no
  // thread but this one takes the GIL through the module from then on (`shutGilToOtherThreads`):
  // the workers of contexts that daemon threads still make leave Python alone. Python thread, GIL
  // held (released while each worker is waited for).
  static void closeAll() noexcept;

  // Does what `close()` does; the worker thread's own destructor then joins it, or detaches it
  // after its wait. Reached on the worker itself, it neither waits nor joins.
  ~CapnpContext() override;

  // Queues the worker's stop and fixes the closing message, waiting at most 2000 ms (GIL released)
  // for the worker's exit reason. On the worker thread it does not wait: the stop was asked for
  // there. Never throws; later calls return at once, and so does every call in a process that
  // inherited the context.
  void close() noexcept;

  // Throws `PythonCapnpErrc::Unavailable` in a process that inherited this context through fork().
  // What every operation from Python calls first.
  void requireOwningProcess() const { process.requireCurrent(); }

  // Fixes the closing message from the worker's exit reason, waiting for it as `close()` does,
  // unless a message is fixed already; returns the message. On the worker thread, whose exit reason
  // comes only after it is done, it neither waits nor fixes anything.
  std::string markThreadAsExited();

  // Queues `work`, or throws `PythonCapnpErrc::Unavailable` with the closing message when the
  // context is closed or the worker's queue refused the item, or with the text of
  // `requireOwningProcess` in a process that inherited the context; a refused item stays in `work`.
  void tryPushWork(Work&& work);

  // `tryPushWork`, except that while `loop` runs on this thread only the first item of those that
  // one loop callback queues wakes the worker at once; the rest (the calls of one `asyncio.gather`,
  // say) wake it once the loop has run the callbacks ready now, so that they reach the worker in one
  // go and their requests leave in one write. Any other push wakes the worker at once for
  // everything queued before it.
  void tryPushWorkSoon(Work&& work, const AsyncioEventLoop& loop);

  // The calling thread's current asyncio loop, over this context's factory; operations that overlap
  // on one loop share its wrapper (`AsyncioEventLoop::current`).
  AsyncioEventLoop createEventLoop();

  // A handle of a further reference to `object`, safe to move to the worker and drop anywhere.
  PyHandle wrapPythonObject(pybind11::object object);

  // Opens a client on the worker through `provider` and completes with its handle. With `schema`
  // the worker checks that the server answers; without one it fetches the schema from the server.
  // The awaitable must be awaited or forwarded to a future on `loop`'s thread.
  AsyncioAwaitable<std::unique_ptr<DynamicClientWrapper>> connect(
      AsyncioEventLoop loop, std::string name, ConnectionProvider provider,
      std::optional<std::shared_ptr<InterfaceSchemaWrapper>> schema);

  // Calls `method` of the client `client` with the keyword arguments, converted on the worker, and
  // returns a new asyncio future of `loop` that completes with the converted response (a
  // `DynamicStruct`, or a generic result's value) or fails with the call's error, a refused queueing
  // included (for lack of memory with `PythonCapnpErrc::MemoryError` "Out of memory: the call was not
  // sent."). The answer is converted on the loop's thread, among the functions posted to the loop
  // together. Python thread of `loop`, GIL held.
  pybind11::object send(const AsyncioEventLoop& loop, ClientId client, std::string method,
                        pybind11::kwargs kwargs);

  // Serves `schema`'s interface (never null) with `callback` on `host` and `port` (0: a port of the
  // system's choice) and completes with the server's handle, which reports the port actually bound.
  // The worker's failures arrive through the awaitable (`PythonCapnpErrc::ValueError` for an address that
  // cannot be resolved, `PythonCapnpErrc::Unavailable` for one that cannot be bound).
  AsyncioAwaitable<std::unique_ptr<DynamicServerWrapper>> listen(
      AsyncioEventLoop loop, std::string name, std::string host, std::uint16_t port, PythonCallback callback,
      std::shared_ptr<InterfaceSchemaWrapper> schema);

  // Serves `schema`'s interface (never null) with `callback` on `stream` alone (moved to the worker)
  // and completes with the server's handle, whose port is 0.
  AsyncioAwaitable<std::unique_ptr<DynamicServerWrapper>> serveSingleStream(
      AsyncioEventLoop loop, std::string name, kj::Own<kj::AsyncIoStream> stream, PythonCallback callback,
      std::shared_ptr<InterfaceSchemaWrapper> schema);

  // Makes an in-process pipe, serves `schema`'s interface (never null) on one end and only then
  // connects a client of the same schema over the other; completes with the Python tuple
  // (`DynamicServer`, `DynamicClient`).
  // When the client half fails, the server handle is released, which unregisters the server again.
  AsyncioAwaitable<pybind11::object> createPipe(AsyncioEventLoop loop, std::string name,
                                                PythonCallback callback,
                                                std::shared_ptr<InterfaceSchemaWrapper> schema);

  // A `Callback` of this context around `function`, on the calling thread's current asyncio loop,
  // whose calls run in copies of the calling thread's current `contextvars.Context`. The object is
  // not examined. Queues nothing, so it works on a closed context too.
  PythonCallback registerCallback(pybind11::object function);

  // Queue the removal of a client or server; a failure to queue (a closed context) is a debug
  // record. Nothing in a process that inherited the context: what it would remove is the parent's.
  void unregister(ClientId id) noexcept;
  void unregister(ServerId id) noexcept;

  // Registers the capability in `slot` of `message` as a new client and returns its Python
  // `DynamicClient`. The worker reads the capability out of the message, so that this thread
  // never holds a reference to it; it reads the message meanwhile, which no thread may write until
  // this returns. Blocks, GIL released, until the worker has stored the client. On the worker
  // thread itself it cannot wait for the worker and throws `PythonCapnpErrc::Internal` instead.
  pybind11::object registerCapabilityClient(
      ValueSlot slot, std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) override;
  std::unique_ptr<DynamicClientWrapper> doRegisterCapabilityClient(
      const ValueSlot& slot, const std::shared_ptr<EasyMessage<capnp::DynamicStruct>>& message);

  // Has `message` released on the worker. When that cannot be queued the message is released here,
  // except while a detached worker may still use what it holds, or in a process that inherited the
  // context: then it is leaked. Any thread, with
  // or without the GIL; under the GIL on a thread whose loop runs, it is queued as `tryPushWorkSoon`
  // queues. Messages let go before the worker gets to the first of them ride along with it in one
  // work item, so the results of a gather cost the worker one item.
  void destroyRootOnWorkerThread(
      std::shared_ptr<EasyMessage<capnp::DynamicStruct>> message) noexcept override;

  // The tasks of served calls are held in a Python set until each ends, and let go when the
  // context closes or its `_CapnpContext` is collected.
  bool holdServedTask(const pybind11::handle& task) override;
  void releaseServedTask(const pybind11::handle& task) noexcept override;

  // The factory's tracked and buried objects, for tests that look for leaks.
  std::size_t trackedObjects() const;
  std::size_t buriedObjects() const;

 private:
  struct Token {};

 public:
  explicit CapnpContext(Token);

 private:
  class WorkerWake;
  class ReleaseBatch;

  std::optional<std::string> closingMessage() const;
  // `tryPushWork`; with `wakeWorker` false the worker is left asleep.
  void pushOrThrow(Work&& work, bool wakeWorker);
  // `tryPushWork` (or `tryPushWorkSoon` on `*soonOn`) for an item holding what the worker may
  // share, such as a pipe end whose other end it serves: while a detached worker may still run, and
  // in a process that inherited the context, a refused item is leaked instead of being destroyed on
  // this thread.
  void tryPushWorkOrLeak(Work&& work, const AsyncioEventLoop* soonOn = nullptr);
  // Stores `message` unless one is stored; returns the stored one.
  std::string fixClosingMessage(std::string message);
  template <typename Id>
  void queueRemoval(Id id) noexcept;

  const OwningProcess process;
  std::shared_ptr<PythonObjectsFactory> factory;
  // The set of the tasks of served calls that are held (`holdServedTask`), held natively; gone once
  // the context has closed, its object dropped once collected. Guarded by the GIL (or touched by the
  // destructor alone).
  std::optional<PyHandle> servedTasks;
  // The references of `heldByPython` that live, counted by their shared owner.
  std::atomic<std::size_t> otherPythonHolders{0};
  PyObject* standInObject = nullptr;  // borrowed, guarded by the GIL
  AsyncioEventLoop::Recent recentLoop;  // guarded by the GIL
  // The wake-up that the loop of the latest run of `tryPushWorkSoon` holds, while it does: the
  // items that the run queues on that loop wait for it.
  std::weak_ptr<WorkerWake> pendingWake;  // guarded by the GIL
  // The batch of messages to release that a queued work item will take, while it is open.
  std::weak_ptr<ReleaseBatch> openRelease;  // guarded by `releaseLock`
  std::mutex releaseLock;                   // never held while waiting for anything
  CapnpWorkerThread thread;
  // Also reached without the GIL (on the worker, from a message deleter), so it has a lock of its
  // own; never held while waiting for anything.
  mutable std::mutex closedMessageLock;
  std::optional<std::string> closedMessage;
  // The worker did not end within the wait and may still be running.
  bool workerDetached = false;
};

}  // namespace vornak::python
