@0xc66995c4d6ace325;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_capnp");

# Wire types of the orchestrator's answer to a connection request. The answer body is a
# `Result(KernelDescriptor, Orchestrator.Error)` of common/result.capnp. Only the enum ids and
# the layouts below travel on the wire; the other ids and the names are this project's own.

enum ClientWireProtocol @0xe1f874dc54525678 {
  binmsg @0;
  capnp @1;
}

# Named after the device-interface value of the C++ side that each one stands for.
enum DeviceInterface @0xb2cb5725fb3efecc {
  interface0 @0;
  interface1 @1;
  interface2 @2;
  interface8 @3;
}

enum ErrorCode @0xfbae13420614145a {
  success @0;
  generalError @1;
  deviceNotFound @2;
  invalidArgument @3;
  deviceNotVisible @4;
  commandFailed @5;
  firmwareUpgradeNeeded @6;
  interfaceNotSupported @7;
  connectedOverOtherInterface @8;
  connectedToOtherServer @9;
  unsupportedCommand @10;
  argumentRejected @11;
}

struct Orchestrator @0xd9257fc2bfbf88c1 {
  struct Error @0xe092d689030b68d2 {
    code @0 :ErrorCode;
    message @1 :Text;
  }
}

# Field order fixes the data layout: port at bytes 0-1, protocol at 2-3, the spare field at 4-5,
# flag at bit 48.
struct KernelDescriptor @0xdec775ff1b742a4b {
  port @0 :UInt16;
  protocol @1 :ClientWireProtocol;
  reserved @2 :UInt16;
  # Written as 0, ignored on reading.
  flag @3 :Bool;
  host @4 :Text;
  uid @5 :Data;
  # Exactly 16 bytes.
  version @6 :Text;
  # "major.minor.patch".
}
