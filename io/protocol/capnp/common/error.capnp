@0xb97062d62cb99beb;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_capnp");

# Same numbers as the error kinds of the C++ core, so a kind travels as its number.
enum ErrorKind @0xb7e671e24a9802bd {
  ok @0;
  cancelled @1;
  unknown @2;
  notFound @3;
  overwhelmed @4;
  badRequest @5;
  unimplemented @6;
  internal @7;
  unavailable @8;
  timeout @9;
}

struct Error @0xc4e34e4c517d11d9 {
  code @0 :UInt32;
  message @1 :Text;
  category @2 :Text;
  # A sender that forgets the kind must not claim success.
  kind @3 :ErrorKind = unknown;
  source @4 :Text;
}
