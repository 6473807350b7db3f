#include "api/python/capnp/src/value_limits.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vornak::python {
namespace {

using namespace std::string_view_literals;

TEST(InvalidUtf8Offset, FindsTheFirstByteThatPythonsCodecRefuses) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> offset;
  };
  for (const auto& c : {
           Case{"", std::nullopt}, Case{"plain \0 with NUL"sv, std::nullopt},
           Case{"gr\xc3\xbc\xc3\x9f"
                "e \xf0\x9f\x98\x80",
                std::nullopt},
           Case{"ab\xff", 2}, Case{"a\xc3", 1},  // cut short
           Case{"\xc0\xaf", 0},                  // overlong
           Case{"ok\xed\xa0\x80", 2},            // encoded surrogate
           Case{"\xf4\x90\x80\x80", 0},          // above U+10FFFF
           Case{"x\x80", 1},                     // stray continuation byte
       }) {
    EXPECT_EQ(invalidUtf8Offset(c.text), c.offset) << c.text;
  }
}

TEST(ConversionLevel, RefusesTheLevelBeyondTheLimitAndCountsAgainAfterUnwinding) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<std::unique_ptr<ConversionLevel>> levels;
    for (unsigned i = 0; i < maxNestingDepth; ++i) {
      levels.push_back(std::make_unique<ConversionLevel>());
    }
    try {
      const ConversionLevel tooDeep;
      ADD_FAILURE() << "level " << maxNestingDepth + 1 << " accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::BadRequest));
    }
  }
}

}  // namespace
}  // namespace vornak::python
