"""Serves an interface from a Python coroutine with `listen`, connects to it, calls it with a NumPy
array and a `Callback` argument, and prints each step.

The server's coroutine answers through its `Fulfiller`; before it answers it calls the `Listener`
capability that the caller passed in, which a second coroutine of the caller serves. Everything runs
in one process and one asyncio loop; the context's worker thread carries the calls.
"""

import asyncio
import sys

import numpy as np

from schema_module import compile_and_import
from vornak.comms import _comms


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
    schema = compile_and_import("serve_and_call.capnp")
    same = asyncio.run(asyncio.wait_for(run(schema), 30))
    print("the served call answered as expected" if same else "the served call answered WRONGLY")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
