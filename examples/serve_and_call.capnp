@0xc3c0f7e5b9a4d211;

# A service that a Python coroutine serves in examples/serve_and_call.py.
interface Accumulator {
  # Sums `samples`, tells `listener` about it, and returns the sum.
  sum @0 (samples :List(Float64), listener :Listener) -> (total :Float64, count :UInt32);
}

# What a caller hands in to hear back from the server.
interface Listener {
  heard @0 (text :Text) -> ();
}
