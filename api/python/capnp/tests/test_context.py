"""The context: connecting, calling, closing, and the lifetimes of what crosses to the worker.

Servers run as subprocesses on 127.0.0.1 with a port of the system's choice: the C++ test server of
tests/schemas/test_server.capnp and the scripted data server `fake_data_server`. Every test runs its
coroutine on a fresh loop with a bound, and fails when the loop saw an unhandled exception or when a
worker thread outlives the test.
"""

import asyncio
import gc
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from vornak.comms import _comms, errors

from conftest import REPO, SETTLE_SECONDS, VERSION, once_settled, worker_threads

BUILD = Path(os.environ.get("VORNAK_BUILD_DIR", REPO / "build"))
FAKE_DATA_SERVER = BUILD / "io/protocol/session/fake_data_server"

CLOSED = "CapnpContext is already closed. No further requests can be made."
CANCELLED = "Operation was cancelled."
UNSUPPORTED = ("The Server has an unsupported version. This usually means that the data-server version is "
               "older than the client version. Please make sure client and server are on the same Kaltra "
               "version.")


# ---------------------------------------------------------------------------------------------------
# Harness


def run(coro, timeout=30):
    """Runs `coro` on a new loop, bounded; unhandled exceptions of the loop fail the test."""
    seen = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: seen.append(context))
        return await asyncio.wait_for(coro, timeout)

    result = asyncio.run(main())
    assert not seen, seen
    return result


@pytest.fixture(autouse=True)
def no_worker_left_behind():
    yield
    gc.collect()
    deadline = time.monotonic() + SETTLE_SECONDS
    while worker_threads() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert worker_threads() == []


class Server:
    """A server subprocess that prints "port N" first; killed at teardown."""

    def __init__(self, command):
        self.process = subprocess.Popen([str(c) for c in command], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"port (\d+)\n", line)
        assert match, (line, self.process.stderr.read() if self.process.poll() is not None else "")
        self.port = int(match.group(1))

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=10)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


@pytest.fixture
def start_server():
    servers = []

    def start(*command):
        server = Server(command)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def context():
    ctx = _comms._CapnpContext()
    yield ctx
    ctx.close()
    gc.collect()
    tracked, _ = ctx._object_counts()
    assert tracked == 0, "Python objects still held for the worker"


def free_port():
    """A port on which nothing listens (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_python(code, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=timeout)


@pytest.fixture(scope="session")
def reflection_schema(schema_text):
    """The reflection interface: what the scripted data server's bootstrap capability answers."""
    text = schema_text(REPO / "io/protocol/capnp/reflection/reflection.capnp")
    return _comms.SchemaLoader(text, VERSION).get_interface_schema(REFLECTION)


REFLECTION = 0xF9A52E68104BC776


# ---------------------------------------------------------------------------------------------------
# DestinationParams


def test_destination_params_come_only_from_their_factories():
    with pytest.raises(TypeError):
        _comms.DestinationParams()
    assert isinstance(_comms.DestinationParams.qn_connection(), _comms.DestinationParams)
    for made in (_comms.DestinationParams.device_connection("dev1234"),
                 _comms.DestinationParams.device_connection("dev1234/demods/0", "1GbE"),
                 _comms.DestinationParams.device_connection(device_id="dev1234", interface="")):
        assert isinstance(made, _comms.DestinationParams)


def test_destination_params_docstrings():
    assert _comms.DestinationParams.qn_connection.__doc__.endswith(
        "Create the destination params for a connection to a Kaltra Orchestrator.\n\nReturns:\n"
        "    Destination parameters for the connection.\n")
    assert _comms.DestinationParams.device_connection.__doc__.endswith(
        "Create the destination params for a connection to a device.\n\nArgs:\n    device_id: The device serial.\n"
        "    interface: The interface that data server should use to\n        establish the connection. If "
        "empty the data server will\n        use the default interface. (default = \"\")\n\nReturns:\n"
        "    Destination parameters for the connection.\n")


# ---------------------------------------------------------------------------------------------------
# connect_kaltra, through every answer of the scripted data server


def test_connect_kaltra_through_the_upgrade_gives_a_working_client(context, start_server, reflection_schema):
    server = start_server(FAKE_DATA_SERVER)

    async def main():
        client = await context.connect_kaltra("127.0.0.1", server.port, _comms.DestinationParams.qn_connection(),
                                              timeout=5000, schema=reflection_schema)
        assert dir(client) == ["getReflectionVersion", "getTheSchema"]
        client.close()

    run(main())


