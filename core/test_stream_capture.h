#pragma once
// Test helper: everything written to one standard stream while the capture lives.

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace vornak::testing {

// Swaps the stream's buffer for its own on construction and puts the old one back on destruction;
// not thread-safe with respect to other users of the stream.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}
  ~StreamCapture() { stream_.rdbuf(previous_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string text() const { return buffer_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

}  // namespace vornak::testing
