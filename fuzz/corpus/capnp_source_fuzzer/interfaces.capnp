@0xd4c2b8a6e0f31957;

struct Box(T) {
  value @0 :T;
}

interface Store(K) {
  get @0 (key :K) -> (value :Box(Text));
  put @1 (key :K, value :Text) -> ();
  watch @2 (callback :Listener) -> (stop :Stopper);
  interface Listener {
    changed @0 (key :K) -> stream;
  }
  interface Stopper {
    stop @0 ();
  }
}

interface Admin extends(Store(UInt64)) {
  reset @0 () -> (count :UInt32);
}
