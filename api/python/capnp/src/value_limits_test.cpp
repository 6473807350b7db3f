/*
 * Probes the conversion limits at their edges, the last depth accepted and the first refused, and
 * the offsets reported for malformed text. The depth guards keep their counts in thread-local
 * variables, so each test relies on the guards of earlier ones having been destroyed. The
 * encoder's count is held against Cap'n Proto's own reader on the same message, so the two cannot
 * drift apart unnoticed.
 */
#include "api/python/capnp/src/value_limits.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"

#include <capnp/message.h>
#include <capnp/schema.capnp.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/function.h>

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
           // The `sv` suffix keeps the bytes after the NUL, where a plain literal would end.
           // Expected offsets point at the start of the bad sequence: in "a\xc3" that is 1, the
           // lead byte.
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
  // The second attempt reaches the limit again only if the first gave back all its levels and the
  // refused one added none.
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

bool refusedAsTooDeep(kj::FunctionParam<void()> run) {
  try {
    run();
    return false;
  } catch (const Exception& e) {
    // A wrong code fails the test but still counts as a refusal.
    EXPECT_EQ(e.code(), make_error_code(PythonCapnpErrc::BadRequest));
    return true;
  }
}

// Only 4 levels are entered from 60, so the final refusal comes from the position, 65, and not
// from the bound on entered levels. Had the inner target left its level 1 behind, that last level
// would be accepted.
TEST(ConversionLevel, CountsFromTheLevelOfItsTargetAndRestoresTheOuterCountAfterAnInnerConversion) {
  const ConversionTarget outer(60);
  std::vector<std::unique_ptr<ConversionLevel>> levels;
  for (unsigned level = 61; level <= maxNestingDepth; ++level) {
    levels.push_back(std::make_unique<ConversionLevel>());
  }
  {
    // Started by user code inside the outer conversion, into another message's root.
    const ConversionTarget inner(rootLevel);
    const ConversionLevel belowTheRoot;
  }
  EXPECT_TRUE(refusedAsTooDeep([] { const ConversionLevel tooDeep; }));
}

// A `Type` chained through `list.elementType` (a group, then a struct field) from `type`, `links`
// levels further down.
void chainTypes(capnp::schema::Type::Builder type, unsigned links) {
  for (unsigned i = 0; i < links; ++i) {
    type = type.initList().initElementType();
  }
}

// Whether Cap'n Proto's reader, with its default limits, reads the deepest type of a message made
// as below.
bool readerAccepts(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  capnp::FlatArrayMessageReader reader(words);
  try {
    auto type = reader.getRoot<capnp::schema::Brand>().getScopes()[0].getBind()[0].getType();
    // The innermost type was never set to a list, which ends the loop; a pointer past the nesting
    // limit throws before that.
    while (type.isList()) {
      type = type.getList().getElementType();
    }
    return true;
  } catch (const kj::Exception&) {
    return false;
  }
}

TEST(CheckEncodable, CountsTheLevelsThatTheReaderCountsStructsInListsIncluded) {
  for (const unsigned deepest : {maxNestingDepth, maxNestingDepth + 1}) {
    // Brand (1), its scopes (2), a scope (3), its bindings (4), a binding (5), its type (6).
    capnp::MallocMessageBuilder message;
    auto brand = message.initRoot<capnp::schema::Brand>();
    // The type sits at level 6 and each link adds one level: 58 links reach 64, 59 reach 65.
    chainTypes(brand.initScopes(1)[0].initBind(1)[0].initType(), deepest - 6);
    const auto fits = deepest <= maxNestingDepth;
    EXPECT_EQ(readerAccepts(message), fits) << deepest;
    EXPECT_EQ(refusedAsTooDeep([&message] {
                checkEncodable(capnp::toDynamic(message.getRoot<capnp::schema::Brand>().asReader()));
              }),
              !fits)
        << deepest;
  }
}

}  // namespace
}  // namespace vornak::python
