/*
 * Tests the text forms of protocols and descriptors, the error code mapping, and the wire
 * conversions, first of the parts and then of a whole server result. The tests of the parts call
 * the conversions directly and compare the thrown text. Those of the result build a message in the
 * fixture, damage it where needed, and look at which alternative comes back. Values outside the
 * enumerations are made by casts, as a peer with another schema could send them.
 */
#include "io/protocol/session/client/kernel_descriptor.h"

#include "core/client_exceptions.h"
#include "core/exception_reporting.h"
#include "io/protocol/session/client/orchestrator_error.h"

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace vornak {
namespace {

using vornak_capnp::ErrorCode;

// The text of what a conversion throws, or "" when it throws nothing.
template <typename F>
std::string thrownText(F&& convert) {
  // Catches only the system's `Exception`; a KJ exception escapes and fails the test.
  try {
    convert();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

std::string errorText(const ExceptionOr<KernelDescriptor>& result) {
  // Not fatal, since a function that returns a value cannot use `ASSERT_EQ`; the next line
  // therefore tests the index again before it calls `std::get`.
  EXPECT_EQ(result.variant().index(), 1u);
  return result.variant().index() == 1 ? extractMessage(std::get<1>(result.variant())) : "";
}

TEST(ClientWireProtocolTest, TextFormsAndParsing) {
  EXPECT_EQ(toString(ClientWireProtocol::binmsg), "binmsg");
  EXPECT_EQ(toString(ClientWireProtocol::capnp), "capnp");
  EXPECT_EQ(toString(static_cast<ClientWireProtocol>(5)), "unknown");

  struct Case {
    std::string text;
    std::optional<ClientWireProtocol> parsed;
  };
  // The refused texts cover wrong case, a trailing space, the empty string and a list: the whole
  // text must match, with no trimming.
  const std::vector<Case> cases = {
      {"capnp", ClientWireProtocol::capnp},
      {"binmsg", ClientWireProtocol::binmsg},
      {"CAPNP", std::nullopt},
      {"capnp ", std::nullopt},
      {"", std::nullopt},
      {"capnp,binmsg", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromStringConverter<ClientWireProtocol>::fromString(c.text), c.parsed) << c.text;
  }
}

TEST(ClientWireProtocolTest, StreamInputKeepsTheTargetOnAnUnknownWord) {
  auto protocol = ClientWireProtocol::binmsg;
  std::istringstream good("capnp");
  good >> protocol;
  EXPECT_FALSE(good.fail());
  EXPECT_EQ(protocol, ClientWireProtocol::capnp);

  // The target holds `capnp` from the first read, so a failed read that reset it to the zero value
  // `binmsg` would show.
  std::istringstream bad("http");
  bad >> protocol;
  EXPECT_TRUE(bad.fail());
  EXPECT_EQ(protocol, ClientWireProtocol::capnp);
}

TEST(ClientWireProtocolTest, SetsPrintWithASeparatorAfterEveryElement) {
  const auto print = [](const std::set<ClientWireProtocol>& protocols) {
    std::ostringstream out;
    out << protocols;
    return out.str();
  };
  EXPECT_EQ(print({}), "[]");
  EXPECT_EQ(print({ClientWireProtocol::capnp}), "[capnp, ]");
  // Inserted as capnp, binmsg but printed by ascending value, binmsg being 0.
  EXPECT_EQ(print({ClientWireProtocol::capnp, ClientWireProtocol::binmsg}), "[binmsg, capnp, ]");
}

TEST(KernelDescriptorTest, PrintsAsHostAndPortHonouringWidth) {
  KernelDescriptor descriptor;
  descriptor.host = "localhost";
  descriptor.port = 8004;
  std::ostringstream out;
  out << descriptor;
  EXPECT_EQ(out.str(), "localhost:8004");
  EXPECT_EQ(fmt::format("{}", descriptor), "localhost:8004");
  // "localhost:8004" has 14 characters, so width 20 puts six spaces in front. The width applies to
  // host and port together, not to the host alone.
  EXPECT_EQ(fmt::format("{:>20}", descriptor), "      localhost:8004");
  // The host is the server's text: a terminal sequence in it is quoted, not played.
  descriptor.host = "k\x1b[2J";
  // Empties the buffer; otherwise the second text would be appended to the first.
  out.str("");
  out << descriptor;
  EXPECT_EQ(out.str(), R"(k\x1b[2J:8004)");
  EXPECT_EQ(fmt::format("{}", descriptor), R"(k\x1b[2J:8004)");
}

TEST(OrchestratorErrorTest, CodesMapToApiResultCodesAndBack) {
  struct Case {
    unsigned orchestrator;
    QNResult_enum api;
  };
  // 3 and 11 share one API code, so the mapping cannot be undone for both. 12 and 65535 stand for
  // codes without an entry of their own, which become the general error.
  const std::vector<Case> toApi = {
      {0, QN_SUCCESS},
      {1, QN_ERROR_GENERAL},
      {2, QN_ERROR_DEVICE_NOT_FOUND},
      {3, QN_ERROR_INVALID_ARGUMENT},
      {4, QN_ERROR_DEVICE_NOT_VISIBLE},
      {5, QN_ERROR_COMMAND},
      {6, QN_ERROR_DEVICE_NEEDS_FW_UPGRADE},
      {7, QN_ERROR_DEVICE_INTERFACE},
      {8, QN_ERROR_DEVICE_DIFFERENT_INTERFACE},
      {9, QN_ERROR_DEVICE_IN_USE},
      {10, QN_ERROR_NOT_SUPPORTED},
      {11, QN_ERROR_INVALID_ARGUMENT},
      {12, QN_ERROR_GENERAL},
      {65535, QN_ERROR_GENERAL},
  };
  for (const auto& c : toApi) {
    EXPECT_EQ(orchestrator::getQnApiError(static_cast<ErrorCode>(c.orchestrator)), c.api) << c.orchestrator;
  }

  // Not the mirror image of the table above: `QN_ERROR_INVALID_ARGUMENT` goes back to 3 and never
  // to 11, and `QN_ERROR_NOT_SUPPORTED`, which came from 10, goes back to 5 as the timeout does.
  const std::vector<Case> fromApi = {
      {0, QN_SUCCESS},
      {1, QN_ERROR_GENERAL},
      {2, QN_ERROR_DEVICE_NOT_FOUND},
      {3, QN_ERROR_INVALID_ARGUMENT},
      {4, QN_ERROR_DEVICE_NOT_VISIBLE},
      {6, QN_ERROR_DEVICE_NEEDS_FW_UPGRADE},
      {7, QN_ERROR_DEVICE_INTERFACE},
      {8, QN_ERROR_DEVICE_DIFFERENT_INTERFACE},
      {9, QN_ERROR_DEVICE_IN_USE},
      {5, QN_ERROR_COMMAND},
      {5, QN_ERROR_NOT_SUPPORTED},
      {5, QN_ERROR_TIMEOUT},
  };
  for (const auto& c : fromApi) {
    EXPECT_EQ(static_cast<unsigned>(orchestrator::getCapnpError(c.api)), c.orchestrator) << c.api;
  }
}

TEST(KernelDescriptorConversionTest, UidNeedsExactlySixteenBytes) {
  KernelUid uid{};
  // One byte more than a uid, so that the size 17 case below still views memory inside the array.
  // The values differ by position, which lets the checks of the first and last byte catch a
  // shifted copy.
  const kj::byte bytes[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  CapnpTrait<KernelUid, capnp::Data>::fromCapnp(kj::arrayPtr(bytes, 16), uid);
  EXPECT_EQ(uid.data[0], 1);
  EXPECT_EQ(uid.data[15], 16);

  // Empty, one short and one too long: the length must match exactly, and neither padding nor
  // truncation takes place.
  for (size_t size : {0, 15, 17}) {
    EXPECT_EQ(
        thrownText([&] { CapnpTrait<KernelUid, capnp::Data>::fromCapnp(kj::arrayPtr(bytes, size), uid); }),
        fmt::format("Cannot deserialize UUID from capnp. The capnp data is {} bytes instead of 16", size));
  }
  // `thrownText` yields only the text, so the code needs a catch of its own. That 15 bytes do
  // throw is already established by the loop.
  try {
    CapnpTrait<KernelUid, capnp::Data>::fromCapnp(kj::arrayPtr(bytes, 15), uid);
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), make_error_code(QN_ERROR_INVALID_ARGUMENT));
  }
}

TEST(KernelDescriptorConversionTest, WireProtocolsBeyondTheTwoKnownFailBothWays) {
  // Starts at the other value, so the check below proves that the conversion wrote to it.
  auto wire = vornak_capnp::ClientWireProtocol::BINMSG;
  CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol>::toCapnp(ClientWireProtocol::capnp, wire);
  EXPECT_EQ(wire, vornak_capnp::ClientWireProtocol::CAPNP);

  auto own = ClientWireProtocol::capnp;
  EXPECT_EQ(thrownText([&] {
              CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol>::toCapnp(
                  static_cast<ClientWireProtocol>(2), wire);
            }),
            "Unknown client wire protocol");
  EXPECT_EQ(thrownText([&] {
              CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol>::fromCapnp(
                  static_cast<vornak_capnp::ClientWireProtocol>(2), own);
            }),
            "Unknown client wire protocol");
}

TEST(KernelDescriptorConversionTest, DeviceInterfacesMapWithTheAliasAndOutOfRangeMarkers) {
  struct ToWire {
    std::uint32_t own;
    std::uint16_t wire;
  };
  // 8 and 16 are the irregular rows: 8 shrinks to wire value 3, and 16 folds into 1. An own value
  // of 3 is unknown although 3 exists on the wire, so it gives 4 just as 9 does.
  for (const auto& c : std::vector<ToWire>{{0, 0}, {1, 1}, {2, 2}, {8, 3}, {16, 1}, {3, 4}, {9, 4}}) {
    vornak_capnp::DeviceInterface wire{};
    CapnpTrait<DeviceInterface, vornak_capnp::DeviceInterface>::toCapnp(static_cast<DeviceInterface>(c.own),
                                                                        wire);
    EXPECT_EQ(static_cast<std::uint16_t>(wire), c.wire) << c.own;
  }
  struct FromWire {
    std::uint16_t wire;
    std::uint32_t own;
  };
  // Wire value 4 is what `toCapnp` writes for an unknown interface; it comes back as the marker
  // 0x80000000, not as the number first given.
  for (const auto& c : std::vector<FromWire>{{0, 0}, {1, 1}, {2, 2}, {3, 8}, {4, 0x80000000u}}) {
    DeviceInterface own{};
    CapnpTrait<DeviceInterface, vornak_capnp::DeviceInterface>::fromCapnp(
        static_cast<vornak_capnp::DeviceInterface>(c.wire), own);
    EXPECT_EQ(static_cast<std::uint32_t>(own), c.own) << c.wire;
  }
}

// Holds one message whose root is a server result. A test fills the root, through `okDescriptor`
// or by hand, may then alter it, and calls `convert`, which reads whatever the root holds at that
// moment.
class DescriptorResultTest : public ::testing::Test {
 protected:
  KernelDescriptorResult::Builder root() { return message_->getRoot<KernelDescriptorResult>(); }
  ExceptionOr<KernelDescriptor> convert() {
    return CapnpTrait<ExceptionOr<KernelDescriptor>, KernelDescriptorResult>::fromCapnp(root().asReader());
  }
  // Starts a new root on each call, so a test can call it again to get a valid descriptor after
  // spoiling the previous one. The returned builder points into `message_` and lets the test
  // change single fields.
  vornak_capnp::KernelDescriptor::Builder okDescriptor() {
    auto descriptor = message_->initRoot<KernelDescriptorResult>().initOk();
    descriptor.setHost("kernel.host");
    descriptor.setPort(8004);
    // A single byte away from the start is set, so a uid that was shifted or left at zero is
    // noticed.
    descriptor.initUid(16)[3] = 0xab;
    descriptor.setProtocol(vornak_capnp::ClientWireProtocol::CAPNP);
    descriptor.setVersion("1.2");
    descriptor.setFlag(true);
    return descriptor;
  }

  // Behind a pointer: the builder's destructor may throw, a fixture's may not.
  std::unique_ptr<capnp::MallocMessageBuilder> message_ = std::make_unique<capnp::MallocMessageBuilder>();
};

TEST_F(DescriptorResultTest, OkBranchGivesTheDescriptor) {
  okDescriptor();
  auto result = convert();
  // Fatal, because unwrapping a result that holds an exception would not give a descriptor to
  // check.
  ASSERT_EQ(result.variant().index(), 0u);
  const auto descriptor = std::move(result).unwrap();
  EXPECT_EQ(descriptor.host, "kernel.host");
  EXPECT_EQ(descriptor.port, 8004);
  EXPECT_EQ(descriptor.uid.data[3], 0xab);
  EXPECT_EQ(descriptor.protocols, std::set<ClientWireProtocol>{ClientWireProtocol::capnp});
  // The version text has two parts; the missing third one reads as 0.
  EXPECT_EQ(descriptor.version, (VersionTriple{1, 2, 0}));
  EXPECT_TRUE(descriptor.flag);
}

TEST_F(DescriptorResultTest, DescriptorSurvivesTheWayToTheWireAndBack) {
  KernelDescriptor original;
  original.host = "h";
  original.port = 1;
  original.uid.data[0] = 7;
  // Two protocols on purpose: the smaller one, `binmsg`, is the one written.
  original.protocols = {ClientWireProtocol::capnp, ClientWireProtocol::binmsg};
  original.version = {3, 4, 5};
  original.flag = true;
  CapnpTrait<KernelDescriptor, vornak_capnp::KernelDescriptor>::toCapnp(
      original, message_->initRoot<KernelDescriptorResult>().initOk());

  auto back = std::move(convert()).unwrap();
  EXPECT_EQ(back.protocols, std::set<ClientWireProtocol>{ClientWireProtocol::binmsg});  // only one travels
  // The loss of the second protocol is checked above; putting the set back lets one comparison
  // cover all the other members.
  back.protocols = original.protocols;
  EXPECT_EQ(back, original);
}

TEST_F(DescriptorResultTest, ErrorBranchBecomesAServerExceptionWithTheMappedCode) {
  struct Case {
    std::uint16_t discriminant;
    unsigned code;
    QNResult_enum api;
  };
  // The last row uses discriminant 5, which names no branch, and must still be read as an error.
  // Code 12 in the second row has no mapping of its own and falls back to the general error.
  for (const auto& c : std::vector<Case>{{1, 2, QN_ERROR_DEVICE_NOT_FOUND},
                                         {1, 12, QN_ERROR_GENERAL},
                                         {5, 4, QN_ERROR_DEVICE_NOT_VISIBLE}}) {
    auto error = message_->initRoot<KernelDescriptorResult>().initErr();
    error.setCode(static_cast<ErrorCode>(c.code));
    error.setMessage("no such device");
    // Written after `initErr`, which sets the discriminant to the error branch itself. The union's
    // tag begins at byte 0 in little-endian order, so the low byte is enough for values as small
    // as 1 and 5.
    capnp::AnyStruct::Builder(root()).getDataSection()[0] = static_cast<kj::byte>(c.discriminant);

    const auto result = convert();
    ASSERT_EQ(result.variant().index(), 1u);
    try {
      // The result carries an exception pointer, so rethrowing is the way to its type and code. An
      // exception of another type is not caught here and fails the test.
      std::rethrow_exception(std::get<1>(result.variant()));
    } catch (const ApiServerException& e) {
      EXPECT_EQ(e.code(), make_error_code(c.api)) << c.code;
      // Compared with an exception built from the same code and message, which spares the test
      // from repeating the text that the class adds.
      EXPECT_EQ(e.what(), std::string(ApiServerException(c.api, "no such device").what()));
    }
  }
}

TEST_F(DescriptorResultTest, ErrorRootWithoutPointersReadsAsAnEmptyError) {
  // One data word and no pointer section: the discriminant can be set, but there is no slot for
  // the error struct. The conversion then reads an error of defaults, whose code 0 maps to
  // `QN_SUCCESS` and whose message is empty.
  auto root = message_->getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 0);
  root.getDataSection()[0] = 1;
  EXPECT_EQ(errorText(convert()), ApiServerException(QN_SUCCESS, "").what());
}

TEST_F(DescriptorResultTest, DescriptorThatDoesNotConvertBecomesAnInternalException) {
  // The expected text carries the diagnostic of the very failure, throw site included.
  const auto diagnosticOf = [](auto&& convert) {
    try {
      convert();
    } catch (const Exception& e) {
      return diagnosticInfo(e);
    }
    return std::string();
  };
  const auto uidFailure = diagnosticOf([] {
    KernelUid uid;
    const kj::byte bytes[15] = {};
    CapnpTrait<KernelUid, capnp::Data>::fromCapnp(kj::arrayPtr(bytes, 15), uid);
  });
  const auto protocolFailure = diagnosticOf([] {
    ClientWireProtocol protocol;
    CapnpTrait<ClientWireProtocol, vornak_capnp::ClientWireProtocol>::fromCapnp(
        static_cast<vornak_capnp::ClientWireProtocol>(7), protocol);
  });

  // Replaces the valid 16-byte uid. The uid is converted before the protocol, so this failure is
  // the one reported.
  okDescriptor().initUid(15);
  EXPECT_EQ(errorText(convert()),
            ApiInternalException("Failed to parse message from the server. " + uidFailure).what());

  // The fresh descriptor has a valid uid again; without it the conversion would stop there and not
  // reach the protocol.
  okDescriptor().setProtocol(static_cast<vornak_capnp::ClientWireProtocol>(7));
  EXPECT_EQ(errorText(convert()),
            ApiInternalException("Failed to parse message from the server. " + protocolFailure).what());
}

}  // namespace
}  // namespace vornak
