#pragma once
// Test helper: a sink that keeps the formatted lines in memory. Header-only, for the tests of this
// folder; it enables logging in the core, which the tests rely on instead of `initLogs`.

#include "logging/src/logger.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/make_shared.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace vornak::logging::testing {

// "<severity name>|<message>", enough for tests that do not look at the line layout.
inline void severityAndMessage(const boost::log::record_view& record, boost::log::formatting_ostream& out) {
  if (auto severity = boost::log::extract<Severity>("Severity", record)) {
    out << toString(*severity);
  }
  out << '|';
  if (auto message = boost::log::extract<std::string>("Message", record)) {
    out << *message;
  }
}

class CaptureSink {
 public:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

  // Accepts every record (or those that `filter` lets through) and formats it with `formatter`.
  explicit CaptureSink(boost::log::formatter formatter = &severityAndMessage)
      : stream_(boost::make_shared<std::ostringstream>()), sink_(boost::make_shared<Sink>()) {
    sink_->locked_backend()->add_stream(stream_);
    sink_->set_formatter(std::move(formatter));
    auto core = boost::log::core::get();
    core->add_sink(sink_);
    core->set_logging_enabled(true);
  }
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  ~CaptureSink() { boost::log::core::get()->remove_sink(sink_); }

  Sink& sink() { return *sink_; }
  // What was logged so far. Other threads may log meanwhile: the stream is read under the lock
  // that the sink holds while it writes a record.
  std::string text() {
    sink_->flush();
    const auto backend = sink_->locked_backend();
    return stream_->str();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

 private:
  boost::shared_ptr<std::ostringstream> stream_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace vornak::logging::testing
