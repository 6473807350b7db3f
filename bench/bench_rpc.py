"""Costs of RPC calls made and served through a context, as ratios against a plain C++ client and
server (`tests/server/test_client`, a blocking `.send().wait()` loop, and `test_server`).

Every figure comes from rounds that alternate the C++ reference, the C++ hand-off reference and this
package (in that order in even rounds, the other way round in odd ones), each run as a process of its
own pinned to the CPUs given on the command line; the ratio of each round is taken, and the median of
those ratios is printed with their spread (lowest-highest). CPU times are of whole processes (every
thread): a client's from its own `getrusage`, a server's from `/proc/<pid>/task/*/schedstat`.

The hand-off reference is the same C++ client and server with `--handoff`: each call crosses to a
second thread with an event loop of its own and back, as every call of a context crosses between its
asyncio loop and its worker, with no Python at all. Its ratios to plain C++ are the part of each
figure that two threads cost by themselves, printed beside this package's.

Workloads of a client against the C++ server (the client on --client-cpus, the server on
--server-cpus): one `ping` after the other (latency and client CPU per call), the same with the
client confined to --one-cpu, one `ping` every 2 ms (client CPU per call), 64 calls in flight
(calls/s), `echo` of 1 KiB and of 1 MiB of Float64 (latency), and, for this package alone, the CPU
share of an idle context in the 3 s after a burst of calls. Workloads of the C++ client against a
C++ server, the C++ hand-off server and a Python `listen` server, the server alone on --server-cpus:
sequential `ping` (latency, server CPU per call) and 64 calls in flight (calls/s).

    python3 bench/bench_rpc.py [--rounds 5] [--client-cpus 5,6] [--server-cpus 7] [--one-cpu 5]

Prints every figure, then each goal with its ratio, the hand-off reference's, and whether the goal
holds. Exits 0 either way.
"""

import argparse
import asyncio
import importlib.util
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# OpenBLAS starts threads with numpy that spin for a while after the import; no workload here uses
# them, and they would take the CPUs that the measured threads run on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

REPO = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("VORNAK_BUILD_DIR", REPO / "build"))
SERVER_DIR = BUILD / "api/python/capnp/tests/server"

CLIENT_WORKLOADS = "sequential,paced,inflight,echo1k,echo1m"
IN_FLIGHT = 64
# Rounds of each workload after 10 unmeasured ones, as in the C++ client.
ROUNDS = {"sequential": 5000, "paced": 500, "inflight": 300, "echo1k": 2000, "echo1m": 50}
PACE_S = 0.002
IDLE_S = 3.0


def cpu_us():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return (usage.ru_utime + usage.ru_stime) * 1e6


# --- This package's side: a client process and a server process ------------------------------------

