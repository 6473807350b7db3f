#pragma once

// Serving Cap'n Proto calls with Python async functions. `PythonCallback` (Python `Callback`) is a
// registered function with the asyncio loop it was registered on; it hands each incoming call to
// that function. `FulfillerWrapper` (Python `Fulfiller`) is the call's one-shot answer channel.
//
// A call and its answer live on two threads: the call on the worker, which awaits a KJ cross-thread
// promise, and the answer on a Python thread. They share only a `ServedCallState`, which decides
// which of the possible answers (Python's `fulfill` or `reject`, the rejection of a callback that
// could not be invoked or that ended unanswered) is the one. Python writes the results into a
// message of its own and hands the finished message to the worker, so nothing Python does touches
// the call's own results, and nothing it does after the call has gone reaches the worker at all.

#include "api/python/capnp/src/asyncio/asyncio_loop.h"
#include "api/python/capnp/src/asyncio/python_object_factory.h"
#include "api/python/capnp/src/bound_class.h"
#include "api/python/capnp/src/capability_client_registry.h"
#include "api/python/capnp/src/dynamic_input.h"
#include "api/python/capnp/src/owning_process.h"
#include "io/protocol/capnp/common/easy_message.h"
#include "vornak/utils/kj/fulfiller.h"

#include <capnp/dynamic.h>
#include <kj/async.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vornak::python {

// The results that Python wrote for a served call, in a message of their own.
using CallResults = EasyMessage<capnp::DynamicStruct>;

// Whether a served call may still be answered. Shared by the call on the worker, which ends it when
// the call completes or is torn down, and by everything that may answer it. An answer claims the
// call before it runs any user code and settles it afterwards, so a second answer meanwhile (nested
// in the first one's user code, or from another thread) finds the call taken and does nothing. Any
// thread; each step is one atomic test-and-set of the stage, which never waits.
class ServedCallState {
 public:
  // Unanswered → being answered; false when the call is taken or gone.
  bool claim();
  // Being answered → unanswered again, after an answer failed half way; a call that went meanwhile
  // stays gone.
  void release();
  // Being answered → answered; false when the call went meanwhile, and the answer must be dropped.
  bool settle();
  // Claims and settles in one step, for an answer that runs no user code (a rejection).
  bool claimAndSettle();
  // The call has gone: every later answer does nothing.
  void end();
  // Whether nothing has claimed the call yet, nor has it gone.
  bool isUnanswered() const noexcept;

 private:
  enum class Stage { unanswered, answering, answered };

  // Moves from `from` to `to`; false, changing nothing, in any other stage.
  bool advance(Stage from, Stage to);

  std::atomic<Stage> stage{Stage::unanswered};
};

// Python `Fulfiller`: answers one served call, once. Made on the worker by `PythonCallback::submit`
// and handed to Python, which owns it (a shared holder, so that the end-of-coroutine check can
// reach it weakly). Holds no Python object, so it may be dropped on any thread.
//
// Dropping it unanswered drops the last handle of the call's KJ fulfiller, and Cap'n Proto then
// fails the call with FAILED ("cross-thread PromiseFulfiller was destroyed without fulfilling the
// promise."). In a process forked from the one that made it, the call is the parent's: `fulfill`
// and `reject` raise `UnavailableError`, and dropping it leaves the call alone.
class FulfillerWrapper {
 public:
  // Numbered as `kj::Exception::Type`.
  enum class RejectReason : std::uint8_t { FAILED = 0, OVERLOADED = 1, DISCONNECTED = 2, UNIMPLEMENTED = 3 };

  // `resultSchema` is the struct the call answers with; `owner` the context that serves the call and
  // what keeps that schema alive.
  FulfillerWrapper(utils::Fulfiller<CallResults> fulfiller, std::shared_ptr<ServedCallState> state,
                   capnp::StructSchema resultSchema, MessageOwner owner);
  FulfillerWrapper(FulfillerWrapper&&) = default;
  FulfillerWrapper& operator=(FulfillerWrapper&&) = default;
  ~FulfillerWrapper();

