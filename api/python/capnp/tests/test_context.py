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
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from vornak.comms import _comms, errors

from conftest import REPO, VERSION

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


def worker_threads():
    names = []
    for task in Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # ended meanwhile
    return [name for name in names if name.startswith("capnp_client-")]


@pytest.fixture(autouse=True)
def no_worker_left_behind():
    yield
    gc.collect()
    deadline = time.monotonic() + 10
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
    (["--answer=error"], errors.NotFoundError, "Device not found"),
    (["--answer=503"], errors.BaseError, "The server reported HTTP status code 503"),
    (["--hello=garbage"], errors.BaseError, None),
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
    if text is not None:
        assert str(raised.value) == text


def test_connect_kaltra_refuses_a_missing_destination(context):
    with pytest.raises(TypeError):
        context.connect_kaltra("127.0.0.1", 1, None)
