/*
 * Turns a stored exception into the name of the class a caller would catch and its text, by
 * rethrowing it into a list of handlers tried from top to bottom, so a class added here has to
 * stand above its bases.
 */
#include "io/protocol/session/testing/failure.h"

#include "core/client_exceptions.h"
#include "core/exceptions.h"

#include <kj/exception.h>
#include <boost/lexical_cast.hpp>

namespace vornak::testing {

Failure describeFailure(const std::exception_ptr& error) {
  try {
    // The pointer must not be null; std::rethrow_exception requires an exception to throw.
    std::rethrow_exception(error);
  } catch (const ApiVersionMismatchException& e) {
    return {"ApiVersionMismatchException", e.what()};
  } catch (const ApiConnectionException& e) {
    return {"ApiConnectionException", e.what()};
  } catch (const ApiServerException& e) {
    return {"ApiServerException", e.what()};
  } catch (const ApiInternalException& e) {
    return {"ApiInternalException", e.what()};
  } catch (const QNIOInternalException& e) {
    return {"QNIOInternalException", e.what()};
  } catch (const QNIOConnectionResetException& e) {
    return {"QNIOConnectionResetException", e.what()};
  } catch (const QNTimeoutException& e) {
    return {"QNTimeoutException", e.what()};
  } catch (const QNIOException& e) {
    return {"QNIOException", e.what()};
  } catch (const Exception& e) {
    return {"Exception", e.what()};
  } catch (const boost::bad_lexical_cast& e) {
    return {"boost::bad_lexical_cast", e.what()};
  } catch (const kj::Exception& e) {
    // KJ throws objects that are also std::exception, so this handler has to come before that one.
    // The description leaves out the source location that what() would add.
    return {"kj::Exception", e.getDescription().cStr()};
  } catch (const std::exception& e) {
    return {"std::exception", e.what()};
  } catch (...) {
    return {"unknown", ""};
  }
}

}  // namespace vornak::testing
