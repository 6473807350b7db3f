// JSON text read under a schema, as `from_json` and `to_packed_capnp` of text do: the first input
// byte picks the root type, the rest is the text. What reads back is packed, shown as JSON again
// and read back from its packed form.

#include "api/python/capnp/src/value_limits.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/value_roots.h"
#include "io/protocol/capnp/common/easy_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornak;
  using Message = EasyMessage<capnp::DynamicStruct>;
  if (size == 0) {
    return 0;
  }
  const auto& roots = fuzz::ValueRoots::instance();
  const auto schema = roots.pick(data[0]);
  fuzz::refusalsAllowed([&] {
    auto message = Message::fromJson(fuzz::asText(data + 1, size - 1), schema, roots.loader);
    const auto packed = message.toPackedCapnp();
    Message::fromPackedCapnp(packed, schema, roots.loader);
    python::checkEncodable(message.getReader());
    if (std::size_t budget = fuzz::jsonValueBudget; fuzz::fewValues(message.getReader(), budget)) {
      message.toJson(false);
    }
  });
  return 0;
}