  // Writes `dict` (read as `dict(obj)` reads it; the keyword arguments when it is `None`) into a new
  // results message and hands that to the worker, which completes the call with it: as the step of
  // the served coroutine that answers ends (together with the step's other answers), or at once
  // when no such step runs on this thread. Never later than the loop callback that answered, so no
  // answer waits for a turn of the loop that may never come. Ignored once the call is answered or
  // gone. A conversion error propagates and leaves the call unanswered, with nothing of the failed
  // attempt kept. Python thread, GIL held.
  void fulfill(const pybind11::object& dict, const pybind11::kwargs& kwargs);

  // Fails the call with a KJ exception of the reason's type and `message` as its description; a
  // reason numbered 4 or more is logged at debug severity and taken as FAILED. Ignored once the call
  // is answered or gone. Any thread.
  void reject(RejectReason reason, const std::string& message);

  // Whether the call is answered, being answered, or gone. Any thread.
  bool isAnswered() const noexcept { return !state->isUnanswered(); }

 private:
  utils::Fulfiller<CallResults> fulfiller;
  std::shared_ptr<ServedCallState> state;
  capnp::StructSchema resultSchema;
  MessageOwner owner;
  OwningProcess process;
};

// Python `Callback`: a Python function, the asyncio loop that was current where it was registered,
// the context it was registered on (weakly), and the `contextvars.Context` its calls start from.
// Copies share the function, the loop and that Context; they may be made, kept and dropped on any
// thread (the references are dropped under the rules of `PyHandle`). Made by the context's
// `register_callback`; nothing checks that the function is async.
class PythonCallback {
 public:
  // `callContext`: a `contextvars.Context` that no one enters (a copy taken for this callback); each
  // call runs in a copy of its own of it.
  PythonCallback(std::shared_ptr<PyHandle> function, AsyncioEventLoop loop,
                 std::weak_ptr<CapabilityClientRegistry> registry, std::shared_ptr<PyHandle> callContext);

  // Hands one call of `method` to the function, on the worker thread: posts it to the loop (through
  // the loop's post queue: the first call that finds no drain pending wakes the loop at once, and
  // calls that follow while that drain waits join it without a wake-up or the GIL of this thread),
  // where, in the posted order and in a new copy of the callback's Context, the function is called as
  // `function(interfaceId, methodIndex, parameters, fulfiller)` (the id of the interface that
  // declares the method, its ordinal there) with the parameters as a Python value (viewing `params`)
  // and a new `Fulfiller`, and the returned coroutine is run by a task of the loop, in that copy (a
  // native coroutine through a thin wrapper whose steps are the coroutine's own, which hands the
  // answers of each step over as the step ends and checks, as the coroutine ends, whether it
  // answered; its other attributes are the coroutine's). The callback's context holds that task
  // until it ends, or until the context closes: asyncio holds tasks only weakly, and a coroutine
  // that waits for something only it refers to must not be collected. The promise resolves with the
  // results that Python fulfils with, and fails when Python rejects, drops the `Fulfiller`, or its
  // coroutine ends unanswered (FAILED, with the exception's type and message when it raised). A call
  // that cannot be started is logged at error severity and rejected, unless it was answered already:
  // UNIMPLEMENTED for a Python error (the function raises or returns no coroutine; the text is the
  // error's type and message) and for a loop that is closed (it refuses the post, or drops it
  // unrun), the KJ type of a KJ failure, FAILED for an error of the system's own (parameters that
  // hold an error, a context whose Python objects are gone), DISCONNECTED for any other. No text of
  // a Python error carries its traceback: what a caller receives tells nothing of the server's
  // files. Every Python error of the function, raised by the call or by its coroutine, answered or
  // not, goes to the loop's exception handler with the message "Exception in the server callback of
  // Interface.method" (and the task, for a coroutine's); errors of the system's own do not. While
  // the interpreter is finalizing nothing is posted, and the call fails as for a dropped
  // `Fulfiller`. A `KeyboardInterrupt` or `SystemExit` (a signal handler's) is none of those: raised
  // by the function, it leaves the call to what the function did with its `Fulfiller`; raised while
  // the task is made, the task is made again, unless the loop had queued its first step already;
  // either way it goes on to the program, out of the loop callback that started the call (see
  // `deferInterrupt`). Destroying the promise ends the call: later answers do nothing.
  //
  // `paramsMayHoldCapabilities` says whether the parameters' schema allows a capability anywhere in
  // them: only then are they viewed with this callback's context, and their message handed back to
  // the worker when its last Python view goes, so that the capabilities die there; otherwise it is
  // freed where that view goes. `method` stays valid while the schema that `params` keeps alive does.
  kj::Promise<CallResults> submit(const capnp::InterfaceSchema::Method& method,
                                  std::shared_ptr<EasyMessage<capnp::DynamicStruct>> params,
                                  bool paramsMayHoldCapabilities);

