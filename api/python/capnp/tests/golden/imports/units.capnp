@0xc1a2b3c4d5e6f708;

struct Length {
  value @0 :Float64;
  unit @1 :Unit;
}

enum Unit {
  mm @0;
  inch @1;
}
