#pragma once

// What the data server answers to a connection request: the upgraded stream itself, or the
// description of a kernel (a server-side session endpoint) to contact instead. The system's own
// types for these, their text forms, and their conversions to and from the orchestrator's wire
// types.

#include "core/exception_or.h"
#include "core/peer_text.h"
#include "logging/src/severity.h"
#include "version/src/cal_ver.h"
#include "vornak/io/protocol/capnp/common/result.capnp.h"
#include "vornak/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

#include <fmt/format.h>
#include <kj/async-io.h>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace vornak {

using KernelUid = boost::uuids::uuid;

// The protocols a kernel can speak on a connection, ordered by value.
enum class ClientWireProtocol {
  binmsg = 0,
  capnp = 1,
};

// Device interfaces as the orchestrator knows them; 16 is accepted as an alias of 1 on the way to
// the wire. Only carried, never interpreted here.
enum class DeviceInterface : std::uint32_t {
  interface0 = 0,
  interface1 = 1,
  interface2 = 2,
  interface8 = 8,
};

struct KernelDescriptor {
  std::string host;
  // 0 means the server gave none.
  std::uint16_t port = 0;
  KernelUid uid{};
  std::set<ClientWireProtocol> protocols;
  // Carried from and to the wire unchanged; nothing here interprets it.
  bool flag = false;
  VersionTriple version{};

  friend bool operator==(const KernelDescriptor&, const KernelDescriptor&) = default;
};

// The connection after a successful upgrade, speaking `protocol`.
struct KernelStream {
  kj::Own<kj::AsyncIoStream> stream;
  ClientWireProtocol protocol;
  VersionTriple version;
};

// The result of a connection request: the kernel's id as the server reported it, with the upgraded
// stream (alternative 0) or the descriptor of a kernel to contact instead (alternative 1). Move-only
// through the stream, which belongs to the event-loop thread that opened it.
struct KernelEndpoint {
  KernelUid uid;
  std::variant<KernelStream, KernelDescriptor> connection;
};

// ---------------------------------------------------------------------------------------------
// Text forms

// "binmsg", "capnp", or "unknown" for any other value.
std::string toString(ClientWireProtocol protocol);
std::ostream& operator<<(std::ostream& out, ClientWireProtocol protocol);
// Reads one word; "capnp" or "binmsg" is stored, any other word sets failbit and leaves `protocol`.
std::istream& operator>>(std::istream& in, ClientWireProtocol& protocol);
// "[" then each element's text followed by ", " in ascending order, then "]": [capnp, ] or [].
std::ostream& operator<<(std::ostream& out, const std::set<ClientWireProtocol>& protocols);

template <>
struct FromStringConverter<ClientWireProtocol> {
  // Exactly "capnp" or "binmsg" (case-sensitive, whole text); anything else gives nothing.
  static std::optional<ClientWireProtocol> fromString(std::string_view text);
};

// "host:port", as logs show a descriptor. The host is the server's text, written as
// `escapePeerText` gives it.
std::ostream& operator<<(std::ostream& out, const KernelDescriptor& descriptor);

// ---------------------------------------------------------------------------------------------
// Conversions to and from the orchestrator's wire types. All are pure and run on any thread.

using KernelDescriptorResult =
    vornak_capnp::Result<vornak_capnp::KernelDescriptor, vornak_capnp::Orchestrator::Error>;

template <typename Own, typename Wire>
struct CapnpTrait;

template <>
struct CapnpTrait<KernelUid, capnp::Data> {
  // `out` must have been initialised with 16 bytes.
  static void toCapnp(const KernelUid& uid, capnp::Data::Builder out);
  // Throws `Exception` (0x801F) unless `in` holds exactly 16 bytes.
  static void fromCapnp(capnp::Data::Reader in, KernelUid& uid);
};

template <>
struct CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol> {
  // Both throw `Exception` (0x8000) "Unknown client wire protocol" for values other than 0 and 1.
  static void toCapnp(ClientWireProtocol protocol, vornak_capnp::ClientWireProtocol& out);
  static void fromCapnp(vornak_capnp::ClientWireProtocol in, ClientWireProtocol& protocol);
};

template <>
struct CapnpTrait<DeviceInterface, vornak_capnp::DeviceInterface> {
  // 0, 1, 2 and 8 to 0, 1, 2 and 3; 16 to 1; anything else to 4, outside the wire enumeration.
  static void toCapnp(DeviceInterface interface, vornak_capnp::DeviceInterface& out);
  // 0, 1, 2 and 3 to 0, 1, 2 and 8; anything else to 0x80000000.
  static void fromCapnp(vornak_capnp::DeviceInterface in, DeviceInterface& interface);
};

template <>
struct CapnpTrait<KernelDescriptor, vornak_capnp::KernelDescriptor> {
  // Writes the smallest protocol of the set (only one travels); an empty set writes `binmsg`.
  static void toCapnp(const KernelDescriptor& descriptor, vornak_capnp::KernelDescriptor::Builder out);
  // Overwrites every member; throws as the uid and protocol conversions throw.
  static void fromCapnp(vornak_capnp::KernelDescriptor::Reader in, KernelDescriptor& descriptor);
};

template <>
struct CapnpTrait<ExceptionOr<KernelDescriptor>, KernelDescriptorResult> {
  // An `err` branch (any discriminant but 0) becomes `ApiServerException` with the mapped code and
  // the server's message; a descriptor that does not convert becomes `ApiInternalException`
  // "Failed to parse message from the server. " and the diagnostic text. Throws only the KJ
  // exceptions of a malformed message.
  // (Returns the result: an `ExceptionOr` has no empty state to fill in.)
  static ExceptionOr<KernelDescriptor> fromCapnp(KernelDescriptorResult::Reader in);
};

}  // namespace vornak

// Formats the "host:port" text, the host escaped as `operator<<` writes it, with the format spec of a
// string (fill, alignment, width).
template <>
struct fmt::formatter<vornak::KernelDescriptor> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vornak::KernelDescriptor& descriptor, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(
        fmt::format("{}:{}", vornak::escapePeerText(descriptor.host), descriptor.port), ctx);
  }
};
