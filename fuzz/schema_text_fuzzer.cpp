// Schema text given to `SchemaLoader`: the input is the packed message that the text encodes. What
// loads is used as the Python layer uses it: every struct made with its defaults and shown as JSON,
// every interface's methods looked up.

#include "api/python/capnp/src/schema_loader.h"
#include "fuzz/fuzz_target.h"
#include "io/protocol/capnp/common/easy_message.h"

#include <kj/encoding.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornak;
  const std::string text(kj::encodeBase64(fuzz::asBytes(data, size)).cStr());
  fuzz::refusalsAllowed([&] {
    const python::SchemaLoaderWrapper loaded(text, "4.3.0");
    for (const auto schema : loaded.getImpl()->getAllLoaded()) {
      fuzz::refusalsAllowed([&] {
        const auto id = schema.getProto().getId();
        if (schema.getProto().isStruct()) {
          EasyMessage<capnp::DynamicStruct> message(loaded.getStructSchema(id), loaded.getImpl());
          message.toJson(false);
        } else if (schema.getProto().isInterface()) {
          for (const auto method : loaded.getInterfaceSchema(id).getInterface().getMethods()) {
            method.getParamType();
            method.getResultType();
          }
        }
      });
    }
  });
  return 0;
}
