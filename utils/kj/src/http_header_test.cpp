/*
 * Checks that the header table is shared between threads, that its ids find their headers in a
 * parsed response, and that a new header set starts empty.
 */
#include "vornak/utils/kj/http_header.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vornak::kj_asio {
namespace {

TEST(HttpHeaderTest, EveryThreadSeesTheSameTableAndIds) {
  const kj::HttpHeaderTable* table = nullptr;
  const kj::HttpHeaderId* uid = nullptr;
  // The other thread makes its calls and is joined before this one asks, so matching addresses
  // show that the table does not belong to a thread.
  std::thread([&] {
    table = &HttpHeader::defaultTable();
    uid = &HttpHeader::kernelUid();
  }).join();

  EXPECT_EQ(&HttpHeader::defaultTable(), table);
  EXPECT_EQ(&HttpHeader::kernelUid(), uid);
}

TEST(HttpHeaderTest, IdsFindTheirHeadersInAParsedResponse) {
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Accept: capnp\r\n"
      "Vornak-Kernel-Uid: 00112233445566778899aabbccddeeff\r\n"
      "Vornak-Kernel-Version: 26.11.0\r\n"
      "\r\n";
  auto headers = HttpHeader::make();
  // Parsing works in place and the header values point into `response`, so the string must stay
  // alive and unchanged while `headers` is read.
  auto parsed = headers.tryParseResponse(kj::arrayPtr(response.data(), response.size()));
  ASSERT_TRUE(parsed.is<kj::HttpHeaders::Response>());

  struct Case {
    const kj::HttpHeaderId& id;
    kj::StringPtr value;
  };
  for (const Case& c : {Case{HttpHeader::accept(), "capnp"},
                        Case{HttpHeader::kernelUid(), "00112233445566778899aabbccddeeff"},
                        Case{HttpHeader::kernelVersion(), "26.11.0"}}) {
    SCOPED_TRACE(c.id.toString().cStr());
    KJ_IF_MAYBE (value, headers.get(c.id)) {
      EXPECT_EQ(*value, c.value);
    } else {
      ADD_FAILURE() << "header not found";
    }
  }
}

TEST(HttpHeaderTest, MakeGivesAnEmptyHeaderSet) {
  EXPECT_EQ(HttpHeader::make().size(), 0u);
}

}  // namespace
}  // namespace vornak::kj_asio
