#pragma once

#include <kj/async-io.h>
#include <kj/io.h>
#include <boost/property_tree/ptree.hpp>

namespace vornak::kj_asio {

// Takes over connections accepted by a server or made by an in-process pipe, as a stream or as a
// connected socket descriptor. The property tree carries information about the connection; every
// caller in the system passes an empty one and no handler reads it.
//
// Lives on one event-loop thread; connections are handed over on that thread. A handler that
// cannot take a connection throws.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  void newConnection(kj::Own<kj::AsyncIoStream>&& stream, boost::property_tree::ptree&& info) {
    doNewConnection(kj::mv(stream), std::move(info));
  }
  void newConnection(kj::AutoCloseFd&& fd, boost::property_tree::ptree&& info) {
    doNewConnection(kj::mv(fd), std::move(info));
  }

 protected:
  virtual void doNewConnection(kj::Own<kj::AsyncIoStream>&& stream, boost::property_tree::ptree&& info) = 0;
  virtual void doNewConnection(kj::AutoCloseFd&& fd, boost::property_tree::ptree&& info) = 0;
};

}  // namespace vornak::kj_asio
