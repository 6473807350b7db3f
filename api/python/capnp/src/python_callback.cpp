#include "api/python/capnp/src/python_callback.h"

#include "api/python/capnp/src/asyncio/gil.h"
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
  std::lock_guard lock(mutex);
  if (stage != from) {
    return false;
  }
  stage = to;
  return true;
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
  std::lock_guard lock(mutex);
  stage = Stage::answered;
}

// ---------------------------------------------------------------------------------------------
// Answers handed to the worker in batches

namespace {

// `get_running_loop`'s quiet form (None outside a running loop), looked up once and kept for the
// process. GIL held.
py::object runningLoopOrNone() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> getter;
  return getter
      .call_once_and_store_result([] { return py::module_::import("asyncio").attr("_get_running_loop"); })
      .get_stored()();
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

// The batch that the running loop of this thread has yet to deliver; the loop's callback owns it.
thread_local std::weak_ptr<AnswerBatch> openBatch;

// Hands `results` to the worker: with the batch of the running loop's next turn, or at once on a
// thread that runs no loop. GIL held.
void answerWith(utils::Fulfiller<CallResults>&& fulfiller, CallResults&& results) {
  const py::object loop = runningLoopOrNone();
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
        loop.attr("call_soon")(py::cpp_function([batch] { batch->deliver(); }));
        openBatch = batch;
      },
      "answerWith", false, Severity::debug);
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
      answerWith(std::move(fulfiller), std::move(results));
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

namespace {

// The served tasks whose end is still to be checked, each with its `Fulfiller`, held weakly so that
// dropping it still fails the call at once. An entry goes when its task's done callback runs; one of
// a task whose loop closed first stays until a new task takes its address. GIL held; never freed,
// so nothing of it runs at exit.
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
    if (task.attr("cancelled")().cast<bool>()) {
      text = "The server callback was cancelled before it answered the call.";
    } else if (const auto error = task.attr("exception")(); !error.is_none()) {
      text = py::str("{}: {}").format(py::type::of(error).attr("__name__"), error).cast<std::string>();
    }
  } catch (py::error_already_set& error) {
    text = error.what();
  }
  answer->reject(FulfillerWrapper::RejectReason::FAILED, text);
}

// Watches `task`, which serves the call that `answer` answers, until it ends. One callable serves
// every task, made once and kept for the process. GIL held.
void watch(const py::handle& task, const std::shared_ptr<FulfillerWrapper>& answer) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> callback;
  task.attr("add_done_callback")(
      callback.call_once_and_store_result([] { return py::cpp_function(&failIfUnanswered); }).get_stored());
  watchedTasks().insert_or_assign(task.ptr(), answer);
}

}  // namespace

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
    // Calls that arrive together share one wake-up of the loop, and the worker takes no GIL for
    // them unless the loop has none of them waiting yet. The posted function holds no loop: a loop
    // that drops it unrun leaves no cycle through its own queue, and dropping it fails the call.
    loop.callSoonThreadSafe(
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
      auto parameters = DynamicStructWrapper::createRoot(std::move(params), paramsRegistry);
      const auto coroutine = callable(interfaceId, methodIndex, parameters, answer);
      watch(runningLoopOrNone().attr("create_task")(coroutine), answer);
    } catch (py::error_already_set& error) {
      LogRecord(Severity::error, "Unable to invoke server callback: {}", error.what());
      answer->reject(FulfillerWrapper::RejectReason::UNIMPLEMENTED, error.what());
    }
  });
}

}  // namespace vornak::python
