@0x9792b99f2464ef62;

struct Series {
  values @0 :List(Float64);
}

struct Empty {}

struct Crowd {
  members @0 :List(Empty);
}

struct Point {
  x @0 :Float64;
  y @1 :Float64;
  id @2 :UInt32;
  label @3 :Text;
}
