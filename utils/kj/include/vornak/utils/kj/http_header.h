#pragma once

#include <kj/compat/http.h>

namespace vornak::kj_asio {

// The one process-wide HTTP header table, holding the headers of the protocol-upgrade exchange
// with the data server besides those that KJ predefines.
//
// Built on the first call of any operation (thread-safe static initialisation) and destroyed at
// process exit; afterwards table and ids are immutable and may be read from any thread. Header sets
// made by `make()` must not outlive the process's static destruction.
class HttpHeader {
 public:
  HttpHeader() = delete;

  static const kj::HttpHeaderTable& defaultTable();

  static const kj::HttpHeaderId& accept();         // "Accept"
  static const kj::HttpHeaderId& kernelUid();      // "Vornak-Kernel-Uid"
  static const kj::HttpHeaderId& kernelVersion();  // "Vornak-Kernel-Version"

  // A new, empty header set bound to the shared table.
  static kj::HttpHeaders make();
};

}  // namespace vornak::kj_asio