  // A copy whose calls are served for `context`, their parameters bound to that context, each in a
  // copy of the calling thread's current `contextvars.Context`. How a server takes its `Callback`:
  // in the Context where the server is made, and from a context other than the one it was
  // registered on. The copy has handles of its own (see `visitObjects`). Python thread, GIL held.
  PythonCallback servedBy(std::weak_ptr<CapabilityClientRegistry> context) const;

  // A copy with handles of its own, which the worker side of the context alone keeps
  // (`HeldBy::native`): what a capability made of this callback in a message serves with, while
  // the message, an export of a connection or a call holds it. The context shows them to the
  // collector, and no `Callback` shares them: dropping the `Callback` leaves the capability
  // working, and the capability keeps the function alive only as long as its context lives. Any
  // thread, GIL held; throws "Underlying python object is no longer accessible" when the context's
  // Python objects are gone.
  PythonCallback heldNatively() const;

  // The Python objects that keep this callback's calls working, the function and the Context they
  // start from, for the garbage collector (see `collectable` in bound_class.h): `visitObjects`
  // visits and `dropObjects` lets go of those that `owned` says this copy's owner holds alone. A
  // server's copy (made by `servedBy`, or by the context's `registerCallback` for the server alone)
  // shares its objects with no other Python object, only with the worker's copies and the calls on
  // their way, which must not keep a server that Python dropped alive: `all`. A `Callback` owns
  // only those that no copy shares (`unshared`): a copy made from it may still need them. (A copy
  // in a message has handles of its own, shown by its context: `heldNatively`.) Once dropped, a
  // call that starts fails as for a function that is gone ("Underlying python object is no longer
  // accessible"). GIL held.
  enum class Owned { all, unshared };
  int visitObjects(visitproc visit, void* arg, Owned owned) const noexcept;
  void dropObjects(Owned owned) const noexcept;

  // Whether the callback was registered on `context`, the context of a message it is written into.
  // A message of no context has none, and no callback belongs to it.
  bool belongsTo(const std::weak_ptr<CapabilityClientRegistry>& context) const noexcept;

 private:
  // The posted half of `submit`: on the loop's thread, GIL held. `context` holds the call's task.
  static void start(const PyHandle& function, const PyHandle& callContext,
                    const capnp::InterfaceSchema::Method& method,
                    std::shared_ptr<EasyMessage<capnp::DynamicStruct>> params,
                    std::shared_ptr<FulfillerWrapper> answer,
                    const std::weak_ptr<CapabilityClientRegistry>& paramsRegistry,
                    const std::weak_ptr<CapabilityClientRegistry>& context);

  std::shared_ptr<PyHandle> function;
  AsyncioEventLoop loop;
  std::weak_ptr<CapabilityClientRegistry> registry;
  std::shared_ptr<PyHandle> callContext;
};

// A new copy of the calling thread's current `contextvars.Context`, for a callback's calls to start
// from. Python thread, GIL held; Python errors propagate.
pybind11::object copyOfCurrentPythonContext();

}  // namespace vornak::python

template <>
class pybind11::detail::type_caster<vornak::python::PythonCallback>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::PythonCallback> {};
template <>
class pybind11::detail::type_caster<vornak::python::FulfillerWrapper>
    : public vornak::python::ConstructedInstanceCaster<vornak::python::FulfillerWrapper> {};
