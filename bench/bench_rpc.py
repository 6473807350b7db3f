"""Costs of RPC calls made through a context, beside the same calls made by a C++ client.

Against the C++ test server (tests/server/test_server) it measures, from Python: the mean latency of
one awaited `ping` after the other, the calls per second of `ping` with 64 calls in flight
(`asyncio.gather`), and the mean latency of an `echo` carrying a 1 MB Float64 list. The C++ test
client (`test_client --bench`) runs the same workloads against the same server in the same run; each
line prints both figures and Python's cost as a multiple of C++'s.

The served side: the same C++ client runs its workloads against `TestService` served by a Python
coroutine through `listen`, printed beside its figures against the C++ server. Prints figures only.
"""

import asyncio
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# OpenBLAS starts threads with numpy that spin for a while after the import; no workload here uses
# them, and they would take the CPUs that the measured threads run on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from vornak.comms import _comms, compiler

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


def load_test_service_schema():
    """`TestService` compiled with the package's own compiler; its imports come from the build's
    schema tree and Cap'n Proto's own schemas."""
    source = REPO / "api/python/capnp/tests/schemas/test_service.capnp"
    capnp_include = Path(shutil.which("capnp") or "/opt/capnproto-1.1.0/bin/capnp").resolve().parent.parent / "include"
    with tempfile.TemporaryDirectory() as workdir:
        compiler.compile([str(source)], str(source.parent), workdir,
                         [str(BUILD / "io/protocol/capnp/schema-root"), str(capnp_include)])
        spec = importlib.util.spec_from_file_location("test_service_schema", Path(workdir) / "test_service_schema.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    return module.TestServiceServer.get_schema()


async def serve_test_service(interface_id, method_index, params, fulfiller):
    """`ping` and `echo` of `TestService`, the two methods that the C++ client's workloads call."""
    if method_index == 0:
        fulfiller.fulfill()
    elif method_index == 1:
        fulfiller.fulfill(params)  # what was given, whichever fields were set
    else:
        fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served by the benchmark")


async def cpp_figures_against_python():
    context = _comms._CapnpContext()
    try:
        server = await context.listen("127.0.0.1", 0, context.register_callback(serve_test_service),
                                      load_test_service_schema())
        # The client blocks its own thread only; this loop goes on serving meanwhile.
        return await asyncio.to_thread(cpp_figures, server.port)
    finally:
        context.close()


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
        served = asyncio.run(asyncio.wait_for(cpp_figures_against_python(), 600))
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
        print_row(label, python[key], cpp[key], is_rate)

    print()
    print("C++ client against a server of")
    print(f"{'workload':<40}{'Python':>14}{'C++':>14}{'Python/C++ cost':>18}")
    for label, key, is_rate in rows:
        print_row(label, served[key], cpp[key], is_rate)
    return 0


def print_row(label, python, cpp, is_rate):
    # A rate is better when higher: the cost ratio is its inverse.
    ratio = cpp / python if is_rate else python / cpp
    print(f"{label:<40}{python:>14.1f}{cpp:>14.1f}{ratio:>17.2f}x")


if __name__ == "__main__":
    sys.exit(main())