@pytest.mark.parametrize("arguments, error, text", [
    (["--answer=descriptor"], errors.BaseError, UNSUPPORTED),
    (["--answer=error"], errors.UnavailableError, "Device not found"),
    # An answer that is neither an upgrade nor a Cap'n Proto body: told by its content type.
    (["--answer=503"], errors.BaseError,
     "The server returned a response with the unsupported content type 'text/html'."),
    (["--hello=garbage"], errors.UnavailableError,
     "The server cannot be recognized as a Vornak Server. Please make sure host and port are correct."),
    (["--hello=silent"], errors.BaseError, "Execution of connection to the data-server took longer than 300ms."),
    (["--answer=silent"], errors.BaseError, "Execution of connection to the data-server took longer than 300ms."),
], ids=["descriptor", "orchestrator-error", "http-status", "bad-hello", "silent-hello", "silent-answer"])
def test_connect_kaltra_failures(context, start_server, reflection_schema, arguments, error, text):
    server = start_server(FAKE_DATA_SERVER, *arguments)

    async def main():
        destination = _comms.DestinationParams.device_connection("dev1234")
        with pytest.raises(error) as raised:
            await context.connect_kaltra("127.0.0.1", server.port, destination, timeout=300,
                                         schema=reflection_schema)
        return raised

    raised = run(main())
    assert type(raised.value) is error
    # Errors of the data server's set-up carry their class name and code in front of the text.
    assert text in str(raised.value)


def test_connect_kaltra_refuses_a_missing_destination(context):
    with pytest.raises(TypeError):
        context.connect_kaltra("127.0.0.1", 1, None)


# ---------------------------------------------------------------------------------------------------
# The C++ test server

TEST_SERVER = BUILD / "api/python/capnp/tests/server/test_server"
TEST_CLIENT = BUILD / "api/python/capnp/tests/server/test_client"
TEST_SERVICE = 0xD148C301F8587085
COUNTER = 0x81FC5899D5C00A3B
METHODS = ["counter", "counterResult", "dropConnection", "echo", "exit", "fail", "ping", "result",
           "unimplemented"]


@pytest.mark.parametrize("program", [TEST_SERVER, FAKE_DATA_SERVER], ids=lambda path: path.name)
def test_a_server_program_ends_cleanly_when_its_input_ends_as_a_client_leaves(program):
    # The connection's end is then still queued on the server's event loop; the loop used to go
    # first and abort the process.
    for _ in range(20):
        with subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as process:
            port = int(process.stdout.readline().split()[1])
            socket.create_connection(("127.0.0.1", port)).close()
            process.stdin.close()
            assert process.wait(timeout=10) == 0, process.stderr.read().decode(errors="replace")


