@0xd2b0b499d2a17a55;

# The interface that the context's tests and benchmarks call on the C++ test server
# (tests/server/test_server).

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vornak_test");

using import "/vornak/io/protocol/capnp/common/error.capnp".Error;
using import "/vornak/io/protocol/capnp/common/error.capnp".ErrorKind;
using import "/vornak/io/protocol/capnp/common/result.capnp".Result;

# A capability handed out in results; each one counts on its own.
interface Counter @0x81fc5899d5c00a3b {
  increment @0 (by :Int64) -> (value :Int64);
}

interface TestService @0xd148c301f8587085 {
  # Nothing in, nothing out: the cost of a call itself.
  ping @0 () -> ();

  # Returns what it was given.
  echo @1 (text :Text, samples :List(Float64)) -> (text :Text, samples :List(Float64));

  # A generic result: ok holding `value` when `kind` is ok, otherwise err of that kind with `message`.
  result @2 (value :Text, kind :ErrorKind, message :Text) -> (result :Result(Text, Error));

  # A new counter starting at `start`, as a plain field and as the ok of a generic result.
  counter @3 (start :Int64) -> (counter :Counter);
  counterResult @4 (start :Int64) -> (result :Result(Counter, Error));

  # Fails with Cap'n Proto's FAILED and `message`.
  fail @5 (message :Text) -> ();

  # Declared, never implemented by the server.
  unimplemented @6 () -> ();

  # The server drops this connection; the call never answers.
  dropConnection @7 () -> ();

  # The server process exits at once; the call never answers.
  exit @8 () -> ();
}
