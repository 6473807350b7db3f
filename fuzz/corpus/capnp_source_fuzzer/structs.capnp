@0xe1a7c3d9b2f40517;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("fuzz");

const limit :UInt32 = 42;
const greeting :Text = "hello";

enum Shade { light @0; dark @1; }

struct Point {
  x @0 :Float64 = 1.5;
  y @1 :Float64;
  tags @2 :List(Text) = ["a", "b"];
}

struct Shape {
  name @0 :Text;
  union {
    circle @1 :Float64;
    polygon @2 :List(Point);
    empty @3 :Void;
  }
  style :group {
    shade @4 :Shade = dark;
    width @5 :UInt8;
  }
  bytes @6 :Data = 0x"beef";
  nested @7 :Nested;
  struct Nested {
    depth @0 :Int16 = -3;
  }
}

annotation note(struct, field) :Text;
struct Annotated $note("kept") {
  value @0 :Int64 $note("field");
}
