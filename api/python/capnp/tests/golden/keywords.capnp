@0xf1e2d3c4b5a69788;
# Valid Cap'n Proto whose names are Python keywords.

struct None {
  from @0 :UInt32;
  in @1 :Text;
  const is :UInt32 = 7;
  const pass :Mode = on;
}

enum Mode {
  off @0;
  on @1;
  global @2;
}

const lambda :Mode = global;

interface Mailer {
  send @0 (from :Text, self :Text, to :Text) -> (async :Bool);
  import @1 ();
}
