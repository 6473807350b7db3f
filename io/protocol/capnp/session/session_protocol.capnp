@0xb6c21289d5437347;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_capnp");
$Cxx.allowCancellation;

using Common = import "/vornak/io/protocol/capnp/common/value.capnp";
using import "/vornak/io/protocol/capnp/common/error.capnp".Error;
using import "/vornak/io/protocol/capnp/common/result.capnp".Result;
using import "/vornak/io/protocol/capnp/streaming/streaming.capnp".Subscription;

enum LookupMode @0xda5049b5e072f425 {
  directLookup @0;
  withExpansion @1;
}

enum ReturnFromSetWhen @0xdd2da53aac55edf9 {
  asap @0;
  deviceAck @1;
  unusedAsync @2;
  unusedTransactional @3;
}

# The data server's node tree. Ordinals follow the order in which methods were added; the
# declaration order groups them by purpose.
interface Session @0xb9d445582da4a55c {
  const capabilityVersion :Text = "1.17.0";
  # The session-schema version of this file; the hello check compares it with the server's.

  getSessionVersion @7 () -> (version :Text);
  listNodes @0 (pathExpression :Text, flags :UInt32, subscriberId :Data) -> (paths :List(Text));
  getValue @10 (pathExpression :Text, lookupMode :LookupMode = directLookup, flags :UInt32 = 0,
                client :Data = "")
      -> (result :List(Result(Common.AnnotatedValue, Error)));
  setValue @9 (pathExpression :Text, value :Common.Value, lookupMode :LookupMode = directLookup,
               completeWhen :ReturnFromSetWhen = deviceAck, client :Data = "")
      -> (result :List(Result(Common.AnnotatedValue, Error)));
  cancel @11 (client :Data) -> Common.VoidStruct;
  subscribe @3 (subscription :Subscription) -> (result :Result(Common.VoidStruct, Error));
  unsubscribe @6 (subscriberId :Data, paths :List(Text)) -> Common.VoidStruct;
  disconnectDevice @4 () -> Common.VoidStruct;
  listNodesJson @5 (pathExpression :Text, flags :UInt32, subscriberId :Data) -> (nodeProps :Text);
  deprecatedSetValue @2 (path :Text, value :Common.Value, completeWhen :ReturnFromSetWhen = deviceAck)
      -> (result :Result(Common.VoidStruct, Error));
  deprecatedSetValue2 @8 (path :Text, value :Common.Value,
                          completeWhen :ReturnFromSetWhen = deviceAck, client :Data = "")
      -> (result :Result(Common.AnnotatedValue, Error));
  deprecatedGetValues @1 (paths :List(Text), client :Data = "")
      -> (result :List(Result(Common.AnnotatedValue, Error)));
}
