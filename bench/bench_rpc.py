"""Costs of RPC calls made through a context, beside the same calls made by a C++ client.

Against the C++ test server (tests/server/test_server) it measures, from Python: the mean latency of
one awaited `ping` after the other, the calls per second of `ping` with 64 calls in flight
(`asyncio.gather`), and the mean latency of an `echo` carrying a 1 MB Float64 list. The C++ test
client (`test_client --bench`) runs the same workloads against the same server in the same run; each
line prints both figures and Python's cost as a multiple of C++'s. Prints figures only.
"""

import asyncio
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from vornak.comms import _comms

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VORNAK_BUILD_DIR", REPO / "build"))
SERVER_DIR = BUILD / "api/python/capnp/tests/server"

SEQUENTIAL_CALLS = 2000
IN_FLIGHT = 64
IN_FLIGHT_ROUNDS = 200
ECHO_CALLS = 50
ECHO_SAMPLES = 1024 * 1024 // 8


async def python_figures(port):
    context = _comms._CapnpContext()
    try:
        # The server answers the reflection interface: the schema comes from the server.
        client = await context.connect("127.0.0.1", port, timeout=5000)
        ping, echo = client.ping, client.echo
        await ping()

        start = time.perf_counter()
        for _ in range(SEQUENTIAL_CALLS):
            await ping()
        sequential_us = (time.perf_counter() - start) / SEQUENTIAL_CALLS * 1e6

        start = time.perf_counter()
        for _ in range(IN_FLIGHT_ROUNDS):
            await asyncio.gather(*(ping() for _ in range(IN_FLIGHT)))
        calls_per_s = IN_FLIGHT * IN_FLIGHT_ROUNDS / (time.perf_counter() - start)

        samples = np.random.default_rng(1).random(ECHO_SAMPLES)
        await echo(text="", samples=samples)
        start = time.perf_counter()
        for _ in range(ECHO_CALLS):
            await echo(text="", samples=samples)
        echo_us = (time.perf_counter() - start) / ECHO_CALLS * 1e6
    finally:
        context.close()
    return {"sequential_ping_mean_us": sequential_us, "inflight64_calls_per_s": calls_per_s,
            "echo_1mb_mean_us": echo_us}


def cpp_figures(port):
    result = subprocess.run([str(SERVER_DIR / "test_client"), f"--port={port}", "--bench"], capture_output=True,
                            text=True, timeout=600, check=True)
    figures = {}
    for line in result.stdout.splitlines():
        name, value = line.split()
        figures[name] = float(value)
    return figures


def main() -> int:
    server = subprocess.Popen([str(SERVER_DIR / "test_server"), "--reflection"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(re.fullmatch(r"port (\d+)\n", server.stdout.readline()).group(1))
        python = asyncio.run(asyncio.wait_for(python_figures(port), 600))
        cpp = cpp_figures(port)
    finally:
        server.kill()
        server.wait(timeout=10)
        server.stdin.close()
        server.stdout.close()

    print(f"{'workload':<40}{'Python':>14}{'C++':>14}{'Python/C++ cost':>18}")
    rows = [("sequential ping, mean latency (us)", "sequential_ping_mean_us", False),
            (f"{IN_FLIGHT} pings in flight (calls/s)", "inflight64_calls_per_s", True),
            ("echo of 1 MB Float64, mean latency (us)", "echo_1mb_mean_us", False)]
    for label, key, is_rate in rows:
        # A rate is better when higher: the cost ratio is its inverse.
        ratio = cpp[key] / python[key] if is_rate else python[key] / cpp[key]
        print(f"{label:<40}{python[key]:>14.1f}{cpp[key]:>14.1f}{ratio:>17.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
