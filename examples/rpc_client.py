"""Starts the C++ test server, connects to it, calls a method with a NumPy array and closes, printing
each step.

The server also answers the reflection interface, so the client connects without a schema of its
own and fetches the interface from the server. With a generated schema module one passes
`schema=module.TestService.get_schema()` to `connect` instead.
"""

import asyncio
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

from vornak.comms import _comms

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VORNAK_BUILD_DIR", REPO / "build"))
TEST_SERVER = BUILD / "api/python/capnp/tests/server/test_server"


async def call_server(port: int) -> bool:
    context = _comms._CapnpContext()
    try:
        client = await context.connect("127.0.0.1", port, timeout=2000)
        print(f"connected; the server's methods: {', '.join(dir(client))}")

        samples = np.linspace(0.0, 1.0, 5)
        reply = await client.echo(text="hello", samples=samples)
        echoed = np.asarray(reply.samples)  # a read-only view of the response, no copy
        print(f"echo answered text={reply.text!r} samples={echoed}")
        return reply.text == "hello" and np.array_equal(echoed, samples)
    finally:
        context.close()
        print("context closed")


def main() -> int:
    # The server runs until its standard input ends.
    server = subprocess.Popen([str(TEST_SERVER), "--reflection"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(re.fullmatch(r"port (\d+)\n", server.stdout.readline()).group(1))
        print(f"test server listens on port {port}")
        same = asyncio.run(asyncio.wait_for(call_server(port), 30))
    finally:
        server.kill()
        server.wait(timeout=10)
        server.stdin.close()
        server.stdout.close()
    print("the server echoed every value" if same else "the echo CHANGED the values")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
