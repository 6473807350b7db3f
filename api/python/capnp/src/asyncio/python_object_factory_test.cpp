#include "api/python/capnp/src/asyncio/python_object_factory.h"

#include "api/python/capnp/src/asyncio/test_python.h"
#include "core/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vornak::python {
namespace {

namespace py = pybind11;
using testing::PythonTest;

constexpr const char* noLongerAccessible = "Underlying python object is no longer accessible";

class PythonObjectsFactoryTest : public PythonTest {
 protected:
  void SetUp() override {
    PythonTest::SetUp();
    py::exec(R"(
class Tracked:
    def __del__(self):
        freed.append(1)
freed = []
)",
             scope);
  }

  py::object newTracked() { return scope["Tracked"](); }
  std::size_t freedCount() { return py::len(scope["freed"]); }

  std::shared_ptr<PythonObjectsFactory> factory = PythonObjectsFactory::make();
  py::dict scope;
};

TEST_F(PythonObjectsFactoryTest, CreateTracksTheObjectThatVisitAndBorrowReach) {
  auto object = newTracked();
  auto handle = factory->create([&object] { return object; });
  EXPECT_EQ(factory->trackedObjects(), 1u);
  EXPECT_EQ(factory->graveyardSize(), 0u);

  bool visited = false;
  handle.visit([&](const py::handle& seen) {
    visited = true;
    EXPECT_TRUE(seen.is(object));
  });
  EXPECT_TRUE(visited);
  EXPECT_TRUE(handle.borrow().is(object));
}

TEST_F(PythonObjectsFactoryTest, HandleDroppedWithoutTheGilIsBuriedUntilTheNextCreate) {
  auto handle = std::make_unique<PyHandle>(factory->create([this] { return newTracked(); }));
  testing::PythonTest::onOtherThread([&handle] { handle.reset(); });
  EXPECT_EQ(factory->trackedObjects(), 0u);
  EXPECT_EQ(factory->graveyardSize(), 1u);
  EXPECT_EQ(freedCount(), 0u);

  // The graveyard is emptied before the new object is made.
  auto next = factory->create([this] {
    EXPECT_EQ(factory->graveyardSize(), 0u);
    EXPECT_EQ(freedCount(), 1u);
    return py::object(py::none());
  });
  EXPECT_EQ(factory->trackedObjects(), 1u);
}

TEST_F(PythonObjectsFactoryTest, CreateWhoseMakerRaisesTracksNothingButEmptiesTheGraveyard) {
  auto kept = factory->create([] { return py::object(py::none()); });
  auto buried = std::make_unique<PyHandle>(factory->create([this] { return newTracked(); }));
  testing::PythonTest::onOtherThread([&buried] { buried.reset(); });
  ASSERT_EQ(factory->graveyardSize(), 1u);

  const auto raise = [] { return py::module_::import("no_such_module_here"); };
  EXPECT_THROW(factory->create(raise), py::error_already_set);
  EXPECT_EQ(factory->graveyardSize(), 0u);
  EXPECT_EQ(factory->trackedObjects(), 1u);
  EXPECT_EQ(freedCount(), 1u);
}

TEST_F(PythonObjectsFactoryTest, MovedFromHandleOwnsNothing) {
  auto source = factory->create([this] { return newTracked(); });
  PyHandle target(std::move(source));
  EXPECT_EQ(factory->trackedObjects(), 1u);
  EXPECT_THAT([&] { source.visit([](const py::handle&) {}); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq(noLongerAccessible)));
  EXPECT_THAT([&] { source.borrow(); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq(noLongerAccessible)));
  EXPECT_NO_THROW(target.borrow());

  // Assigning over a handle that owns an object gives that object up instead of losing it in the
  // tracked list; with the GIL held its reference goes at once.
  auto other = factory->create([] { return py::object(py::none()); });
  target = std::move(other);
  EXPECT_EQ(factory->trackedObjects(), 1u);
  EXPECT_EQ(factory->graveyardSize(), 0u);
  EXPECT_EQ(freedCount(), 1u);
}