def test_the_benchmark_references_that_hand_calls_between_threads_call_answer_and_end_cleanly():
    # What the RPC benchmark prints as the cost of two threads without Python: a client whose calls
    # are made on a thread of its own, against a server that answers from another thread.
    with subprocess.Popen([str(TEST_SERVER), "--handoff"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as server:
        port = int(server.stdout.readline().split()[1])
        for arguments in ([], ["--bench=inflight,echo1k"]):
            client = subprocess.run([str(TEST_CLIENT), f"--port={port}", "--handoff", *arguments],
                                    capture_output=True, text=True, timeout=60)
            assert client.returncode == 0, client.stderr
        assert client.stdout.split()[::2] == ["inflight_us", "inflight_cpu_us", "inflight_calls_per_s",
                                              "echo1k_us", "echo1k_cpu_us"]
        server.stdin.close()
        assert server.wait(timeout=10) == 0, server.stderr.read()

    refused = subprocess.run([str(TEST_CLIENT), f"--port={free_port()}", "--handoff"], capture_output=True,
                             text=True, timeout=60)
    assert refused.returncode == 1
    assert "Connection refused" in refused.stderr


@pytest.fixture(scope="session")
def service_loader(schema_text):
    return _comms.SchemaLoader(schema_text("test_service.capnp"), VERSION)


@pytest.fixture(scope="session")
def service_schema(service_loader):
    return service_loader.get_interface_schema(TEST_SERVICE)


@pytest.fixture
def server(start_server):
    return start_server(TEST_SERVER)


@pytest.fixture
def connect(context, server, service_schema):
    """Connects `context` to the test server with its schema (inside a running loop)."""

    async def make():
        return await context.connect("127.0.0.1", server.port, timeout=5000, schema=service_schema)

    return make


# ---------------------------------------------------------------------------------------------------
# connect


def test_connect_with_a_schema_lists_the_interface(connect):
    async def main():
        client = await connect()
        assert isinstance(client, _comms.DynamicClient)
        assert dir(client) == METHODS
        client.close()

    run(main())


def test_connect_without_a_schema_to_a_server_without_reflection_is_unimplemented(context, server):
    async def main():
        with pytest.raises(errors.UnimplementedError):
            await context.connect("127.0.0.1", server.port)

    run(main())


def test_connect_without_a_schema_fetches_it_from_the_server(context, start_server):
    server = start_server(TEST_SERVER, "--reflection")

    async def main():
        client = await context.connect("127.0.0.1", server.port)
        assert set(METHODS) <= set(dir(client))
        assert (await client.echo(text="fetched")).text == "fetched"

    run(main())


def test_connect_to_a_port_without_listener_is_unavailable(context, service_schema):
    async def main():
        with pytest.raises(errors.UnavailableError):
            await context.connect("127.0.0.1", free_port(), schema=service_schema)

    run(main())


@pytest.mark.parametrize("schema", [True, False], ids=["reflection-check", "schema-fetch"])
def test_connect_to_a_silent_server_ends_at_the_deadline(context, start_server, service_schema, schema):
    # The server accepts the connection and never answers: the limit covers the whole connect.
    server = start_server(TEST_SERVER, "--silent")

    async def main():
        with pytest.raises(errors.BaseError) as raised:
            await context.connect("127.0.0.1", server.port, timeout=300, schema=service_schema if schema else None)
        return raised.value

    error = run(main())
    assert type(error) is errors.BaseError
    assert str(error) == f"Execution of connection to 127.0.0.1:{server.port} took longer than 300ms."


@pytest.mark.parametrize("arguments", [
    dict(port=65536), dict(port=-1), dict(port=1, timeout=-1), dict(port="1"), dict(port=1, schema=1),
])
def test_connect_refuses_bad_arguments_at_once(context, arguments):
    async def main():
        with pytest.raises(TypeError):
            context.connect("127.0.0.1", **arguments)

    run(main())


# ---------------------------------------------------------------------------------------------------
# Calls


def test_a_call_resolves_to_a_struct_of_the_response(connect):
    np = pytest.importorskip("numpy")

    async def main():
        client = await connect()
        samples = np.arange(4.0)
        reply = await client.echo(text="hi", samples=samples)
        assert isinstance(reply, _comms.DynamicStruct)
        assert reply.text == "hi"
        assert list(reply.samples) == [0.0, 1.0, 2.0, 3.0]
        assert isinstance(await client.ping(), _comms.DynamicStruct)  # an empty struct

    run(main())


def test_results_read_back_exactly_and_take_writes(connect):
    np = pytest.importorskip("numpy")

    async def main():
        client = await connect()
        samples = np.random.default_rng(7).random(1 << 17)  # 1 MiB, beyond the first segment
        first, second = await asyncio.gather(client.echo(text="one", samples=samples),
                                             client.echo(text="two", samples=samples[:3]))
        assert np.array_equal(np.array(list(first.samples)), samples)
        assert (first.text, list(second.samples)) == ("one", list(samples[:3]))
        packed = first.to_packed_capnp()

        first.text = "written"
        first.samples = samples[:2] * 2
        assert first.text == "written"
        assert list(first.samples) == list(samples[:2] * 2)
        assert (second.text, list(second.samples)) == ("two", list(samples[:3]))
        assert packed != first.to_packed_capnp()

    run(main())


@pytest.mark.parametrize("text, samples", [
    ("é" * 100_000, "contiguous"),  # UTF-8 takes twice the code points
    ("", "strided"),  # no run of items to copy at once
    ("x", "list"),
    ("ascii" * 1000, "empty"),
], ids=["multi-byte text", "strided array", "list", "empty array"])
def test_large_arguments_of_every_shape_arrive_exactly(connect, text, samples):
    np = pytest.importorskip("numpy")
    base = np.random.default_rng(5).random(1 << 18)
    values = {"contiguous": base, "strided": base[::2], "list": list(base[:1 << 15]), "empty": base[:0]}[samples]

    async def main():
        client = await connect()
        reply = await asyncio.wait_for(client.echo(text=text, samples=values), 30)
        assert reply.text == text
        assert np.array_equal(np.asarray(reply.samples), np.asarray(values))

    run(main())


def test_large_results_in_a_row_stay_exact_whether_held_viewed_or_dropped(connect):
    # Memory of released responses is read into again: what is still held or viewed must not change.
    np = pytest.importorskip("numpy")

    async def main():
        client = await connect()
        rng = np.random.default_rng(11)
        held, viewed = [], []
        for step, size in enumerate([1 << 17, (1 << 17) - 5, (1 << 16) + 3, 1 << 18, 1 << 17, 1 << 15, 1 << 17]):
            samples = rng.random(size)
            reply = await client.echo(text=str(step), samples=samples)
            assert np.array_equal(np.asarray(reply.samples), samples)
            if step % 3 == 0:
                held.append((reply, samples))
            elif step % 3 == 1:
                viewed.append((np.asarray(reply.samples), samples))
            del reply  # otherwise dropped: its memory may take the next response
        for step, (reply, samples) in enumerate(held):
            assert reply.text == str(3 * step)
            assert np.array_equal(np.asarray(reply.samples), samples)
        for view, samples in viewed:
            assert np.array_equal(view, samples)

    run(main())


def test_results_outlive_their_context(context, connect):
    np = pytest.importorskip("numpy")

    async def main():
        client = await connect()
        samples = np.arange(1 << 16, dtype=np.float64)
        kept, written = await asyncio.gather(client.echo(text="kept", samples=samples),
                                             client.echo(text="written", samples=samples))
        written.text = "changed"
        context.close()
        assert kept.text == "kept" and kept.samples[(1 << 16) - 1] == (1 << 16) - 1
        assert written.text == "changed"
        kept.text = "after close"
        assert kept.text == "after close"
        return kept, written

    results = run(main())
    del results
    gc.collect()


@pytest.mark.parametrize("kind, error", [
    ("cancelled", errors.CancelledError), ("unknown", errors.BaseError), ("notFound", errors.NotFoundError),
    ("overwhelmed", errors.OverwhelmedError), ("badRequest", errors.BadRequestError),
    ("unimplemented", errors.UnimplementedError), ("internal", errors.BaseError),
    ("unavailable", errors.UnavailableError), ("timeout", errors.TimeoutError),
])
def test_a_generic_result_raises_its_error_by_kind(connect, kind, error):
    async def main():
        client = await connect()
        assert await client.result(value="fine", kind="ok") == "fine"
        with pytest.raises(error) as raised:
            await client.result(value="", kind=kind, message=f"failed as {kind}")
        assert type(raised.value) is error
        assert str(raised.value) == f"failed as {kind}"

    run(main())


def test_failing_calls_leave_the_client_usable(connect):
    async def main():
        client = await connect()
        with pytest.raises(errors.UnimplementedError):
            await client.unimplemented()
        with pytest.raises(errors.BadRequestError, match="it broke"):  # Cap'n Proto's FAILED
            await client.fail(message="it broke")
        assert (await client.echo(text="still here")).text == "still here"

    run(main())


@pytest.mark.parametrize("call", [
    lambda client, text: client.fail(message=text),
    lambda client, text: client.result(value="", kind="badRequest", message=text),
], ids=["a failed call's reason", "a generic result's error"])
def test_a_peers_error_text_reaches_the_caller_one_line(connect, call):
    """The peer's text may hold line breaks and terminal sequences: printed or logged, the error
    shows them as escapes."""
    async def main():
        client = await connect()
        with pytest.raises(errors.BadRequestError) as raised:
            await call(client, "first\nsecond \x1b[2Jcleared \x9b0m \\ kept")
        assert r"first\nsecond \x1b[2Jcleared \u009b0m \ kept" in str(raised.value)

    run(main())


def worker_cpu_seconds():
    """CPU time used so far by this process's worker threads."""
    ticks = 0
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().startswith("capnp_client-"):
                # After the parenthesised name: fields 14 and 15 of stat, utime and stime.
                fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
                ticks += int(fields[11]) + int(fields[12])
        except OSError:
            pass  # ended meanwhile
    return ticks / os.sysconf("SC_CLK_TCK")


def test_an_idle_connected_context_uses_no_cpu_and_answers_the_next_call(connect):
    async def main():
        client = await connect()
        for _ in range(20):  # each call sent as the previous one is answered
            await client.ping()
        await once_settled(workers=1)  # the worker of an earlier test, still ending, is no idle one
        before, loop_before = worker_cpu_seconds(), time.thread_time()
        await asyncio.sleep(0.5)
        assert worker_cpu_seconds() - before < 0.1, "an idle worker sleeps"
        assert time.thread_time() - loop_before < 0.1, "an idle loop stops looking for answers and sleeps"
        assert (await client.echo(text="awake")).text == "awake"

    run(main())


def test_calls_in_flight_together_each_complete_their_own_future_in_order(connect):
    async def main():
        client = await connect()
        for _ in range(3):  # the loop's wake-ups are shared anew each round
            calls = []
            for i in range(64):
                if i % 8 == 3:
                    calls.append(client.fail(message=f"failure {i}"))
                elif i % 2:
                    calls.append(client.ping())
                else:
                    calls.append(client.echo(text=f"call {i}"))
            completed = []
            for i, call in enumerate(calls):
                call.add_done_callback(lambda _, i=i: completed.append(i))
            outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 10)
            assert completed == list(range(64))
            for i, outcome in enumerate(outcomes):
                if i % 8 == 3:
                    assert isinstance(outcome, errors.BadRequestError) and f"failure {i}" in str(outcome)
                elif i % 2:
                    assert isinstance(outcome, _comms.DynamicStruct)
                else:
                    assert outcome.text == f"call {i}"

    run(main())


def test_calls_issued_as_their_loop_stops_go_out_with_a_call_on_another_loop(context, server, service_schema):
    # Calls made in one loop callback after the first wait for the loop's next turn to wake the
    # worker; a loop that stops before that turn must not hold back calls made on another loop.
    first, other = asyncio.new_event_loop(), asyncio.new_event_loop()

    def on(loop, coro):
        return loop.run_until_complete(asyncio.wait_for(coro, 10))

    async def connect():
        return await context.connect("127.0.0.1", server.port, timeout=5000, schema=service_schema)

    try:
        client = on(first, connect())
        calls = []

        def issue():
            calls.extend(client.echo(text=str(i)) for i in range(5))
            first.stop()

        first.call_soon(issue)
        first.run_forever()
        assert not any(call.done() for call in calls)
        time.sleep(0.2)  # lets the worker take what woke it and wait again (no harm if it is slower)

        async def call_other():
            return await client.echo(text="other")

        assert on(other, call_other()).text == "other"

        async def collect():
            return await asyncio.gather(*calls)

        assert [answer.text for answer in on(first, collect())] == [str(i) for i in range(5)]
        client.close()
    finally:
        first.close()
        other.close()


def test_a_call_made_before_its_loop_runs_completes_once_it_runs(context, server, service_schema):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        client = loop.run_until_complete(
            context.connect("127.0.0.1", server.port, timeout=5000, schema=service_schema))
        call = client.echo(text="early")  # no loop runs that could await its answer
        assert loop.run_until_complete(asyncio.wait_for(call, 10)).text == "early"
        client.close()
    finally:
        asyncio.set_event_loop(None)
        loop.close()


def test_the_first_call_after_the_server_went_away_is_a_disconnection(connect, server):
    async def main():
        client = await connect()
        with pytest.raises(errors.DisconnectError):
            await client.dropConnection()
        with pytest.raises(errors.DisconnectError) as raised:
            await client.ping()
        assert re.fullmatch(r"Client 1 already disconnected \(.+\)\. Cannot send any request anymore\.",
                            str(raised.value))

    run(main())


def test_client_attributes(connect):
    async def main():
        client = await connect()
        with pytest.raises(AttributeError, match=r"^No interface method nope found\.$"):
            client.nope
        first, second = client.echo, client.echo
        assert first is not second
        assert (await first(text="a")).text == (await second(text="a")).text == "a"
        with pytest.raises(TypeError, match=r"^echo\(\) takes keyword arguments only\.$"):
            client.echo("positional")
        assert client.close() is None
        assert client.close() is None  # the second removal concerns an id the worker no longer knows

    run(main())


def test_client_docstrings():
    assert _comms.DynamicClient.__doc__.startswith("Client connection to a capnp server.\n\nThe available methods")
    assert len(_comms.DynamicClient.__doc__) == 518
    assert _comms.DynamicClient.close.__doc__.endswith(
        "Close the underlying connection to the capnp server. \n\nSince python does not use RAII one can not know "
        "for sure when\nthe client ist going to be destroyed. If one wants to explicitly\nclose the connection to "
        "the server, this function can be used.\n")
    with pytest.raises(TypeError):
        _comms.DynamicClient()


@pytest.mark.parametrize("arguments, text", [
    (dict(text=5), "Unable to convert text to underlying structure. (expected str, bytes or bytearray, got int)."),
    (dict(samples=[1.0, "x"]), "Unable to convert list element 1 to underlying structure."),
    (dict(nosuchfield=1), "struct has no such member; name = nosuchfield"),
])
def test_bad_keyword_values_fail_only_that_call(connect, arguments, text):
    async def main():
        client = await connect()
        with pytest.raises(errors.BaseError) as raised:
            await client.echo(**arguments)
        assert type(raised.value) is errors.BaseError
        assert text in str(raised.value)
        assert (await client.echo(text="next")).text == "next"

    run(main())


# ---------------------------------------------------------------------------------------------------
# Capabilities in results


def test_a_capability_in_a_result_is_a_working_client(connect):
    async def main():
        client = await connect()
        reply = await client.counter(start=5)
        counter = reply.counter
        assert isinstance(counter, _comms.DynamicClient)
        assert dir(counter) == ["increment"]
        assert (await counter.increment(by=2)).value == 7

        unwrapped = await client.counterResult(start=10)  # the ok of a generic result
        assert (await unwrapped.increment(by=1)).value == 11

        # Each capability is a client of its own: closing one leaves the other working.
        counter.close()
        with pytest.raises(errors.BaseError, match=r"^Capability \d+ not found$"):
            await counter.increment(by=1)
        assert (await unwrapped.increment(by=1)).value == 12

    run(main())


def test_a_capability_read_after_close_is_unavailable(context, connect):
    async def main():
        client = await connect()
        reply = await client.counter(start=1)
        context.close()
        with pytest.raises(errors.UnavailableError) as raised:
            reply.counter
        assert str(raised.value) == CLOSED

    run(main())


def test_an_answer_that_finds_its_context_gone_fails_the_future(server, service_schema):
    async def main():
        loop = asyncio.get_running_loop()
        while True:
            context = _comms._CapnpContext()
            posted = len(loop._ready)
            connecting = context.connect("127.0.0.1", server.port, schema=service_schema)
            if not connecting.done():
                break
            # Answered before the call could wait for it: the client holds its context. Again.
            (await connecting).close()
            context.close()
        # Blocks the loop until the worker has posted the answer to it, then lets the context go: the
        # pending operation holds it only weakly.
        deadline = time.monotonic() + 10
        while len(loop._ready) == posted and time.monotonic() < deadline:
            time.sleep(0.001)
        del context
        with pytest.raises(errors.BaseError) as raised:
            await connecting
        assert type(raised.value) is errors.BaseError
        assert str(raised.value) == "bad_weak_ptr"

    run(main())


# ---------------------------------------------------------------------------------------------------
# Closing


@pytest.fixture
def paused(server):
    """Stops the server process, so calls stay pending; lets it go on at teardown."""

    def pause():
        server.process.send_signal(signal.SIGSTOP)

    yield pause
    server.process.send_signal(signal.SIGCONT)


def test_requests_after_close_fail_with_the_closing_message(context, connect, server, service_schema):
    async def main():
        client = await connect()
        call = client.ping
        context.close()
        context.close()  # a second close is fine and waits for nothing
        pending = context.connect("127.0.0.1", server.port, schema=service_schema)  # no raise: a future
        for future in (pending, call(), client.echo(text="x")):
            with pytest.raises(errors.UnavailableError) as raised:
                await future
            assert str(raised.value) == CLOSED
        client.close()  # logged, never raised

    run(main())


def test_operations_pending_at_close_are_cancelled(context, connect, paused, start_server, service_schema):
    silent = start_server(TEST_SERVER, "--silent")

    async def main():
        client = await connect()
        paused()
        calls = [client.echo(text=str(i)) for i in range(1000)]
        connecting = context.connect("127.0.0.1", silent.port, timeout=60000, schema=service_schema)
        await asyncio.sleep(0)
        context.close()
        outcomes = await asyncio.gather(*calls, connecting, return_exceptions=True)
        assert all(type(outcome) is errors.BaseError and str(outcome) == CANCELLED for outcome in outcomes), \
            {repr(outcome) for outcome in outcomes}

    run(main())


def test_calls_queued_in_the_callback_that_closes_the_context_are_cancelled(context, connect, paused):
    async def main():
        client = await connect()
        paused()
        # The worker has been woken for the first call at most when the context closes.
        calls = [client.echo(text=str(i)) for i in range(100)]
        context.close()
        outcomes = await asyncio.gather(*calls, return_exceptions=True)
        assert all(type(outcome) is errors.BaseError and str(outcome) == CANCELLED for outcome in outcomes), \
            {repr(outcome) for outcome in outcomes}

    run(main())


def test_close_from_another_thread_while_the_loop_calls(context, connect):
    async def main():
        client = await connect()
        closer = threading.Timer(0.2, context.close)
        closer.start()
        try:
            while True:  # bounded by `run`
                try:
                    await client.ping()
                except errors.BaseError as error:
                    assert str(error) in (CANCELLED, CLOSED)
                    if str(error) == CLOSED:
                        break
        finally:
            closer.join()

    run(main())


@pytest.mark.parametrize("ending", [
    "del client, context, call",                # the last references go with calls pending
    "global kept; kept = client, context, call",  # the interpreter exits with calls pending
])
def test_calls_pending_when_the_context_goes_neither_hang_nor_crash(server, paused, schema_text, ending):
    script = textwrap.dedent(f"""
        import asyncio, gc, sys
        from vornak.comms import _comms

        async def main():
            loader = _comms.SchemaLoader({schema_text("test_service.capnp")!r}, {VERSION!r})
            context = _comms._CapnpContext()
            client = await context.connect("127.0.0.1", {server.port},
                                           schema=loader.get_interface_schema({TEST_SERVICE}))
            print("connected", flush=True)
            sys.stdin.readline()  # the server is paused now
            call = client.ping
            futures = [call() for _ in range(100)]
            {ending}
            gc.collect()
            return futures

        futures = asyncio.run(asyncio.wait_for(main(), 30))
        print("done", flush=True)
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if "kept" in ending:
        # Calls still pending when the interpreter exits are abandoned with their coroutine frames
        # (nothing may resume them any more): a sanitizer build must not count those as leaks.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    with subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as child:
        try:
            assert child.stdout.readline() == "connected\n"
            paused()
            out, err = child.communicate("go\n", timeout=60)
        finally:
            child.kill()
    assert child.returncode == 0, err
    assert out == "done\n"


INHERITED = ("This CapnpContext belongs to the parent process: this process inherited it through fork(), "
             "without the worker thread that serves it and its connections, and cannot use it. Make contexts "
             "after forking, or use the 'spawn' start method of multiprocessing.")

FORKED_SCRIPT = """
import asyncio, os, sys, time, warnings
from vornak.comms import _comms, errors

# Forking with the worker thread running is the point here.
warnings.filterwarnings("ignore", message=".*fork", category=DeprecationWarning)
loader = _comms.SchemaLoader({schema!r}, {version!r})
schema = loader.get_interface_schema({service})
context = _comms._CapnpContext()
loop = asyncio.new_event_loop()
fulfillers = []
released = asyncio.Event()

async def serve(interface_id, method_index, params, fulfiller):
    fulfillers.append(fulfiller)
    await released.wait()

async def connect():
    client = await context.connect("127.0.0.1", {port}, schema=schema)
    counter = (await client.counter(start=5)).counter
    holding = await client.counter(start=7)  # a capability not yet made a client
    server, piped = await context.create_pipe(serve, schema)
    served = asyncio.ensure_future(piped.ping())
    while not fulfillers:
        await asyncio.sleep(0.01)
    return client, counter, holding, server, piped, served

client, counter, holding, server, piped, served = loop.run_until_complete(connect())

USES = [
    ("call", lambda: client.ping()),
    ("call of a capability's client", lambda: counter.increment(by=1)),
    ("connect", lambda: context.connect("127.0.0.1", {port}, timeout=2000, schema=schema)),
    ("listen", lambda: context.listen("127.0.0.1", 0, None, schema)),
    ("create_pipe", lambda: context.create_pipe(None, schema)),
    ("register_callback", lambda: context.register_callback(None)),
    ("capability read from a result", lambda: holding.counter),
    ("fulfill", lambda: fulfillers[0].fulfill()),
    ("reject", lambda: fulfillers[0].reject(_comms.Fulfiller.FAILED, "refused")),
]

async def use_all():
    for name, use in USES:
        try:
            outcome = use()
            if asyncio.isfuture(outcome):
                await asyncio.wait_for(outcome, 5)
            print(name, "worked", flush=True)
        except errors.UnavailableError as error:
            print(name, "raised", error, flush=True)
        except BaseException as error:
            print(name, "failed", type(error).__name__, error, flush=True)

child = os.fork()
if child == 0:
    # The parent's loop, with the task serving its call, is the parent's: the child never runs it.
    loop.set_exception_handler(lambda loop, context: None)
    asyncio.run(use_all())
    start = time.monotonic()
    client.close()
    piped.close()
    server.close()
    context.close()
    # The wait for a worker that would not answer is 2 s.
    print("closed", "at once" if time.monotonic() - start < 1 else "slowly", flush=True)
    sys.exit(0)  # the interpreter's exit destroys what the child inherited

deadline = time.monotonic() + 60
while os.waitpid(child, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(child, 9)
        print("the child hung", flush=True)
        sys.exit(1)
    time.sleep(0.05)

async def again():
    await client.ping()
    fulfillers[0].fulfill()
    released.set()
    await served
    return (await counter.increment(by=1)).value, (await holding.counter.increment(by=1)).value

print("parent counts", *loop.run_until_complete(again()), flush=True)
context.close()
loop.close()
"""


def test_a_context_inherited_through_fork_fails_at_once_in_the_child_and_the_parent_keeps_it(server, schema_text):
    script = FORKED_SCRIPT.format(schema=schema_text("test_service.capnp"), version=VERSION, service=TEST_SERVICE,
                                  port=server.port)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # What the child inherited of the context is leaked there on purpose: a sanitizer build must not
    # count it.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    uses = ["call", "call of a capability's client", "connect", "listen", "create_pipe", "register_callback",
            "capability read from a result", "fulfill", "reject"]
    # Nothing the child did reached the worker or the connections: the server counted none of its
    # calls, and the served call waits for the parent's answer.
    assert done.stdout.splitlines() == [f"{use} raised {INHERITED}" for use in uses] + [
        "closed at once", "parent counts 6 8"], done.stderr
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


# ---------------------------------------------------------------------------------------------------
# User code that the worker runs while it converts keyword arguments (under the GIL, on the worker)


def test_a_capability_read_on_the_worker_fails_instead_of_waiting_for_itself(connect):
    async def main():
        client = await connect()
        reply = await client.counter(start=1)
        seen = []

        class ReadsACapability:
            def __index__(self):
                try:
                    reply.counter
                except errors.BaseError as error:
                    seen.append(error)
                return 5

        other = await client.counter(start=ReadsACapability())  # the call itself goes on
        assert (await other.counter.increment(by=0)).value == 5
        assert [str(error) for error in seen] == [
            "A capability cannot be made into a client on its context's worker thread."]
        assert (await reply.counter.increment(by=1)).value == 2  # on the loop's thread it works

    run(main())


def test_close_reached_on_the_worker_does_not_wait_for_itself(context, connect):
    async def main():
        client = await connect()

        class Closes:
            def __index__(self):
                context.close()
                return 1

        await asyncio.gather(client.counter(start=Closes()), return_exceptions=True)
        with pytest.raises(errors.UnavailableError) as raised:
            await client.ping()
        # Had the worker waited for its own end, the context would count as detached.
        assert str(raised.value) == CLOSED

    run(main())


def test_the_last_reference_dropped_on_the_worker_ends_the_context(server, service_schema):
    async def main():
        context = _comms._CapnpContext()
        client = await context.connect("127.0.0.1", server.port, schema=service_schema)
        call = client.counter

        class DropsTheContext:
            def __init__(self, owners):
                self.owners = owners

            def __index__(self):
                self.owners = None  # the last references to the context go here, on the worker
                return 1

        future = call(start=DropsTheContext([context, client]))
        del context, client, call
        outcome, = await asyncio.gather(future, return_exceptions=True)
        assert not isinstance(outcome, BaseException) or str(outcome) == CANCELLED

    run(main())
    # The worker thread ends: the autouse fixture checks it.


# ---------------------------------------------------------------------------------------------------
# Lifetimes


def test_calls_leave_no_python_objects_behind(context, connect):
    async def main():
        client = await connect()
        await client.echo(text="warm up", samples=[1.0])
        (before,) = await once_settled(context._object_counts, workers=1)
        for i in range(300):
            reply = await client.echo(text=str(i), samples=[1.0, 2.0])
            assert reply.text == str(i)
        del reply
        ((tracked, buried),) = await once_settled(context._object_counts, workers=1)
        assert tracked == before[0]
        # The graveyard holds what went since the last object was made: a handful, never one per call.
        assert buried <= max(before[1], 8)

    run(main())


LOGGED_SCRIPT = """
    import asyncio, gc, sys
    from vornak.comms import _comms
    _comms.init_logs(_comms.LogSeverity.DEBUG)

    async def main():
        loader = _comms.SchemaLoader({schema!r}, {version!r})
        schema = loader.get_interface_schema({service})
        context = _comms._CapnpContext()
        first = await context.connect("127.0.0.1", {port}, schema=schema)
        second = await context.connect("127.0.0.1", {port}, schema=schema)
        reply = await first.echo(text="a view")
        print("MARK dropping the view", file=sys.stderr, flush=True)
        del reply
        # The loop lets go of the answered future (and the view it holds) once this step yields;
        # then the release is queued before the ping, and the worker runs it first.
        await asyncio.sleep(0)
        gc.collect()
        await first.ping()
        print("MARK closing", file=sys.stderr, flush=True)
        context.close()
        first.close()

    asyncio.run(asyncio.wait_for(main(), 30))
    """


def test_log_lines_of_ids_message_disposal_and_closing(server, schema_text):
    result = run_python(LOGGED_SCRIPT.format(schema=schema_text("test_service.capnp"), version=VERSION,
                                             service=TEST_SERVICE, port=server.port))
    assert result.returncode == 0, result.stderr
    log = result.stderr
    assert "waiting for client connection" in log
    assert re.search(r"connection established with id 1\b", log)
    assert re.search(r"connection established with id 2\b", log)
    dropped = log.index("MARK dropping the view")
    assert "Executing: destroy message root" in log[dropped:log.index("MARK closing")]
    closing = log[log.index("MARK closing"):]
    assert re.search(r"capnp_client-\d+ exit requested\.", closing)
    assert "Attempted to close server but encountered error" + CLOSED in closing


DROPPED_TOGETHER_SCRIPT = """
    import asyncio, gc, sys, time
    from vornak.comms import _comms
    _comms.init_logs(_comms.LogSeverity.STATUS)

    async def main():
        loader = _comms.SchemaLoader({schema!r}, {version!r})
        context = _comms._CapnpContext()
        client = await context.connect("127.0.0.1", {port}, schema=loader.get_interface_schema({service}))
        replies = [await client.echo(text=str(i)) for i in range(3)]
        loop = asyncio.get_running_loop()
        print("MARK dropping the views", file=sys.stderr, flush=True)

        def drop():  # in one callback: the first goes at once, the others once the loop turns
            del replies[0]
            gc.collect()
            time.sleep(0.5)  # lets the worker free the first and wait again
            replies.clear()  # the other two ride in one item
            gc.collect()

        loop.call_soon(drop)
        # Nothing else reaches the worker until the test has seen the views freed.
        await loop.run_in_executor(None, sys.stdin.readline)
        context.close()

    asyncio.run(asyncio.wait_for(main(), 60))
    """


def test_views_dropped_together_are_freed_on_the_worker_without_a_later_request(server, schema_text):
    script = DROPPED_TOGETHER_SCRIPT.format(schema=schema_text("test_service.capnp"), version=VERSION,
                                            service=TEST_SERVICE, port=server.port)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], env=env, stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as child:
        try:
            reader = threading.Thread(target=lambda: lines.extend(child.stderr), daemon=True)
            lines = []
            reader.start()
            deadline = time.monotonic() + 30

            def freed():
                after = "".join(lines).partition("MARK dropping the views")[2]
                return after.count("Executing: destroy message root")

            while freed() < 2 and time.monotonic() < deadline and child.poll() is None:
                time.sleep(0.05)
            assert freed() == 2, "".join(lines)
            child.stdin.write("go\n")
            child.stdin.flush()
            assert child.wait(timeout=60) == 0, "".join(lines)
        finally:
            child.kill()
