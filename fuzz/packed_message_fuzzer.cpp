// Packed Cap'n Proto bytes read under a schema, as `from_packed_capnp` and `to_json` of bytes do:
// the first input byte picks the root type, the rest is the message. What reads back is walked
// whole, shown as JSON and packed again, then made writable (copied into a builder) and packed and
// walked once more.

#include "api/python/capnp/src/value_limits.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/value_roots.h"
#include "io/protocol/capnp/common/easy_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornak;
  if (size == 0) {
    return 0;
  }
  const auto& roots = fuzz::ValueRoots::instance();
  const auto schema = roots.pick(data[0]);
  fuzz::refusalsAllowed([&] {
    auto message = EasyMessage<capnp::DynamicStruct>::fromPackedCapnp(fuzz::asText(data + 1, size - 1),
                                                                      schema, roots.loader);
    message.toPackedCapnp();
    python::checkEncodable(message.getReader());
    if (std::size_t budget = fuzz::jsonValueBudget; fuzz::fewValues(message.getReader(), budget)) {
      message.toJson(false);
    }
    message.getBuilder();
    message.toPackedCapnp();
    python::checkEncodable(message.getReader());
  });
  return 0;
}
