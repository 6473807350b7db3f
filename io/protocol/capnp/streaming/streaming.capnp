@0xcc93f4056b9c74c8;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_capnp");
$Cxx.allowCancellation;

using import "/vornak/io/protocol/capnp/common/value.capnp".AnnotatedValue;
using import "/vornak/io/protocol/capnp/common/kwargs.capnp".Kwargs;

# Receives the values of a subscription; a stream, so the sender is flow-controlled.
interface StreamingHandle @0xf51e28a7f5b41574 {
  sendValues @0 (values :List(AnnotatedValue)) -> stream;
}

struct Subscription @0xedac21a53de1b1d4 {
  path @0 :Text;
  streamingHandle @1 :StreamingHandle;
  subscriberId @2 :Data;
  kwargs @3 :Kwargs;
}
