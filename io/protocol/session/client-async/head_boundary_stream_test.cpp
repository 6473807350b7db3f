/*
 * Feeds HTTP responses through a `HeadBoundaryStream` into KJ's own parser and checks that the
 * bytes after the head are still there once the parser is gone. `writePieces` supplies one end of
 * an in-memory pipe, the boundary stream wraps the other, and `release` gives back the connection
 * to read on from. The parser borrows the boundary stream, so it has to be destroyed before
 * `release`.
 */
#include "io/protocol/session/client-async/head_boundary_stream.h"

#include <gtest/gtest.h>
#include <kj/compat/http.h>

#include <string>
#include <vector>

namespace vornak {
namespace {

// `pieces` is taken by value so that the strings live in the coroutine frame while a write is
// suspended; `out` is only borrowed and must outlive the promise. The final shutdown gives the
// reader the end of stream that `readAllText` waits for.
kj::Promise<void> writePieces(kj::AsyncIoStream& out, std::vector<std::string> pieces) {
  for (const auto& piece : pieces) {
    co_await out.write(piece.data(), piece.size());
  }
  out.shutdownWrite();
}

TEST(HeadBoundaryStreamTest, BytesAfterTheHeadSurviveKjsReadAhead) {
  struct Case {
    std::vector<std::string> pieces;
    std::string after;
  };
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: capnp\r\n\r\n";
  // In the second case the first read leaves `last_` at "\r" and `beforeLast_` at "\n", so the
  // scan ends the head at the next piece's first byte. In the last case "a" is held back while "b"
  // and "c" come from the wrapped stream.
  const std::vector<Case> cases = {
      {{head + "first RPC bytes"}, "first RPC bytes"},
      {{head.substr(0, head.size() - 1), "\nsplit in the empty line"}, "split in the empty line"},
      {{"HTTP/1.1 101 OK\nUpgrade: capnp\n\nbare line feeds"}, "bare line feeds"},
      {{head + "a", "b", "c"}, "abc"},
  };
  auto io = kj::setupAsyncIo();
  const kj::HttpHeaderTable table;
  for (const auto& c : cases) {
    auto pipe = kj::newTwoWayPipe();
    // A write to this pipe finishes only when the other end takes its bytes, so the writer runs
    // beside the reads and is waited for last.
    auto writing = writePieces(*pipe.ends[1], c.pieces).eagerlyEvaluate(nullptr);
    auto boundary = kj::heap<HeadBoundaryStream>(kj::mv(pipe.ends[0]));
    auto reader = kj::newHttpInputStream(*boundary, table);

    auto response = reader->readResponse(kj::HttpMethod::GET).wait(io.waitScope);
    EXPECT_EQ(response.statusCode, 101u);
    EXPECT_EQ(std::string(response.headers.get(kj::HttpHeaderId::UPGRADE).orDefault("").cStr()), "capnp");
    response.body = nullptr;
    reader = nullptr;

    auto stream = HeadBoundaryStream::release(kj::mv(boundary));
    EXPECT_EQ(std::string(stream->readAllText().wait(io.waitScope).cStr()), c.after) << c.pieces[0];
    writing.wait(io.waitScope);
  }
}

TEST(HeadBoundaryStreamTest, HandsBackTheWrappedStreamWhenNothingIsHeldBack) {
  auto io = kj::setupAsyncIo();
  const kj::HttpHeaderTable table;
  auto pipe = kj::newTwoWayPipe();
  auto* inner = pipe.ends[0].get();
  auto writing = writePieces(*pipe.ends[1], {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nbody"})
                     .eagerlyEvaluate(nullptr);
  auto boundary = kj::heap<HeadBoundaryStream>(kj::mv(pipe.ends[0]));
  auto reader = kj::newHttpInputStream(*boundary, table);

  auto response = reader->readResponse(kj::HttpMethod::GET).wait(io.waitScope);
  EXPECT_EQ(response.statusCode, 404u);
  // Reading the four body bytes drains `pending_`, which is what lets `release` return the wrapped
  // stream below.
  EXPECT_EQ(std::string(response.body->readAllText().wait(io.waitScope).cStr()), "body");
  response.body = nullptr;
  reader = nullptr;

  EXPECT_EQ(HeadBoundaryStream::release(kj::mv(boundary)).get(), inner);
  writing.wait(io.waitScope);
}

TEST(HeadBoundaryStreamTest, ReadOfNoBytesIntoNoBufferLeavesTheHeldBackBytes) {
  // Cap'n Proto's message reader asks so, through the body reader, for a message of empty segments.
  auto io = kj::setupAsyncIo();
  const kj::HttpHeaderTable table;
  auto pipe = kj::newTwoWayPipe();
  auto writing = writePieces(*pipe.ends[1], {"HTTP/1.1 101 OK\r\n\r\nafter"}).eagerlyEvaluate(nullptr);
  auto boundary = kj::heap<HeadBoundaryStream>(kj::mv(pipe.ends[0]));
  auto reader = kj::newHttpInputStream(*boundary, table);
  auto response = reader->readResponse(kj::HttpMethod::GET).wait(io.waitScope);
  response.body = nullptr;
  reader = nullptr;

  // With five bytes pending, `n` is min(5, 0) = 0, which already meets `minBytes`, so nothing is
  // consumed and the wrapped stream is not asked.
  EXPECT_EQ(boundary->tryRead(nullptr, 0, 0).wait(io.waitScope), 0u);
  auto stream = HeadBoundaryStream::release(kj::mv(boundary));
  EXPECT_EQ(std::string(stream->readAllText().wait(io.waitScope).cStr()), "after");
  writing.wait(io.waitScope);
}

}  // namespace
}  // namespace vornak
