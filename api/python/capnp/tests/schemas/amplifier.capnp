@0x8b6095bce266a94b;

# What the hostile peers of test_faults.py answer: results whose few words read as very many.

# Both pointers may point at one target, level after level.
struct Pair @0xa83ee1d36b2c1dea {
  left @0 :Pair;
  right @1 :Pair;
}

interface Amplifier @0xc7b72cf21b973ab9 {
  # No capability in the results: read where they arrive.
  pair @0 () -> (pair :Pair);
  # A capability beside it: the results are copied when they arrive.
  pairWithCapability @1 () -> (pair :Pair, amplifier :Amplifier);
  # A list whose elements take no room.
  pairs @2 () -> (pairs :List(Pair));
}
