@0xef99a05432b7c2c9;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_capnp");

# The record inside the fixed-size block a data server sends before anything else.
struct HelloMsg @0xd62994dbff882318 {
  const fixedLength :UInt16 = 256;
  # Byte length of the whole block, record and padding.

  enum Kind @0x8dc0ce66c2de04e2 {
    unknown @0;
    orchestrator @1;
    ubk @2;
    client @3;
  }

  enum Protocol @0xe737d5f7b51820cf {
    unknown @0;
    capnp @1;
    http @2;
  }

  kind @0 :Kind;
  protocol @1 :Protocol = capnp;
  schema @2 :Text;
  # Session-schema version of the sender, "major.minor.patch"; absent from old senders.
  kxVer @3 :Text;
  # Product release of the sender, for example "26.11.0".
}
