@0xe2d9a1b0c3f4a5b6;
# A schema that uses every kind of declaration the generator handles.

using Units = import "/units.capnp";

const maxShapes :UInt32 = 64;
const defaultName :Text = "unnamed \"shape\"\n";
const scale :Float32 = 0.1;
const tolerance :Float64 = 1e-9;
const unbounded :Float64 = inf;
const enabled :Bool = true;
const offset :Int16 = -3;
const blob :Data = 0x"0102";
const primes :List(UInt8) = [2, 3, 5];

struct Point {
  x @0 :Float64;
  y @1 :Float64;
}

struct Shape {
  enum Kind {
    circle @0;
    polygon @1;
  }
  const defaultKind :Kind = polygon;
  const maxPoints :UInt16 = 1024;

  name @0 :Text;
  kind @1 :Kind = circle;
  union {
    radius @2 :Float64;
    points @3 :List(Point);
  }
  style :group {
    color @4 :UInt32;
    filled @5 :Bool;
  }
  length @6 :Units.Length;
  tags @7 :List(Text);
  scaleFactors @8 :List(List(Float32));
}

interface Canvas {
  draw @0 (shape :Shape) -> (id :UInt64);
  clear @1 ();
}

interface LayeredCanvas extends(Canvas) {
  const maxLayers :UInt8 = 8;
  addLayer @0 (name :Text, below :UInt8) -> (layer :UInt8);
}
