"""Serves an interface from a Python coroutine with `listen`, connects to it, calls it with a NumPy
array and a `Callback` argument, and prints each step.

The server's coroutine answers through its `Fulfiller`; before it answers it calls the `Listener`
capability that the caller passed in, which a second coroutine of the caller serves. Everything runs
in one process and one asyncio loop; the context's worker thread carries the calls.
"""

import asyncio
import importlib.util
import sys
import tempfile
from pathlib import Path

import numpy as np

from vornak.comms import _comms, compiler

HERE = Path(__file__).resolve().parent


def load_schema_module(workdir: Path):
    compiler.compile([str(HERE / "serve_and_call.capnp")], str(HERE), str(workdir), [])
    path = workdir / "serve_and_call_schema.py"
    spec = importlib.util.spec_from_file_location("serve_and_call_schema", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


async def accumulate(interface_id, method_index, params, fulfiller):
    """Serves `Accumulator`: the only method is `sum`."""
    samples = np.asarray(params.samples)  # a read-only view of the request, no copy
    total = float(samples.sum())
    print(f"server: sum of {samples.size} samples requested")
    await params.listener.heard(text=f"the sum is {total}")
    fulfiller.fulfill(total=total, count=samples.size)


async def run(schema) -> bool:
    context = _comms._CapnpContext()
    try:
        heard = []

        async def listen_to_server(interface_id, method_index, params, fulfiller):
            heard.append(params.text)
            print(f"client: the server says {params.text!r}")
            fulfiller.fulfill()

        server = await context.listen("127.0.0.1", 0, context.register_callback(accumulate),
                                      schema.AccumulatorServer.get_schema())
        print(f"server: listening on port {server.port}")

        client = await context.connect("127.0.0.1", server.port, timeout=2000,
                                       schema=schema.AccumulatorClient.get_schema())
        print(f"client: connected; methods: {', '.join(dir(client))}")

        samples = np.linspace(0.0, 1.0, 5)
        reply = await client.sum(samples=samples, listener=context.register_callback(listen_to_server))
        print(f"client: sum answered total={reply.total} count={reply.count}")

        server.close()
        print("server: closed")
        return reply.total == samples.sum() and reply.count == samples.size and len(heard) == 1
    finally:
        context.close()
        print("context closed")


def main() -> int:
    with tempfile.TemporaryDirectory() as workdir:
        schema = load_schema_module(Path(workdir))
    same = asyncio.run(asyncio.wait_for(run(schema), 30))
    print("the served call answered as expected" if same else "the served call answered WRONGLY")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