TEST_F(PythonObjectsFactoryTest, HandleDroppedWithTheGilReleasesAtOnceAndBuriedOnesOnRequest) {
  factory->create([this] { return newTracked(); });
  EXPECT_EQ(factory->trackedObjects(), 0u);
  EXPECT_EQ(factory->graveyardSize(), 0u);
  EXPECT_EQ(freedCount(), 1u);

  auto handle = std::make_unique<PyHandle>(factory->create([this] { return newTracked(); }));
  testing::PythonTest::onOtherThread([&handle] { handle.reset(); });
  ASSERT_EQ(factory->graveyardSize(), 1u);
  factory->releaseBuried();
  EXPECT_EQ(factory->graveyardSize(), 0u);
  EXPECT_EQ(freedCount(), 2u);
}

TEST_F(PythonObjectsFactoryTest, HandleOutlivingItsFactoryReportsTheObjectGone) {
  auto handle = factory->create([this] { return newTracked(); });
  factory.reset();
  EXPECT_EQ(freedCount(), 1u);
  EXPECT_THAT([&] { handle.visit([](const py::handle&) {}); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq(noLongerAccessible)));
  EXPECT_THAT([&] { handle.borrow(); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq(noLongerAccessible)));
}

// Records what a traversal visits.
int recordVisit(PyObject* object, void* visited) {
  static_cast<std::vector<PyObject*>*>(visited)->push_back(object);
  return 0;
}

TEST_F(PythonObjectsFactoryTest, ATraversalVisitsTheObjectUntilItIsDroppedAndThenUseReportsItGone) {
  auto object = newTracked();
  auto handle = factory->create([&object] { return object; });
  std::vector<PyObject*> visited;
  EXPECT_EQ(handle.traverse(&recordVisit, &visited), 0);
  EXPECT_EQ(visited, std::vector<PyObject*>{object.ptr()});

  object = py::object();
  handle.dropObject();
  EXPECT_EQ(freedCount(), 1u);  // dropped at once, though the handle lives on
  visited.clear();
  EXPECT_EQ(handle.traverse(&recordVisit, &visited), 0);
  EXPECT_TRUE(visited.empty());
  EXPECT_THAT([&] { handle.visit([](const py::handle&) {}); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq(noLongerAccessible)));
  EXPECT_THAT([&] { handle.borrow(); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq(noLongerAccessible)));
  handle.dropObject();  // twice: nothing more

  // The handle still goes the usual way, with nothing left to release.
  { const PyHandle gone = std::move(handle); }
  EXPECT_EQ(factory->trackedObjects(), 0u);
  EXPECT_EQ(factory->graveyardSize(), 0u);
}

TEST_F(PythonObjectsFactoryTest, TheFactoryShowsWhatItsOwnerHoldsNativelyAndWhatIsBuriedAndDropsThem) {
  auto python = factory->create([this] { return newTracked(); });
  auto native = std::make_unique<PyHandle>(factory->create([this] { return newTracked(); }, HeldBy::native));
  auto alongside = native->alongside(native->borrow(), HeldBy::native);
  auto buried = std::make_unique<PyHandle>(factory->create([this] { return newTracked(); }, HeldBy::native));
  EXPECT_EQ(factory->trackedObjects(), 4u);
  PyObject* const buriedObject = buried->borrow().ptr();
  onOtherThread([&buried] { buried.reset(); });  // without the GIL: buried from the native list
  EXPECT_EQ(factory->trackedObjects(), 3u);
  EXPECT_EQ(factory->graveyardSize(), 1u);

  std::vector<PyObject*> visited;
  EXPECT_EQ(factory->traverseBuried(&recordVisit, &visited), 0);
  EXPECT_EQ(visited, std::vector<PyObject*>{buriedObject});
  visited.clear();
  EXPECT_EQ(factory->traverseHeldNatively(&recordVisit, &visited), 0);
  EXPECT_EQ(visited, (std::vector<PyObject*>{native->borrow().ptr(), native->borrow().ptr()}));

  // The natively held objects go; their handles stay and report them gone. What Python holds stays.
  factory->dropHeldNatively();
  EXPECT_EQ(freedCount(), 1u);
  EXPECT_THAT([&] { native->borrow(); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq(noLongerAccessible)));
  EXPECT_NO_THROW(python.borrow());
  visited.clear();
  EXPECT_EQ(factory->traverseHeldNatively(&recordVisit, &visited), 0);
  EXPECT_TRUE(visited.empty());
  native.reset();
  { const PyHandle gone = std::move(alongside); }
  EXPECT_EQ(factory->trackedObjects(), 1u);
  factory->releaseBuried();
  EXPECT_EQ(freedCount(), 2u);
}