async def python_client(port, workloads):
    import numpy as np

    from vornak.comms import _comms

    context = _comms._CapnpContext()
    figures = {}
    try:
        client = await context.connect("127.0.0.1", port, timeout=5000)
        ping, echo = client.ping, client.echo
        small = np.arange(1024 // 8) * 0.5
        large = np.arange(1024 * 1024 // 8) * 0.5

        async def in_flight():
            await asyncio.gather(*(ping() for _ in range(IN_FLIGHT)))

        rounds = {"sequential": ping, "paced": ping, "inflight": in_flight,
                  "echo1k": lambda: echo(text="", samples=small), "echo1m": lambda: echo(text="", samples=large)}
        for workload in workloads:
            if workload == "idle":
                # The CPU share of the context in the seconds after a burst of calls.
                for _ in range(1000):
                    await ping()
                start, cpu_start = time.perf_counter(), cpu_us()
                await asyncio.sleep(IDLE_S)
                figures["idle_cpu_share"] = (cpu_us() - cpu_start) / 1e6 / (time.perf_counter() - start)
                continue
            call = rounds[workload]
            calls_per_round = IN_FLIGHT if workload == "inflight" else 1
            pause = PACE_S if workload == "paced" else 0.0
            for _ in range(10):
                await call()
            busy, cpu_start = 0.0, cpu_us()
            next_start = time.perf_counter()
            for _ in range(ROUNDS[workload]):
                if pause:
                    await asyncio.sleep(max(0.0, next_start - time.perf_counter()))
                start = time.perf_counter()
                await call()
                busy += time.perf_counter() - start
                next_start = start + pause
            count = ROUNDS[workload]
            figures[f"{workload}_us"] = busy / count * 1e6
            figures[f"{workload}_cpu_us"] = (cpu_us() - cpu_start) / count / calls_per_round
            if calls_per_round > 1:
                figures[f"{workload}_calls_per_s"] = calls_per_round * count / busy
    finally:
        context.close()
    for name, value in figures.items():
        print(name, value, flush=True)


def load_test_service_schema():
    """`TestService` compiled with the package's own compiler; its imports come from the build's
    schema tree and Cap'n Proto's own schemas."""
    from vornak.comms import compiler

    source = REPO / "api/python/capnp/tests/schemas/test_service.capnp"
    capnp_include = Path(shutil.which("capnp") or "/opt/capnproto-1.1.0/bin/capnp").resolve().parent.parent / "include"
    with tempfile.TemporaryDirectory() as workdir:
        compiler.compile([str(source)], str(source.parent), workdir,
                         [str(BUILD / "io/protocol/capnp/schema-root"), str(capnp_include)])
        spec = importlib.util.spec_from_file_location("test_service_schema", Path(workdir) / "test_service_schema.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    return module.TestServiceServer.get_schema()


async def python_server():
    """Serves `ping` and `echo` of `TestService`, prints "port <n>" and serves until standard input
    ends."""
    from vornak.comms import _comms

    async def serve(interface_id, method_index, params, fulfiller):
        if method_index == 0:
            fulfiller.fulfill()
        elif method_index == 1:
            fulfiller.fulfill(params)  # what was given, whichever fields were set
        else:
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served by the benchmark")

    context = _comms._CapnpContext()
    try:
        server = await context.listen("127.0.0.1", 0, context.register_callback(serve), load_test_service_schema())
        print(f"port {server.port}", flush=True)
        await asyncio.to_thread(sys.stdin.read)
    finally:
        context.close()


# --- The driver ---------------------------------------------------------------------------------------

def cpu_set(text):
    return {int(cpu) for part in text.split(",") for cpu in
            (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


class Server:
    """A server process pinned to `cpus` that prints "port <n>" and serves until its input ends."""

    def __init__(self, command, cpus):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        preexec_fn=pinned(cpus))
        line = self.process.stdout.readline()
        match = re.fullmatch(r"port (\d+)\n", line)
        if match is None:
            self.close()
            raise RuntimeError(f"server did not start: {line!r}")
        self.port = int(match.group(1))

    def cpu_us(self):
        total = 0
        for task in Path(f"/proc/{self.process.pid}/task").iterdir():
            try:
                total += int((task / "schedstat").read_text().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread that ended meanwhile
        return total / 1000

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process.stdout.close()


def run_client(command, cpus):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, check=False,
                            preexec_fn=pinned(cpus))
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {result.stderr}")
    return {name: float(value) for name, value in (line.split() for line in result.stdout.splitlines())}


def cpp_client(port, workloads, cpus, handoff=False):
    return run_client([str(SERVER_DIR / "test_client"), f"--port={port}", f"--bench={workloads}"]
                      + (["--handoff"] if handoff else []), cpus)


def handoff_client(port, workloads, cpus):
    return cpp_client(port, workloads, cpus, handoff=True)


def python_client_process(port, workloads, cpus):
    return run_client([sys.executable, __file__, "--python-client", str(port), workloads], cpus)


def against(server, workload, cpus):
    """The C++ client's figures for `workload` against `server`, with the server's CPU per call."""
    before = server.cpu_us()
    figures = cpp_client(server.port, workload, cpus)
    calls = (ROUNDS[workload] + 10) * (IN_FLIGHT if workload == "inflight" else 1)
    figures[f"{workload}_server_cpu_us"] = (server.cpu_us() - before) / calls
    return figures


SIDES = ("cpp", "handoff", "python")


def one_round(order, options, servers):
    """The figures of one round: {"cpp": {...}, "handoff": {...}, "python": {...}}."""
    figures = {side: {} for side in SIDES}
    clients = {"cpp": cpp_client, "handoff": handoff_client, "python": python_client_process}
    for side in order:
        figures[side].update(clients[side](servers["cpp"].port, CLIENT_WORKLOADS + (",idle" if side == "python" else ""),
                                           options.client_cpus))
        one_cpu = clients[side](servers["cpp"].port, "sequential", options.one_cpu)
        figures[side].update({f"onecpu_{name}": value for name, value in one_cpu.items()})
        for workload in ("sequential", "inflight"):
            served = against(servers[side], workload, options.client_cpus)
            figures[side].update({f"served_{name}": value for name, value in served.items()})
    return figures


# (label, figure, kind, limit): a cost must stay at most `limit` times C++'s, a rate reach at least
# `limit` times C++'s; an absolute figure of this package alone stays below `limit`.
GOALS = [
    ("sequential ping latency, client on 2 CPUs", "sequential_us", "cost", 1.5),
    ("sequential ping latency, client on 1 CPU", "onecpu_sequential_us", "cost", 2.0),
    ("client CPU per call, back to back", "sequential_cpu_us", "cost", 3.0),
    ("client CPU per call, one call every 2 ms", "paced_cpu_us", "cost", 3.0),
    ("idle context 3 s after a burst, CPU share", "idle_cpu_share", "absolute", 0.01),
    ("64 calls in flight, calls/s", "inflight_calls_per_s", "rate", 0.5),
    ("listen server: sequential latency", "served_sequential_us", "cost", 1.5),
    ("listen server: server CPU per call", "served_sequential_server_cpu_us", "cost", 3.0),
    ("listen server: 64 in flight, calls/s", "served_inflight_calls_per_s", "rate", 0.5),
    ("echo of 1 KiB Float64, latency", "echo1k_us", "cost", 2.0),
    ("echo of 1 MiB Float64, latency", "echo1m_us", "cost", 1.0),
]

# Figures printed beside the goals.
SHOWN = ["sequential_us", "sequential_cpu_us", "onecpu_sequential_us", "onecpu_sequential_cpu_us", "paced_us",
         "paced_cpu_us", "inflight_calls_per_s", "inflight_cpu_us", "echo1k_us", "echo1k_cpu_us", "echo1m_us",
         "echo1m_cpu_us", "served_sequential_us", "served_sequential_server_cpu_us", "served_inflight_calls_per_s",
         "served_inflight_server_cpu_us"]


def drive(options):
    servers = {}
    try:
        servers["cpp"] = Server([str(SERVER_DIR / "test_server"), "--reflection"], options.server_cpus)
        servers["handoff"] = Server([str(SERVER_DIR / "test_server"), "--reflection", "--handoff"],
                                    options.server_cpus)
        servers["python"] = Server([sys.executable, __file__, "--python-server"], options.server_cpus)
        rounds = [one_round(SIDES if i % 2 == 0 else tuple(reversed(SIDES)), options, servers)
                  for i in range(options.rounds)]
    finally:
        for server in servers.values():
            server.close()

    print(f"{options.rounds} rounds; client on CPUs {sorted(options.client_cpus)}, one-CPU client on "
          f"{sorted(options.one_cpu)}, servers on {sorted(options.server_cpus)}")
    print(f"{'figure (median of rounds)':<36}{'C++':>10}{'hand-off':>10}{'Python':>10}  {'ratios to C++':<22}"
          f"spread")
    for name in SHOWN:
        cpp, handoff, python = (statistics.median(r[side][name] for r in rounds) for side in SIDES)
        floor = statistics.median(r["handoff"][name] / r["cpp"][name] for r in rounds)
        ratios = [r["python"][name] / r["cpp"][name] for r in rounds]
        print(f"{name:<36}{cpp:>10.1f}{handoff:>10.1f}{python:>10.1f}  {floor:>8.2f}x {statistics.median(ratios):>8.2f}x"
              f"     {min(ratios):.2f}-{max(ratios):.2f}")

    print()
    print(f"{'goal':<46}{'median':>9}  {'spread':<12}{'hand-off':>9}  {'limit':<9}holds")
    for label, name, kind, limit in GOALS:
        if kind == "absolute":
            values = [r["python"][name] for r in rounds]
            floor = ""
        else:
            values = [r["python"][name] / r["cpp"][name] for r in rounds]
            floor = f"{statistics.median(r['handoff'][name] / r['cpp'][name] for r in rounds):.2f}x"
        median = statistics.median(values)
        holds = median >= limit if kind == "rate" else median <= limit
        if kind == "absolute":
            shown, spread, bound = f"{median:.2%}", f"{min(values):.2%}-{max(values):.2%}", f"< {limit:.0%}"
        else:
            shown, spread = f"{median:.2f}x", f"{min(values):.2f}-{max(values):.2f}"
            bound = f">= {limit}x" if kind == "rate" else f"<= {limit}x"
        print(f"{label:<46}{shown:>9}  {spread:<12}{floor:>9}  {bound:<9}{'yes' if holds else 'NO'}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--client-cpus", type=cpu_set, help="CPUs of the clients (default: two of the process's)")
    parser.add_argument("--server-cpus", type=cpu_set, help="CPUs of the servers (default: a third one)")
    parser.add_argument("--one-cpu", type=cpu_set, help="the CPU of the one-CPU client (default: the first client CPU)")
    parser.add_argument("--python-client", nargs=2, metavar=("PORT", "WORKLOADS"), help=argparse.SUPPRESS)
    parser.add_argument("--python-server", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.python_client:
        port, workloads = options.python_client
        asyncio.run(python_client(int(port), workloads.split(",")))
        return 0
    if options.python_server:
        asyncio.run(python_server())
        return 0
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 3 and not (options.client_cpus and options.server_cpus):
        parser.error("needs three CPUs, or --client-cpus and --server-cpus")
    options.client_cpus = options.client_cpus or set(available[-3:-1])
    options.server_cpus = options.server_cpus or {available[-1]}
    options.one_cpu = options.one_cpu or {min(options.client_cpus)}
    drive(options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
