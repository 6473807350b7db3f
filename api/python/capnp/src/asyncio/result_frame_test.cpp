/*
 * Exercises the one-shot frame through its public calls, mostly with an `int` result. The recorder
 * supplies a continuation that reads the frame it runs on, leaving it consumed, and turns the
 * value or error into text. The tests then compare how often it ran, on which thread and with what
 * text, as results, errors, cancellation and the continuation arrive in different orders. The last
 * test stores shared pointers whose deleters call back into the frame.
 */
#include "api/python/capnp/src/asyncio/result_frame.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "core/test_error_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vornak::python {
namespace {

using Frame = ResultFrame<int>;

// A continuation that counts its runs, remembers the thread and reads the frame like the real ones.
struct Recorder {
  std::atomic<int> runs = 0;
  // Not atomic, unlike `runs`: where another thread may write this and `read`, the tests join it
  // before looking.
  std::thread::id thread;
  std::vector<std::string> read;

  auto continuation() {
    // Captures the bare recorder pointer, so the recorder must stay in place until the
    // continuation has run or been dropped.
    return [this](Frame& frame) {
      ++runs;
      thread = std::this_thread::get_id();
      // Takes the frame's mutex, which works only because the frame runs continuations after
      // releasing it.
      auto result = frame.readValue();
      // Alternative 0 is the value, so 7 is recorded as "7"; otherwise the error's message is
      // recorded.
      read.push_back(result.variant().index() == 0 ? std::to_string(std::get<0>(result.variant()))
                                                   : testing::errorMessage<Exception>(std::move(result)));
    };
  }
};

std::exception_ptr failure(const char* text) {
  return std::make_exception_ptr(Exception(text));
}

TEST(ResultFrame, ResultFirstRunsTheContinuationInsideSetContinuationOnly) {
  auto frame = Frame::make("op");
  Recorder recorder;
  frame->setValue(7);
  frame->setContinuation(recorder.continuation());
  EXPECT_EQ(recorder.runs, 1);
  EXPECT_EQ(recorder.thread, std::this_thread::get_id());
  // The recorder's read left the frame consumed; this store makes it available again, but no
  // continuation is waiting.
  frame->setValue(8);  // it was not kept
  EXPECT_EQ(recorder.runs, 1);
  EXPECT_EQ(recorder.read, std::vector<std::string>{"7"});
}

TEST(ResultFrame, ContinuationFirstRunsOnTheSettingThreadAndAtMostOnce) {
  auto frame = Frame::make("op");
  Recorder recorder;
  frame->setContinuation(recorder.continuation());
  EXPECT_EQ(frame->getState(), ResultState::pending);
  std::thread::id setter;
  std::thread([&] {
    setter = std::this_thread::get_id();
    frame->setValue(1);
  }).join();
  EXPECT_EQ(recorder.runs, 1);
  EXPECT_EQ(recorder.thread, setter);

  // A second result, of either kind, finds no continuation left to run.
  frame->setValue(2);
  // With `false` the error replaces the stored 2; with `true` the call would return early and not
  // reach the continuation check.
  frame->doSetError(failure("late"), false);
  EXPECT_EQ(recorder.runs, 1);
  EXPECT_EQ(recorder.read, std::vector<std::string>{"1"});
}

TEST(ResultFrame, RacingResultAndContinuationRunTheContinuationExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    auto frame = Frame::make("race");
    Recorder recorder;
    // Holds the worker back until this thread is about to install the continuation, so that thread
    // start-up does not decide the order.
    std::atomic<bool> go = false;
    std::thread worker([&] {
      while (!go) {
      }
      frame->setValue(round);
    });
    go = true;
    frame->setContinuation(recorder.continuation());
    // If the continuation was installed first, the worker runs it inside `setValue`, so the
    // recorder is settled only after the join.
    worker.join();
    ASSERT_EQ(recorder.runs, 1) << "round " << round;
    ASSERT_EQ(recorder.read, std::vector<std::string>{std::to_string(round)});
  }
}

TEST(ResultFrame, CancelFailsOnlyAPendingFrame) {
  auto pending = Frame::make("op");
  Recorder recorder;
  pending->setContinuation(recorder.continuation());
  pending->cancel();
  EXPECT_EQ(recorder.runs, 1);
  EXPECT_EQ(recorder.read, std::vector<std::string>{"Operation was cancelled."});

  auto cancelled = Frame::make("op");
  cancelled->cancel();
  auto error = cancelled->readValue();
  try {
    std::move(error).unwrap();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::Internal));
  }

  auto done = Frame::make("op");
  done->setValue(3);
  done->cancel();
  // The frame is available, not pending, so `true` makes this a no-op and 3 survives.
  done->doSetError(failure("ignored"), true);
  EXPECT_EQ(std::get<0>(done->readValue().variant()), 3);
  done->cancel();  // consumed: still nothing
  EXPECT_EQ(done->getState(), ResultState::consumed);
}

TEST(ResultFrame, ErrorNotLimitedToUnsetReplacesAStoredValue) {
  auto frame = Frame::make("op");
  frame->setValue(3);
  frame->doSetError(failure("replaced"), false);
  EXPECT_EQ(testing::errorMessage<Exception>(frame->readValue()), "replaced");
}

TEST(ResultFrame, ReadingBeforeTheResultReportsItAndChangesNothing) {
  auto frame = Frame::make("op");
  EXPECT_EQ(testing::errorMessage<Exception>(frame->readValue()),
            "Unable read result value before it was set.");
  EXPECT_EQ(frame->getState(), ResultState::pending);
  frame->setValue(5);
  EXPECT_EQ(std::get<0>(frame->readValue().variant()), 5);
}

TEST(ResultFrame, ContinuationOnAConsumedFrameIsRefused) {
  auto frame = Frame::make("op");
  frame->setValue(5);
  (void)frame->readValue();
  Recorder recorder;
  try {
    frame->setContinuation(recorder.continuation());
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unable to consume a Coroutine more than once.");
    EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::Internal));
  }
  // The refused continuation is destroyed as the call unwinds, without having run.
  EXPECT_EQ(recorder.runs, 0);
}

TEST(ResultFrame, ReplacedResultsAndContinuationsAreDestroyedOutsideTheLock) {
  // Their destructors may need the GIL; one that reaches back into its frame shows where they run:
  // under the frame's lock it would deadlock.
  using Probe = std::shared_ptr<int>;
  auto frame = ResultFrame<Probe>::make("op");
  int destroyed = 0;
  auto probe = [&destroyed](const std::shared_ptr<ResultFrame<Probe>>& of) {
    // A weak pointer, because a strong one would form a cycle: the frame's slot owns the probe,
    // whose deleter would own the frame.
    return Probe(new int(0), [of = std::weak_ptr(of), &destroyed](int* value) {
      if (auto alive = of.lock()) {
        (void)alive->getState();
      }
      ++destroyed;
      delete value;
    });
  };
  frame->setValue(probe(frame));
  frame->setValue(probe(frame));  // replaces the first
  EXPECT_EQ(destroyed, 1);

  auto pending = ResultFrame<Probe>::make("op");
  // The continuation owns the probe, so the count rises when the continuation itself is destroyed.
  pending->setContinuation([guard = probe(pending)](ResultFrame<Probe>&) {});
  pending->setContinuation([guard = probe(pending)](ResultFrame<Probe>&) {});  // replaces the first
  EXPECT_EQ(destroyed, 2);
  // An empty pointer has no deleter to run, so the step from 2 to 3 comes from the continuation
  // alone.
  pending->setValue(Probe());  // the continuation runs, then goes
  EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace vornak::python
