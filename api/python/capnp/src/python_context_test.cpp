// What the context does when it is reached on its own worker thread, or after its worker was left
// running: the thread details that Python code cannot arrange on purpose.

#include "api/python/capnp/src/python_context.h"

#include "api/python/capnp/src/asyncio/test_python.h"
#include "api/python/capnp/src/capnp_worker_thread.h"
#include "api/python/capnp/src/connection_providers.h"
#include "api/python/capnp/src/internal_context.h"
#include "core/exception.h"
#include "core/test_leaks_allowed.h"
#include "vornak/io/protocol/capnp/reflection/reflection.capnp.h"

#include <capnp/schema-loader.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vornak::python {
namespace {

namespace py = pybind11;

constexpr const char* closedText = "CapnpContext is already closed. No further requests can be made.";
constexpr const char* detachedText =
    "CapnpContext is already closed and detached. No further requests can be made.";

// The context's waits release the GIL, so the test body holds it, and has a current asyncio loop,
// as a Python caller does.
class CapnpContextThreads : public testing::PythonTest {};

// The text that a request on `context` now fails with.
std::string refusal(CapnpContext& context) {
  try {
    context.tryPushWork(Work([](CapnpThreadInternalContext&) {}, "probe"));
  } catch (const Exception& error) {
    return error.what();
  }
  return "queued";
}

// Runs `function` on the worker of `context` and waits for it; the GIL is released meanwhile.
template <typename F>
void onWorker(CapnpContext& context, F function) {
  std::promise<void> done;
  auto finished = done.get_future();
  context.tryPushWork(Work(
      [function = std::move(function), done = std::move(done)](CapnpThreadInternalContext&) mutable {
        function();
        done.set_value();
      },
      "on worker"));
  py::gil_scoped_release released;
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Waits (bounded) until no worker thread of the process runs any more. A worker takes the GIL to
// give up its thread state as it ends, so the wait lets go of it.
bool allWorkersEnded() {
  const GilScopedReleaseIfHeld released;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CapnpWorkerThread::runningThreads() != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(CapnpContextThreads, CloseOnTheWorkerQueuesTheStopWithoutWaitingForItself) {
  auto context = CapnpContext::make();
  onWorker(*context, [raw = context.get()] { raw->close(); });
  // Had it waited for itself, the wait would have run out and called the worker detached.
  EXPECT_EQ(refusal(*context), closedText);
  context.reset();
  EXPECT_TRUE(allWorkersEnded());
}

TEST_F(CapnpContextThreads, TheLastReferenceDroppedOnTheWorkerEndsTheWorker) {
  auto context = CapnpContext::make();
  auto* raw = context.get();
  std::promise<void> gate;
  std::promise<void> dropped;
  auto done = dropped.get_future();
  raw->tryPushWork(
      Work([opened = gate.get_future()](CapnpThreadInternalContext&) { opened.wait(); }, "gate"));
  // This item holds the last reference, so the context is destroyed on the worker when it runs.
  raw->tryPushWork(Work(
      [owner = std::move(context), &dropped](CapnpThreadInternalContext&) mutable {
        owner.reset();
        dropped.set_value();
      },
      "drop the context"));
  gate.set_value();
  {
    py::gil_scoped_release released;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_TRUE(allWorkersEnded());
}

TEST_F(CapnpContextThreads, RegisteringACapabilityOnTheWorkerFailsInsteadOfWaitingForItself) {
  auto context = CapnpContext::make();
  std::string failure;
  onWorker(*context, [raw = context.get(), &failure] {
    try {
      raw->doRegisterCapabilityClient(ValueSlot(capnp::DynamicList::Reader(), 0), nullptr);
      failure = "registered";
    } catch (const Exception& error) {
      failure = error.what();
    }
  });
  EXPECT_EQ(failure, "A capability cannot be made into a client on its context's worker thread.");
  EXPECT_EQ(refusal(*context), "queued");  // the worker still runs
}

TEST_F(CapnpContextThreads, AWorkerThatCrashedGivesItsTextToEveryLaterRequest) {
  auto context = CapnpContext::make();
  context->tryPushWork(
      Work([](CapnpThreadInternalContext&) { throw std::runtime_error("boom"); }, "escaping failure"));
  // Items pushed before the worker has closed its queue are still taken (and dropped).
  std::string text = "queued";
  for (int attempt = 0; attempt < 3000 && text == "queued"; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = refusal(*context);
  }
  EXPECT_EQ(text,
            "Operation cannot be completed. The CapnpContext has crashed due to an unexpected error in the "
            "background thread: boom");
  context->close();
  EXPECT_EQ(refusal(*context), text);
}

// Closes `context` while its worker is held in an item until `release` is ready: the close cannot
// wait that long, and the worker is left running, detached.
void closeDetached(CapnpContext& context, std::future<void> release) {
  context.tryPushWork(Work([blocked = std::move(release)](CapnpThreadInternalContext&) { blocked.wait(); },
                           "block the worker"));
  context.close();
}

TEST_F(CapnpContextThreads, AMessageHandedBackWhileADetachedWorkerRunsIsLeaked) {
  auto context = CapnpContext::make();
  std::promise<void> unblock;
  closeDetached(*context, unblock.get_future());
  ASSERT_EQ(refusal(*context), detachedText);

  std::weak_ptr<int> probe;
  // The message is lost on purpose: the worker that may still use it never ends.
  vornak::testing::leaksAllowed([&] {
    auto keepAlive = std::make_shared<int>(0);
    probe = keepAlive;
    auto message = std::make_shared<EasyMessage<capnp::DynamicStruct>>(
        capnp::Schema::from<vornak_capnp::CapSchema>(), std::move(keepAlive));
    context->destroyRootOnWorkerThread(std::move(message));
  });
  EXPECT_FALSE(probe.expired());

  unblock.set_value();
  context.reset();
  EXPECT_TRUE(allWorkersEnded());
}

TEST_F(CapnpContextThreads, APipeEndRefusedWhileADetachedWorkerRunsIsLeaked) {
  auto loader = std::make_shared<capnp::SchemaLoader>();
  loader->loadCompiledTypeAndDependencies<vornak_capnp::Reflection>();
  const auto schema =
      std::make_shared<InterfaceSchemaWrapper>(loader, capnp::typeId<vornak_capnp::Reflection>());
  // Whether the server's end of a pipe is freed when `context` refuses to serve it.
  const auto endFreed = [&schema](CapnpContext& context) {
    bool freed = false;
    auto pipe = PipeConnectionProvider::create();
    auto end = kj::mv(pipe.ends[0]).attach(kj::defer([&freed] { freed = true; }));
    auto served = context.serveSingleStream(context.createEventLoop(), "pipeServer", kj::mv(end),
                                            context.registerCallback(py::none()), schema);
    EXPECT_THROW(served.await_resume(), Exception);
    return freed;
  };

  auto context = CapnpContext::make();
  std::promise<void> unblock;
  closeDetached(*context, unblock.get_future());
  ASSERT_EQ(refusal(*context), detachedText);
  // The refused end is lost on purpose: the worker that may still serve the other end never ends.
  EXPECT_FALSE(vornak::testing::leaksAllowed([&] { return endFreed(*context); }))
      << "the worker may still serve the other end";
  unblock.set_value();
  context.reset();
  EXPECT_TRUE(allWorkersEnded());

  auto closed = CapnpContext::make();
  closed->close();
  EXPECT_TRUE(endFreed(*closed));
}

TEST_F(CapnpContextThreads, MessagesHandedBackTogetherAreReleasedOnTheWorker) {
  auto context = CapnpContext::make();
  std::vector<std::thread::id> releasedOn;  // written on the worker, read after waiting for it
  const auto handBack = [&] {
    std::shared_ptr<int> keepAlive(new int(0), [&releasedOn](const int* value) {
      releasedOn.push_back(std::this_thread::get_id());
      delete value;
    });
    context->destroyRootOnWorkerThread(std::make_shared<EasyMessage<capnp::DynamicStruct>>(
        capnp::Schema::from<vornak_capnp::CapSchema>(), std::move(keepAlive)));
  };

  std::promise<void> unblock;
  context->tryPushWork(Work([blocked = unblock.get_future()](CapnpThreadInternalContext&) { blocked.wait(); },
                            "block the worker"));
  for (int i = 0; i < 3; ++i) {
    handBack();
  }
  EXPECT_TRUE(releasedOn.empty());  // none released here
  unblock.set_value();
  std::thread::id worker;
  onWorker(*context, [&worker] { worker = std::this_thread::get_id(); });
  EXPECT_EQ(releasedOn, std::vector<std::thread::id>(3, worker));

  // The batch that the worker took is closed: a message let go now starts a new one.
  handBack();
  onWorker(*context, [] {});
  EXPECT_EQ(releasedOn, std::vector<std::thread::id>(4, worker));
}

TEST_F(CapnpContextThreads, AMessageHandedBackAfterANormalCloseIsFreedHere) {
  auto context = CapnpContext::make();
  context->close();
  ASSERT_EQ(refusal(*context), closedText);

  auto keepAlive = std::make_shared<int>(0);
  std::weak_ptr<int> probe = keepAlive;
  context->destroyRootOnWorkerThread(std::make_shared<EasyMessage<capnp::DynamicStruct>>(
      capnp::Schema::from<vornak_capnp::CapSchema>(), std::move(keepAlive)));
  EXPECT_TRUE(probe.expired());
}

}  // namespace
}  // namespace vornak::python
