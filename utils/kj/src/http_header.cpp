/*
 * Builds one table of HTTP header names for the whole process and hands out references to it and
 * to the ids registered in it. The first accessor called triggers the building; later calls on any
 * thread share the result.
 */
#include "vornak/utils/kj/http_header.h"

namespace vornak::kj_asio {
namespace {

struct HttpHeaderImpl {
  kj::Own<kj::HttpHeaderTable> table;
  kj::HttpHeaderId accept;
  kj::HttpHeaderId kernelUid;
  kj::HttpHeaderId kernelVersion;
};

HttpHeaderImpl buildHeaders() {
  kj::HttpHeaderTable::Builder builder;
  HttpHeaderImpl headers;
  headers.accept = builder.add("Accept");
  headers.kernelUid = builder.add("Vornak-Kernel-Uid");
  headers.kernelVersion = builder.add("Vornak-Kernel-Version");
  // Comes after the last `add`, since names can be registered only while the table is being built.
  headers.table = builder.build();
  return headers;
}

const HttpHeaderImpl& instance() {
  // Initialising a local static is thread-safe, so concurrent first calls still build one table.
  static const HttpHeaderImpl headers = buildHeaders();
  return headers;
}

}  // namespace

const kj::HttpHeaderTable& HttpHeader::defaultTable() {
  return *instance().table;
}
const kj::HttpHeaderId& HttpHeader::accept() {
  return instance().accept;
}
const kj::HttpHeaderId& HttpHeader::kernelUid() {
  return instance().kernelUid;
}
const kj::HttpHeaderId& HttpHeader::kernelVersion() {
  return instance().kernelVersion;
}
kj::HttpHeaders HttpHeader::make() {
  return kj::HttpHeaders(defaultTable());
}

}  // namespace vornak::kj_asio
