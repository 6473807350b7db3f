@0xcc4004aa2313ccc4;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_capnp");

using import "/vornak/io/protocol/capnp/common/value.capnp".Value;

struct Kwargs @0x8f25ce07a664cee0 {
  entries @0 :List(Entry);

  struct Entry @0xa2644e6fd3dc2553 {
    key @0 :Text;
    # An entry without a value means "no value", not the integer 0.
    value @1 :Value = (none = ());
  }
}
