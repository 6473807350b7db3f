/*
 * Forks a child and a grandchild to check that an ownership record holds only in the process that
 * made it.
 */
#include "api/python/capnp/src/owning_process.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "core/test_forked_child.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vornak::python {
namespace {

TEST(OwningProcess, IsCurrentOnlyInTheProcessThatMadeItNotInItsChildren) {
  const OwningProcess made;
  EXPECT_TRUE(made.isCurrent());
  EXPECT_NO_THROW(made.requireCurrent());

  // A failed expectation would be recorded only in the child's copy of memory, so each check
  // returns its own nonzero status instead.
  const int child = testing::statusOfForkedChild([&made] {
    // With `made` at generation 0, this one gets 1 and the grandchild runs at 2, matching neither.
    const OwningProcess own;
    if (made.isCurrent() || !own.isCurrent()) {
      return 1;
    }
    try {
      made.requireCurrent();
      return 2;
    } catch (const Exception& error) {
      // Only the start of the text is compared, so the advice after it may change freely.
      if (error.code() != make_error_code(PythonCapnpErrc::Unavailable) ||
          !std::string_view(error.what()).starts_with("This CapnpContext belongs to the parent process")) {
        return 3;
      }
    }
    // A grandchild owns neither its parent's objects nor its grandparent's.
    const int grandchild =
        testing::statusOfForkedChild([&made, &own] { return made.isCurrent() || own.isCurrent() ? 1 : 0; });
    return grandchild == 0 ? 0 : 4;
  });
  EXPECT_EQ(child, 0);
  EXPECT_TRUE(made.isCurrent()) << "a fork changes nothing for the parent";
}

}  // namespace
}  // namespace vornak::python
