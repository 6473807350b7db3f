#include "api/python/capnp/src/python_callback.h"

#include "api/python/capnp/src/asyncio/gil.h"
#include "api/python/capnp/src/c_function.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"
#include "api/python/capnp/src/error.h"
#include "api/python/capnp/src/python_capnp_errc.h"
#include "api/python/capnp/src/value_limits.h"
#include "core/exception.h"
#include "core/exception_reporting.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/do_try_and_log.h"
#include "vornak/utils/kj/kj_fulfiller.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <kj/debug.h>
#include <pybind11/gil_safe_call_once.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornak::python {

namespace py = pybind11;
using logging::Severity;
using logging::detail::LogRecord;

// ---------------------------------------------------------------------------------------------
// ServedCallState

bool ServedCallState::advance(Stage from, Stage to) {
  return stage.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

bool ServedCallState::claim() {
  return advance(Stage::unanswered, Stage::answering);
}

void ServedCallState::release() {
  advance(Stage::answering, Stage::unanswered);
}

bool ServedCallState::settle() {
  return advance(Stage::answering, Stage::answered);
}

bool ServedCallState::claimAndSettle() {
  return advance(Stage::unanswered, Stage::answered);
}

bool ServedCallState::isUnanswered() const noexcept {
  return stage.load(std::memory_order_acquire) == Stage::unanswered;
}

void ServedCallState::end() {
  stage.store(Stage::answered, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

using detail::asyncioNames;

// How a call fails whose served coroutine ended without answering it, and was not cancelled.
constexpr const char* endedUnanswered = "The server callback ended without answering the call.";

// `get_running_loop`'s quiet form: None outside a running loop. GIL held.
py::object runningLoopOrNone() {
  PyObject* loop = PyObject_CallNoArgs(asyncioNames().runningLoopOrNone.ptr());
  if (loop == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(loop);
}

// "Interface.method", as a served call's failures name it.
std::string interfaceAndMethodOf(const capnp::InterfaceSchema::Method& method) {
  return kj::str(method.getContainingInterface().getShortDisplayName(), ".", method.getProto().getName())
      .cStr();
}

// How a served call fails for the Python exception `error` that its callback raised: out of memory
// (a `MemoryError`) is OVERLOADED, the lack of resources that reason stands for, never an error of
// the caller's request; any other error is `otherwise`. GIL held.
FulfillerWrapper::RejectReason failureReasonOf(const py::handle& error,
                                               FulfillerWrapper::RejectReason otherwise) {
  return PyErr_GivenExceptionMatches(error.ptr(), PyExc_MemoryError) != 0
             ? FulfillerWrapper::RejectReason::OVERLOADED
             : otherwise;
}

// Fails a call whose callback could not be started with `text`, logged at error severity. Never
// throws: out of memory, the call is left to its dropped `Fulfiller`.
void rejectUnstarted(FulfillerWrapper& answer, FulfillerWrapper::RejectReason reason,
                     std::string_view text) noexcept {
  vornak::detail::doTryAndLog(
      [&answer, reason, text] {
        LogRecord(Severity::error, "Unable to invoke server callback: {}", text);
        answer.reject(reason, std::string(text));
      },
      "rejectUnstarted", false, Severity::debug);
}

// As above, with the error's text: a Python error (the function raised, took other arguments,
// returned no coroutine) as UNIMPLEMENTED with its type and message, a KJ failure as its own type,
// an error of the system's own (parameters holding an error, a context whose Python objects are
// gone) as FAILED, since it concerns this call alone and a caller takes DISCONNECTED for the loss of
// its connection; only an error of no known kind is DISCONNECTED, as the server fails calls for
// errors it does not know. Out of memory, Python's or the system's, is OVERLOADED. GIL held.
void rejectUnstarted(FulfillerWrapper& answer, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const py::error_already_set& pythonError) {
    rejectUnstarted(answer,
                    failureReasonOf(pythonError.value(), FulfillerWrapper::RejectReason::UNIMPLEMENTED),
                    describePythonError(pythonError.value()));
  } catch (const kj::Exception& kjError) {
    rejectUnstarted(answer, static_cast<FulfillerWrapper::RejectReason>(kjError.getType()),
                    quotedDescription(kjError));
  } catch (const Exception& systemError) {
    rejectUnstarted(answer, FulfillerWrapper::RejectReason::FAILED, systemError.what());
  } catch (const std::bad_alloc&) {
    rejectUnstarted(answer, FulfillerWrapper::RejectReason::OVERLOADED, "Out of memory");
  } catch (...) {
    vornak::detail::doTryAndLog(
        [&answer] {
          const std::string text = extractCurrentExceptionMessage();
          rejectUnstarted(answer, FulfillerWrapper::RejectReason::DISCONNECTED, text);
        },
        "rejectUnstarted", false, Severity::debug);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The end of every served task, watched

namespace {

// A served call's task that its context holds (`holdServedTask`) until this goes. GIL held.
class HeldTask {
 public:
  HeldTask() noexcept = default;
  HeldTask(const py::handle& task, const std::weak_ptr<CapabilityClientRegistry>& context) {
    if (const auto owner = context.lock(); owner && owner->holdServedTask(task)) {
      this->context = context;
      this->task = task.ptr();
    }
  }
  HeldTask(HeldTask&& other) noexcept
      : context(std::move(other.context)), task(std::exchange(other.task, nullptr)) {}
  HeldTask& operator=(HeldTask&& other) noexcept {
    if (this != &other) {
      release();
      context = std::move(other.context);
      task = std::exchange(other.task, nullptr);
    }
    return *this;
  }
  HeldTask(const HeldTask&) = delete;
  HeldTask& operator=(const HeldTask&) = delete;
  ~HeldTask() { release(); }

 private:
  void release() noexcept {
    if (const auto owner = std::exchange(context, {}).lock(); owner && task != nullptr) {
      owner->releaseServedTask(task);
    }
    task = nullptr;
  }

  std::weak_ptr<CapabilityClientRegistry> context;
  // Borrowed: valid while the context holds it, which it stops doing only here or all at once as it
  // closes or is collected (and then holds nothing more, nor looks at this pointer).
  PyObject* task = nullptr;
};

// A served call whose end is still to be checked: the `Fulfiller` of its call, held weakly so that
// dropping it still fails the call at once, and the method it serves, for its report; and its task,
// held by the context until the check.
struct WatchedTask {
  WatchedTask(const std::shared_ptr<FulfillerWrapper>& answer, const capnp::InterfaceSchema::Method& method,
              const std::shared_ptr<void>& schema)
      : answer(answer),
        method(method),
        schema(schema),
        interfaceId(method.getContainingInterface().getProto().getId()) {}

  std::weak_ptr<FulfillerWrapper> answer;
  capnp::InterfaceSchema::Method method;  // valid while `schema` lives
  std::weak_ptr<void> schema;
  std::uint64_t interfaceId;
  HeldTask held;
};

// The served tasks whose end is still to be checked. An entry goes when its task's done callback
// runs; one of a task whose loop closed first stays until a new task takes its address. GIL held;
// never freed, so nothing of it runs at exit.
std::unordered_map<const PyObject*, WatchedTask>& watchedTasks() {
  static auto* const tasks = new std::unordered_map<const PyObject*, WatchedTask>();
  return *tasks;
}

// Hands an exception of the server callback that serves `served` ("Interface.method") to `loop`'s
// exception handler, with the task that raised it when a task did: as asyncio does for a task whose
// exception nobody retrieved, since the system retrieved it to tell the caller. GIL held; Python
// errors propagate.
void reportException(const py::handle& loop, const py::handle& error, const std::string& served,
                     const py::handle& task = py::handle()) {
  py::dict context;
  context["message"] = py::str("Exception in the server callback of " + served);
  context["exception"] = error;
  if (task) {
    context["task"] = task;
  }
  loop.attr("call_exception_handler")(context);
}

// As above, for the exception of the task that served `watched`.
void reportException(const py::handle& task, const py::handle& error, const WatchedTask& watched) {
  const std::string served = watched.schema.lock()
                                 ? interfaceAndMethodOf(watched.method)
                                 : fmt::format("method {} of interface {:#x}", watched.method.getOrdinal(),
                                               watched.interfaceId);
  reportException(task.attr("get_loop")(), error, served, task);
}

// The done callback of every served task: a coroutine that ended without answering fails the call
// at once, instead of leaving the caller waiting until the garbage collector drops the `Fulfiller`;
// one that raised is reported to its loop, answered or not.
void failIfUnanswered(const py::handle& task) {
  auto& tasks = watchedTasks();
  const auto found = tasks.find(task.ptr());
  if (found == tasks.end()) {
    return;
  }
  const WatchedTask watched = std::move(found->second);
  tasks.erase(found);
  const auto answer = watched.answer.lock();
  std::string text(endedUnanswered);
  auto reason = FulfillerWrapper::RejectReason::FAILED;
  py::object error;
  try {
    if (detail::callMethod(task, asyncioNames().cancelled).cast<bool>()) {
      text = "The server callback was cancelled before it answered the call.";
    } else if (error = detail::callMethod(task, asyncioNames().exception); !error.is_none()) {
      text = describePythonError(error);
      reason = failureReasonOf(error, reason);
    }
  } catch (py::error_already_set& unread) {
    text = describePythonError(unread.value());
  }
  if (answer) {
    answer->reject(reason, text);
  }
  // After the answer: the report runs Python code (the loop's exception handler), where a signal
  // handler's exception may be raised, and goes on to the program.
  if (error && !error.is_none()) {
    reportException(task, error, watched);
  }
}

PyObject* failIfUnansweredCall(PyObject* /*unbound*/, PyObject* task) noexcept {
  try {
    failIfUnanswered(task);
  } catch (...) {
    // Raised in Python like an error of a bound function.
    py::detail::try_translate_exceptions();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef failIfUnansweredMethod{"fail_if_unanswered", failIfUnansweredCall, METH_O, nullptr};

// The one done callback that serves every task, made once and kept for the process: a plain C
// function, which the loop calls without pybind11's argument handling. GIL held.
const py::object& doneCallback() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> callback;
  return callback
      .call_once_and_store_result([] {
        auto function = py::reinterpret_steal<py::object>(PyCFunction_New(&failIfUnansweredMethod, nullptr));
        if (!function) {
          throw py::error_already_set();
        }
        return function;
      })
      .get_stored();
}

// Watches `task`, which serves the call that `watched` describes, until it ends or answers. GIL
// held; Python errors propagate.
void watch(const py::handle& task, WatchedTask watched) {
  detail::callMethod(task, asyncioNames().addDoneCallback, doneCallback());
  watchedTasks().insert_or_assign(task.ptr(), std::move(watched));
}

// The task that runs on this thread's loop now; None outside one. GIL held; Python errors propagate.
py::object runningTask() {
  const py::object loop = runningLoopOrNone();
  if (loop.is_none()) {
    return loop;
  }
  PyObject* running = PyObject_CallOneArg(asyncioNames().currentTask.ptr(), loop.ptr());
  if (running == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(running);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Answers given during a step of a served coroutine, handed over as the step ends

namespace {

// The answers given on this thread while a step of a served coroutine runs. They go to the worker
// as the step ends, within the loop's callback that ran it, so no answer waits for a turn of the
// loop that may never come (a loop stopped or blocked after this callback); and a coroutine that
// answered and returned has by then let go of its frame, and with it of the call's parameters, so
// that the worker's response takes their memory instead of fresh pages. Loop's thread, GIL held.
struct StepAnswers {
  int running = 0;  // steps of served coroutines running on this thread, one inside the other
  std::vector<std::pair<utils::Fulfiller<CallResults>, CallResults>> waiting;
};

thread_local StepAnswers stepAnswers;

void deliver(utils::Fulfiller<CallResults>& fulfiller, CallResults& results) noexcept {
  vornak::detail::doTryAndLog([&fulfiller, &results] { fulfiller(ExceptionOr<CallResults>(std::move(results))); },
                              "deliver", false, Severity::debug);
}

// Hands `results` to the worker: as the running step of a served coroutine ends, or at once.
void handOver(utils::Fulfiller<CallResults>&& fulfiller, CallResults&& results) noexcept {
  if (stepAnswers.running > 0) {
    try {
      stepAnswers.waiting.emplace_back(std::move(fulfiller), std::move(results));
      return;
    } catch (...) {
      // No room to keep it: it goes now.
    }
  }
  deliver(fulfiller, results);
}

// Marks a step of a served coroutine as running; the outermost one delivers, as it ends, what was
// answered meanwhile. Touches no Python, so a Python error of the step may be pending meanwhile.
class RunningStep {
 public:
  RunningStep() noexcept { ++stepAnswers.running; }
  RunningStep(const RunningStep&) = delete;
  RunningStep& operator=(const RunningStep&) = delete;
  ~RunningStep() {
    if (--stepAnswers.running > 0) {
      return;
    }
    for (auto& [fulfiller, results] : std::exchange(stepAnswers.waiting, {})) {
      deliver(fulfiller, results);
    }
  }
};

// A served coroutine as its task runs it: every step is the coroutine's own, run under a
// `RunningStep`; every other attribute (name, frame, code) is the coroutine's. It checks its own end,
// so that its task needs no done callback unless it raises.
struct ServedCoroutine {
  PyObject_HEAD PyObject* coroutine;
  WatchedTask* call;  // owned; the call it serves, until the coroutine has ended
};

PyObject* innerOf(PyObject* self) noexcept {
  return reinterpret_cast<ServedCoroutine*>(self)->coroutine;
}

// The coroutine has ended (`returned`, or raised the pending Python error, which stays pending),
// with its call answered or not. One that returned fails its call at once, unless it answered or
// its `Fulfiller` is gone (which failed the call already). One that raised, answered or not, has the
// task that runs it watched, so that the error reaches the loop's exception handler once the task
// is done (and the call, unanswered, fails with the error's type and message, or as cancelled).
// GIL held.
void servedEnded(PyObject* self, bool returned) noexcept {
  const std::unique_ptr<WatchedTask> call(std::exchange(reinterpret_cast<ServedCoroutine*>(self)->call, nullptr));
  if (!call) {
    return;
  }
  if (returned) {
    if (const auto answer = call->answer.lock(); answer && !answer->isAnswered()) {
      vornak::detail::doTryAndLog(
          [&answer] { answer->reject(FulfillerWrapper::RejectReason::FAILED, endedUnanswered); }, "servedEnded",
          false, Severity::debug);
    }
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  vornak::detail::doTryAndLog([&call] { watch(runningTask(), std::move(*call)); }, "servedEnded", false,
                              Severity::debug);
  PyErr_Restore(type, value, traceback);
}

PySendResult servedSend(PyObject* self, PyObject* value, PyObject** result) noexcept {
  PySendResult status = PYGEN_ERROR;
  {
    const RunningStep step;
    status = PyIter_Send(innerOf(self), value, result);
  }
  if (status != PYGEN_NEXT) {
    servedEnded(self, status == PYGEN_RETURN);
  }
  return status;
}

// A step's outcome as a call returns it: the yielded value, or NULL with StopIteration (carrying
// the returned value) or the step's error raised.
PyObject* asCallResult(PySendResult status, PyObject* result) noexcept {
  if (status != PYGEN_RETURN) {
    return result;
  }
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
  Py_DECREF(result);
  if (stop != nullptr) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

PyObject* servedSendMethod(PyObject* self, PyObject* value) noexcept {
  PyObject* result = nullptr;
  return asCallResult(servedSend(self, value, &result), result);
}

PyObject* servedNext(PyObject* self) noexcept {
  return servedSendMethod(self, Py_None);
}

PyObject* servedThrow(PyObject* self, PyObject* const* arguments, Py_ssize_t count) noexcept {
  PyObject* result = nullptr;
  {
    const RunningStep step;
    PyObject* method = PyObject_GetAttrString(innerOf(self), "throw");
    if (method == nullptr) {
      return nullptr;
    }
    result = PyObject_Vectorcall(method, arguments, count, nullptr);
    Py_DECREF(method);
  }
  if (result == nullptr) {
    servedEnded(self, PyErr_ExceptionMatches(PyExc_StopIteration) != 0);
  }
  return result;
}

PyObject* servedClose(PyObject* self, PyObject* /*noArguments*/) noexcept {
  return PyObject_CallMethod(innerOf(self), "close", nullptr);
}

PyObject* servedAwait(PyObject* self) noexcept {
  Py_INCREF(self);
  return self;
}

PyObject* servedGetAttr(PyObject* self, PyObject* name) noexcept {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
    return found;
  }
  PyErr_Clear();
  return PyObject_GetAttr(innerOf(self), name);
}

int servedTraverse(PyObject* self, visitproc visit, void* arg) noexcept {  // `arg`: the name Py_VISIT uses
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(innerOf(self));
  return 0;
}

int servedClear(PyObject* self) noexcept {
  Py_CLEAR(reinterpret_cast<ServedCoroutine*>(self)->coroutine);
  return 0;
}

void servedDealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  servedClear(self);
  delete std::exchange(reinterpret_cast<ServedCoroutine*>(self)->call, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef servedMethods[] = {
    {"send", servedSendMethod, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(servedThrow)), METH_FASTCALL, nullptr},
    {"close", servedClose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot servedSlots[] = {
    {Py_am_send, reinterpret_cast<void*>(servedSend)},
    {Py_am_await, reinterpret_cast<void*>(servedAwait)},
    {Py_tp_iter, reinterpret_cast<void*>(servedAwait)},
    {Py_tp_iternext, reinterpret_cast<void*>(servedNext)},
    {Py_tp_methods, servedMethods},
    {Py_tp_getattro, reinterpret_cast<void*>(servedGetAttr)},
    {Py_tp_traverse, reinterpret_cast<void*>(servedTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(servedClear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(servedDealloc)},
    {0, nullptr},
};

PyType_Spec servedSpec{"vornak.comms._comms.ServedCoroutine", sizeof(ServedCoroutine), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       servedSlots};

// Has `context` hold `task`, which runs the served coroutine `wrapper`, until the coroutine ends;
// nothing when it has ended already (an eager task runs its first steps at once). GIL held; Python
// errors propagate.
void holdUntilEnded(const py::handle& wrapper, const py::handle& task,
                    const std::weak_ptr<CapabilityClientRegistry>& context) {
  if (WatchedTask* const call = reinterpret_cast<ServedCoroutine*>(wrapper.ptr())->call) {
    call->held = HeldTask(task, context);
  }
}

// The task that runs `awaitable` whose first step `loop` has queued, if any: asyncio's `create_task`
// queues it before it returns, and an interrupt raised in between leaves the task made all the same.
// Looked for among the callbacks that asyncio's own loops run on their next turn, the last first;
// none for another loop, or where looking fails. GIL held; runs no Python code.
py::object queuedTaskOf(const py::handle& loop, const py::handle& awaitable) noexcept {
  try {
    if (!py::hasattr(loop, asyncioNames().ready)) {
      return {};
    }
    const py::list ready(loop.attr(asyncioNames().ready));
    for (auto index = static_cast<py::ssize_t>(ready.size()) - 1; index >= 0; --index) {
      const py::object callback = py::getattr(ready[index], "_callback", py::none());
      const py::object task = py::getattr(callback, "__self__", py::none());
      if (py::isinstance(task, asyncioNames().asyncio.attr("Future")) &&
          detail::callMethod(task, py::str("get_coro")).is(awaitable)) {
        return task;
      }
    }
  } catch (...) {
  }
  return {};
}

// `coroutine` as its served task runs it, serving the call that `call` describes; nothing for
// anything but a native coroutine. GIL held; Python errors propagate.
std::optional<py::object> served(const py::object& coroutine, WatchedTask call) {
  if (!PyCoro_CheckExact(coroutine.ptr())) {
    return std::nullopt;
  }
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> type;
  const auto& servedType = type.call_once_and_store_result([] {
                                 auto made = py::reinterpret_steal<py::object>(PyType_FromSpec(&servedSpec));
                                 if (!made) {
                                   throw py::error_already_set();
                                 }
                                 return made;
                               })
                               .get_stored();
  auto* const wrapper = reinterpret_cast<PyTypeObject*>(servedType.ptr())->tp_alloc(
      reinterpret_cast<PyTypeObject*>(servedType.ptr()), 0);
  if (wrapper == nullptr) {
    throw py::error_already_set();
  }
  reinterpret_cast<ServedCoroutine*>(wrapper)->coroutine = coroutine.inc_ref().ptr();
  reinterpret_cast<ServedCoroutine*>(wrapper)->call = new WatchedTask(std::move(call));
  return py::reinterpret_steal<py::object>(wrapper);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FulfillerWrapper

FulfillerWrapper::FulfillerWrapper(utils::Fulfiller<CallResults> fulfiller,
                                   std::shared_ptr<ServedCallState> state, capnp::StructSchema resultSchema,
                                   MessageOwner owner)
    : fulfiller(std::move(fulfiller)),
      state(std::move(state)),
      resultSchema(resultSchema),
      owner(std::move(owner)) {}

FulfillerWrapper::~FulfillerWrapper() {
  if (!process.isCurrent()) {
    // Dropping the KJ fulfiller would fail the call on the parent's worker, which is not here.
    [[maybe_unused]] auto* leaked = new utils::Fulfiller<CallResults>(std::move(fulfiller));
  }
}

void FulfillerWrapper::fulfill(const py::object& dict, const py::kwargs& kwargs) {
  process.requireCurrent();
  LogRecord(Severity::debug, "Fulfilling promise");
  // Claimed before any user code runs (`keys()` of the mapping, `__index__` of a value): an answer
  // given meanwhile finds the call taken.
  if (!state->claim()) {
    return;
  }
  try {
    const py::dict values =
        dict.is_none() ? py::dict(kwargs)
                       : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(dict);
    // The answer lives only until the worker copies it into the response: a first segment of the
    // result struct alone (and its root pointer) fits an answer without pointers, often empty, with
    // no large cleared block; anything the answer points to grows the message as usual.
    const auto layout = resultSchema.getProto().getStruct();
    CallResults results(std::make_unique<capnp::MallocMessageBuilder>(layout.getDataWordCount() +
                                                                      layout.getPointerCount() + 1u),
                        resultSchema, owner.schemaKeepAlive);
    // Counted from where the results will lie in the answer's RPC message, as the caller reads them.
    CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(values, results.getBuilder(), rpcPayloadLevel, owner);
    if (state->settle()) {
      handOver(std::move(fulfiller), std::move(results));
    }
  } catch (...) {
    state->release();
    throw;
  }
}

void FulfillerWrapper::reject(RejectReason reason, const std::string& message) {
  process.requireCurrent();
  auto type = static_cast<kj::Exception::Type>(reason);
  if (static_cast<unsigned>(reason) >= 4) {
    LogRecord(Severity::debug, "Unknown FulfillerWrapper::RejectReason with code {}.",
              static_cast<unsigned>(reason));
    type = kj::Exception::Type::FAILED;
  }
  if (state->claimAndSettle()) {
    fulfiller.reject(kj::Exception(type, __FILE__, __LINE__, kj::str(message)));
  }
}

// ---------------------------------------------------------------------------------------------
// PythonCallback

PythonCallback::PythonCallback(std::shared_ptr<PyHandle> function, AsyncioEventLoop loop,
                               std::weak_ptr<CapabilityClientRegistry> registry,
                               std::shared_ptr<PyHandle> callContext)
    : function(std::move(function)),
      loop(std::move(loop)),
      registry(std::move(registry)),
      callContext(std::move(callContext)) {}

PythonCallback PythonCallback::servedBy(std::weak_ptr<CapabilityClientRegistry> context) const {
  auto own = [this](py::object object) {
    return std::make_shared<PyHandle>(function->alongside(std::move(object)));
  };
  return PythonCallback(own(function->borrow()), loop, std::move(context), own(copyOfCurrentPythonContext()));
}

PythonCallback PythonCallback::heldNatively() const {
  auto own = [](const std::shared_ptr<PyHandle>& handle) {
    return std::make_shared<PyHandle>(handle->alongside(handle->borrow(), HeldBy::native));
  };
  return PythonCallback(own(function), loop, registry, own(callContext));
}

int PythonCallback::visitObjects(visitproc visit, void* arg, Owned owned) const noexcept {
  for (const auto* object : {&function, &callContext}) {
    if (owned == Owned::all || object->use_count() == 1) {
      if (const int stopped = (*object)->traverse(visit, arg)) {
        return stopped;
      }
    }
  }
  return 0;
}

void PythonCallback::dropObjects(Owned owned) const noexcept {
  for (const auto* object : {&function, &callContext}) {
    if (owned == Owned::all || object->use_count() == 1) {
      (*object)->dropObject();
    }
  }
}

bool PythonCallback::belongsTo(const std::weak_ptr<CapabilityClientRegistry>& context) const noexcept {
  const std::weak_ptr<CapabilityClientRegistry> none;
  const auto same = [](const auto& a, const auto& b) { return !a.owner_before(b) && !b.owner_before(a); };
  return !same(context, none) && same(context, registry);
}

namespace {

// Runs a served call in a new copy of its callback's `contextvars.Context` for as long as it lives:
// the function's call and, since a task copies the Context current where it is made, the task that
// runs its coroutine. Loop's thread, GIL held.
class EnteredContext {
 public:
  explicit EnteredContext(const PyHandle& callContext) {
    callContext.visit([this](const py::handle& shared) {
      context = py::reinterpret_steal<py::object>(PyContext_Copy(shared.ptr()));
    });
    if (!context || PyContext_Enter(context.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  EnteredContext(const EnteredContext&) = delete;
  EnteredContext& operator=(const EnteredContext&) = delete;
  ~EnteredContext() {
    // Fails only for a Context that is not the current one, which nothing here can make.
    if (PyContext_Exit(context.ptr()) != 0) {
      PyErr_Clear();
    }
  }

 private:
  py::object context;
};

// The answer of a call on its way to the loop. A call whose start the loop never runs (it refused
// the post, or dropped it unrun when it closed) is failed for want of its loop, not left to the
// dropped `Fulfiller`'s text, which would blame Python for an answer it never saw.
class UnstartedCall {
 public:
  explicit UnstartedCall(std::shared_ptr<FulfillerWrapper> answer) noexcept : answer(std::move(answer)) {}
  UnstartedCall(UnstartedCall&&) noexcept = default;
  UnstartedCall& operator=(UnstartedCall&&) = delete;
  UnstartedCall(const UnstartedCall&) = delete;
  UnstartedCall& operator=(const UnstartedCall&) = delete;
  ~UnstartedCall() {
    if (answer) {
      rejectUnstarted(*answer, FulfillerWrapper::RejectReason::UNIMPLEMENTED,
                      "The event loop of the server callback is closed.");
    }
  }

  // The answer, for the start that runs.
  std::shared_ptr<FulfillerWrapper> take() noexcept { return std::move(answer); }

 private:
  std::shared_ptr<FulfillerWrapper> answer;
};

}  // namespace

kj::Promise<CallResults> PythonCallback::submit(const capnp::InterfaceSchema::Method& method,
                                                std::shared_ptr<EasyMessage<capnp::DynamicStruct>> params,
                                                bool paramsMayHoldCapabilities) {
  auto [promise, kjFulfiller] = kj_asio::makePromiseAndFulfiller<CallResults>();
  auto state = std::make_shared<ServedCallState>();
  auto answer = std::make_shared<FulfillerWrapper>(std::move(kjFulfiller), state, method.getResultType(),
                                                   MessageOwner{registry, params->keepAlive()});
  if (!isFinalizing()) {
    // The first call that finds the loop without a drain wakes it at once, so Python starts on it
    // while the worker reads the calls that came with it; those join its drain and take no GIL. The
    // posted function holds no loop: a loop that drops it unrun leaves no cycle through its own
    // queue.
    loop.callSoonThreadSafeAtOnce(
        [function = function, callContext = callContext, context = registry,
         paramsRegistry = paramsMayHoldCapabilities ? registry : std::weak_ptr<CapabilityClientRegistry>(),
         params = std::move(params), call = UnstartedCall(std::move(answer)), method]() mutable {
          start(*function, *callContext, method, std::move(params), call.take(), paramsRegistry, context);
        });
  }
  // Whatever ends the awaiting of the answer (the call completing or being torn down) ends the
  // call for every answer still to come. The posted function holds the answer until Python does.
  return promise.attach(kj::defer([state = std::move(state)]() { state->end(); }));
}

void PythonCallback::start(const PyHandle& function, const PyHandle& callContext,
                           const capnp::InterfaceSchema::Method& method,
                           std::shared_ptr<EasyMessage<capnp::DynamicStruct>> params,
                           std::shared_ptr<FulfillerWrapper> answer,
                           const std::weak_ptr<CapabilityClientRegistry>& paramsRegistry,
                           const std::weak_ptr<CapabilityClientRegistry>& context) {
  // Whatever fails here fails this call; only the function's own errors reach the loop.
  try {
    const EnteredContext entered(callContext);
    function.visit([&method, &params, &answer, &paramsRegistry, &context](const py::handle& callable) {
      auto schema = params->keepAlive();
      const auto parameters = DynamicStructWrapper::createRoot(std::move(params), paramsRegistry);
      const py::object arguments[] = {py::int_(method.getContainingInterface().getProto().getId()),
                                      py::int_(method.getOrdinal()), parameters, py::cast(answer)};
      PyObject* const argumentPointers[] = {arguments[0].ptr(), arguments[1].ptr(), arguments[2].ptr(),
                                            arguments[3].ptr()};
      // Its errors, and those of a value that no task can run, are the function's.
      try {
        PyObject* called =
            PyObject_Vectorcall(callable.ptr(), argumentPointers, std::size(argumentPointers), nullptr);
        if (called == nullptr) {
          throw py::error_already_set();
        }
        const auto coroutine = py::reinterpret_steal<py::object>(called);
        // Made again when an interrupt stops `create_task`, unless the loop had queued the new
        // task's first step by then.
        const auto taskOf = [](const py::handle& awaitable) {
          const auto loop = runningLoopOrNone();
          py::object task;
          detail::callPastInterrupts(
              [&loop, &task, &awaitable] {
                task = detail::callMethod(loop, asyncioNames().createTask, awaitable);
              },
              [&loop, &task, &awaitable] {
                task = queuedTaskOf(loop, awaitable);
                return !task;
              });
          return task;
        };
        // A native coroutine checks its own end; the task of any other awaitable is watched. Either
        // way the context holds the task until then.
        if (auto wrapper = served(coroutine, WatchedTask(answer, method, schema))) {
          holdUntilEnded(*wrapper, taskOf(*wrapper), context);
        } else {
          const auto task = taskOf(coroutine);
          WatchedTask watched(answer, method, schema);
          watched.held = HeldTask(task, context);
          watch(task, std::move(watched));
        }
      } catch (py::error_already_set& error) {
        if (detail::isInterrupt(error)) {
          // A signal handler's, raised in the function: the call is left to what the function did
          // with its `Fulfiller`, and the exception goes on to the program.
          detail::deferInterrupt(std::move(error));
          return;
        }
        vornak::detail::doTryAndLog(
            [&error, &method] {
              if (const auto loop = runningLoopOrNone(); !loop.is_none()) {
                reportException(loop, error.value(), interfaceAndMethodOf(method));
              }
            },
            "PythonCallback::start", false, Severity::debug);
        throw;
      }
    });
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread ends as the interpreter finalizes: the call goes with it
  } catch (...) {
    rejectUnstarted(*answer, std::current_exception());
  }
}

py::object copyOfCurrentPythonContext() {
  PyObject* copy = PyContext_CopyCurrent();
  if (copy == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(copy);
}

}  // namespace vornak::python