TEST_F(PythonObjectsFactoryTest, AHandleAlongsideAnotherHasAReferenceOfItsOwnInTheSameFactory) {
  auto first = factory->create([this] { return newTracked(); });
  auto second = first.alongside(first.borrow());
  EXPECT_EQ(factory->trackedObjects(), 2u);
  EXPECT_TRUE(second.borrow().is(first.borrow()));
  first.dropObject();
  EXPECT_EQ(freedCount(), 0u);
  EXPECT_NO_THROW(second.borrow());
  second.dropObject();
  EXPECT_EQ(freedCount(), 1u);

  factory.reset();
  EXPECT_THAT([&] { first.alongside(py::none()); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq(noLongerAccessible)));
}

TEST_F(PythonObjectsFactoryTest, FactoryDroppedOnAThreadWithoutTheGilFreesItsObjectsUnderTheGil) {
  auto tracked = factory->create([this] { return newTracked(); });
  factory->create([this] { return newTracked(); });  // buried
  // `Tracked.__del__` runs Python code: without the GIL this thread would crash the process.
  testing::PythonTest::onOtherThread([factory = std::move(factory)]() mutable { factory.reset(); });
  EXPECT_EQ(freedCount(), 2u);
  EXPECT_THROW(tracked.borrow(), Exception);
}

TEST_F(PythonObjectsFactoryTest, HandleDroppedWithoutTheGilIsBuriedAlsoOnceASubInterpreterExists) {
  // Then `PyGILState_Check` says "held" on every thread. A sub-interpreter is for good, so this
  // happens in a child process, which reports on stderr what became of the object.
  auto handle = std::make_unique<PyHandle>(factory->create([this] { return newTracked(); }));
  const auto dropWithoutTheGil = [this, &handle] {
    makeSubInterpreter();
    onOtherThread([&handle] { handle.reset(); });
    const std::string report =
        "buried " + std::to_string(factory->graveyardSize()) + ", freed " + std::to_string(freedCount());
    ::write(2, report.data(), report.size());
    std::_Exit(0);
  };
  EXPECT_EXIT(dropWithoutTheGil(), ::testing::ExitedWithCode(0), ::testing::HasSubstr("buried 1, freed 0"));
}

// Hands the factory and a handle to a capsule, then finalizes the interpreter and exits. The
// capsule's destructor runs after the interpreter has started finalizing; it tries the handle and
// then drops the factory's last reference.
[[noreturn]] void finalizeWithFactoryHeldByPython(std::shared_ptr<PythonObjectsFactory> factory,
                                                  PyHandle handle, py::dict scope) {
  // The objects report on stderr if they are freed.
  py::exec("import os\nTracked.__del__ = lambda self, write=os.write: write(2, b'freed')", scope);
  struct Held {
    std::shared_ptr<PythonObjectsFactory> factory;
    PyHandle handle;
  };
  {
    py::capsule capsule(new Held{std::move(factory), std::move(handle)}, [](void* pointer) {
      auto* held = static_cast<Held*>(pointer);
      held->handle.visit([](const py::handle&) { ::write(2, "visited", 7); });
      delete held;
    });
    // An unreachable cycle that only the collection during finalization frees.
    py::module_::import("gc").attr("disable")();
    py::list cycle;
    cycle.append(cycle);
    cycle.append(capsule);
  }
  Py_FinalizeEx();
  std::_Exit(0);
}

TEST_F(PythonObjectsFactoryTest, FactoryDroppedWhileTheInterpreterFinalizesLeaksItsObjects) {
  // Finalizing is one-way, so it happens in a child process.
  auto handle = factory->create([this] { return newTracked(); });
  factory->create([this] { return newTracked(); });  // buried
  EXPECT_EXIT(finalizeWithFactoryHeldByPython(std::move(factory), std::move(handle), std::move(scope)),
              ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::Not(::testing::HasSubstr("freed")),
                               ::testing::Not(::testing::HasSubstr("visited"))));
}

}  // namespace
}  // namespace vornak::python
