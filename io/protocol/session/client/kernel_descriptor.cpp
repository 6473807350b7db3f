/*
 * Turns kernel descriptors and their parts into text and into wire messages, and back. The
 * descriptor conversions are assembled from those for the uid and the protocol, whose exceptions
 * pass through them. The conversion of a whole server result sits on top: it picks the error or
 * the descriptor branch and hands conversion failures back as a value instead of throwing them.
 * Text that comes from the server is escaped before it is put into a log line or an exception
 * message.
 */
#include "io/protocol/session/client/kernel_descriptor.h"

#include "core/client_exceptions.h"
#include "core/exception.h"
#include "core/exception_reporting.h"
#include "io/protocol/session/client/orchestrator_error.h"

#include <capnp/any.h>
#include <kj/debug.h>

#include <algorithm>
#include <istream>
#include <ostream>

namespace vornak {

// ---------------------------------------------------------------------------------------------
// Text forms

std::string toString(ClientWireProtocol protocol) {
  switch (protocol) {
    case ClientWireProtocol::binmsg:
      return "binmsg";
    case ClientWireProtocol::capnp:
      return "capnp";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, ClientWireProtocol protocol) {
  return out << toString(protocol);
}

std::istream& operator>>(std::istream& in, ClientWireProtocol& protocol) {
  std::string word;
  // Extraction skips leading white space and stops at the next, so "capnp,binmsg" is one word and
  // fails. At the end of input the extraction itself sets failbit, and `protocol` keeps its value.
  if (in >> word) {
    if (auto parsed = FromStringConverter<ClientWireProtocol>::fromString(word)) {
      protocol = *parsed;
    } else {
      in.setstate(std::ios::failbit);
    }
  }
  return in;
}

std::ostream& operator<<(std::ostream& out, const std::set<ClientWireProtocol>& protocols) {
  out << '[';
  // The separator follows each element, the last one included, so two protocols print as [binmsg,
  // capnp, ].
  for (auto protocol : protocols) {
    out << protocol << ", ";
  }
  return out << ']';
}

std::optional<ClientWireProtocol> FromStringConverter<ClientWireProtocol>::fromString(std::string_view text) {
  if (text == "capnp") {
    return ClientWireProtocol::capnp;
  }
  if (text == "binmsg") {
    return ClientWireProtocol::binmsg;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const KernelDescriptor& descriptor) {
  return out << escapePeerText(descriptor.host) << ':' << descriptor.port;
}

// ---------------------------------------------------------------------------------------------
// Conversions

void CapnpTrait<KernelUid, capnp::Data>::toCapnp(const KernelUid& uid, capnp::Data::Builder out) {
  // A `Data` builder has a fixed size, so copying into a shorter one would write past its end. A
  // mismatch is a caller's mistake and raises a KJ exception, unlike the bad input handled in
  // `fromCapnp`.
  KJ_ASSERT(out.size() == uid.size(), out.size(), "the caller initialises a 16-byte Data");
  std::copy(uid.begin(), uid.end(), out.begin());
}

void CapnpTrait<KernelUid, capnp::Data>::fromCapnp(capnp::Data::Reader in, KernelUid& uid) {
  // Checked before the copy, which would otherwise overrun the 16 bytes of `uid` or fill them only
  // in part. On failure `uid` is unchanged.
  if (in.size() != uid.size()) {
    throwError(QN_ERROR_INVALID_ARGUMENT,
               "Cannot deserialize UUID from capnp. The capnp data is {} bytes instead of {}", in.size(),
               uid.size());
  }
  std::copy(in.begin(), in.end(), uid.begin());
}

void CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol>::toCapnp(
    ClientWireProtocol protocol, vornak_capnp::ClientWireProtocol& out) {
  switch (protocol) {
    case ClientWireProtocol::binmsg:
      out = vornak_capnp::ClientWireProtocol::BINMSG;
      return;
    case ClientWireProtocol::capnp:
      out = vornak_capnp::ClientWireProtocol::CAPNP;
      return;
  }
  // Reached for a value that is no enumerator, which a cast can produce; `out` has not been
  // touched then.
  throwError(QN_ERROR_GENERAL, "Unknown client wire protocol");
}

void CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol>::fromCapnp(
    vornak_capnp::ClientWireProtocol in, ClientWireProtocol& protocol) {
  switch (in) {
    case vornak_capnp::ClientWireProtocol::BINMSG:
      protocol = ClientWireProtocol::binmsg;
      return;
    case vornak_capnp::ClientWireProtocol::CAPNP:
      protocol = ClientWireProtocol::capnp;
      return;
  }
  // A wire enum can hold values that this schema does not know, for example from a newer peer, so
  // the switch may match nothing.
  throwError(QN_ERROR_GENERAL, "Unknown client wire protocol");
}

void CapnpTrait<DeviceInterface, vornak_capnp::DeviceInterface>::toCapnp(DeviceInterface interface,
                                                                         vornak_capnp::DeviceInterface& out) {
  // Switched as an integer because the alias 16 has no enumerator of its own.
  switch (static_cast<std::uint32_t>(interface)) {
    case 0:
      out = vornak_capnp::DeviceInterface::INTERFACE0;
      return;
    case 1:
    case 16:
      out = vornak_capnp::DeviceInterface::INTERFACE1;
      return;
    case 2:
      out = vornak_capnp::DeviceInterface::INTERFACE2;
      return;
    case 8:
      out = vornak_capnp::DeviceInterface::INTERFACE8;
      return;
    default:
      // Unknown values do not throw here, unlike unknown protocols, but they are not preserved
      // either: 9 goes out as 4, and `fromCapnp` turns 4 into 0x80000000.
      out = static_cast<vornak_capnp::DeviceInterface>(4);
  }
}

void CapnpTrait<DeviceInterface, vornak_capnp::DeviceInterface>::fromCapnp(vornak_capnp::DeviceInterface in,
                                                                           DeviceInterface& interface) {
  // The wire enumerators are numbered without gaps, so the names matter and not the numbers: wire
  // value 3 is `INTERFACE8` and becomes 8. A plain cast would give 3.
  switch (in) {
    case vornak_capnp::DeviceInterface::INTERFACE0:
      interface = DeviceInterface::interface0;
      return;
    case vornak_capnp::DeviceInterface::INTERFACE1:
      interface = DeviceInterface::interface1;
      return;
    case vornak_capnp::DeviceInterface::INTERFACE2:
      interface = DeviceInterface::interface2;
      return;
    case vornak_capnp::DeviceInterface::INTERFACE8:
      interface = DeviceInterface::interface8;
      return;
  }
  interface = static_cast<DeviceInterface>(0x80000000u);
}

void CapnpTrait<KernelDescriptor, vornak_capnp::KernelDescriptor>::toCapnp(
    const KernelDescriptor& descriptor, vornak_capnp::KernelDescriptor::Builder out) {
  out.setHost(descriptor.host);
  out.setPort(descriptor.port);
  // Allocating by the uid's own size meets the length assertion in the uid conversion.
  CapnpTrait<KernelUid, capnp::Data>::toCapnp(descriptor.uid, out.initUid(descriptor.uid.size()));
  // Stands when the set is empty, where `begin()` must not be dereferenced. Otherwise the first
  // element of the ordered set wins: {binmsg, capnp} travels as `binmsg`.
  auto protocol = vornak_capnp::ClientWireProtocol::BINMSG;
  if (!descriptor.protocols.empty()) {
    CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol>::toCapnp(*descriptor.protocols.begin(),
                                                                              protocol);
  }
  out.setProtocol(protocol);
  out.setFlag(descriptor.flag);
  out.setVersion(toString(descriptor.version));
  out.setReserved(0);
}

void CapnpTrait<KernelDescriptor, vornak_capnp::KernelDescriptor>::fromCapnp(
    vornak_capnp::KernelDescriptor::Reader in, KernelDescriptor& descriptor) {
  // Members are filled in order, so a bad uid throws after host and port have been replaced. A
  // caller that catches the exception must not go on using `descriptor`.
  descriptor.host = in.getHost().cStr();
  descriptor.port = in.getPort();
  CapnpTrait<KernelUid, capnp::Data>::fromCapnp(in.getUid(), descriptor.uid);
  // Kept in a local first, since the set takes finished values; the assignment below then drops
  // whatever protocols the descriptor held before.
  ClientWireProtocol protocol{};
  CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol>::fromCapnp(in.getProtocol(), protocol);
  descriptor.protocols = {protocol};
  descriptor.version = extractVersionTriple(in.getVersion().cStr());
  descriptor.flag = in.getFlag();
}

ExceptionOr<KernelDescriptor> CapnpTrait<ExceptionOr<KernelDescriptor>, KernelDescriptorResult>::fromCapnp(
    KernelDescriptorResult::Reader in) {
  // Both branches live in pointer 0. Read it without the generated getters: they assume that the
  // discriminant names their branch, and any discriminant but `ok` counts as an error here. A root
  // without pointers reads as a null branch.
  const auto pointers = capnp::AnyStruct::Reader(in).getPointerSection();
  const auto branch = pointers.size() > 0 ? pointers[0] : capnp::AnyPointer::Reader();
  if (in.which() != KernelDescriptorResult::OK) {
    // A null branch reads as a struct of default values, so an error without content gives code 0
    // and an empty message.
    const auto error = branch.getAs<vornak_capnp::Orchestrator::Error>();
    return wrapException(
        ApiServerException(orchestrator::getQnApiError(error.getCode()),
                           escapePeerText({error.getMessage().begin(), error.getMessage().size()})));
  }
  // The descriptor is local to the block, so one that was filled only halfway is dropped with the
  // exception. Just the system's own `Exception` is turned into a result; a `kj::Exception` from
  // reading a malformed message goes on to the caller.
  try {
    KernelDescriptor descriptor;
    CapnpTrait<KernelDescriptor, vornak_capnp::KernelDescriptor>::fromCapnp(
        branch.getAs<vornak_capnp::KernelDescriptor>(), descriptor);
    return descriptor;
  } catch (const Exception& e) {
    return wrapException(
        ApiInternalException("Failed to parse message from the server. " + diagnosticInfo(e)));
  }
}

}  // namespace vornak
