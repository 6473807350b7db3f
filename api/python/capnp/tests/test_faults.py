"""Faults and load on loopback: peers that vanish, reset, talk garbage or stop reading, callbacks that
never answer, many calls, clients and contexts at once, and interpreter exits with work still open.

Everything is bounded in count and time. The connect/call/close soak runs VORNAK_SOAK_CYCLES cycles
(default 10 000, about ten seconds here); set it lower for a quick run or higher for a longer soak.
"""

import asyncio
import gc
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from vornak.comms import _comms, errors

import rpc_wire
from conftest import DEEP, VERSION, once_settled, settled, worker_threads
from test_context import (CANCELLED, TEST_SERVER, TEST_SERVICE, connect, context, no_worker_left_behind,  # noqa: F401
                          paused, reflection_schema, run, server, service_loader, service_schema, start_server)
from test_logging import fresh_user  # noqa: F401
from test_serving import GROUPED, SERVED, Recorder, served  # noqa: F401

SOAK_CYCLES = int(os.environ.get("VORNAK_SOAK_CYCLES", "10000"))
PAGE = os.sysconf("SC_PAGE_SIZE")
SANITIZED = any(run_time in os.environ.get("LD_PRELOAD", "") for run_time in ("asan", "tsan"))
# Allocator arenas and interned objects grow a little on the first rounds of any workload. The
# sanitizer's allocator holds freed memory back (its quarantine, 256 MiB by default) before it
# reuses it, so there the process grows by up to that much without a leak; its leak checker
# finds real ones instead.
RSS_SLACK = (32 << 20) + (256 << 20 if SANITIZED else 0)


# ---------------------------------------------------------------------------------------------------
# Process resources


def rss():
    return int(Path("/proc/self/statm").read_text().split()[1]) * PAGE


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def threads():
    return len(os.listdir("/proc/self/task"))


async def assert_back_to(start):
    fds, task_count, memory = start
    assert await settled(open_fds, fds) == fds
    assert await settled(threads, task_count) == task_count
    assert rss() <= memory + RSS_SLACK, (rss() - memory) >> 20


async def resources(workers=0):
    """The process's descriptors, threads and RSS once it has settled with `workers` worker threads."""
    fds, task_count = await once_settled(open_fds, threads, workers=workers)
    return fds, task_count, rss()


# ---------------------------------------------------------------------------------------------------
# A TCP relay on the test's own loop, between the client and a server, that can reset the
# connection or stop reading from the client.


class Relay:
    def __init__(self, target_port):
        self.target_port = target_port
        self.pairs = []  # (client transport, server transport)
        self.sessions = []
        self.listener = None

    async def __aenter__(self):
        self.listener = await asyncio.start_server(self._accept, "127.0.0.1", 0)
        return self, self.listener.sockets[0].getsockname()[1]

    async def __aexit__(self, *exc):
        self.listener.close()
        for client, upstream in self.pairs:
            client.abort()
            upstream.abort()
        await asyncio.wait_for(asyncio.gather(*self.sessions, return_exceptions=True), 10)

    async def _accept(self, client_reader, client_writer):
        self.sessions.append(asyncio.current_task())
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        self.pairs.append((client_writer.transport, server_writer.transport))
        await asyncio.gather(self._pump(client_reader, server_writer), self._pump(server_reader, client_writer),
                             return_exceptions=True)

    @staticmethod
    async def _pump(reader, writer):
        try:
            while data := await reader.read(1 << 16):
                writer.write(data)
                await writer.drain()
        finally:
            writer.close()

    def stop_reading_from_clients(self):
        for client, _ in self.pairs:
            client.pause_reading()

    def resume_reading_from_clients(self):
        for client, _ in self.pairs:
            client.resume_reading()

    def reset(self):
        """Ends every connection with a TCP reset towards the client."""
        for client, upstream in self.pairs:
            client.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.abort()
            upstream.abort()


async def still_usable(ctx, port, schema):
    client = await ctx.connect("127.0.0.1", port, timeout=5000, schema=schema)
    assert (await asyncio.wait_for(client.echo(text="still usable"), 10)).text == "still usable"
    client.close()


# ---------------------------------------------------------------------------------------------------
# Peers that go away


def test_a_server_killed_mid_call_disconnects_its_calls(context, connect, paused, start_server, service_schema):
    async def main():
        client = await connect()
        victim = start_server(TEST_SERVER)
        doomed = await context.connect("127.0.0.1", victim.port, timeout=5000, schema=service_schema)
        victim.process.send_signal(signal.SIGSTOP)
        calls = [doomed.echo(text=str(i)) for i in range(50)]
        await asyncio.sleep(0.05)
        victim.process.kill()
        outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 20)
        assert all(type(outcome) is errors.DisconnectError for outcome in outcomes), {repr(o) for o in outcomes}
        # The other connection of the context is untouched.
        assert (await client.echo(text="other")).text == "other"

    run(main())


def test_a_server_that_exits_during_a_call_disconnects_it(context, server, service_schema):
    async def main():
        client = await context.connect("127.0.0.1", server.port, timeout=5000, schema=service_schema)
        with pytest.raises(errors.DisconnectError):
            await client.exit()
        with pytest.raises(errors.DisconnectError):
            await client.ping()

    run(main())


def test_a_reset_connection_fails_pending_and_later_calls(context, server, service_schema):
    async def main():
        async with Relay(server.port) as (relay, port):
            await reset_mid_call(relay, port)
        await still_usable(context, server.port, service_schema)

    async def reset_mid_call(relay, port):
        client = await context.connect("127.0.0.1", port, timeout=5000, schema=service_schema)
        assert (await client.echo(text="through")).text == "through"
        relay.stop_reading_from_clients()  # so that the calls are surely pending at the reset
        calls = [client.echo(text=str(i)) for i in range(20)]
        await asyncio.sleep(0.05)
        relay.reset()
        outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 20)
        assert all(type(outcome) is errors.DisconnectError for outcome in outcomes), {repr(o) for o in outcomes}
        with pytest.raises(errors.DisconnectError, match="already disconnected"):
            await client.ping()

    run(main())


HELLO = b'{"kind":"orchestrator","protocol":"capnp","schema":"1.17.0","kxVer":"26.11.0"}'
UPGRADE = (b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: capnp\r\n"
           b"Vornak-Kernel-Uid: 6f1c0f0e-1d2b-4a5c-9e8f-0123456789ab\r\nVornak-Kernel-Version: 3.4.5\r\n\r\n")
# A well-framed message of one 16-word segment whose content is noise.
NOISE = struct.pack("<II", 0, 16) + bytes(range(1, 129))
# A frame whose segment table claims terabytes. A client reads its connection without a size limit,
# so this is an allocation that fails; a sanitizer build's allocator reports that as fatal instead.
HUGE_FRAME = struct.pack("<II", 0x7FFFFFFF, 0xFFFFFFFF) + bytes(range(256)) * 64


def upgrade_with(name, value):
    """The upgrade answer with the header `name` set to `value`."""
    lines = [line for line in UPGRADE.split(b"\r\n") if line and not line.startswith(name + b":")]
    return b"\r\n".join([*lines, name + b": " + value]) + b"\r\n\r\n"


async def garbage_peer(upgrade, garbage, answer=UPGRADE):
    """A server that sends `garbage`, after the data server's hello and `answer` when `upgrade`."""

    async def serve(reader, writer):
        if upgrade:
            writer.write(HELLO + b"\n" + b" " * (256 - len(HELLO) - 2) + b"\0")
            await reader.readuntil(b"\r\n\r\n")
            writer.write(answer)
        writer.write(garbage)
        try:
            await reader.read()  # until the client leaves
        except ConnectionError:
            pass  # it may well reset the connection
        finally:
            writer.close()

    listener = await asyncio.start_server(serve, "127.0.0.1", 0)
    return listener, listener.sockets[0].getsockname()[1]


@pytest.mark.parametrize("upgrade, garbage", [
    (False, NOISE),
    (True, NOISE),
    pytest.param(False, HUGE_FRAME, marks=pytest.mark.skipif(SANITIZED, reason="the sanitizer aborts the allocation")),
], ids=["plain", "after-upgrade", "huge-frame"])
def test_garbage_from_the_peer_fails_the_connect_and_nothing_else(context, server, service_schema,
                                                                    reflection_schema, upgrade, garbage):
    async def main():
        listener, port = await garbage_peer(upgrade, garbage)
        try:
            with pytest.raises(errors.DisconnectError):
                if upgrade:
                    await asyncio.wait_for(context.connect_kaltra(
                        "127.0.0.1", port, _comms.DestinationParams.qn_connection(), timeout=5000,
                        schema=reflection_schema), 20)
                else:
                    await asyncio.wait_for(context.connect("127.0.0.1", port, timeout=5000, schema=service_schema),
                                           20)
        finally:
            listener.close()
        await still_usable(context, server.port, service_schema)

    run(main())


# What a data server's header values could do where its error is printed: clear the terminal and
# colour what follows, hide text behind backspaces, or make the error itself 100 KB long.
@pytest.mark.parametrize("header, value, quoted", [
    (b"Upgrade", b"evil\x1b[2J\x1b[1;31mRED", "unsupported protocol evil\\x1b[2J\\x1b[1;31mRED. This usually"),
    (b"Upgrade", b"evil\x07\x08\x08\x08ok", "unsupported protocol evil\\x07\\x08\\x08\\x08ok. This usually"),
    (b"Vornak-Kernel-Uid", b"u" * 102400, "Server UUID '" + "u" * 512 + "... (cut, 102400 bytes in all)' cannot be parsed"),
], ids=["terminal-escapes", "backspaces", "100-KB"])
def test_a_data_servers_header_values_reach_the_error_escaped_and_cut(context, reflection_schema, header, value,
                                                                        quoted):
    async def main():
        listener, port = await garbage_peer(True, b"", answer=upgrade_with(header, value))
        try:
            with pytest.raises(errors.BaseError) as raised:
                await asyncio.wait_for(context.connect_kaltra(
                    "127.0.0.1", port, _comms.DestinationParams.qn_connection(), timeout=5000,
                    schema=reflection_schema), 20)
        finally:
            listener.close()
        return str(raised.value)

    text = run(main())
    assert quoted in text, text
    assert not [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0], text
    assert len(text) < 1000, len(text)


# ---------------------------------------------------------------------------------------------------
# Peers and callbacks that stop


def test_a_peer_that_stops_reading_holds_calls_back_without_losing_them(context, server, service_schema):
    samples = np.arange(200_000.0)  # 1.6 MB a call: a few of them fill the socket buffers

    async def main():
        async with Relay(server.port) as (relay, port):
            await held_back(relay, port)

    async def held_back(relay, port):
        client = await context.connect("127.0.0.1", port, timeout=5000, schema=service_schema)
        direct = await context.connect("127.0.0.1", server.port, timeout=5000, schema=service_schema)
        relay.stop_reading_from_clients()
        calls = [asyncio.ensure_future(client.echo(text=str(i), samples=samples)) for i in range(16)]
        # The worker is not stuck behind the full connection: another connection is served meanwhile.
        for _ in range(5):
            assert (await asyncio.wait_for(direct.echo(text="meanwhile"), 10)).text == "meanwhile"
        assert not all(call.done() for call in calls)
        relay.resume_reading_from_clients()
        replies = await asyncio.wait_for(asyncio.gather(*calls), 30)
        assert [reply.text for reply in replies] == [str(i) for i in range(16)]
        assert all(np.array_equal(reply.samples, samples) for reply in replies)

    run(main(), timeout=60)


def test_a_callback_that_never_answers_keeps_its_call_waiting_and_the_server_serving(context, served):
    release = []

    async def holds(params, fulfiller):
        waiting = asyncio.Event()
        release.append((waiting, fulfiller))
        await waiting.wait()
        fulfiller.fulfill(text="late")

    async def main():
        server, client = await context.create_pipe(Recorder(echo=holds), served)
        held = asyncio.ensure_future(client.echo(text="x"))
        others = [asyncio.ensure_future(client.echo(text="y")) for _ in range(3)]
        while len(release) < 4:
            await asyncio.sleep(0.01)
        for _ in range(10):
            assert (await asyncio.wait_for(client.base(value=1), 10)).value == 2
        assert not held.done()
        release[0][0].set()
        assert (await asyncio.wait_for(held, 10)).text == "late"
        # Closing ends what still waits, on both sides.
        context.close()
        outcomes = await asyncio.wait_for(asyncio.gather(*others, return_exceptions=True), 10)
        assert all(isinstance(outcome, errors.BaseError) for outcome in outcomes), outcomes
        for waiting, _ in release[1:]:
            waiting.set()  # each fulfills a call of a closed context: harmless
        await asyncio.sleep(0.05)

    run(main())


# ---------------------------------------------------------------------------------------------------
# Load, and memory back to where it started


def test_close_with_1000_calls_in_flight_resolves_every_future_and_frees_everything(server, service_schema):
    async def main():
        start = None
        for round_ in range(3):
            ctx = _comms._CapnpContext()
            client = await ctx.connect("127.0.0.1", server.port, timeout=5000, schema=service_schema)
            await client.echo(text="warm up", samples=[1.0])
            calls = [client.echo(text=str(i), samples=[float(i)]) for i in range(1000)]
            await asyncio.sleep(0)
            ctx.close()
            outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 20)
            for i, outcome in enumerate(outcomes):
                if isinstance(outcome, BaseException):
                    assert type(outcome) is errors.BaseError and str(outcome) == CANCELLED, repr(outcome)
                else:
                    assert outcome.text == str(i)
            del outcomes, calls, client
            await settled(lambda: ctx._object_counts()[0], 0)
            assert ctx._object_counts()[0] == 0
            del ctx
            if start is None:
                start = await resources()  # after the first round, which warms the caches up
            else:
                await assert_back_to(start)

    run(main(), timeout=60)


def test_1000_contexts_created_and_closed_leave_nothing_behind():
    async def main():
        start = await resources()
        for _ in range(1000):
            ctx = _comms._CapnpContext()
            ctx.close()
            tracked, buried = ctx._object_counts()
            assert tracked == 0 and buried == 0
        del ctx
        await assert_back_to(start)
        assert worker_threads() == []

    run(main(), timeout=120)


