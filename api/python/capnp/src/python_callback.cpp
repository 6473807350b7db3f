#include "api/python/capnp/src/python_callback.h"

#include "api/python/capnp/src/asyncio/gil.h"
#include "api/python/capnp/src/c_function.h"
#include "api/python/capnp/src/dynamic_value_wrapper.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/do_try_and_log.h"
#include "vornak/utils/kj/kj_fulfiller.h"

#include <kj/debug.h>
#include <pybind11/gil_safe_call_once.h>

#include <memory>
#include <string>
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

void ServedCallState::end() {
  stage.store(Stage::answered, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Answers handed to the worker in batches

namespace {

using detail::asyncioNames;

// `get_running_loop`'s quiet form: None outside a running loop. GIL held.
py::object runningLoopOrNone() {
  PyObject* loop = PyObject_CallNoArgs(asyncioNames().runningLoopOrNone.ptr());
  if (loop == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(loop);
}

// The answers given on a loop's thread during one turn of the loop, handed to the worker together
// at the start of the next turn: the worker then wakes once for all of them, instead of once for
// each while Python goes on running the next callback. A batch that the loop drops unrun (closed
// meanwhile) delivers its answers as it goes, so no answer waits for a turn that never comes.
// Lives on the loop's thread; delivering touches no Python.
class AnswerBatch {
 public:
  explicit AnswerBatch(const void* loop) noexcept : loop(loop) {}
  AnswerBatch(const AnswerBatch&) = delete;
  AnswerBatch& operator=(const AnswerBatch&) = delete;
  ~AnswerBatch() { deliver(); }

  // Whether the batch waits for `runningLoop`'s next turn.
  bool of(const py::handle& runningLoop) const noexcept { return runningLoop.ptr() == loop; }

  void add(utils::Fulfiller<CallResults>&& fulfiller, CallResults&& results) {
    answers.emplace_back(std::move(fulfiller), std::move(results));
  }

  void deliver() noexcept {
    for (auto& [fulfiller, results] : std::exchange(answers, {})) {
      vornak::detail::doTryAndLog(
          [&fulfiller, &results] { fulfiller(ExceptionOr<CallResults>(std::move(results))); },
          "AnswerBatch::deliver", false, Severity::debug);
    }
  }

 private:
  const void* loop;  // identity only: the loop whose turn delivers the batch
  std::vector<std::pair<utils::Fulfiller<CallResults>, CallResults>> answers;
};

PyObject* deliverAnswers(PyObject* self, PyObject* /*noArguments*/) noexcept {
  cFunctionState<std::shared_ptr<AnswerBatch>>(self)->deliver();
  Py_RETURN_NONE;
}

// The loop callback that delivers a batch: it owns the batch, which delivers as it goes should the
// loop drop the callback unrun.
PyMethodDef deliverMethod{"deliver_answers", deliverAnswers, METH_NOARGS, nullptr};

// The batch that the running loop of this thread has yet to deliver; the loop's callback owns it.
thread_local std::weak_ptr<AnswerBatch> openBatch;

// Hands `results` to the worker: with the batch of the next turn of `loop`, the running loop of this
// thread, or at once when it is None. GIL held.
void answerWith(const py::object& loop, utils::Fulfiller<CallResults>&& fulfiller, CallResults&& results) {
  if (loop.is_none()) {
    fulfiller(ExceptionOr<CallResults>(std::move(results)));
    return;
  }
  auto batch = openBatch.lock();
  if (batch && batch->of(loop)) {
    batch->add(std::move(fulfiller), std::move(results));
    return;
  }
  // Added first: should the loop refuse the callback, the batch delivers as it goes here.
  batch = std::make_shared<AnswerBatch>(loop.ptr());
  batch->add(std::move(fulfiller), std::move(results));
  vornak::detail::doTryAndLog(
      [&loop, &batch] {
        detail::callMethod(loop, asyncioNames().callSoon,
                           makeCFunction(deliverMethod, "vornak.python.answers",
                                         std::make_unique<std::shared_ptr<AnswerBatch>>(batch)));
        openBatch = batch;
      },
      "answerWith", false, Severity::debug);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The end of every served task, watched

namespace {

// The served tasks whose end is still to be checked, each with its `Fulfiller`, held weakly so that
// dropping it still fails the call at once. An entry goes when its task's done callback runs or
// when its task answers the call; one of a task whose loop closed first stays until a new task
// takes its address. GIL held; never freed, so nothing of it runs at exit.
std::unordered_map<const PyObject*, std::weak_ptr<FulfillerWrapper>>& watchedTasks() {
  static auto* const tasks = new std::unordered_map<const PyObject*, std::weak_ptr<FulfillerWrapper>>();
  return *tasks;
}

// The done callback of every served task: a coroutine that ended without answering fails the call
// at once, instead of leaving the caller waiting until the garbage collector drops the `Fulfiller`.
void failIfUnanswered(const py::handle& task) {
  auto& tasks = watchedTasks();
  const auto found = tasks.find(task.ptr());
  if (found == tasks.end()) {
    return;
  }
  const auto answer = found->second.lock();
  tasks.erase(found);
  if (!answer) {
    return;
  }
  std::string text = "The server callback ended without answering the call.";
  try {
    if (detail::callMethod(task, asyncioNames().cancelled).cast<bool>()) {
      text = "The server callback was cancelled before it answered the call.";
    } else if (const auto error = detail::callMethod(task, asyncioNames().exception); !error.is_none()) {
      text = py::str("{}: {}").format(py::type::of(error).attr("__name__"), error).cast<std::string>();
    }
  } catch (py::error_already_set& error) {
    text = error.what();
  }
  answer->reject(FulfillerWrapper::RejectReason::FAILED, text);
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

// Watches `task`, which serves the call that `answer` answers, until it ends or answers. GIL held.
void watch(const py::handle& task, const std::shared_ptr<FulfillerWrapper>& answer) {
  detail::callMethod(task, asyncioNames().addDoneCallback, doneCallback());
  watchedTasks().insert_or_assign(task.ptr(), answer);
}

// Stops watching the task running on `loop` when it is the one that serves the call `answer`
// answers, now answered: its end has nothing left to check, and the loop is spared the done
// callback's turn. GIL held; never throws, since the answer must reach the worker all the same.
void unwatchRunningTask(const py::object& loop, const FulfillerWrapper* answer) noexcept {
  auto& tasks = watchedTasks();
  if (loop.is_none() || tasks.empty()) {
    return;
  }
  vornak::detail::doTryAndLog(
      [&loop, &tasks, answer] {
        PyObject* running = PyObject_CallOneArg(asyncioNames().currentTask.ptr(), loop.ptr());
        if (running == nullptr) {
          throw py::error_already_set();
        }
        const auto task = py::reinterpret_steal<py::object>(running);
        const auto found = tasks.find(task.ptr());
        if (found == tasks.end() || found->second.lock().get() != answer) {
          return;
        }
        detail::callMethod(task, asyncioNames().removeDoneCallback, doneCallback());
        tasks.erase(found);
      },
      "unwatchRunningTask", false, Severity::debug);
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

void FulfillerWrapper::fulfill(const py::object& dict, const py::kwargs& kwargs) {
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
    CapnpTrait<py::dict, capnp::DynamicStruct>::toCapnp(values, results.getBuilder(), owner);
    if (state->settle()) {
      const py::object loop = runningLoopOrNone();
      unwatchRunningTask(loop, this);
      answerWith(loop, std::move(fulfiller), std::move(results));
    }
  } catch (...) {
    state->release();
    throw;
  }
}

void FulfillerWrapper::reject(RejectReason reason, const std::string& message) {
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
                               std::weak_ptr<CapabilityClientRegistry> registry)
    : function(std::move(function)), loop(std::move(loop)), registry(std::move(registry)) {}

PythonCallback PythonCallback::boundTo(std::weak_ptr<CapabilityClientRegistry> context) const {
  return PythonCallback(function, loop, std::move(context));
}

bool PythonCallback::belongsTo(const std::weak_ptr<CapabilityClientRegistry>& context) const noexcept {
  const std::weak_ptr<CapabilityClientRegistry> none;
  const auto same = [](const auto& a, const auto& b) { return !a.owner_before(b) && !b.owner_before(a); };
  return !same(context, none) && same(context, registry);
}

kj::Promise<CallResults> PythonCallback::submit(std::uint64_t interfaceId, std::uint32_t methodIndex,
                                                std::shared_ptr<EasyMessage<capnp::DynamicStruct>> params,
                                                capnp::StructSchema resultSchema,
                                                bool paramsMayHoldCapabilities) {
  auto [promise, kjFulfiller] = kj_asio::makePromiseAndFulfiller<CallResults>();
  auto state = std::make_shared<ServedCallState>();
  auto schemaKeepAlive = params->keepAlive();
  auto answer = std::make_shared<FulfillerWrapper>(std::move(kjFulfiller), state, resultSchema,
                                                   MessageOwner{registry, std::move(schemaKeepAlive)});
  if (!isFinalizing()) {
    // The first call that finds the loop without a drain wakes it at once, so Python starts on it
    // while the worker reads the calls that came with it; those join its drain and take no GIL. The
    // posted function holds no loop: a loop that drops it unrun leaves no cycle through its own
    // queue, and dropping it fails the call.
    loop.callSoonThreadSafeAtOnce(
        [function = function,
         paramsRegistry = paramsMayHoldCapabilities ? registry : std::weak_ptr<CapabilityClientRegistry>(),
         params = std::move(params), answer = std::move(answer), interfaceId, methodIndex]() mutable {
          start(*function, interfaceId, methodIndex, std::move(params), std::move(answer), paramsRegistry);
        });
  }
  // Whatever ends the awaiting of the answer (the call completing or being torn down) ends the
  // call for every answer still to come. The posted function holds the answer until Python does.
  return promise.attach(kj::defer([state = std::move(state)]() { state->end(); }));
}

void PythonCallback::start(const PyHandle& function, std::uint64_t interfaceId, std::uint32_t methodIndex,
                           std::shared_ptr<EasyMessage<capnp::DynamicStruct>> params,
                           std::shared_ptr<FulfillerWrapper> answer,
                           const std::weak_ptr<CapabilityClientRegistry>& paramsRegistry) {
  function.visit([&params, &answer, &paramsRegistry, interfaceId, methodIndex](const py::handle& callable) {
    try {
      const auto parameters = DynamicStructWrapper::createRoot(std::move(params), paramsRegistry);
      const py::object arguments[] = {py::int_(interfaceId), py::int_(methodIndex), parameters,
                                      py::cast(answer)};
      PyObject* const argumentPointers[] = {arguments[0].ptr(), arguments[1].ptr(), arguments[2].ptr(),
                                            arguments[3].ptr()};
      PyObject* called =
          PyObject_Vectorcall(callable.ptr(), argumentPointers, std::size(argumentPointers), nullptr);
      if (called == nullptr) {
        throw py::error_already_set();
      }
      const auto coroutine = py::reinterpret_steal<py::object>(called);
      watch(detail::callMethod(runningLoopOrNone(), asyncioNames().createTask, coroutine), answer);
    } catch (py::error_already_set& error) {
      LogRecord(Severity::error, "Unable to invoke server callback: {}", error.what());
      answer->reject(FulfillerWrapper::RejectReason::UNIMPLEMENTED, error.what());
    }
  });
}

}  // namespace vornak::python
