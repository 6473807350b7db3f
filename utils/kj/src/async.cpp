#include "vornak/utils/kj/async.h"

#include <kj/common.h>

namespace vornak::kj_asio {
namespace {

// The calling thread's context while one exists; never owns it.
thread_local ThreadLocalExecutionContext* threadContext = nullptr;

}  // namespace

kj::Own<ThreadLocalExecutionContext> ThreadLocalExecutionContext::getThreadLocal() {
  if (threadContext != nullptr) {
    return threadContext->addRef();
  }
  return kj::refcounted<ThreadLocalExecutionContext>();
}

ThreadLocalExecutionContext::ThreadLocalExecutionContext() : io(kj::setupAsyncIo()) {
  threadContext = this;
}

ThreadLocalExecutionContext::~ThreadLocalExecutionContext() noexcept(false) {
  // Forgotten even when cancelling throws (a detached task whose destruction fails): this context
  // is destroyed either way, and a later executor on the thread must build a new one instead of
  // finding the dead one.
  KJ_DEFER(threadContext = nullptr);
  io->waitScope.cancelAllDetached();
}

kj::Own<ThreadLocalExecutionContext> ThreadLocalExecutionContext::addRef() {
  return kj::addRef(*this);
}

kj::WaitScope& ThreadLocalExecutionContext::waitScope() {
  return io->waitScope;
}

kj::Network& ThreadLocalExecutionContext::network() {
  return io->provider->getNetwork();
}

kj::Timer& ThreadLocalExecutionContext::timer() {
  return io->provider->getTimer();
}

kj::UnixEventPort& ThreadLocalExecutionContext::unixEventPort() {
  return io->unixEventPort;
}

kj::Own<kj::AsyncIoStream> ThreadLocalExecutionContext::wrapSocketFd(kj::AutoCloseFd fd) {
  // The holder lets go only once the stream owns the descriptor, so a failure cannot leak it.
  auto stream = io->lowLevelProvider->wrapSocketFd(fd.get(), kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
  fd.release();
  return stream;
}

}  // namespace vornak::kj_asio