def test_connect_call_close_cycles_leave_nothing_behind(context, server, service_schema):
    async def cycle(i):
        client = await context.connect("127.0.0.1", server.port, timeout=5000, schema=service_schema)
        assert (await client.echo(text=str(i))).text == str(i)
        client.close()

    async def main():
        for i in range(20):
            await cycle(i)
        start = await resources(workers=1)
        counts = context._object_counts()
        for i in range(SOAK_CYCLES):
            await cycle(i)
        await assert_back_to(start)
        tracked, buried = context._object_counts()
        assert tracked <= counts[0]
        assert buried <= max(counts[1], 8)

    run(main(), timeout=max(120, SOAK_CYCLES // 20))


def test_100_clients_calling_one_python_server_are_each_answered_once(context, served):
    received = []

    async def echo(params, fulfiller):
        received.append(params.text)
        await asyncio.sleep(0)
        fulfiller.fulfill(text=params.text)

    async def main():
        server = await context.listen("127.0.0.1", 0, Recorder(echo=echo), served)
        callers = _comms._CapnpContext()
        try:
            clients = await asyncio.gather(*(callers.connect("127.0.0.1", server.port, timeout=5000, schema=served)
                                             for _ in range(100)))
            loop = asyncio.get_running_loop()
            deadline = loop.time() + 3

            async def calls(n, client):
                answered = []
                while loop.time() < deadline or not answered:
                    text = f"{n}:{len(answered)}"
                    answered.append((await client.echo(text=text)).text)
                    assert answered[-1] == text
                return answered

            answers = await asyncio.gather(*(calls(n, client) for n, client in enumerate(clients)))
        finally:
            callers.close()
        sent = [text for answered in answers for text in answered]
        assert all(answered for answered in answers)
        assert sorted(received) == sorted(sent)
        assert len(set(received)) == len(received)

    run(main(), timeout=60)


# ---------------------------------------------------------------------------------------------------
# Contexts that their served callback refers to, through what it serves with


class Service:
    """Serves `Served` with a bound method of itself, and keeps whatever the test gives it."""

    def __init__(self):
        self.collect_while_serving = False

    async def serve(self, interface_id, method_index, params, fulfiller):
        if self.collect_while_serving:
            gc.collect()
        await Recorder()(interface_id, method_index, params, fulfiller)


async def served_in_a_cycle(served, refers_to):
    """A context serving `Served` on a pipe with a callback that refers back to it as `refers_to`
    says; returns (context, server, client, service)."""
    ctx = _comms._CapnpContext()
    service = Service()
    if refers_to == "its context, from a closure":
        async def serving(*arguments):
            assert ctx is not None
            await service.serve(*arguments)
    elif refers_to == "its Callback and context":
        service.callback = serving = ctx.register_callback(service.serve)
    else:
        serving = service.serve
    server, client = await ctx.create_pipe(serving, served)
    keeps = {"its context": {"ctx": ctx}, "its Callback and context": {"ctx": ctx}, "its server": {"server": server},
             "its client": {"client": client}, "its client's method": {"echo": client.echo},
             "its context, from a closure": {}}[refers_to]
    service.__dict__.update(keeps)
    assert (await asyncio.wait_for(client.echo(text="served"), 10)).text == "served"
    return ctx, server, client, service


CYCLES = ["its context", "its server", "its client", "its client's method", "its Callback and context",
          "its context, from a closure"]


@pytest.mark.parametrize("refers_to", CYCLES)
def test_a_context_in_a_cycle_through_its_callback_serves_while_referenced_and_closes_when_collected(served,
                                                                                                      refers_to):
    async def main():
        await served_in_a_cycle(served, refers_to)  # warms up what the first context allocates for good
        (fds,) = await once_settled(open_fds, workers=0)
        for i in range(10):
            ctx, server, client, service = await served_in_a_cycle(served, refers_to)
            # Collections while it serves, inside the callback too, change nothing.
            service.collect_while_serving = True
            call = asyncio.ensure_future(client.echo(text=str(i)))
            gc.collect()
            assert (await asyncio.wait_for(call, 10)).text == str(i)
            del ctx, server, client, service, call
        gc.collect()
        # Once collected, each context closes as it would when dropped without a cycle: its worker
        # thread ends and its descriptors close (the thread a moment after the collection).
        assert await settled(lambda: len(worker_threads()), 0) == 0
        assert await settled(open_fds, fds) == fds

    run(main(), timeout=60)


# ---------------------------------------------------------------------------------------------------
# Contexts whose Callback, handed to a peer, refers back to them


class Answering(Recorder):
    """A `Recorder` that keeps nothing of the calls it answered: the capabilities in their parameters
    are clients that the parameters keep where the collector does not look."""

    async def __call__(self, *arguments):
        await super().__call__(*arguments)
        self.calls.clear()


async def a_context_that_hands_out_its_callback(served, server_context, sent="as an argument", called=True,
                                               refers_to="its context", closed=False):
    """A context that connects to a `Served` server (its own when `server_context` is None) and hands it
    a Callback, as `sent` says, whose function refers back to the context as `refers_to` says (not at
    all for None); the server calls it when `called` is set. With `closed` the client is closed at the
    end, and the server's context too. Returns nothing: the program keeps nothing of it."""
    ctx = _comms._CapnpContext()
    refers = {}  # what the function refers to, once made

    async def notify(interface_id, method_index, params, fulfiller):
        assert refers or refers_to is None  # reports on its own connection, say
        fulfiller.fulfill(seen=len(params.text))

    callback = ctx.register_callback(notify)

    async def relay(params, fulfiller):
        fulfiller.fulfill(seen=(await params.listener.notify(text=params.text)).seen if called else 0)

    async def hand_out(params, fulfiller):
        fulfiller.fulfill(listener=callback)

    serving = Answering(relay=relay, listener=hand_out)
    server = await (server_context or ctx).listen("127.0.0.1", 0, serving, served)
    client = await ctx.connect("127.0.0.1", server.port, timeout=5000, schema=served)
    refers.update({"its context": {"ctx": ctx}, "its client": {"client": client},
                   "a method of its client": {"relay": client.relay}, "its server": {"server": server},
                   None: {}}[refers_to])
    if sent == "as an argument":
        assert (await asyncio.wait_for(client.relay(listener=callback, text="ab"), 10)).seen == (2 if called else 0)
    elif sent == "in a result":
        listener = (await asyncio.wait_for(client.listener(), 10)).listener
        assert (await asyncio.wait_for(listener.notify(text="ab"), 10)).seen == 2
    else:
        assert (await asyncio.wait_for(client.echo(text="ab"), 10)).text == "ab"
    if closed:
        client.close()
        server_context.close()


# How the Callback goes to the peer: (the server in another context, what `a_context_that_hands_out_its_callback`
# is given besides).
HANDED_OUT = {
    "the server in the same context, the callback called": (False, {}),
    "the server in another context, the callback called": (True, {}),
    "the server in another context, the client closed, then the server's context": (True, {"closed": True}),
    "the server in the same context, the callback never called": (False, {"called": False}),
    "the server in another context, the callback never called": (True, {"called": False}),
    "the Callback never sent": (True, {"sent": "never"}),
    "the Callback returned in a result": (False, {"sent": "in a result"}),
    "a Callback without a cycle, sent": (True, {"refers_to": None}),
    "the callback referring to its client": (True, {"refers_to": "its client"}),
    "the callback referring to a method of its client": (True, {"refers_to": "a method of its client"}),
    "the callback referring to its server, in the same context": (False, {"refers_to": "its server"}),
}


async def hand_out_callbacks(served, count, elsewhere, how):
    """`count` contexts that each hand out a Callback as `how` says, each with a server context of its own
    when it closes that one (otherwise all with one server context, closed at the end)."""
    shared = _comms._CapnpContext() if elsewhere and not how.get("closed") else None
    try:
        for _ in range(count):
            server_context = _comms._CapnpContext() if elsewhere and how.get("closed") else shared
            await a_context_that_hands_out_its_callback(served, server_context, **how)
            del server_context
    finally:
        if shared is not None:
            shared.close()


@pytest.mark.parametrize("how", list(HANDED_OUT))
def test_a_context_that_handed_its_callback_to_a_peer_closes_once_collected(served, how):
    elsewhere, options = HANDED_OUT[how]

    async def main():
        await hand_out_callbacks(served, 1, elsewhere, options)  # warms up what the first context allocates for good
        (fds,) = await once_settled(open_fds, workers=0)
        await hand_out_callbacks(served, 10, elsewhere, options)
        # The program reaches none of them: each is collected, and closes with its worker thread and
        # its descriptors, whatever its connections handed out.
        assert await settled(lambda: len(worker_threads()), 0) == 0
        assert await settled(open_fds, fds) == fds

    run(main(), timeout=60)


def test_100_contexts_that_handed_their_callback_to_a_peer_leave_threads_descriptors_and_memory_flat(served):
    # Measured after as many rounds again as warming up: the allocator's arenas for the worker threads
    # are made on the first rounds.
    slack = (8 << 20) + (256 << 20 if SANITIZED else 0)

    async def contexts():
        for _ in range(100):
            await a_context_that_hands_out_its_callback(served, None)

    async def main():
        await contexts()
        start = await resources()
        await contexts()
        assert await settled(threads, start[1]) == start[1]
        assert await settled(open_fds, start[0]) == start[0]
        assert rss() <= start[2] + slack, (rss() - start[2]) >> 20

    run(main(), timeout=120)


@pytest.mark.parametrize("keeps", ["the context and its client", "its client"])
def test_a_callback_held_by_a_peer_answers_after_collections_while_its_context_is_reachable(served, keeps):
    async def hand_out(server_context, kept):
        ctx = _comms._CapnpContext()

        async def notify(interface_id, method_index, params, fulfiller):
            assert ctx is not None
            fulfiller.fulfill(seen=len(params.text))

        async def keep(params, fulfiller):
            kept.append(params.listener)
            fulfiller.fulfill(seen=0)

        server = await server_context.listen("127.0.0.1", 0, Recorder(relay=keep), served)
        client = await ctx.connect("127.0.0.1", server.port, timeout=5000, schema=served)
        await asyncio.wait_for(client.relay(listener=ctx.register_callback(notify), text=""), 10)
        return server, {"the context and its client": (ctx, client), "its client": client}[keeps]

    async def main():
        server_context, kept = _comms._CapnpContext(), []
        try:
            server, reachable = await hand_out(server_context, kept)
            for _ in range(3):
                gc.collect()
            assert (await asyncio.wait_for(kept[0].notify(text="abc"), 10)).seen == 3
        finally:
            server_context.close()
        # Once the program lets it go, the context is collected (the fixture looks for its worker).

    run(main(), timeout=60)


# ---------------------------------------------------------------------------------------------------
# Peers whose few bytes read as very many: answers written by hand (rpc_wire.py)


AMPLIFIER = 0xC7B72CF21B973AB9
AMPLIFIED_DEPTH = 26  # 2**26 structs when followed whole: gigabytes, from about 60 words


class AnsweringPeer:
    """A server on the test's loop that answers the bootstrap with its own capability and every call
    with the frame `answer(question id, interface id, method id)`; `answered` is set once it has
    answered a call. Leaving it ends every connection."""

    def __init__(self, answer):
        self.answer = answer
        self.answered = asyncio.Event()
        self.sessions = []
        self.writers = []

    async def __aenter__(self):
        self.listener = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.listener.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.listener.close()
        for writer in self.writers:
            writer.transport.abort()
        await asyncio.wait_for(asyncio.gather(*self.sessions, return_exceptions=True), 10)

    async def _serve(self, reader, writer):
        self.sessions.append(asyncio.current_task())
        self.writers.append(writer)
        try:
            while True:
                words = await rpc_wire.read_frame(reader)
                kind, question_id, interface_id, method_id = rpc_wire.question(words)
                if kind == rpc_wire.BOOTSTRAP:
                    writer.write(rpc_wire.bootstrap_answer(question_id))
                elif kind == rpc_wire.CALL:
                    writer.write(self.answer(question_id, interface_id, method_id))
                    await writer.drain()
                    self.answered.set()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass  # the client left, or the peer ends
        finally:
            writer.close()


def schema_of_empty_nodes(count):
    """A reflection answer whose list of schema nodes holds `count` nodes that take no room."""

    def answer(question_id, interface_id, method_id):
        if (interface_id, method_id) != (rpc_wire.REFLECTION, rpc_wire.GET_THE_SCHEMA):
            return rpc_wire.empty_answer(question_id)
        words, payload = rpc_wire.results(question_id)
        results = words.alloc(1)
        words.struct(payload, results, 0, 1)
        schema = words.alloc(2)
        words.struct(results, schema, 1, 1)
        words.words[schema] = AMPLIFIER
        words.struct_list(schema + 1, words.alloc(1), count, 0, 0)
        return words.frame()

    return answer


def amplified(question_id, interface_id, method_id):
    """Answers `Amplifier`: pairs whose two pointers point at the same next pair, AMPLIFIED_DEPTH levels
    deep; `pairs` is the most pairs a list holds, each taking no room."""
    words, payload = rpc_wire.results(question_id)
    if interface_id != AMPLIFIER:
        return words.frame()
    results = words.alloc(2)
    words.struct(payload, results, 0, 2)
    if method_id == 2:
        words.struct_list(results, words.alloc(1), (1 << 29) - 1, 0, 0)
        return words.frame()
    if method_id == 1:
        rpc_wire.with_capability(words, payload, results + 1)
    level, at = words.alloc(2), results
    words.struct(at, level, 0, 2)
    for _ in range(AMPLIFIED_DEPTH):
        following = words.alloc(2)
        words.struct(level, following, 0, 2)
        words.struct(level + 1, following, 0, 2)
        level = following
    return words.frame()


@pytest.mark.parametrize("nodes, error, text, served_meanwhile_at_least", [
    (1 << 24, errors.BadRequestError, "traversal limit", 0),  # refused as it is read
    ((1 << 23) - (1 << 12), errors.BaseError, "took longer than 1s", 3),  # seconds to load: cut off
], ids=["beyond-the-reader-limit", "within-it"])
def test_a_schema_answer_of_millions_of_empty_nodes_ends_the_connect_in_time(context, server, service_schema,
                                                                             nodes, error, text,
                                                                             served_meanwhile_at_least):
    async def main():
        other = await context.connect("127.0.0.1", server.port, timeout=5000, schema=service_schema)
        async with AnsweringPeer(schema_of_empty_nodes(nodes)) as peer:
            connecting = asyncio.ensure_future(context.connect("127.0.0.1", peer.port, timeout=1000))
            await asyncio.wait_for(peer.answered.wait(), 10)
            # The worker serves the context's other connection while it loads what the peer sent.
            served_meanwhile = 0
            while not connecting.done():
                assert (await asyncio.wait_for(other.echo(text="meanwhile"), 10)).text == "meanwhile"
                served_meanwhile += 1
            with pytest.raises(error, match=text):
                await connecting
        assert served_meanwhile >= served_meanwhile_at_least
        await still_usable(context, server.port, service_schema)

    run(main())


def test_close_during_the_load_of_a_fetched_schema_cancels_the_connect_at_once(context):
    async def main():
        async with AnsweringPeer(schema_of_empty_nodes((1 << 23) - (1 << 12))) as peer:
            connecting = asyncio.ensure_future(context.connect("127.0.0.1", peer.port, timeout=60000))
            await asyncio.wait_for(peer.answered.wait(), 10)
            await asyncio.sleep(0.1)
            context.close()
            with pytest.raises(errors.BaseError) as raised:
                await connecting
            assert str(raised.value) == CANCELLED
            # The worker thread ends: it does not go on loading.
            assert await settled(lambda: len(worker_threads()), 0) == 0

    run(main())


WIDE_FILE, WIDE = 0xD1C4B7A0E5F60001, 0xD1C4B7A0E5F60002


@pytest.fixture(scope="module")
def wide_schema(schema_text, tmp_path_factory):
    """An interface whose schema carries two structs of 65 535 fields each: few nodes, each of
    which takes long to load."""
    source = tmp_path_factory.mktemp("wide") / "wide.capnp"
    lines = [f"@{WIDE_FILE:#x};",
             'using import "/vornak/io/protocol/capnp/reflection/reflection.capnp".Reflection;',
             f"interface Wide @{WIDE:#x} extends(Reflection) {{ get @0 () -> (a :A, b :B); }}"]
    for name in "AB":
        lines += [f"struct {name} {{", *(f"  f{i} @{i} :Void;" for i in range(65535)), "}"]
    source.write_text("\n".join(lines) + "\n")
    return _comms.SchemaLoader(schema_text(source), VERSION).get_interface_schema(WIDE)


async def recorded_schema_answer(port):
    """The answer that the server on `port` gives to getTheSchema, as `answer(question id, ...)` of
    an `AnsweringPeer`, which sends it again at once under the question's id."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(rpc_wire.bootstrap(0))
        writer.write(rpc_wire.CallFrame(rpc_wire.REFLECTION, rpc_wire.GET_THE_SCHEMA, 2, 0).frame(1))
        while True:
            frame, words = await asyncio.wait_for(rpc_wire.read_whole_frame(reader), 60)
            kind, answer_id, _, _ = rpc_wire.question(words)
            if kind == rpc_wire.RETURN and answer_id == 1:
                break
    finally:
        writer.close()
    head = 4 * (struct.unpack_from("<I", frame)[0] + 2 | 1) + 4  # the segment table, padded to words
    body = rpc_wire.target(words, 0)
    answer_at = head + 8 * rpc_wire.target(words, body + 1)
    frame = bytearray(frame)

    def answer(question_id, interface_id, method_id):
        if (interface_id, method_id) != (rpc_wire.REFLECTION, rpc_wire.GET_THE_SCHEMA):
            return rpc_wire.empty_answer(question_id)
        struct.pack_into("<I", frame, answer_at, question_id)
        return bytes(frame)

    return answer


def test_a_schema_that_loads_past_the_deadline_fails_the_connect(context, wide_schema):
    async def main():
        serving = _comms._CapnpContext()
        try:
            server = await serving.listen("127.0.0.1", 0, serving.register_callback(Recorder()), wide_schema)
            answer = await recorded_schema_answer(server.port)
        finally:
            serving.close()
        async with AnsweringPeer(answer) as peer:
            # Sent at once, its two large nodes load in two long steps; the last one ends past the deadline.
            with pytest.raises(errors.BaseError, match=r"^Execution of connection to 127.0.0.1:\d+ took longer "
                                                       r"than 100ms\.$"):
                await asyncio.wait_for(context.connect("127.0.0.1", peer.port, timeout=100), 30)
            client = await asyncio.wait_for(context.connect("127.0.0.1", peer.port, timeout=60000), 60)
            assert "get" in dir(client)

    run(main())


def text_words(text):
    """`text` with its NUL, as the words of a Cap'n Proto text."""
    raw = text.encode() + b"\0"
    raw += bytes(-len(raw) % 8)
    return list(struct.unpack(f"<{len(raw) // 8}Q", raw))


def wide_schema_answer(structs, fields):
    """A reflection answer as a server's loader gives it: the interface WIDE and `structs` structs of
    `fields` Void fields each, every field with its name and type (12 words a field, as schema.capnp
    lays out a Node in 6 data words and 6 pointers, a Field in 3 and 4, a Type in 3 and 1). Built
    once, then sent at once under each question's id."""
    words, payload = rpc_wire.results(0)
    results = words.alloc(1)
    words.struct(payload, results, 0, 1)
    schema = words.alloc(2)
    words.struct(results, schema, 1, 1)
    words.words[schema] = WIDE
    nodes = words.alloc(1 + 12 * (structs + 1))
    words.struct_list(schema + 1, nodes, structs + 1, 6, 6)
    for index in range(structs + 1):
        node = nodes + 1 + 12 * index
        name = f"wide.capnp:{'Wide' if index == 0 else f'S{index}'}"
        words.words[node] = WIDE + index  # id
        words.words[node + 1] = len("wide.capnp:") | (3 if index == 0 else 1) << 32  # interface or struct
        text = text_words(name)
        words.list_at(node + 6, words.alloc(len(text)), 2, len(name) + 1)
        words.words[-len(text):] = text
        if index == 0:
            continue
        tag = words.alloc(1 + 12 * fields)
        words.struct_list(node + 9, tag, fields, 3, 4)
        for field in range(fields):
            at, name_at = tag + 1 + 7 * field, tag + 1 + 7 * fields + 5 * field
            words.words[at] = field  # code order
            words.list_at(at + 3, name_at, 2, len(f"f{field}") + 1)
            words.words[name_at] = text_words(f"f{field}")[0]
            words.struct(at + 5, name_at + 1, 3, 1)  # Void
    frame = bytearray(words.frame())

    def answer(question_id, interface_id, method_id):
        if (interface_id, method_id) != (rpc_wire.REFLECTION, rpc_wire.GET_THE_SCHEMA):
            return rpc_wire.empty_answer(question_id)
        struct.pack_into("<I", frame, 8 + 8 * 3, question_id)  # the return's answer id
        return bytes(frame)

    return answer


def test_a_connect_whose_deadline_passes_while_its_schema_loads_fails_at_the_next_turn(context):
    answer = wide_schema_answer(2, 65535)  # 12 MiB: loaded in two long turns, a struct each

    async def connecting(port, timeout):
        started = time.perf_counter()
        try:
            await asyncio.wait_for(context.connect("127.0.0.1", port, timeout=timeout), 60)
            return time.perf_counter() - started, None
        except errors.BaseError as error:
            return time.perf_counter() - started, error

    async def main():
        async with AnsweringPeer(answer) as peer:
            loads = [await connecting(peer.port, 60000) for _ in range(3)]
            assert all(error is None for _, error in loads), loads
            # The deadline passes while the first struct loads, and the connect fails once that turn
            # ends. Going on with the second struct, as a race against the loop's timer does, takes
            # about the whole load. Each try is held against a whole load just before it, and the
            # median decides, so that a busy machine slowing a few of them does not.
            timeout = max(1, int(min(took for took, _ in loads) * 1000 / 4))
            shares = []
            for _ in range(5):
                whole, error = await connecting(peer.port, 60000)
                assert error is None, error
                took, error = await connecting(peer.port, timeout)
                assert re.fullmatch(rf"Execution of connection to 127.0.0.1:\d+ took longer than {timeout}ms\.",
                                    str(error)), error
                shares.append(took / whole)
            assert sorted(shares)[2] < 0.8, shares

    run(main(), timeout=120)


@pytest.fixture(scope="session")
def amplifier_schema(schema_text):
    return _comms.SchemaLoader(schema_text("amplifier.capnp"), VERSION).get_interface_schema(AMPLIFIER)


def test_an_answer_that_reads_as_gigabytes_fails_and_leaves_the_client_usable(context, amplifier_schema):
    async def main():
        async with AnsweringPeer(amplified) as peer:
            client = await context.connect("127.0.0.1", peer.port, timeout=5000, schema=amplifier_schema)
            await once_settled(workers=1)
            memory = rss()
            # Results with a capability are copied as they arrive: the copy is cut off.
            with pytest.raises(errors.BadRequestError, match="traversal limit"):
                await asyncio.wait_for(client.pairWithCapability(), 20)
            # Results read in place are cut off where they are read.
            pairs = await asyncio.wait_for(client.pairs(), 20)
            with pytest.raises(errors.BadRequestError, match="traversal limit"):
                len(pairs.pairs)
            assert rss() - memory < RSS_SLACK, (rss() - memory) >> 20
            # Read a few levels deep, the same answer is an ordinary one.
            answer = await asyncio.wait_for(client.pair(), 20)
            assert answer.pair.left.right.left.right.left is not None

    run(main())


def test_an_answer_beyond_the_default_reader_limit_is_read_whole_in_place_and_copied(context, service_schema):
    samples = 9 << 20  # 72 MiB: more than Cap'n Proto reads by default

    def large(question_id, interface_id, method_id):
        words, payload = rpc_wire.results(question_id)
        if method_id == 1:  # echo: (text, samples)
            results = words.alloc(2)
            words.struct(payload, results, 0, 2)
            words.float64_list(results + 1, samples)
        return words.frame()

    async def main():
        async with AnsweringPeer(large) as peer:
            client = await context.connect("127.0.0.1", peer.port, timeout=5000, schema=service_schema)
            reply = await asyncio.wait_for(client.echo(), 30)
            assert len(reply.samples) == samples and not np.asarray(reply.samples).any()
            reply.text = "written"  # the first write copies the answer into a message of its own
            assert reply.text == "written" and len(reply.samples) == samples

    run(main(), timeout=60)


# ---------------------------------------------------------------------------------------------------
# Clients that call and do not read: a served connection holds what its bounds allow, no more


CALL_BYTES = 1 << 20
CALLS = 400  # more than the calls a connection takes at once (128), and than every socket buffer holds
CONNECTION_HOLDS = (256 + 32) << 20  # the bound of what the calls hold, and the socket buffers


@pytest.mark.parametrize("answering", [True, False], ids=["answers-never-read", "calls-never-answered"])
def test_a_client_that_calls_and_does_not_read_stops_being_read_and_loses_nothing(context, served, answering):
    released = asyncio.Event()

    async def serve(interface_id, method_index, params, fulfiller):
        if not answering:
            await released.wait()
        fulfiller.fulfill(params)

    async def main():
        server = await context.listen("127.0.0.1", 0, serve, served)
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(rpc_wire.bootstrap(0))
        call = rpc_wire.CallFrame(SERVED, 0, 2, CALL_BYTES // 8)
        sent, stalled = 0, False
        try:
            for question_id in range(1, CALLS + 1):
                frame = call.frame(question_id)
                writer.write(frame)
                try:
                    await asyncio.wait_for(writer.drain(), 2)
                except asyncio.TimeoutError:
                    stalled = True  # the server no longer reads
                    break
                sent += len(frame)
            assert stalled, "the server read every call"
            assert sent <= CONNECTION_HOLDS, sent >> 20
            # Read the answers, answer what was held: the rest is read and answered too.
            released.set()
            answers = asyncio.ensure_future(count_answers(reader, CALLS + 1))
            for question_id in range(question_id + 1, CALLS + 1):
                writer.write(call.frame(question_id))
                await asyncio.wait_for(writer.drain(), 20)
            assert await asyncio.wait_for(answers, 60) == CALLS + 1
        finally:
            writer.close()
            server.close()

    async def count_answers(reader, expected):
        answered = set()
        while len(answered) < expected:
            kind, answer_id, _, _ = rpc_wire.question(await rpc_wire.read_frame(reader))
            if kind == rpc_wire.RETURN:
                answered.add(answer_id)
        return len(answered)

    run(main(), timeout=120)


# ---------------------------------------------------------------------------------------------------
# Calls whose callbacks call back their caller: a served connection past its bounds still reads the
# answers that its calls wait for, and refuses the caller's new calls meanwhile


# Stated in the README's limits section.
REFUSED_AT_CALLS = ("was refused: its connection holds 128 calls not yet answered, the limit, while the server "
                    "waits for answers from the caller.")
REFUSED_AT_BYTES = "was refused: the calls of its connection and the answers not yet written hold "
BYTES_LIMIT = "bytes, past the limit of 268435456, while the server waits for answers from the caller."


def assert_answered_or_refused(outcomes, answered_at_least):
    """Each outcome is an answer (1, what the listener saw) or the refusal of a connection past a bound."""
    answered = outcomes.count(1)
    for outcome in outcomes:
        if outcome != 1:
            assert isinstance(outcome, errors.OverwhelmedError), outcome
            text = str(outcome)
            assert REFUSED_AT_CALLS in text or (REFUSED_AT_BYTES in text and BYTES_LIMIT in text), text
    assert answered >= answered_at_least, (answered, len(outcomes))
    return answered


async def notify(interface_id, method_index, params, fulfiller):
    fulfiller.fulfill(seen=len(params.text))


async def call_back_and_answer(params, fulfiller):
    reply = await params.listener.notify(text=params.text[:1])
    fulfiller.fulfill(seen=reply.seen)


async def relayed(ctx, client, calls, text):
    """`calls` relays at once, each with a listener of its own; what each ended with, or a failure of
    the test if any is still waiting after a generous while."""
    futures = [asyncio.ensure_future(client.relay(listener=ctx.register_callback(notify), text=text))
               for _ in range(calls)]
    done, waiting = await asyncio.wait(futures, timeout=60)
    for future in waiting:
        future.cancel()
    assert not waiting, f"{len(waiting)} of {calls} calls still waiting"
    return [future.exception() or future.result().seen for future in futures]


# The calls that fit within the bounds: 128 calls, or as many as hold 256 MiB when each holds its
# message, the copy of its parameters and 20 KiB.
@pytest.mark.parametrize("calls, text_bytes, answered_at_least",
                         [(128, 1, 128), (200, 1, 128), (40, 4 << 20, 31)],
                         ids=["128-calls", "200-calls", "40-calls-of-4MiB"])
def test_calls_that_call_back_their_caller_are_answered_or_refused_never_left_waiting(context, served, calls,
                                                                                       text_bytes,
                                                                                       answered_at_least):
    async def main():
        server = await context.listen("127.0.0.1", 0, Recorder(relay=call_back_and_answer), served)
        client = await context.connect("127.0.0.1", server.port, schema=served)
        outcomes = await relayed(context, client, calls, "x" * text_bytes)
        assert_answered_or_refused(outcomes, answered_at_least)
        # The connection serves on as before.
        assert (await asyncio.wait_for(client.echo(text="after"), 10)).text == "after"
        assert (await relayed(context, client, 1, "x")) == [1]

    run(main(), timeout=120)


# A burst of plain calls while one call's callback awaits the caller (a subscription): past the bound
# the server refuses, and nothing of a refusal waits for the caller's later messages, so the burst
# costs only refusals, never the connection.
BURST = 10_000


def test_a_burst_of_calls_while_the_server_awaits_its_caller_costs_only_refusals(context, served):
    async def main():
        called, release = asyncio.Event(), asyncio.Event()

        async def subscriber(interface_id, method_index, params, fulfiller):
            called.set()
            await release.wait()
            fulfiller.fulfill(seen=7)

        server = await context.listen("127.0.0.1", 0, Recorder(relay=call_back_and_answer), served)
        client = await context.connect("127.0.0.1", server.port, schema=served)
        subscription = asyncio.ensure_future(client.relay(listener=context.register_callback(subscriber), text="s"))
        await asyncio.wait_for(called.wait(), 30)
        futures = [asyncio.ensure_future(client.echo(text="x")) for _ in range(BURST)]
        done, waiting = await asyncio.wait(futures, timeout=120)
        assert not waiting, f"{len(waiting)} of {BURST} calls still waiting"
        outcomes = [future.exception() or (future.result().text == "x") for future in futures]
        assert_answered_or_refused(outcomes, 1)
        release.set()
        assert (await asyncio.wait_for(subscription, 30)).seen == 7
        assert (await asyncio.wait_for(client.echo(text="after"), 10)).text == "after"

    run(main(), timeout=300)


def test_a_raw_peer_s_burst_of_calls_while_the_server_awaits_it_costs_only_refusals_that_need_no_finish(
        context, served):
    """The peer never sends a Finish: each refusal tells it that none is needed."""

    async def call_back(params, fulfiller):  # the peer's relay carries no text
        fulfiller.fulfill(seen=(await params.listener.notify(text="s")).seen)

    async def main():
        server = await context.listen("127.0.0.1", 0, Recorder(relay=call_back), served)
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(rpc_wire.bootstrap(0) + rpc_wire.call_passing_capability(SERVED, 1, 1, 0))
        while True:  # the server calls the listener of the relay, and waits for its answer
            kind, called_back, _, _ = rpc_wire.question(await asyncio.wait_for(rpc_wire.read_frame(reader), 30))
            if kind == rpc_wire.CALL:
                break
        echo = rpc_wire.CallFrame(SERVED, 0, 2, 0)
        writer.write(b"".join(echo.frame(question_id) for question_id in range(2, BURST + 2)))
        answered, refused = set(), set()

        async def read_returns():
            while len(answered) + len(refused) < BURST + 1:
                words = await rpc_wire.read_frame(reader)
                kind = rpc_wire.question(words)[0]
                assert kind != rpc_wire.ABORT, rpc_wire.frame_bytes(words)
                if kind != rpc_wire.RETURN:
                    continue
                answer_id, failed, no_finish_needed = rpc_wire.returned(words)
                if answer_id == 0:
                    continue  # the bootstrap's
                if failed:
                    assert REFUSED_AT_CALLS.encode() in rpc_wire.frame_bytes(words), rpc_wire.frame_bytes(words)
                    assert no_finish_needed
                    refused.add(answer_id)
                else:
                    answered.add(answer_id)
                if len(answered) + len(refused) == BURST + 1 - (1 not in answered):
                    writer.write(rpc_wire.empty_answer(called_back))  # the subscription's answer, at last

        await asyncio.wait_for(read_returns(), 120)
        assert answered | refused == set(range(1, BURST + 2)) and not answered & refused
        assert 1 in answered, "the subscription was not answered"
        writer.close()

    run(main(), timeout=300)


# ---------------------------------------------------------------------------------------------------
# Interpreter exit with work still open


OUT_OF_MEMORY = """
    import asyncio, os, resource
    import numpy as np
    from vornak.comms import _comms, errors
    from vornak.comms._comms import serialize
    schema = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({served})
    values = _comms.SchemaLoader({values!r}, {version!r})
    TOO_MANY = 1 << 28  # samples: 2 GiB of Float64
    buffer = np.zeros(TOO_MANY)  # address space only: never touched
    seen = {{}}

    def outcome(name, run):
        try:
            run()
            seen[name] = "no error"
        except Exception as error:
            seen[name] = f"{{type(error).__name__}}: {{error}}"

    async def serve(interface_id, method_index, params, fulfiller):
        if interface_id != {served}:
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")
        elif params.text in ("answer", "answer-buffer"):
            samples = range(TOO_MANY) if params.text == "answer" else buffer
            outcome(params.text, lambda: fulfiller.fulfill(samples=samples))
            fulfiller.reject(_comms.Fulfiller.OVERLOADED, "no memory for the answer")
        else:
            fulfiller.fulfill(params)

    async def call(name, client, **arguments):
        try:
            await asyncio.wait_for(client.echo(**arguments), 30)
            seen[name] = "no error"
        except Exception as error:
            seen[name] = f"{{type(error).__name__}}: {{error}}"

    async def main():
        context = _comms._CapnpContext()
        server, client = await context.create_pipe(context.register_callback(serve), schema)
        deep = _comms.DynamicStruct(values, {deep}, rows=[[0.0]])
        # From here on the process may take 512 MiB more address space: far less than 2 GiB.
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), resource.RLIM_INFINITY))
        await call("arguments", client, samples=range(TOO_MANY))  # the worker converts them
        await call("arguments-buffer", client, samples=buffer)
        await call("answer-seen-by-the-client", client, text="answer")
        await call("answer-buffer-seen-by-the-client", client, text="answer-buffer")
        for name, samples in [("", range(TOO_MANY)), ("-buffer", buffer)]:
            outcome("to_packed_capnp" + name, lambda: serialize.to_packed_capnp({{"samples": samples}}, values, {deep}))
            outcome("to_json" + name, lambda: serialize.to_json({{"samples": samples}}, values, {deep}))
            outcome("from_dict" + name, lambda: serialize.from_dict({{"samples": samples}}, values, {deep}))
            outcome("constructor" + name, lambda: _comms.DynamicStruct(values, {deep}, samples=samples))
            outcome("attribute" + name, lambda: setattr(deep, "samples", samples))
            outcome("item" + name, lambda: deep.__setitem__("samples", samples))
            outcome("list-element" + name, lambda: deep.rows.__setitem__(0, samples))
        outcome("init", lambda: deep.init_samples(TOO_MANY))
        await call("next", client, text="next")
        for name, text in sorted(seen.items()):
            print(f"{{name}}|{{text}}", flush=True)
        context.close()

    asyncio.run(main())
    """

SEGMENT = r"MemoryError: Out of memory: a message segment of (\d+) words \((\d+) bytes\) could not be allocated\."


@pytest.mark.skipif(SANITIZED, reason="the sanitizer aborts an allocation that fails")
def test_running_out_of_memory_raises_memory_error_naming_what_could_not_be_allocated_on_every_road(schema_text):
    """Each road once with a Python iterable, whose copy Python cannot make, and once with an array,
    for which the message cannot take a segment. The call fails alone: the next one is served, and a
    `fulfill` that fails leaves its call open for a `reject`."""
    script = textwrap.dedent(OUT_OF_MEMORY).format(schema=schema_text("serving.capnp"), version=VERSION,
                                                   values=schema_text("values.capnp"), served=SERVED, deep=DEEP)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = dict(line.split("|", 1) for line in done.stdout.splitlines())
    copy = "MemoryError: Out of memory: no room for a copy of the items given for {} (range)."
    expected = {
        "arguments": copy.format("samples"),
        "answer": copy.format("samples"),
        "answer-seen-by-the-client": "OverwhelmedError: remote exception: no memory for the answer",
        "answer-buffer-seen-by-the-client": "OverwhelmedError: remote exception: no memory for the answer",
        "list-element": copy.format("list element 0"),
        "next": "no error",
        **{road: copy.format("samples") for road in ("to_packed_capnp", "to_json", "from_dict", "constructor",
                                                     "attribute", "item")},
    }
    segments = ["arguments-buffer", "answer-buffer", "init",
                *(f"{road}-buffer" for road in ("to_packed_capnp", "to_json", "from_dict", "constructor",
                                                "attribute", "item", "list-element"))]
    assert seen.keys() == expected.keys() | set(segments), done.stdout + done.stderr
    assert {road: seen[road] for road in expected} == expected
    for road in segments:
        words, size = re.fullmatch(SEGMENT, seen[road], re.DOTALL).groups()
        assert int(words) > 1 << 28 and int(size) == 8 * int(words), (road, seen[road])


VALUE_OUT_OF_MEMORY = """
    import asyncio, os, resource
    from vornak.comms import _comms
    from vornak.comms._comms import serialize
    loader = _comms.SchemaLoader({schema!r}, {version!r})
    schema = loader.get_interface_schema({served})
    LARGE = 48 << 20
    started, release = asyncio.Event(), asyncio.Event()
    seen = {{}}

    async def serve(interface_id, method_index, params, fulfiller):
        if interface_id != {served}:
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")
            return
        if params.value.tag == 1:
            started.set()
            await release.wait()
        fulfiller.fulfill(params)  # reads every field of the parameters

    def limited(spare):
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (spare << 20), resource.RLIM_INFINITY))

    def unlimited():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def outcome(name, spare, run):
        limited(spare)
        try:
            run()
            seen[name] = "no error"
        except Exception as error:
            seen[name] = f"{{type(error).__name__}}: {{error}}"
        unlimited()

    async def main():
        context = _comms._CapnpContext()
        server, client = await context.create_pipe(serve, schema)
        data = {{"outer": {{"data": b"d" * LARGE}}}}
        with_data = await client.grouped(value=data)
        with_text = await client.grouped(value={{"outer": {{"text": "t" * LARGE}}}})
        root = _comms.DynamicStruct(loader, {grouped}, **data)
        json = serialize.to_json(data, loader, {grouped})
        packed = root.to_packed_capnp()
        held = asyncio.ensure_future(client.grouped(value={{"tag": 1, **data}}))
        await started.wait()
        del data
        # Room for small objects, not for a copy of the large value; the text of `str()` gets room
        # for one step of the two that make it.
        outcome("data", 24, lambda: with_data.value.outer.data)
        outcome("text", 24, lambda: with_text.value.outer.text)
        outcome("str", 150, lambda: str(with_data.value))
        outcome("to_json", 150, root.to_json)
        outcome("to_packed_capnp", 24, root.to_packed_capnp)
        outcome("from_json", 24, lambda: serialize.from_json(json, loader, {grouped}))
        outcome("from_packed_capnp", 24, lambda: serialize.from_packed_capnp(packed, loader, {grouped}))
        limited(24)
        release.set()
        try:
            await asyncio.wait_for(held, 30)
            seen["fulfill-seen-by-the-caller"] = "no error"
        except Exception as error:
            seen["fulfill-seen-by-the-caller"] = f"{{type(error).__name__}}: {{error}}"
        unlimited()
        print("next", (await client.grouped(value={{"outer": {{"text": "next"}}}})).value.outer.text, flush=True)
        for name, text in sorted(seen.items()):
            print(f"{{name}}|{{text}}", flush=True)
        context.close()

    asyncio.run(main())
    """


@pytest.mark.skipif(SANITIZED, reason="the sanitizer aborts an allocation that fails")
def test_running_out_of_memory_for_the_python_object_of_a_value_raises_memory_error_naming_it(schema_text):
    """A 48 MiB field read, or a large value turned into text or bytes, while the process has far
    less to spare: `MemoryError` that names what Python could not make, on every road, and a served
    function that fails so fails its call for lack of memory, not for its request."""
    script = textwrap.dedent(VALUE_OUT_OF_MEMORY).format(schema=schema_text("serving.capnp"), version=VERSION,
                                                         served=SERVED, grouped=GROUPED)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("next next\n"), done.stdout + done.stderr
    seen = dict(line.split("|", 1) for line in done.stdout.splitlines()[1:])
    data = "MemoryError: Out of memory: no room for a bytes object of 50331648 bytes for field data."
    text = "MemoryError: Out of memory: no room for the text of a Grouped struct."
    sized = {
        "to_packed_capnp": (r"no room for the packed bytes of a message of (\d+) words\.", 6 << 20),
        "from_json": (r"no room for the message read from (\d+) bytes of JSON text\.", 96 << 20),
        "from_packed_capnp": (r"no room for the message read from (\d+) packed bytes\.", 48 << 20),
    }
    assert seen == {
        "data": data,
        "text": "MemoryError: Out of memory: no room for a str of 50331648 bytes of UTF-8 for field text.",
        "str": text,
        "to_json": text,
        **{road: seen[road] for road in sized},
        "fulfill-seen-by-the-caller": "OverwhelmedError: remote exception: " + data,
    }, done.stdout + done.stderr
    for road, (pattern, least) in sized.items():
        size = re.fullmatch("MemoryError: Out of memory: " + pattern, seen[road])
        assert size and int(size[1]) > least, (road, seen[road])


BURST_OUT_OF_MEMORY = """
    import asyncio, os, resource
    from vornak.comms import _comms
    schema = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({served})

    async def echo(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill(params)

    async def main():
        context = _comms._CapnpContext()
        servers = []

        async def open_client():
            if {port} == 0:  # serves itself, over a pipe
                server, client = await context.create_pipe(echo, schema)
                servers.append(server)
                return client
            return await context.connect("127.0.0.1", {port}, schema=schema)

        client = await open_client()
        subscription = asyncio.ensure_future(client.echo(text="hold")) if {subscribe} else None
        assert (await client.echo(text="ready")).text == "ready"
        # From here on the process may take 24 MiB more address space: far less than the burst wants.
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (24 << 20), resource.RLIM_INFINITY))
        calls = [asyncio.ensure_future(client.echo(text="x")) for _ in range({calls})]
        # Without a timeout of its own: one lost wake-up leaves it waiting for good.
        await asyncio.gather(*calls, return_exceptions=True)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print("pending", sum(not call.done() for call in calls), flush=True)
        print("answered", sum(call.exception() is None and call.result().text == "x" for call in calls), flush=True)
        for error in sorted({{type(call.exception()).__name__ for call in calls if call.exception() is not None}}):
            print("failed with", error, flush=True)
        for text in sorted({{str(call.exception()) for call in calls if isinstance(call.exception(), MemoryError)}}):
            print("said", text, flush=True)
        try:
            print("then", (await client.echo(text="then")).text, flush=True)
        except Exception as error:
            print("then", type(error).__name__, flush=True)
        again = await open_client()
        print("again", (await again.echo(text="again")).text, flush=True)
        context.close()

    asyncio.run(main())
    """


PYTHON_GAVE_UP = "Fatal Python error: _PyErr_NormalizeException: Cannot recover from MemoryErrors"


async def python_child(script, timeout=120):
    """Runs `script` in a child interpreter with this one's import path: its exit status (None for
    one killed after `timeout` seconds, which a hang would be) and its standard output and error."""
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(child.communicate(), timeout)
    except asyncio.TimeoutError:
        child.kill()
        out, err = await child.communicate()
        return None, out.decode(), err.decode()
    return child.returncode, out.decode(), err.decode()


@pytest.mark.skipif(SANITIZED, reason="the sanitizer aborts an allocation that fails")
@pytest.mark.parametrize("road, subscribe, calls, runs", [
    ("tcp", False, 5000, 1), ("tcp", True, 5000, 1), ("pipe", False, 5000, 1), ("tcp", True, 10000, 4),
    ("pipe", False, 10000, 10)],
    ids=["tcp", "tcp with a subscription outstanding", "create_pipe serving itself",
         "tcp with a subscription outstanding, more than the memory holds, 4 runs",
         "create_pipe serving itself, more than the memory holds, 10 runs"])
def test_a_client_short_of_memory_in_a_burst_of_calls_fails_some_and_lives(schema_text, served, road, subscribe, calls,
                                                                           runs):
    """Thousands of calls at once with 24 MiB to spare: each is answered or fails with an error, none
    is left pending or waiting for a wake-up that never comes, and the connection (or, for a pipe
    whose own server sees the questions its client left open, the next pipe), the context and the
    process go on. Runs of one burst go at once."""

    async def main():
        context = _comms._CapnpContext()
        release = asyncio.Event()

        async def hold(params, fulfiller):
            if params.text == "hold":
                await release.wait()
            fulfiller.fulfill(params)

        try:
            server = await context.listen("127.0.0.1", 0, context.register_callback(Recorder(echo=hold)), served)
            script = textwrap.dedent(BURST_OUT_OF_MEMORY).format(
                schema=schema_text("serving.capnp"), version=VERSION, served=SERVED, calls=calls,
                port=server.port if road == "tcp" else 0, subscribe=subscribe)
            ended = await asyncio.gather(*(python_child(script) for _ in range(runs)))
            release.set()
            return ended
        finally:
            context.close()

    # The pipe closed by its own server fails what its client sends later.
    closed = {"DisconnectError"} if road == "pipe" and calls > 5000 else set()
    ended = run(main(), timeout=300)
    # Python itself may end a process that cannot make an exception object, as the README says; a
    # hang is never excused.
    lived = [(returncode, out, err) for returncode, out, err in ended if PYTHON_GAVE_UP not in err]
    assert lived, ended
    for returncode, out, err in lived:
        assert returncode == 0, (out, err[-3000:])
        seen = out.splitlines()
        assert seen[:1] == ["pending 0"], out
        answered = int(seen[1].split()[1])
        errors_seen = {line.removeprefix("failed with ") for line in seen[2:-2] if line.startswith("failed with ")}
        assert answered > 0 or closed, out  # a closed pipe may have answered none
        assert errors_seen <= {"MemoryError", "BaseError", "OverwhelmedError"} | closed, out
        # Each lack of memory names what it could not do: never the allocator's "std::bad_alloc".
        said = [line for line in seen[2:-2] if line.startswith("said ")]
        assert all(re.fullmatch(r"said Out of memory: .+\.", line) for line in said), out
        assert seen[-2].split()[1] in {"then"} | closed and seen[-1] == "again again", out


LARGE_ANSWERS_OUT_OF_MEMORY = """
    import asyncio, os, re, resource
    from vornak.comms import _comms
    schema = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({served})
    LARGE = "x" * (8 << 20)

    async def serve(interface_id, method_index, params, fulfiller):
        if (interface_id, method_index) != ({served}, 0):
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served here")
        else:
            fulfiller.fulfill(text=LARGE if params.text == "large" else params.text)

    async def main():
        context = _comms._CapnpContext()
        if {port} == 0:  # serves itself, over a pipe
            server, client = await context.create_pipe(serve, schema)
        else:
            client = await context.connect("127.0.0.1", {port}, schema=schema)
        assert (await client.echo(text="ready")).text == "ready"
        # From here on the process may take 24 MiB more address space: room for about two answers.
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (24 << 20), resource.RLIM_INFINITY))
        calls = [asyncio.ensure_future(client.echo(text="large")) for _ in range(20)]
        done, pending = await asyncio.wait(calls, timeout=120)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print("pending", len(pending), flush=True)
        outcomes = {{"answered" if call.exception() is None and call.result().text == LARGE
                     else re.sub(r"\\d+", "N", f"{{type(call.exception()).__name__}}: {{call.exception()}}")
                     for call in done}}
        for outcome in sorted(outcomes):
            print(outcome, flush=True)
        print("then", (await client.echo(text="then")).text, flush=True)
        context.close()

    asyncio.run(main())
    """

UNALLOCATED_ANSWER = "MemoryError: Out of memory: an answer of N bytes could not be allocated."
# How a peer's failure for lack of memory reads: the module's words, or the system's in KJ's report.
LACK_OF_MEMORY = re.compile("Out of memory|Cannot allocate memory")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer aborts an allocation that fails")
@pytest.mark.parametrize("road", ["tcp", "pipe"], ids=["tcp", "create_pipe serving itself"])
def test_large_answers_to_a_client_short_of_memory_fail_alone_and_leave_its_connection_serving(schema_text, served,
                                                                                                road):
    """20 answers of 8 MiB with 24 MiB to spare: each is answered or fails with `MemoryError` naming
    the answer, and the connection answers the next call. Over a pipe the server shares the
    process's memory, and may fail an answer it cannot build first."""

    async def main():
        context = _comms._CapnpContext()

        async def large(params, fulfiller):
            fulfiller.fulfill(text="x" * (8 << 20) if params.text == "large" else params.text)

        try:
            server = await context.listen("127.0.0.1", 0, context.register_callback(Recorder(echo=large)), served)
            script = textwrap.dedent(LARGE_ANSWERS_OUT_OF_MEMORY).format(
                schema=schema_text("serving.capnp"), version=VERSION, served=SERVED,
                port=server.port if road == "tcp" else 0)
            return await python_child(script)
        finally:
            context.close()

    returncode, out, err = run(main(), timeout=300)
    assert returncode == 0, err[-3000:]
    seen = out.splitlines()
    assert seen[0] == "pending 0" and seen[-1] == "then then", out
    outcomes = set(seen[1:-1])
    # Over a pipe, the server's own failures for lack of memory, in the same process, are the callers' too.
    servers = {outcome for outcome in outcomes if road == "pipe" and LACK_OF_MEMORY.search(outcome)}
    assert outcomes - servers <= {"answered", UNALLOCATED_ANSWER}, out


SERVER_OUT_OF_MEMORY = """
    import asyncio, os, resource, sys
    from vornak.comms import _comms
    schema = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({served})

    async def main():
        context = _comms._CapnpContext()
        release = asyncio.Event()

        async def serve(interface_id, method_index, params, fulfiller):
            if (interface_id, method_index) != ({served}, 0):
                fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served here")
                return
            if params.text == "release":
                release.set()
            elif params.text == "hold":
                await release.wait()
            fulfiller.fulfill(text=params.text)

        server = await context.listen("127.0.0.1", 0, serve, schema)
        # From here on the process may take 24 MiB more address space: room for a few held calls.
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + (24 << 20), resource.RLIM_INFINITY))
        print(server.port, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        context.close()

    asyncio.run(main())
    """


@pytest.mark.skipif(SANITIZED, reason="the sanitizer aborts an allocation that fails")
def test_a_server_short_of_memory_refuses_the_calls_it_cannot_hold_and_keeps_the_connection(schema_text, served):
    """64 calls of 1 MiB that the server holds, with 24 MiB to spare: those it cannot hold are refused
    as overwhelmed, the others are answered once released, and the same connection answers the
    next call."""

    async def main():
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c",
            textwrap.dedent(SERVER_OUT_OF_MEMORY).format(schema=schema_text("serving.capnp"), version=VERSION,
                                                         served=SERVED),
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        context = _comms._CapnpContext()
        try:
            port = int(await child.stdout.readline())
            client = await context.connect("127.0.0.1", port, schema=served)
            calls = [asyncio.ensure_future(client.echo(text="hold", samples=np.zeros(1 << 17))) for _ in range(64)]
            # Sent after them, so read after each was held or refused.
            released = await asyncio.ensure_future(client.echo(text="release"))
            done, pending = await asyncio.wait(calls, timeout=120)
            errors_seen = {type(call.exception()).__name__ for call in done if call.exception() is not None}
            refused = [str(call.exception()) for call in done if call.exception() is not None]
            return released.text, len(pending), errors_seen, refused, (await client.echo(text="then")).text
        finally:
            context.close()
            child.stdin.close()
            await child.wait()

    released, pending, errors_seen, refused, then = run(main(), timeout=300)
    assert (released, pending, then) == ("release", 0, "then"), refused[:3]
    assert refused and errors_seen == {"OverwhelmedError"}, refused[:3]
    assert all(LACK_OF_MEMORY.search(text) for text in refused), refused


EXIT_PREAMBLE = """
    import asyncio, sys, threading, time
    from vornak.comms import _comms
    loader = _comms.SchemaLoader({schema!r}, {version!r})
    schema = loader.get_interface_schema({service})
    """

EXITS = {
    # Live contexts, one with a connection, and calls that the paused server never answers.
    "pending-calls": """
        kept = []

        async def main():
            kept.append(_comms._CapnpContext())
            context = _comms._CapnpContext()
            client = await context.connect("127.0.0.1", {port}, schema=schema)
            print("ready", flush=True)
            sys.stdin.readline()  # the server is paused now
            kept.extend([context, client, [client.echo(text=str(i)) for i in range(100)]])

        asyncio.run(asyncio.wait_for(main(), 30))
        """,
    # A Python server whose callbacks wait when the interpreter goes; the loop is left running.
    "served-calls-waiting": """
        kept = []
        started = []

        async def serve(interface_id, method_index, params, fulfiller):
            if interface_id != {service}:
                fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")
                return
            started.append(fulfiller)
            await asyncio.Event().wait()

        async def main():
            context = _comms._CapnpContext()
            server, client = await context.create_pipe(serve, schema)
            kept.extend([context, server, client, [client.ping() for _ in range(10)]])
            while len(started) < 10:
                await asyncio.sleep(0.01)
            print("ready", flush=True)
            sys.stdin.readline()

        loop = asyncio.new_event_loop()
        loop.run_until_complete(asyncio.wait_for(main(), 30))
        """,
    # Calls posted to a loop that never runs again: the interpreter goes before they start.
    "served-calls-posted": """
        kept = []

        async def serve(interface_id, method_index, params, fulfiller):
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")

        async def main():
            context = _comms._CapnpContext()
            server, client = await context.create_pipe(serve, schema)
            kept.extend([context, server, client, [client.ping() for _ in range(10)]])
            await asyncio.sleep(0)  # the calls go to the worker
            time.sleep(0.5)  # the loop stays blocked while the worker posts them
            print("ready", flush=True)
            sys.stdin.readline()

        loop = asyncio.new_event_loop()
        loop.run_until_complete(asyncio.wait_for(main(), 30))
        """,
    # The worker runs user code that never returns: closing waits two seconds and detaches it.
    "detached-worker": """
        kept = []
        entered = threading.Event()

        class Stuck:
            def __index__(self):
                entered.set()
                time.sleep(3600)

        async def main():
            context = _comms._CapnpContext()
            client = await context.connect("127.0.0.1", {port}, schema=schema)
            kept.extend([context, client, client.counter(start=Stuck())])
            await asyncio.to_thread(entered.wait, 20)
            print("ready", flush=True)
            sys.stdin.readline()

        asyncio.run(asyncio.wait_for(main(), 30))
        """,
}


def exiting_program(body, schema_text, port):
    """A Python program of `EXIT_PREAMBLE` and `body`, run with pipes for its standard streams, whose
    interpreter exits with work of the module still open: the sanitizers' leak checks are off for it
    (a worker whose context a stopped daemon thread holds ends without being joined)."""
    script = (textwrap.dedent(EXIT_PREAMBLE) + textwrap.dedent(body)).format(
        schema=schema_text("test_service.capnp"), version=VERSION, service=TEST_SERVICE, port=port)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    env["TSAN_OPTIONS"] = env.get("TSAN_OPTIONS", "") + " report_thread_leaks=0"
    return subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("case", list(EXITS))
def test_interpreter_exit_with_open_work_neither_hangs_nor_crashes(server, paused, schema_text, case):
    # Work still open at exit is abandoned with its coroutine frames (nothing may resume it any more),
    # and a detached worker keeps what it holds: a sanitizer build must not count those as leaks.
    with exiting_program(EXITS[case], schema_text, server.port) as child:
        try:
            while (line := child.stdout.readline()) not in ("ready\n", ""):
                pass  # the log's own announcement
            assert line == "ready\n", child.stderr.read() if child.poll() is not None else ""
            paused()
            out, err = child.communicate("go\n", timeout=30)
        finally:
            child.kill()
    assert child.returncode == 0, err


# Daemon threads that keep calling into the library while the main thread returns: Python ends them
# as it finalizes, wherever they are (closing a context, waiting for a call, serving one, taking an
# answer, converting a value whose own Python code runs), and the program ends as if they were not
# there.
DAEMON_THREADS_AT_EXIT = """
    import os, random
    from vornak.comms import DynamicStruct, errors, serialize

    def contexts(busy):
        try:
            while True:
                _comms._CapnpContext().close()
                busy.set()
        except errors.BaseError:
            pass  # the program's exit came first

    async def echo(interface_id, method_index, params, fulfiller):
        if (interface_id, method_index) != ({service}, 1):
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")
            return
        fulfiller.fulfill(text=params.text)

    async def calling(busy):
        context = _comms._CapnpContext()
        server = await context.listen("127.0.0.1", 0, context.register_callback(echo), schema)
        client = await context.connect("127.0.0.1", server.port, schema=schema)
        while True:
            await client.echo(text="x")
            busy.set()

    def calls(busy):
        try:
            asyncio.run(calling(busy))
        except errors.BaseError:
            pass  # its context closed as the program exits

    class Index:
        # An integer that runs Python code to give its value: Python may end a thread in there.

        def __index__(self):
            return sum(range(100)) - 4943

    ERROR = 0xC4E34E4C517D11D9  # error.capnp's Error, with `code :UInt32`

    def converting(busy):
        while True:
            serialize.to_json({{"code": Index()}}, loader, ERROR)
            value = DynamicStruct(loader, ERROR, code=Index())
            value.code = Index()
            busy.set()

    def exit_while_busy(kinds, log_user):
        if log_user:
            os.environ["USER"] = log_user
            _comms.init_logs()
        started = []
        for kind in kinds:
            started.append(threading.Event())
            threading.Thread(target=globals()[kind], args=(started[-1],), daemon=True).start()
        for busy in started:
            assert busy.wait(30)
        time.sleep(random.uniform(0, 0.2))
    """


@pytest.mark.parametrize("kinds, logs", [
    (["contexts"], False),
    (["calls"], False),
    (["contexts", "calls", "contexts", "calls"], False),
    (["contexts", "calls", "contexts", "calls"], True),
    (["converting"] * 4, False),
], ids=["closing contexts", "calling over listen and connect", "a mix", "a mix, logging",
        "converting values with Python code of their own"])
def test_daemon_threads_inside_the_library_at_exit_end_with_the_program(schema_text, kinds, logs, fresh_user):
    body = DAEMON_THREADS_AT_EXIT + f"exit_while_busy({kinds!r}, {(fresh_user if logs else None)!r})\n"
    programs = [exiting_program(body, schema_text, 0) for _ in range(10)]
    try:
        ended = [program.communicate(timeout=60) + (program.returncode,) for program in programs]
    finally:
        for program in programs:
            program.kill()
    for _, err, returncode in ended:
        assert returncode == 0, err


CLOSED_LOOP_WARNING = "Could not post continuation on asyncio event loop. RuntimeError: Event loop is closed"

PENDING_AT_THE_END_OF_RUN = """
    context = _comms._CapnpContext()
    kept = []

    async def main():
        client = await context.connect("127.0.0.1", {port}, schema=schema)
        print("ready", flush=True)
        sys.stdin.readline()  # the server is paused now
        kept.extend([client, [client.echo(text=str(i)) for i in range(5)]])

    asyncio.run(main())
    print("closed", flush=True)
    sys.stdin.readline()  # the answers have come
    """


def test_each_answer_that_finds_its_loop_closed_is_one_line_on_stderr(server, paused, schema_text):
    """A program keeps its context and client in globals and leaves `asyncio.run` with five calls
    pending, whose answers come once the loop is closed: one warning each, the Python error's own
    text, none of pybind11's account of its stack."""
    # The context lives on in a global as the interpreter goes, with what it holds.
    with exiting_program(PENDING_AT_THE_END_OF_RUN, schema_text, server.port) as child:
        try:
            assert child.stdout.readline() == "ready\n"
            paused()
            child.stdin.write("go\n")
            child.stdin.flush()
            assert child.stdout.readline() == "closed\n"
            server.process.send_signal(signal.SIGCONT)
            watchdog = threading.Timer(30, child.kill)  # should fewer lines come than awaited
            watchdog.start()
            first = [child.stderr.readline() for _ in range(5)]  # as the answers come
            watchdog.cancel()
            _, rest = child.communicate("go\n", timeout=30)
        finally:
            child.kill()
    assert child.returncode == 0, rest
    assert "".join(first + [rest]).splitlines() == [CLOSED_LOOP_WARNING] * 5


SERVED_ON_A_CLOSED_LOOP = """
    context = _comms._CapnpContext()

    async def serve(interface_id, method_index, params, fulfiller):
        fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")

    async def pipe():
        return await context.create_pipe(serve, schema)

    server, client = asyncio.run(pipe())

    async def call():
        try:
            await client.ping()
        except errors.UnimplementedError as error:
            print(error, flush=True)

    asyncio.run(call())
    context.close()
    """


def test_a_served_call_that_finds_its_loop_closed_logs_one_line_per_record(schema_text):
    script = textwrap.dedent(EXIT_PREAMBLE) + "from vornak.comms import errors\n" + textwrap.dedent(
        SERVED_ON_A_CLOSED_LOOP)
    script = script.format(schema=schema_text("test_service.capnp"), version=VERSION, service=TEST_SERVICE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    closed = "The event loop of the server callback is closed."
    assert done.stdout == f"remote exception: {closed}\n"
    assert done.stderr.splitlines() == [CLOSED_LOOP_WARNING, f"Unable to invoke server callback: {closed}"]


# ---------------------------------------------------------------------------------------------------
# Signals. Python raises a signal handler's exception wherever the loop's thread runs Python code, the
# library's own callbacks included: it reaches the program as asyncio lets it out of its callbacks,
# and what the callback was delivering is delivered, for a program that runs its loop again.

SIGNAL_PREAMBLE = """
    import asyncio, signal, types
    from vornak.comms import _comms

    schema = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({served})
    # Python leaves SIGINT ignored when its parent did (a shell's background job): Ctrl-C must reach
    # this program however it was started.
    signal.signal(signal.SIGINT, signal.default_int_handler)


    async def echo(interface_id, method_index, params, fulfiller):
        if (interface_id, method_index) != ({served}, 0):
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")
            return
        interrupt_after(params.text)
        fulfiller.fulfill(text=params.text)
    """

# Serves and calls in one process, one call after the other, until a signal ends it; SIGTERM as a
# service stops.
CALLING_UNTIL_SIGNALLED = """
    def interrupt_after(text):
        pass


    def stop(signum, frame):
        raise SystemExit(3)


    async def main(context):
        server, client = await context.create_pipe(echo, schema)
        print("ready", flush=True)
        while True:
            await client.echo(text="x")


    signal.signal(signal.SIGTERM, stop)
    context = _comms._CapnpContext()
    try:
        asyncio.new_event_loop().run_until_complete(main(context))
    finally:
        context.close()
    """


def signal_script(schema_text, body):
    script = textwrap.dedent(SIGNAL_PREAMBLE) + textwrap.dedent(body)
    return script.format(schema=schema_text("serving.capnp"), version=VERSION, served=SERVED)


def signal_program(script):
    """The command that runs `script` as a parent that ignores SIGINT starts it, as a shell does its
    background jobs: the program puts Python's handler in place itself."""
    ignoring = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                "os.execv(sys.executable, [sys.executable, '-c', sys.argv[1]])")
    return [sys.executable, "-c", ignoring, script]


def signal_env():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # A program stopped mid-call abandons the coroutine frames of its open work, and a context that
    # a global still holds as the interpreter exits is closed but never destroyed, so its ended
    # worker is never joined: a sanitizer build must not count those as leaks, nor change the exit
    # status for them.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    env["TSAN_OPTIONS"] = env.get("TSAN_OPTIONS", "") + " report_thread_leaks=0"
    return env


def ended_after_signals(program, signum, patience=15):
    """(stdout, stderr, status) of `program`, signalled once already, given `patience` seconds to
    end. Python drops a handler's exception raised in a weak reference's callback, which asyncio runs
    as each task ends, and says so: only a program that said so is signalled again."""
    try:
        return program.communicate(timeout=patience) + (program.returncode,)
    except subprocess.TimeoutExpired:
        program.send_signal(signum)
    out, err = program.communicate(timeout=30)
    interrupt = "KeyboardInterrupt" if signum == signal.SIGINT else "SystemExit: 3"
    # Python writes the dropped exception as "KeyboardInterrupt: ", with its empty message.
    assert re.search(rf"Exception ignored in: <function WeakSet\b.*\n(.*\n)*?{interrupt}(: )?\n", err), err
    return out, err, program.returncode


def signalled_programs(script, signum, patience=15):
    """Starts 10 programs of `script`, signals each once it is ready at a moment of its own (the
    programs run their calls meanwhile), and returns how each ended (`ended_after_signals`)."""
    programs = [subprocess.Popen(signal_program(script), env=signal_env(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(10)]
    try:
        for program in programs:
            assert program.stdout.readline() == "ready\n", program.communicate(timeout=30)[1]
        for program in programs:
            time.sleep(random.uniform(0, 0.05))
            program.send_signal(signum)
        return [ended_after_signals(program, signum, patience) for program in programs]
    finally:
        for program in programs:
            program.kill()


@pytest.mark.parametrize("signum, ends", [(signal.SIGINT, -signal.SIGINT), (signal.SIGTERM, 3)],
                         ids=["SIGINT", "SIGTERM raising SystemExit(3)"])
def test_a_signal_ends_a_loop_of_calls_at_once_wherever_it_comes(schema_text, signum, ends):
    ended = signalled_programs(signal_script(schema_text, CALLING_UNTIL_SIGNALLED), signum)
    for _, err, returncode in ended:
        assert returncode == ends, err
        assert "remote exception" not in err, err
        if signum == signal.SIGINT:
            assert "\nKeyboardInterrupt\n" in err, err


# A loop that raises KeyboardInterrupt once, in the next call of the armed method that the library
# makes, as a signal handler would: the served call's task made (at its start, or once the loop has
# queued the task's first step), a callback of the library's posted (a built-in function bound to
# no task or future, as the wake-ups of tasks are), or the wake-up of an answer's awaiter scheduled
# as the answer completes its future (before asyncio queued it or after; or MemoryError there, as
# when the handle cannot be allocated). Armed as the server answers the call "10".
RUN_AGAIN = """
    class Loop(asyncio.SelectorEventLoop):
        armed = None

        def interrupt(self, method):
            if self.armed == method:
                self.armed = None
                raise MemoryError if "memory" in method else KeyboardInterrupt

        def create_task(self, coro, **kwargs):
            self.interrupt("create_task")
            task = super().create_task(coro, **kwargs)
            self.interrupt("create_task, once it queued the task")
            return task

        def call_soon(self, callback, *args, **kwargs):
            answer = args and type(args[0]) is asyncio.Future
            if (isinstance(callback, types.BuiltinFunctionType)
                    and not isinstance(callback.__self__, asyncio.Future)):
                self.interrupt("call_soon")
            if answer:
                self.interrupt("an answer's wake-up")
                self.interrupt("an answer's wake-up, out of memory")
            handle = super().call_soon(callback, *args, **kwargs)
            if answer:
                self.interrupt("an answer's wake-up, once queued")
            return handle


    loop = Loop()
    asyncio.set_event_loop(loop)


    def interrupt_after(text):
        if text == "10":
            loop.armed = {armed!r}


    async def main(client):
        return [(await client.echo(text=str(i))).text for i in range(20)]


    context = _comms._CapnpContext()
    server, client = loop.run_until_complete(context.create_pipe(echo, schema))
    calls = loop.create_task(main(client))
    try:
        loop.run_until_complete(calls)
    except KeyboardInterrupt:
        print("interrupted, calls done:", calls.done())
    answers = loop.run_until_complete(asyncio.wait_for(calls, 10))
    print("answers:", answers == [str(i) for i in range(20)])
    context.close()
    """


@pytest.mark.parametrize("armed", ["create_task", "create_task, once it queued the task", "call_soon",
                                   "an answer's wake-up", "an answer's wake-up, once queued",
                                   "an answer's wake-up, out of memory"])
def test_a_program_that_runs_its_loop_again_after_an_interrupt_gets_its_answers(schema_text, armed):
    """Each awaiter is woken once: a wake-up scheduled twice would resume its task in the middle of
    a later call."""
    script = signal_script(schema_text, RUN_AGAIN.replace("{armed!r}", repr(armed)))
    done = subprocess.run(signal_program(script), env=signal_env(), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    interrupted = "" if "memory" in armed else "interrupted, calls done: False\n"
    assert done.stdout == interrupted + "answers: True\n", done.stderr
    assert done.stderr == ""  # nothing reported: each call served once


# Keeps 64 calls in flight, round after round, until Ctrl-C; then runs its loop again to finish the
# round, as an interrupted notebook cell is run again, and says how it ended: the round finished (or
# its task ended with the interrupt), asyncio itself lost a wake-up (of an awaiter whose answer was
# delivered, or the first step of a served call's task, which then never starts), or answers missing.
RUN_AGAIN_AFTER_CTRL_C = """
    import inspect


    def interrupt_after(text):
        pass


    stopping = False


    async def rounds(client):
        global calls
        while not stopping:
            calls = [asyncio.ensure_future(client.echo(text=str(i))) for i in range(64)]
            assert [answer.text for answer in await asyncio.gather(*calls)] == [str(i) for i in range(64)]
            if not stopping:
                print("ready", flush=True)


    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    context = _comms._CapnpContext()
    server, client = loop.run_until_complete(context.create_pipe(echo, schema))
    task = loop.create_task(rounds(client))
    try:
        loop.run_until_complete(task)
    except KeyboardInterrupt:
        pass
    stopping = True
    loop.run_until_complete(asyncio.wait([task], timeout=10))
    never_started = [other for other in asyncio.all_tasks(loop)
                     if inspect.getcoroutinestate(other.get_coro()) == inspect.CORO_CREATED]
    if task.done():
        print("ended", flush=True)
    elif all(call.done() for call in calls) or never_started:
        print("asyncio lost a wake-up", flush=True)
    else:
        print("answers missing", flush=True)
    context.close()
    """


def test_programs_that_run_their_loop_again_after_ctrl_c_with_64_calls_in_flight_end(schema_text):
    """40 programs, each interrupted at a moment of its own: none waits for an answer that the module
    did not deliver."""
    script = signal_script(schema_text, RUN_AGAIN_AFTER_CTRL_C)
    # Time for a program that waits out its bound of 10 s, under a sanitizer too.
    endings = [ending for _ in range(4) for ending in signalled_programs(script, signal.SIGINT, patience=40)]
    for out, err, returncode in endings:
        assert returncode == 0, err
        # A round's task may also have ended with the error of a call whose served function the
        # interrupt ended, as for any exception there. The interrupt may have come between a "ready"
        # and its line break.
        assert out.endswith(("ended\n", "asyncio lost a wake-up\n")), (out, err)


def test_library_callbacks_dropped_unrun_as_an_error_leaves_their_frame_keep_the_error_and_the_call(context,
                                                                                                    served):
    """Python drops what a frame holds as an exception leaves it, with the exception pending: a loop
    dropped by a program that a signal ends, with the library's callbacks queued on it. Their ends
    must neither clear the exception (Python then raises SystemError "error return without exception
    set") nor lose the call they carried."""

    def drop_raising(held):
        return held.pop(), 1 / 0  # the popped item goes as the error leaves

    async def main():
        _, client = await context.create_pipe(context.register_callback(Recorder()), served)
        loop = asyncio.get_running_loop()
        call = client.echo(text="x")
        # The served call's start is posted to this loop, which this coroutine keeps from running it.
        deadline = time.monotonic() + 10
        while not (posted := [handle for handle in loop._ready
                              if getattr(handle._callback, "__name__", "") == "posted"]):
            assert time.monotonic() < deadline
            time.sleep(0.001)
        held = [[handle._callback for handle in posted]]
        for handle in posted:
            handle.cancel()
        del posted, handle
        with pytest.raises(ZeroDivisionError):
            drop_raising(held)
        assert (await asyncio.wait_for(call, 10)).text == "x"

    run(main())


# ---------------------------------------------------------------------------------------------------
# Hostile peers against a process of its own, under an address-space limit: what one connection
# makes the process hold stays within the bounds the README states, the process lives, and its
# other clients are served meanwhile.


# Stated in the README's limits section.
CALLS_IN_FLIGHT = 128
OPEN_QUESTIONS = 4096
ADDRESS_SPACE = 3 << 30  # what a victim process may map

VICTIM_SERVER = """
    import asyncio, ctypes
    from vornak.comms import _comms

    served = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({served})
    held = []
    answered = 0
    ANSWER = [0.5] * {answer_samples}

    async def serve(interface_id, method_index, params, fulfiller):
        global answered
        try:
            text = params.text
        except Exception:  # the raw calls set none, or something else there
            text = ""
        if interface_id != {served}:
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")
        elif method_index == 1:  # relay: calls back the caller's listener, then answers
            answered += 1
            reply = await params.listener.notify(text="?")
            fulfiller.fulfill(seen=reply.seen)
        elif text == "count":
            fulfiller.fulfill(text=str(len(held) + answered))
        elif text == "trim":  # gives back to the system what the allocator keeps free
            ctypes.CDLL("libc.so.6").malloc_trim(0)
            fulfiller.fulfill(text="trimmed")
        elif text == "release":
            released.set()
            fulfiller.fulfill(text="released")
        elif text == "echo":
            fulfiller.fulfill(params)
        elif {hold}:
            held.append(params)
            await released.wait()  # a callback that returns unanswered fails its call
            fulfiller.fulfill(text="released")
        else:
            answered += 1
            fulfiller.fulfill(samples={answer})

    async def main():
        global released
        released = asyncio.Event()
        context = _comms._CapnpContext()
        server = await context.listen("127.0.0.1", 0, serve, served)
        print(server.port, flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())
    """

VICTIM_CLIENT = """
    import asyncio
    from vornak.comms import _comms

    served = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({served})

    async def main():
        context = _comms._CapnpContext()
        client = await context.connect("127.0.0.1", {port}, schema=served)
        print("connected", flush=True)
        try:
            await client.echo(text="never answered")
        except Exception as error:
            print(type(error).__name__, error, flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())
    """


class Victim:
    """A child process running `script`, its address space limited where the build allows it; its
    first line of output is kept as `first`."""

    def __init__(self, script, **fields):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        script = textwrap.dedent(script).format(**fields)
        # The limit is set by the child itself, before its work: the sanitizer reserves far more
        # address space than any limit would allow.
        if not SANITIZED:
            script = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, {(ADDRESS_SPACE, ADDRESS_SPACE)})\n{script}"
        # Standard error goes to a file: a pipe nobody reads would stop the child once it is full.
        self.errors = tempfile.TemporaryFile("w+")
        # From standard input: a schema text is longer than one argument may be.
        self.child = subprocess.Popen([sys.executable, "-"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self.errors, text=True)
        self.child.stdin.write(script)
        self.child.stdin.close()
        self.first = self.child.stdout.readline().strip()
        assert self.first, self.end()

    def rss(self):
        return int(Path(f"/proc/{self.child.pid}/statm").read_text().split()[1]) * PAGE

    def mapped(self):
        """The address space the child has mapped."""
        return int(Path(f"/proc/{self.child.pid}/statm").read_text().split()[0]) * PAGE

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.child.pid}/fd"))

    def cpu_seconds(self):
        """The CPU time the child has used, every thread together."""
        fields = Path(f"/proc/{self.child.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.child.poll() is None

    def end(self):
        self.child.kill()
        self.child.wait(timeout=30)
        self.errors.seek(0)
        return self.errors.read()


@pytest.fixture
def victim_server(served, schema_text):
    victims = []

    def start(hold, answer_samples=0, answer="ANSWER"):
        victim = Victim(VICTIM_SERVER, schema=schema_text("serving.capnp"), version=VERSION, served=SERVED,
                        hold=hold, answer_samples=answer_samples, answer=answer)
        victims.append(victim)
        return victim, int(victim.first)

    yield start
    for victim in victims:
        victim.end()


async def asked(client, text):
    return (await asyncio.wait_for(client.echo(text=text), 30)).text


async def settled_count(client, target):
    """The victim's count of calls taken once it reaches `target`: it stops there if it is held back."""
    for _ in range(3000):
        count = int(await asked(client, "count"))
        if count >= target:
            return count
        await asyncio.sleep(0.01)
    return count


async def attacked(context, served, victim, port):
    """A second client of the victim, served once; the victim's RSS then; a raw connection to it."""
    client = await context.connect("127.0.0.1", port, schema=served)
    assert await asked(client, "count") == "0"
    memory = victim.rss()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    return client, memory, reader, writer


async def taken_when_held_back(client):
    """The most calls the victim took while the second client was served a few times over, once it
    took as many as may be in flight (the held-back calls stay unread meanwhile)."""
    taken = await settled_count(client, CALLS_IN_FLIGHT)
    for _ in range(10):
        taken = max(taken, int(await asked(client, "count")))
    return taken


async def read_until_end(reader):
    """Every frame the victim sends until it closes the connection, as bytes."""
    frames = []
    while True:
        try:
            frames.append(rpc_wire.frame_bytes(await rpc_wire.read_frame(reader)))
        except (asyncio.IncompleteReadError, ConnectionResetError):
            return frames


def assert_ended_at_the_limit(frames, said_why=False):
    """The victim answered no more questions than the limit allows, and said why it closed the
    connection if its last words reached the socket, or, with `said_why`, in its last words."""
    kinds = [rpc_wire.question(struct.unpack(f"<{len(frame) // 8}Q", frame))[0] for frame in frames]
    assert kinds.count(rpc_wire.RETURN) <= OPEN_QUESTIONS
    for frame, kind in zip(frames, kinds):
        if kind == rpc_wire.ABORT:
            assert b"more than %d questions open" % OPEN_QUESTIONS in frame, frame
    if said_why:
        assert kinds and kinds[-1] == rpc_wire.ABORT, f"{len(frames)} frames, then the end without an Abort"


# Twice the open questions allowed, sent at once: about 4000 are still unread when the connection ends.
FLOOD_OF_QUESTIONS = 2 * OPEN_QUESTIONS


def test_a_peer_whose_connection_ends_with_its_questions_in_flight_reads_the_abort(context, served):
    """The server ends the connection at the limit while thousands of the peer's messages lie unread:
    it writes the Abort, shuts down its sending half and reads on until the peer closes, so no reset
    overtakes the Abort, in every run."""

    async def main():
        server = await context.listen("127.0.0.1", 0, Recorder(), served)
        for _ in range(10):
            reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
            frames = asyncio.ensure_future(read_until_end(reader))
            writer.write(b"".join(rpc_wire.bootstrap(question_id) for question_id in range(FLOOD_OF_QUESTIONS)))
            assert_ended_at_the_limit(await asyncio.wait_for(frames, 30), said_why=True)
            writer.close()

    run(main(), timeout=120)


def test_a_call_whose_parameters_share_their_targets_fails_instead_of_expanding(context, served, victim_server):
    """Calls of 6 KB whose parameters read as 63 MB each: each fails its copy at the traversal limit
    that its own size gives, the callback holds nothing, and the caller sees why."""
    calls = 10
    victim, port = victim_server(hold=True)

    async def main():
        client, memory, reader, writer = await attacked(context, served, victim, port)
        writer.write(rpc_wire.bootstrap(0))
        call = rpc_wire.shared_call(SERVED, 0, 128, 500)
        for question_id in range(1, calls + 1):
            writer.write(call.frame(question_id))
        failed = 0
        while failed < calls:
            frame = rpc_wire.frame_bytes(await asyncio.wait_for(rpc_wire.read_frame(reader), 30))
            failed += b"Exceeded message traversal limit" in frame
        assert await asked(client, "count") == "0", "a copy reached the callback"
        assert victim.rss() - memory < RSS_SLACK, (victim.rss() - memory) >> 20
        writer.close()
        client.close()

    run(main(), timeout=60)
    assert victim.alive()


# The segment table of one segment of 8 Mi - 1 words (64 MiB): the largest frame a served connection takes.
LARGEST_FRAME_TABLE = struct.pack("<II", 0, (8 << 20) - 1)


def test_frames_announced_and_never_sent_leave_the_address_space_to_other_clients(context, served, victim_server):
    """500 connections that each send the table of a 64 MiB frame and nothing more: each holds
    memory for the few bytes it sent, not for the 64 MiB it announced, so the victim serves a 16 MiB
    echo meanwhile, within its address space, and keeps every one of them open."""
    held, per_connection = 500, 1 << 20
    victim, port = victim_server(hold=False)

    async def main():
        client = await context.connect("127.0.0.1", port, schema=served)
        fds, mapped = victim.open_fds(), victim.mapped()
        peers = []
        for _ in range(held):
            peers.append(socket.create_connection(("127.0.0.1", port)))
            peers[-1].sendall(LARGEST_FRAME_TABLE)
        for _ in range(3000):  # until the victim has accepted every one
            if victim.open_fds() >= fds + held:
                break
            await asyncio.sleep(0.01)
        samples = np.arange(2 << 20) * 0.5  # 16 MiB
        for _ in range(3):
            reply = await asyncio.wait_for(client.echo(text="echo", samples=samples), 60)
            assert np.array_equal(reply.samples, samples)
        assert victim.mapped() - mapped < held * per_connection, (victim.mapped() - mapped) >> 20
        for peer in peers:  # nothing came back: no Abort, no close
            with pytest.raises(BlockingIOError):
                peer.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            peer.close()
        client.close()

    run(main(), timeout=120)
    assert victim.alive()


@pytest.mark.parametrize("finished", [False, True], ids=["waiting", "finished-by-the-caller"])
def test_calls_held_by_the_callback_stop_being_read_at_the_calls_in_flight(context, served, victim_server, finished):
    """Small calls that the callback holds: the connection takes as many as may be in flight and
    leaves the rest unread, at a cost within the bound, until the held ones are answered. A call
    that its caller finishes at once (no answer is sent then) counts until the callback is done."""
    calls = 2000
    victim, port = victim_server(hold=True)

    async def main():
        client, memory, reader, writer = await attacked(context, served, victim, port)
        writer.write(rpc_wire.bootstrap(0))
        call = rpc_wire.CallFrame(SERVED, 0, 2, 0)
        finish = rpc_wire.finish if finished else lambda question_id: b""
        writer.write(b"".join(call.frame(question_id) + finish(question_id) for question_id in range(1, calls + 1)))
        taken = await taken_when_held_back(client)
        assert taken <= CALLS_IN_FLIGHT + 1
        assert victim.rss() - memory < RSS_SLACK, (victim.rss() - memory) >> 20
        # Once the held calls are answered, every other call is read and answered.
        answers = asyncio.ensure_future(count_returns(reader, 1 if finished else calls + 1))
        await asked(client, "release")
        assert await settled_count(client, calls) == calls
        assert await asyncio.wait_for(answers, 30) == (1 if finished else calls + 1)
        writer.close()
        client.close()

    run(main(), timeout=90)
    assert victim.alive()


async def count_returns(reader, expected):
    answered = set()
    while len(answered) < expected:
        kind, answer_id, _, _ = rpc_wire.question(await rpc_wire.read_frame(reader))
        if kind == rpc_wire.RETURN:
            answered.add(answer_id)
    return len(answered)


def test_a_client_that_does_not_read_gets_no_more_answers_built_than_calls_in_flight(context, served,
                                                                                      victim_server):
    """Tiny calls whose answers are large and never read: only the calls in flight are answered."""
    calls, answer_bytes = 600, 512 << 10
    victim, port = victim_server(hold=False, answer_samples=answer_bytes // 8)

    async def main():
        client, memory, reader, writer = await attacked(context, served, victim, port)
        writer.write(rpc_wire.bootstrap(0))
        call = rpc_wire.CallFrame(SERVED, 0, 2, 0)
        writer.write(b"".join(call.frame(question_id) for question_id in range(1, calls + 1)))
        taken = await taken_when_held_back(client)
        # The answers the socket buffers took count as written: a few more calls are taken.
        assert taken < CALLS_IN_FLIGHT + 64, taken
        growth = victim.rss() - memory
        assert growth < (CALLS_IN_FLIGHT + 64) * answer_bytes + RSS_SLACK, growth >> 20
        # Read once, every call is answered.
        assert await asyncio.wait_for(count_returns(reader, calls + 1), 60) == calls + 1
        writer.close()
        client.close()

    run(main(), timeout=120)
    assert victim.alive()


def test_a_client_that_leaves_bootstraps_open_is_disconnected_at_the_limit(context, served, victim_server):
    """Bootstraps are no calls, but each keeps an answer until its Finish: one past the limit ends the
    connection."""
    victim, port = victim_server(hold=False)

    async def main():
        client, memory, reader, writer = await attacked(context, served, victim, port)
        frames = asyncio.ensure_future(read_until_end(reader))
        writer.write(b"".join(rpc_wire.bootstrap(question_id) for question_id in range(OPEN_QUESTIONS + 1)))
        assert_ended_at_the_limit(await asyncio.wait_for(frames, 30))
        assert await asked(client, "count") == "0"
        assert victim.rss() - memory < RSS_SLACK, (victim.rss() - memory) >> 20
        writer.close()
        client.close()

    run(main(), timeout=60)
    assert victim.alive()


def test_a_peer_that_never_answers_the_calls_back_and_floods_calls_is_refused_within_the_bound(context, served,
                                                                                               victim_server):
    """A raw peer passes a listener of its own in each of 128 relays, lets the server call every one and
    never answers, then floods calls of 1 MiB: each is read and refused at once, the process holds
    what the bounds allow, and its other clients are served meanwhile."""
    relays, flood = CALLS_IN_FLIGHT, 400
    victim, port = victim_server(hold=False)

    async def main():
        client, memory, reader, writer = await attacked(context, served, victim, port)
        writer.write(rpc_wire.bootstrap(0))
        writer.write(b"".join(rpc_wire.call_passing_capability(SERVED, 1, question_id, question_id)
                              for question_id in range(1, relays + 1)))
        calls_back, refused = 0, 0

        async def read():
            nonlocal calls_back, refused
            while refused < flood or calls_back < relays:
                words = await rpc_wire.read_frame(reader)
                kind, answer_id, _, _ = rpc_wire.question(words)
                calls_back += kind == rpc_wire.CALL
                if kind == rpc_wire.RETURN and answer_id > relays:
                    assert REFUSED_AT_CALLS.encode() in rpc_wire.frame_bytes(words)
                    refused += 1

        reading = asyncio.ensure_future(read())
        call = rpc_wire.CallFrame(SERVED, 0, 2, (1 << 20) // 8)
        for question_id in range(relays + 1, relays + flood + 1):
            writer.write(call.frame(question_id))
            await asyncio.wait_for(writer.drain(), 30)
        await asyncio.wait_for(reading, 60)
        assert calls_back == relays
        assert await asked(client, "count") == str(relays), "a call of the flood reached the callback"
        assert victim.rss() - memory < CONNECTION_HOLDS + RSS_SLACK, (victim.rss() - memory) >> 20
        writer.close()
        client.close()

    run(main(), timeout=120)
    assert victim.alive()


def test_a_peer_that_reads_nothing_has_its_connection_closed_in_time_once_it_ends_for_a_reason(context, served,
                                                                                                 victim_server):
    """The peer has 80 MiB of answers built that it never reads, then leaves too many questions open:
    the Abort waits behind the answers for good, yet the server lets the connection go within the
    lingering close's 5 s instead of holding it, and its memory, for as long as the peer stays."""
    victim, port = victim_server(hold=False, answer_samples=1 << 20)

    async def main():
        client = await context.connect("127.0.0.1", port, schema=served)
        assert await asked(client, "count") == "0"
        fds = victim.open_fds()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        call = rpc_wire.CallFrame(SERVED, 0, 2, 0)
        writer.write(rpc_wire.bootstrap(0) + b"".join(call.frame(question_id) for question_id in range(1, 11)))
        assert await settled_count(client, 10) == 10
        assert victim.open_fds() == fds + 1
        writer.write(b"".join(rpc_wire.bootstrap(question_id) for question_id in range(11, 11 + OPEN_QUESTIONS)))
        for _ in range(300):
            if victim.open_fds() <= fds:
                break
            await asyncio.sleep(0.1)
        assert victim.open_fds() <= fds, "the connection is still held"
        writer.close()
        client.close()

    run(main(), timeout=120)
    assert victim.alive()


def test_a_peer_that_asks_again_with_an_id_before_its_answer_reached_it_is_disconnected(context, served,
                                                                                        victim_server):
    """The peer fills the server's socket with large answers, has 120 calls answered at once (their
    Returns wait behind), then finishes each and asks again with its id, which the callback would hold:
    the first such question ends the connection with an Abort naming the id, and none reaches the
    callback. Reusing ids so would keep calls whose earlier Returns, once written, would count as
    their answers: the bound of calls in flight would no longer hold."""
    big, answered_at_once = 6, 120  # six answers of 8 MiB: more than the socket buffers on both sides
    victim, port = victim_server(hold="len(params.samples) == 1", answer_samples=1 << 20,
                                 answer="ANSWER if len(params.samples) == 2 else []")

    async def main():
        client, memory, reader, writer = await attacked(context, served, victim, port)
        writer.write(rpc_wire.bootstrap(0))
        large, small, held = (rpc_wire.CallFrame(SERVED, 0, 2, samples) for samples in (2, 0, 1))
        writer.write(b"".join(large.frame(question_id) for question_id in range(1, big + 1)))
        first = big + 1
        ids = range(first, first + answered_at_once)
        writer.write(b"".join(small.frame(question_id) for question_id in ids))
        assert await settled_count(client, big + answered_at_once) == big + answered_at_once
        writer.write(b"".join(rpc_wire.finish(question_id) + held.frame(question_id) for question_id in ids))
        frames = await asyncio.wait_for(read_until_end(reader), 60)
        aborts = [frame for frame in frames if rpc_wire.question(struct.unpack(f"<{len(frame) // 8}Q", frame))[0]
                  == rpc_wire.ABORT]
        assert aborts and b"asked question %d again before" % first in aborts[0], aborts
        assert await asked(client, "count") == str(big + answered_at_once), "a question asked again was taken"
        writer.close()
        client.close()

    run(main(), timeout=120)
    assert victim.alive()


def test_rounds_of_calls_that_call_back_their_caller_leave_the_server_as_it_was(context, served, victim_server):
    """Each round connects, relays 40 calls of 4 MiB whose callbacks call the caller back, and closes.
    What a round's connection held is freed when it ends: once the allocator gives back what it keeps
    free (glibc keeps the heap's free memory for the next allocations), the server is as large after
    the fifth round as after the first."""
    victim, port = victim_server(hold=False)
    text = "x" * (4 << 20)

    async def trimmed():
        other = await context.connect("127.0.0.1", port, schema=served)
        assert await asked(other, "trim") == "trimmed"
        other.close()
        return victim.rss()

    async def round_trimmed(below=None):
        client = await context.connect("127.0.0.1", port, schema=served)
        assert_answered_or_refused(await relayed(context, client, 40, text), 31)
        client.close()
        # The server sees the connection end and lets its calls go in its own time, later on a
        # loaded machine: what a round left behind is what stays after several looks.
        rss = None
        for _ in range(10):
            await asyncio.sleep(0.5)
            rss = await trimmed()
            if below is None or rss < below:
                break
        return rss

    async def main():
        after_first = await round_trimmed()
        for _ in range(4):
            rss = await round_trimmed(below=after_first + RSS_SLACK)
            assert rss - after_first < RSS_SLACK, (rss - after_first) >> 20

    run(main(), timeout=300)
    assert victim.alive()


@pytest.mark.parametrize("questions", [OPEN_QUESTIONS + 1, FLOOD_OF_QUESTIONS], ids=["one-past", "flood"])
def test_a_server_that_leaves_questions_open_to_its_client_is_disconnected_at_the_limit(schema_text, questions):
    """The server a program connected to asks it questions (bootstraps, or calls) and never finishes
    them: the client's connection ends at the limit with an error naming it, and the server reads
    the client's Abort, however many of its questions are still unread; the program lives."""

    async def main():
        done = asyncio.get_running_loop().create_future()

        async def hostile(reader, writer):
            try:
                # Answer the client's connect: its bootstraps and its check of the reflection interface.
                connected = 0
                while connected < 3:
                    kind, question_id, _, _ = rpc_wire.question(await rpc_wire.read_frame(reader))
                    if kind == rpc_wire.BOOTSTRAP:
                        writer.write(rpc_wire.bootstrap_answer(question_id))
                    elif kind == rpc_wire.CALL:
                        writer.write(rpc_wire.empty_answer(question_id))
                    connected += kind in (rpc_wire.BOOTSTRAP, rpc_wire.CALL)
                frames = asyncio.ensure_future(read_until_end(reader))
                writer.write(b"".join(rpc_wire.bootstrap(question_id) for question_id in range(questions)))
                done.set_result(await asyncio.wait_for(frames, 30))
            except Exception as error:  # noqa: BLE001 - reported by the test
                done.set_exception(error)
            finally:
                writer.close()

        listener = await asyncio.start_server(hostile, "127.0.0.1", 0)
        port = listener.sockets[0].getsockname()[1]
        victim = await asyncio.to_thread(Victim, VICTIM_CLIENT, schema=schema_text("serving.capnp"),
                                         version=VERSION, served=SERVED, port=port)
        try:
            assert victim.first == "connected"
            memory = victim.rss()
            frames = await done
            assert_ended_at_the_limit(frames, said_why=True)
            failed = await asyncio.wait_for(asyncio.to_thread(victim.child.stdout.readline), 30)
            assert failed.startswith("DisconnectError") and f"{OPEN_QUESTIONS} questions open" in failed, failed
            assert victim.rss() - memory < RSS_SLACK, (victim.rss() - memory) >> 20
            assert victim.alive()
        finally:
            victim.end()
            listener.close()

    run(main(), timeout=60)


# ---------------------------------------------------------------------------------------------------
# A server out of descriptors


OUT_OF_DESCRIPTORS_SERVER = """
    import asyncio, os, resource
    from vornak.comms import _comms

    if {init_logs}:
        _comms.init_logs(_comms.LogSeverity.INFO)  # its first line of output says where it logs
    served = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({served})

    async def serve(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill(params)

    async def main():
        context = _comms._CapnpContext()
        server = await context.listen("127.0.0.1", 0, serve, served)
        # A few descriptors more than are open now: the connections after those find none.
        open_now = len(os.listdir("/proc/self/fd"))
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_now + {spare}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        print(server.port, flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())
    """


# The sanitizer's checks open pipes of their own (to probe memory), which fail with the process's
# descriptors and turn into false reports.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's run-time needs descriptors of its own")
@pytest.mark.parametrize("init_logs", [True, False], ids=["logging", "before-init_logs"])
def test_a_server_out_of_descriptors_warns_once_does_not_spin_and_serves_again_once_some_are_free(context, served,
                                                                                                    schema_text,
                                                                                                    init_logs):
    spare = 8
    victim = Victim(OUT_OF_DESCRIPTORS_SERVER, schema=schema_text("serving.capnp"), version=VERSION, served=SERVED,
                    spare=spare, init_logs=init_logs)
    port = int(victim.child.stdout.readline() if init_logs else victim.first)

    async def main():
        # A few more connections than the server has descriptors for; those it takes stay open.
        peers = [socket.create_connection(("127.0.0.1", port)) for _ in range(spare + 4)]
        cpu = victim.cpu_seconds()
        await asyncio.sleep(2)  # the server tries again meanwhile, each time after a longer pause
        assert victim.cpu_seconds() - cpu < 1, "the server spins while it has no descriptors"
        for peer in peers:
            peer.close()
        client = await context.connect("127.0.0.1", port, schema=served, timeout=30000)
        assert (await asyncio.wait_for(client.echo(text="served again"), 30)).text == "served again"
        client.close()

    try:
        run(main(), timeout=90)
    finally:
        log = victim.end()
    warning = "TCP server failed to accept new connection: accept: Too many open files"
    if init_logs:
        assert log.count(f"[warning] {warning}") == 1, log
        assert log.count("TCP server accepts new connections again after") == 1, log
    else:
        # Standard error stands in for the console: the warning shows as a line of its own, the
        # status line does not.
        assert log.splitlines().count(warning) == 1, log
        assert "TCP server accepts new connections again after" not in log, log
