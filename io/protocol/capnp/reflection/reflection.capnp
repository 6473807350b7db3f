@0x8461c2916c39ad0e;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_capnp");

using Schema = import "/capnp/schema.capnp";

# An interface's schema as a server hands it out: every node needed to describe the interface.
struct CapSchema @0xcb31ef7a76eb85cf {
  typeId @0 :UInt64;
  theSchema @1 :List(Schema.Node);
}

# Lets a client discover what a server serves before it calls anything else.
interface Reflection @0xf9a52e68104bc776 {
  const capabilityVersion :Text = "1.0.0";

  getReflectionVersion @1 () -> (version :Text);
  getTheSchema @0 () -> (theSchema :CapSchema);
}
