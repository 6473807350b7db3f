@0xe1f2636ccebdbd96;

# Interfaces that the serving tests serve from Python and call.

using import "/vornak/io/protocol/capnp/reflection/reflection.capnp".Reflection;
using import "/vornak/io/protocol/capnp/common/error.capnp".Error;
using import "/vornak/io/protocol/capnp/common/result.capnp".Result;

# What a Callback inside a message serves.
interface Listener @0xc1252c07830e1cc5 {
  notify @0 (text :Text) -> (seen :UInt32);
}

interface Base @0xa20c4240ac42cd1c {
  base @0 (value :Int64) -> (value :Int64);
}

interface Served @0xe8edbf7bd278fb01 extends(Reflection, Base) {
  echo @0 (text :Text, samples :List(Float64)) -> (text :Text, samples :List(Float64));
  # The server calls `listener` with `text` and answers with what it returned.
  relay @1 (listener :Listener, text :Text) -> (seen :UInt32);
  # A listener handed back in the results.
  listener @2 () -> (listener :Listener);
  listeners @3 () -> (listeners :List(Listener));
  # Another `Served`, handed back in the results.
  nested @4 () -> (served :Served);
  # Parameters of the generic result form: the server reads its `ok`, or its `err` raised.
  checked @5 (result :Result(Text, Error)) -> (text :Text);
  # Listeners in every place that a write into the results could replace.
  holders @6 () -> Holders;
  # Values whose pointers lie inside groups.
  grouped @7 (value :Grouped) -> (value :Grouped);
  # Enum lists, as a server passes on what it received.
  forward @8 (value :Forwarded) -> (value :Forwarded);
}

enum Level {
  low @0;
  mid @1;
  high @2;
}

# An enum list alone and inside a struct that holds one.
struct Forwarded @0x81d68f616753eda8 {
  levels @0 :List(Level);
  level @1 :Level;
  inner @2 :Forwarded;
}

struct Holder @0x8f4d7ca4b7043302 {
  listener @0 :Listener;
}

struct Holders {
  holder @0 :Holder;
  holders @1 :List(Holder);
  listeners @2 :List(Listener);
  nested @3 :List(List(Listener));
  text @4 :Text;
  choice :union {
    listener @5 :Listener;
    nothing @6 :Void;
    label @7 :Text;
    inGroup :group {
      listener @8 :Listener;
    }
  }
  counts @9 :List(UInt32);
  grouped :group {
    listener @10 :Listener;
    holder @11 :Holder;
    deeper :group {
      listener @12 :Listener;
      holders @13 :List(Holder);
    }
  }
}

# Every kind of pointer inside a group, and inside a group of that group.
struct Grouped @0x8c26c4287cf42478 {
  tag @0 :Int64;
  outer :group {
    inner @1 :Grouped;
    items @2 :List(Grouped);
    numbers @3 :List(Int64);
    text @4 :Text;
    data @5 :Data;
    any @6 :AnyPointer;
    listener @7 :Listener;
    deeper :group {
      inner @8 :Grouped;
      items @9 :List(Grouped);
      numbers @10 :List(Int64);
      text @11 :Text;
      data @12 :Data;
      any @13 :AnyPointer;
      listener @14 :Listener;
    }
  }
}
