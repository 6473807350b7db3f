@0x92a23289829553be;

# The interface that the RPC tests serve and call: one round trip with a value to compare.
interface TestEcho {
  echo @0 (text :Text) -> (text :Text);
}
