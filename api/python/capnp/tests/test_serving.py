"""Serving interfaces from Python: listen, create_pipe, callbacks and their fulfillers, Callbacks
inside messages, and Cap'n Proto's own C++ client against a Python server.

Servers listen on 127.0.0.1 with a port of the system's choice. Every test runs its coroutine on a
fresh loop with a bound and fails when the loop saw an unhandled exception or a worker thread
outlives the test (the harness of test_context.py).
"""

import asyncio
import collections.abc
import contextvars
import gc
import subprocess
import threading
import time
import types
import weakref

import numpy as np
import pytest

from vornak.comms import _comms, errors

from conftest import VERSION, once_settled, settled
from test_context import (BUILD, TEST_SERVICE, context, free_port, no_worker_left_behind, run,  # noqa: F401
                          run_python, service_loader, service_schema, start_server)

Fulfiller = _comms.Fulfiller

SERVED = 0xE8EDBF7BD278FB01
BASE = 0xA20C4240AC42CD1C
REFLECTION = 0xF9A52E68104BC776
HOLDER = 0x8F4D7CA4B7043302
SERVED_METHODS = ["base", "checked", "echo", "forward", "getReflectionVersion", "getTheSchema", "grouped",
                  "holders", "listener", "listeners", "nested", "relay"]
TEST_CLIENT = BUILD / "api/python/capnp/tests/server/test_client"
DROPPED = "cross-thread PromiseFulfiller was destroyed without fulfilling the promise."
LOOP_CLOSED = "The event loop of the server callback is closed."


@pytest.fixture(scope="session")
def served(schema_text):
    return _comms.SchemaLoader(schema_text("serving.capnp"), VERSION).get_interface_schema(SERVED)


class Recorder:
    """A serving function for `Served` that records each call and answers by method: `echo` echoes,
    `base` doubles, the reflection check is answered as unimplemented, and `answers` may replace
    any of them by method name."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    async def __call__(self, interface_id, method_index, params, fulfiller):
        name = {(SERVED, 0): "echo", (SERVED, 1): "relay", (SERVED, 2): "listener", (SERVED, 3): "listeners",
                (SERVED, 4): "nested", (SERVED, 5): "checked", (SERVED, 6): "holders", (SERVED, 7): "grouped",
                (SERVED, 8): "forward", (BASE, 0): "base",
                (REFLECTION, 0): "getTheSchema", (REFLECTION, 1): "getReflectionVersion"}[(interface_id, method_index)]
        self.calls.append((name, params))
        if name in self.answers:
            return await self.answers[name](params, fulfiller)
        if name == "echo":
            fulfiller.fulfill(params)
        elif name == "base":
            fulfiller.fulfill(value=2 * params.value)
        else:
            fulfiller.reject(Fulfiller.UNIMPLEMENTED, "not served here")


def bounded(awaitable):
    return asyncio.wait_for(awaitable, 10)


def tracked(context):
    """The objects that `context` tracks for the worker."""
    return context._object_counts()[0]


# ---------------------------------------------------------------------------------------------------
# create_pipe and listen


def test_pipe_serves_python_and_its_server_has_port_zero(context, served):
    async def main():
        recorder = Recorder()
        server, client = await context.create_pipe(context.register_callback(recorder), served)
        assert isinstance(server, _comms.DynamicServer) and isinstance(client, _comms.DynamicClient)
        assert server.port == 0
        reply = await bounded(client.echo(text="hi", samples=np.arange(4.0)))
        assert reply.text == "hi"
        assert list(reply.samples) == [0.0, 1.0, 2.0, 3.0]
        # Inherited methods reach Python with the declaring interface's id.
        assert (await bounded(client.base(value=21))).value == 42
        assert [name for name, _ in recorder.calls] == ["getReflectionVersion", "echo", "base"]
        # The parameters were copied: still readable after the call.
        assert recorder.calls[1][1].text == "hi"

    run(main())


@pytest.mark.parametrize("arguments", [{}, {"text": "", "samples": np.arange(0.0)},
                                       {"text": "x" * 5000, "samples": np.arange(100000.0)}],
                         ids=["no arguments", "empty", "far beyond the result struct"])
def test_answers_and_parameters_of_any_size_arrive_exactly(context, served, arguments):
    def fields(message):
        return {name: getattr(message, name) for name in ("text", "samples") if name in arguments}

    async def main():
        recorder = Recorder()
        _, client = await context.create_pipe(context.register_callback(recorder), served)
        reply = await bounded(client.echo(**arguments))
        params = recorder.calls[-1][1]
        for message in (reply, params):
            got = fields(message)
            assert got.keys() == arguments.keys()
            for name, value in arguments.items():
                assert np.array_equal(np.asarray(got[name]), value) if name == "samples" else got[name] == value
        # The parameters kept by the server take a write that outgrows their copy.
        params.text = "y" * 20000
        assert params.text == "y" * 20000
        if "samples" in arguments:
            assert np.array_equal(np.asarray(params.samples), arguments["samples"])

    run(main())


def test_listen_reports_the_bound_port_and_the_schema_is_served_without_python(context, served):
    async def main():
        recorder = Recorder()
        server = await context.listen("127.0.0.1", 0, context.register_callback(recorder), served)
        assert server.port != 0
        client = await context.connect("127.0.0.1", server.port, timeout=2000)
        assert dir(client) == SERVED_METHODS
        assert recorder.calls == [], "getTheSchema was answered from the loaded schema"
        assert (await bounded(client.echo(text="tcp"))).text == "tcp"

    run(main())


def test_listen_takes_a_plain_function_too(context, served):
    async def main():
        server = await context.listen("127.0.0.1", 0, Recorder(), served)
        client = await context.connect("127.0.0.1", server.port, timeout=2000, schema=served)
        assert (await bounded(client.base(value=1))).value == 2

    run(main())


def test_listen_failures(context, served):
    async def main():
        callback = context.register_callback(Recorder())
        first = await context.listen("127.0.0.1", 0, callback, served)
        with pytest.raises(errors.UnavailableError) as taken:
            await context.listen("127.0.0.1", first.port, callback, served)
        assert str(taken.value) == (f"Could not bind to 127.0.0.1:{first.port}. Either the address doesn't match any "
                                    "available interface or the port is already in use.")
        with pytest.raises(ValueError) as unknown:
            await context.listen("nosuchhost.invalid", 0, callback, served)
        assert type(unknown.value) is ValueError
        assert str(unknown.value) == "Could not resolve hostname 'nosuchhost.invalid'"
        client = await context.connect("127.0.0.1", first.port, timeout=2000, schema=served)
        assert (await bounded(client.base(value=2))).value == 4, "the first server goes on serving"

    run(main())


def test_closed_server_stops_its_port_and_ends_its_connections(context, served):
    async def main():
        server = await context.listen("127.0.0.1", 0, Recorder(), served)
        client = await context.connect("127.0.0.1", server.port, timeout=2000, schema=served)
        port = server.port
        server.close()
        assert server.port == port
        with pytest.raises(errors.DisconnectError):
            await bounded(client.echo(text="gone"))
        with pytest.raises(errors.UnavailableError):
            await context.connect("127.0.0.1", port, timeout=2000, schema=served)

    run(main())


def test_serving_on_a_closed_context_fails_with_the_closing_message(served):
    ctx = _comms._CapnpContext()
    ctx.close()

    async def main():
        callback = ctx.register_callback(Recorder())
        for start in (lambda: ctx.listen("127.0.0.1", 0, callback, served), lambda: ctx.create_pipe(callback, served)):
            with pytest.raises(errors.UnavailableError, match="CapnpContext is already closed"):
                await start()

    run(main())


def test_failed_client_half_of_a_pipe_leaves_no_server(context, served):
    async def refuse(params, fulfiller):
        fulfiller.reject(Fulfiller.OVERLOADED, "too busy to connect")

    async def main():
        (before,) = await once_settled(lambda: tracked(context), workers=1)
        with pytest.raises(errors.OverwhelmedError, match="too busy to connect"):
            await context.create_pipe(Recorder(getReflectionVersion=refuse), served)
        # The server's callback goes with the server: nothing is held for the worker any more.
        assert await settled(lambda: tracked(context), before) == before

    run(main())


# ---------------------------------------------------------------------------------------------------
# The context of served calls


request_name = contextvars.ContextVar("request_name")


@pytest.mark.parametrize("registered", [False, True], ids=["function", "Callback"])
@pytest.mark.parametrize("make", ["listen", "create_pipe"])
def test_each_call_runs_in_a_copy_of_the_context_where_its_server_was_made(context, served, make, registered):
    seen = []

    async def echo(params, fulfiller):
        seen.append(request_name.get("unset"))
        request_name.set("set by a call")  # stays out of the next call
        fulfiller.fulfill(params)

    async def main():
        function = Recorder(echo=echo)
        if registered:
            function = context.register_callback(function)  # before the variable is set
        request_name.set("server")
        if make == "listen":
            server = await context.listen("127.0.0.1", 0, function, served)
            client = await context.connect("127.0.0.1", server.port, timeout=2000, schema=served)
        else:
            server, client = await context.create_pipe(function, served)
        request_name.set("after the server")

        async def caller():
            request_name.set("caller")
            for _ in range(3):
                await bounded(client.echo(text="x"))

        await asyncio.create_task(caller())
        assert seen == ["server"] * 3

    run(main())


# ---------------------------------------------------------------------------------------------------
# Answers


@pytest.fixture
def pipe(context, served):
    """Serves `Served` with the given serving function on a pipe; returns the client. The servers
    are kept until the test ends."""
    servers = []

    async def make(function):
        server, client = await context.create_pipe(function, served)
        servers.append(server)
        return client

    yield make
    servers.clear()


@pytest.mark.parametrize("reason, error", [
    (Fulfiller.FAILED, errors.BadRequestError),
    (Fulfiller.OVERLOADED, errors.OverwhelmedError),
    (Fulfiller.DISCONNECTED, errors.DisconnectError),
    (Fulfiller.UNIMPLEMENTED, errors.UnimplementedError),
])
def test_each_reject_reason_reaches_the_caller_as_its_class(pipe, reason, error):
    async def reject(params, fulfiller):
        fulfiller.reject(reason, f"rejected as {reason.name}")

    async def main():
        client = await pipe(Recorder(echo=reject))
        with pytest.raises(error, match=f"rejected as {reason.name}"):
            await bounded(client.echo(text="x"))

    run(main())


async def raises(params, fulfiller):
    raise KeyError("no such thing")


async def returns(params, fulfiller):
    return 5


async def drops(params, fulfiller):
    del fulfiller
    await asyncio.sleep(0)


def not_async(interface_id, method_index, params, fulfiller):
    return None


def reported_on(loop):
    """The contexts that `loop`'s exception handler receives from now on."""
    seen = []
    loop.set_exception_handler(lambda loop, context: seen.append(context))
    return seen


@pytest.mark.parametrize("answer, error, text, reported", [
    (raises, errors.BadRequestError, "KeyError: 'no such thing'", KeyError),
    (returns, errors.BadRequestError, DROPPED, None),
    (drops, errors.BadRequestError, DROPPED, None),
])
def test_a_callback_that_ends_unanswered_fails_only_that_call(pipe, answer, error, text, reported):
    async def main():
        seen = reported_on(asyncio.get_running_loop())
        client = await pipe(Recorder(echo=answer))
        with pytest.raises(error) as raised:
            await bounded(client.echo(text="x"))
        assert text in str(raised.value)
        assert (await bounded(client.base(value=1))).value == 2, "the server goes on serving"
        # The server's own loop hears of its handler's exception, as of any task's.
        if reported is None:
            assert seen == []
        else:
            [context] = seen
            assert context["message"] == "Exception in the server callback of Served.echo"
            assert type(context["exception"]) is reported
            assert isinstance(context["task"], asyncio.Task) and context["task"].done()
            assert "Recorder.__call__" in repr(context["task"]), "the task shows the serving function"

    run(main())


@pytest.mark.parametrize("result, outcome", [
    ({"ok": "fine"}, "fine"),
    ({"err": {"kind": "notFound", "message": "gone"}}, (errors.BadRequestError, "gone")),
], ids=["readable", "holding an error"])
def test_parameters_that_cannot_be_read_fail_their_call_where_it_starts(pipe, result, outcome):
    async def checked(params, fulfiller):
        fulfiller.fulfill(text=params)

    async def main():
        recorder = Recorder(checked=checked)
        client = await pipe(recorder)
        if isinstance(outcome, str):
            assert (await bounded(client.checked(result=result))).text == outcome
        else:
            with pytest.raises(outcome[0], match=outcome[1]):
                await bounded(client.checked(result=result))
            assert "checked" not in [name for name, _ in recorder.calls]
        assert (await bounded(client.base(value=1))).value == 2, "the server goes on serving"

    run(main())  # fails should anything reach the loop's exception handler


class NotNative(collections.abc.Coroutine):
    """A coroutine that asyncio runs as a task although it is no native one, as a compiled
    extension's coroutine is."""

    def __init__(self, coroutine):
        self.coroutine = coroutine

    def send(self, value):
        return self.coroutine.send(value)

    def throw(self, *error):
        return self.coroutine.throw(*error)

    def close(self):
        self.coroutine.close()

    def __await__(self):
        return self


@pytest.mark.parametrize("answer, error, text", [
    (None, None, "x"),
    ("keeps", errors.BadRequestError, "ended without answering"),
    (raises, errors.BadRequestError, "KeyError: 'no such thing'"),
], ids=["answers", "ends unanswered", "raises"])
def test_a_callback_whose_coroutine_is_not_native_is_served_and_watched_alike(pipe, answer, error, text):
    kept = []

    async def keeps(params, fulfiller):
        kept.append(fulfiller)

    async def main():
        seen = reported_on(asyncio.get_running_loop())
        recorder = Recorder(**({} if answer is None else {"echo": keeps if answer == "keeps" else answer}))
        client = await pipe(lambda *arguments: NotNative(recorder(*arguments)))
        if error is None:
            assert (await bounded(client.echo(text="x"))).text == text
        else:
            with pytest.raises(error, match=text):
                await bounded(client.echo(text="x"))
        assert [type(context["exception"]) for context in seen] == ([KeyError] if answer is raises else [])

    run(main())


@pytest.mark.parametrize("cancel, text", [(False, "ended without answering"), (True, "cancelled before it answered")])
def test_a_callback_that_keeps_its_fulfiller_and_ends_fails_the_call_at_once(pipe, cancel, text):
    kept = []

    async def keeps(params, fulfiller):
        kept.append(fulfiller)
        if cancel:
            asyncio.current_task().cancel()
            await asyncio.sleep(0)

    async def main():
        client = await pipe(Recorder(echo=keeps))
        with pytest.raises(errors.BadRequestError, match=text):
            await bounded(client.echo(text="x"))

    run(main())


def test_a_callback_that_answers_another_call_and_ends_still_fails_its_own(pipe):
    kept = []

    async def main():
        loop = asyncio.get_running_loop()
        handed, answered = loop.create_future(), loop.create_future()

        async def answers(params, fulfiller):
            if params.text == "second":
                handed.set_result(fulfiller)
                await answered
            else:
                kept.append(fulfiller)
                (await handed).fulfill(text="answered by the first")
                answered.set_result(None)

        client = await pipe(Recorder(echo=answers))
        first = asyncio.ensure_future(bounded(client.echo(text="first")))
        assert (await bounded(client.echo(text="second"))).text == "answered by the first"
        with pytest.raises(errors.BadRequestError, match="ended without answering"):
            await first

    run(main())


SECRET = "secret detail"


def serving(echo):
    """A plain function serving `Served`: `echo(params, fulfiller)` called for `echo` and its outcome
    returned, every other method served by a `Recorder`."""

    def serve(interface_id, method_index, params, fulfiller):
        if (interface_id, method_index) == (SERVED, 0):
            return echo(params, fulfiller)
        return Recorder()(interface_id, method_index, params, fulfiller)

    return serve


def raise_secret(params, fulfiller):
    raise ValueError(SECRET)


class CallableRaises:
    def __call__(self, interface_id, method_index, params, fulfiller):
        return serving(raise_secret)(interface_id, method_index, params, fulfiller)


async def raises_secret(params, fulfiller):
    raise ValueError(SECRET)


async def answers_then_raises(params, fulfiller):
    fulfiller.fulfill(params)
    raise ValueError(SECRET)


@pytest.mark.parametrize("function, error, text, reported", [
    (serving(raise_secret), errors.UnimplementedError, f"ValueError: {SECRET}", ValueError),
    (CallableRaises(), errors.UnimplementedError, f"ValueError: {SECRET}", ValueError),
    (serving(lambda params, fulfiller: None), errors.UnimplementedError, "TypeError: a coroutine was expected",
     TypeError),
    (Recorder(echo=raises_secret), errors.BadRequestError, f"ValueError: {SECRET}", ValueError),
    (Recorder(echo=answers_then_raises), None, "x", ValueError),
    (lambda *arguments: NotNative(Recorder(echo=answers_then_raises)(*arguments)), None, "x", ValueError),
], ids=["function", "callable object", "function returning no coroutine", "coroutine before answering",
        "coroutine after answering", "coroutine not native, after answering"])
def test_every_error_of_a_callback_reaches_its_loop_and_the_caller_gets_no_stack(pipe, function, error, text,
                                                                                  reported):
    async def main():
        seen = reported_on(asyncio.get_running_loop())
        client = await pipe(function)
        if error is None:
            assert (await bounded(client.echo(text="x"))).text == text
        else:
            with pytest.raises(error) as raised:
                await bounded(client.echo(text="x"))
            # The error's type and message, and nothing of the server's files or stack.
            assert text in str(raised.value)
            assert "At:" not in str(raised.value) and __file__ not in str(raised.value)
            assert "test_serving" not in str(raised.value)

        async def heard():
            while not seen:
                await asyncio.sleep(0)

        await bounded(heard())
        gc.collect()
        await asyncio.sleep(0)
        [context] = seen
        assert context["message"] == "Exception in the server callback of Served.echo"
        assert type(context["exception"]) is reported
        assert (await bounded(client.base(value=1))).value == 2, "the server goes on serving"

    run(main())


def runs_out_of_memory():
    raise MemoryError()


def test_a_function_that_runs_out_of_memory_as_it_starts_fails_its_call_as_overloaded(context, served):
    """A lack of resources, not of a method: the caller is told to come back, not that nothing serves it."""
    async def main():
        seen = reported_on(asyncio.get_running_loop())
        _, client = await context.create_pipe(serving(lambda params, fulfiller: runs_out_of_memory()), served)
        with pytest.raises(errors.OverwhelmedError, match="MemoryError"):
            await bounded(client.echo(text="x"))
        assert [type(report["exception"]) for report in seen] == [MemoryError]

    run(main())


def test_fulfill_converts_once_and_a_nested_answer_is_ignored(pipe):
    class Sneaky(dict):
        def __init__(self, fulfiller, **values):
            super().__init__(**values)
            self.fulfiller = fulfiller

        def keys(self):
            self.fulfiller.reject(Fulfiller.FAILED, "nested")
            self.fulfiller.fulfill(text="nested")
            return super().keys()

    async def sneaky(params, fulfiller):
        fulfiller.fulfill(Sneaky(fulfiller, text="outer"))

    async def main():
        client = await pipe(Recorder(echo=sneaky))
        assert (await bounded(client.echo(text="x"))).text == "outer"

    run(main())


def test_failed_fulfill_leaves_the_call_open_without_its_partial_writes(pipe):
    async def retries(params, fulfiller):
        with pytest.raises(errors.BaseError):
            fulfiller.fulfill(text="partial", samples=["not a number"])
        fulfiller.fulfill(samples=[1.0])

    async def main():
        client = await pipe(Recorder(echo=retries))
        reply = await bounded(client.echo(text="x"))
        assert list(reply.samples) == [1.0]
        assert "text" not in reply

    run(main())


def test_fulfill_after_the_context_closed_is_harmless(served):
    ctx = _comms._CapnpContext()
    kept = []

    async def holds(params, fulfiller):
        kept.append(fulfiller)

    async def main():
        _, client = await ctx.create_pipe(Recorder(echo=holds), served)
        call = asyncio.ensure_future(client.echo(text="x"))
        while not kept:
            await asyncio.sleep(0.01)
        ctx.close()
        with pytest.raises(errors.BaseError):
            await bounded(call)
        kept[0].fulfill(text="too late")
        kept[0].reject(Fulfiller.FAILED, "too late")

    run(main())


def test_cancelled_calls_and_results_dropped_after_close_write_nothing_to_stderr(schema_text):
    """Both are ordinary: with logging never set up, neither the answers that find their futures
    cancelled nor a result let go after close() leave a line on stderr."""
    child = run_python(f"""
        import asyncio
        import gc

        from vornak.comms import _comms

        served = _comms.SchemaLoader({schema_text("serving.capnp")!r}, {VERSION!r}).get_interface_schema({SERVED})
        context = _comms._CapnpContext()

        async def serve(interface_id, method_index, params, fulfiller):
            await asyncio.sleep(0.05)
            fulfiller.fulfill(params)

        async def main():
            server, client = await context.create_pipe(serve, served)
            calls = [client.echo(text=str(i)) for i in range(100)]
            for call in calls:
                call.cancel()
            await asyncio.sleep(0.5)  # the answers arrive meanwhile
            kept = await client.echo(text="kept")
            context.close()
            return kept

        kept = asyncio.run(main())
        assert kept.text == "kept"
        del kept
        gc.collect()
        print("done")
        """)
    assert (child.returncode, child.stdout, child.stderr) == (0, "done\n", "")


# ---------------------------------------------------------------------------------------------------
# Many calls at once: calls that reach the loop together are started and answered together


CALLS_AT_ONCE = 300


def test_calls_that_arrive_together_are_each_answered_once_by_their_own_coroutine(pipe):
    async def answers_after_a_turn(params, fulfiller):
        mine = params.text
        await asyncio.sleep(0)
        fulfiller.fulfill(text=mine + "!")
        fulfiller.fulfill(text="a second answer")

    async def main():
        recorder = Recorder(echo=answers_after_a_turn)
        client = await pipe(recorder)
        replies = await bounded(asyncio.gather(*(client.echo(text=str(i)) for i in range(CALLS_AT_ONCE))))
        assert [reply.text for reply in replies] == [f"{i}!" for i in range(CALLS_AT_ONCE)]
        echoed = sorted(int(params.text) for name, params in recorder.calls if name == "echo")
        assert echoed == list(range(CALLS_AT_ONCE))

    run(main())


def test_a_callback_that_raises_among_many_fails_only_its_own_call(pipe):
    async def raises_for_every_third(params, fulfiller):
        if int(params.text) % 3 == 0:
            raise ValueError(f"boom {params.text}")
        fulfiller.fulfill(params)

    async def main():
        seen = reported_on(asyncio.get_running_loop())
        client = await pipe(Recorder(echo=raises_for_every_third))
        replies = await bounded(asyncio.gather(*(client.echo(text=str(i)) for i in range(CALLS_AT_ONCE)),
                                               return_exceptions=True))
        for i, reply in enumerate(replies):
            if i % 3 == 0:
                assert isinstance(reply, errors.BadRequestError), reply
                assert f"ValueError: boom {i}" in str(reply)
            else:
                assert reply.text == str(i)
        assert sorted(str(context["exception"]) for context in seen) == sorted(
            f"boom {i}" for i in range(0, CALLS_AT_ONCE, 3))

    run(main())


def test_calls_waiting_on_what_only_they_refer_to_survive_the_collector_until_the_context_closes(context, served):
    waiting = []  # weak references only: each call's event is reachable from its own task alone

    async def waits(params, fulfiller):
        released = asyncio.Event()
        waiting.append(weakref.ref(released))
        await released.wait()
        fulfiller.fulfill(text=params.text)

    def wait_count(count):
        async def until():
            while len(waiting) < count:
                await asyncio.sleep(0.01)
        return bounded(until())

    async def main():
        server, client = await context.create_pipe(Recorder(echo=waits), served)
        calls = [asyncio.ensure_future(client.echo(text=str(i))) for i in range(64)]
        await wait_count(64)
        gc.collect()
        events = [ref() for ref in waiting]
        assert all(event is not None for event in events), "a waiting call's task was collected"
        for event in events:
            event.set()
        replies = await bounded(asyncio.gather(*calls))
        assert [reply.text for reply in replies] == [str(i) for i in range(64)]
        # A closed context lets go of the tasks of its calls: one that waits for good is then collected.
        seen = reported_on(asyncio.get_running_loop())
        abandoned = asyncio.ensure_future(client.echo(text="abandoned"))
        await wait_count(65)
        del events, replies
        context.close()
        gc.collect()
        assert waiting[-1]() is None
        assert [report["message"] for report in seen] == ["Task was destroyed but it is pending!"]
        assert isinstance((await bounded(asyncio.gather(abandoned, return_exceptions=True)))[0], errors.BaseError)

    run(main())


def posted_to(loop):
    """Whether `loop` holds a callback that is not its own (the system's post of waiting calls)."""
    return any(getattr(handle._callback, "__self__", None) is not loop for handle in list(loop._ready))


@pytest.fixture
def loop_thread(served):
    """Serves `Served` with a given function from a context of its own whose loop runs on a thread of
    its own; returns that loop and the server's port. The loop is closed on its thread once stopped,
    or, when `close_when_stopped` is false, once the test has ended."""
    serving = asyncio.new_event_loop()
    serving_context = _comms._CapnpContext()
    servers = []
    test_ended = threading.Event()
    close_at_once = []

    def run_then_close():
        serving.run_forever()
        if not close_at_once[0]:
            test_ended.wait(30)
        serving.close()

    thread = threading.Thread(target=run_then_close)

    def start(function, close_when_stopped=True):
        async def listen():
            return await serving_context.listen("127.0.0.1", 0, function, served)

        servers.append(serving.run_until_complete(listen()))
        close_at_once.append(close_when_stopped)
        thread.start()
        return serving, servers[0].port

    yield start
    test_ended.set()
    if thread.is_alive():
        try:
            serving.call_soon_threadsafe(serving.stop)
        except RuntimeError:
            pass  # the loop stopped of itself and its thread has just closed it
    thread.join(10)
    servers.clear()
    serving_context.close()
    if not serving.is_closed():
        serving.close()


def test_calls_waiting_for_a_loop_that_closes_fail_instead_of_hanging(context, served, loop_thread):
    blocked, release = threading.Event(), threading.Event()
    serving, port = loop_thread(Recorder())

    def block_the_loop():
        blocked.set()
        release.wait(10)
        serving.stop()  # the calls posted meanwhile are left for a turn that never comes

    async def main():
        client = await context.connect("127.0.0.1", port, schema=served)
        serving.call_soon_threadsafe(block_the_loop)
        await asyncio.to_thread(blocked.wait, 10)
        calls = [asyncio.ensure_future(client.echo(text=str(i))) for i in range(20)]
        deadline = time.monotonic() + 10
        while not posted_to(serving) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)  # until the calls are posted to the blocked loop
        release.set()
        for outcome in await bounded(asyncio.gather(*calls, return_exceptions=True)):
            assert isinstance(outcome, errors.UnimplementedError) and LOOP_CLOSED in str(outcome), outcome
        with pytest.raises(errors.UnimplementedError, match=LOOP_CLOSED):
            await bounded(client.echo(text="after the close"))

    try:
        run(main())
    finally:
        release.set()


def answers_and_stops_its_loop(params, fulfiller, release):
    fulfiller.fulfill(params)
    asyncio.get_running_loop().stop()  # no turn of the loop follows the answer


def answers_and_waits_on(params, fulfiller, release):
    fulfiller.fulfill(params)
    return asyncio.get_running_loop().run_in_executor(None, release.wait, 30)  # long after the answer


def answers_and_blocks_the_next_turn(params, fulfiller, release):
    asyncio.get_running_loop().call_soon(release.wait, 30)  # queued before anything the answer queues
    fulfiller.fulfill(params)


@pytest.mark.parametrize("serve, close_when_stopped", [
    (answers_and_stops_its_loop, True),
    (answers_and_stops_its_loop, False),
    (answers_and_blocks_the_next_turn, True),
    (answers_and_waits_on, True),
], ids=["stops, then closes", "stops and stays open", "blocks after the turn", "goes on after answering"])
def test_an_answer_reaches_the_caller_whatever_its_loop_does_after_the_turn(context, served, loop_thread, serve,
                                                                          close_when_stopped):
    release = threading.Event()

    async def answers(params, fulfiller):
        waits = serve(params, fulfiller, release)
        if waits is not None:
            await waits

    _, port = loop_thread(Recorder(echo=answers), close_when_stopped)

    async def main():
        client = await context.connect("127.0.0.1", port, schema=served)
        assert (await bounded(client.echo(text="last words"))).text == "last words"

    try:
        run(main())
    finally:
        release.set()


def test_calls_that_the_worker_posts_run_in_the_context_where_their_server_was_made(context, served, loop_thread):
    seen = []

    async def echo(params, fulfiller):
        seen.append(request_name.get("unset"))
        fulfiller.fulfill(params)

    def start_server():
        request_name.set("server")
        return loop_thread(Recorder(echo=echo))

    _, port = contextvars.copy_context().run(start_server)  # this thread's own context stays as it was

    async def main():
        client = await context.connect("127.0.0.1", port, schema=served)
        for _ in range(2):
            assert (await bounded(client.echo(text="x"))).text == "x"

    run(main())
    assert seen == ["server", "server"]


# ---------------------------------------------------------------------------------------------------
# Callbacks inside messages


def test_a_callback_in_a_request_is_a_capability_the_server_calls(pipe, context):
    seen = []

    async def notify(interface_id, method_index, params, fulfiller):
        seen.append(params.text)
        fulfiller.fulfill(seen=len(seen))

    async def relay(params, fulfiller):
        reply = await params.listener.notify(text=params.text)
        fulfiller.fulfill(seen=reply.seen)

    async def main():
        client = await pipe(Recorder(relay=relay))
        listener = context.register_callback(notify)
        assert (await bounded(client.relay(listener=listener, text="one"))).seen == 1
        assert (await bounded(client.relay(listener=listener, text="two"))).seen == 2
        assert seen == ["one", "two"]

    run(main())
    # The worker buries the requests' keyword arguments, which hold the Callback, in the factory's
    # graveyard; the next object the factory makes empties it.
    context.close()

    async def make_one():
        context.register_callback(None)

    run(make_one())


def test_a_callback_in_results_is_a_capability_the_caller_calls(pipe, context):
    async def notify(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill(seen=len(params.text))

    async def hands_out(params, fulfiller):
        fulfiller.fulfill(listener=context.register_callback(notify))

    async def hands_out_list(params, fulfiller):
        callback = context.register_callback(notify)
        fulfiller.fulfill(listeners=[callback, callback])

    async def main():
        client = await pipe(Recorder(listener=hands_out, listeners=hands_out_list))
        listener = (await bounded(client.listener())).listener
        assert (await bounded(listener.notify(text="four"))).seen == 4
        listeners = (await bounded(client.listeners())).listeners
        assert [(await bounded(one.notify(text="ab"))).seen for one in listeners] == [2, 2]

    run(main())


def test_capabilities_read_from_many_tasks_while_the_worker_is_busy_work_and_are_released(pipe, context):
    """Capabilities read from results, from lists in results and from a served call's parameters,
    by several tasks at once while other calls keep the worker busy: each one is the worker's alone
    (reading one here must not touch its reference count), every call on them succeeds, and once the
    clients are closed and the results dropped, the servers behind them are gone again."""
    async def notify(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill(seen=len(params.text))

    async def hands_out(params, fulfiller):
        fulfiller.fulfill(listener=context.register_callback(notify))

    async def hands_out_list(params, fulfiller):
        fulfiller.fulfill(listeners=[context.register_callback(notify) for _ in range(3)])

    async def relay(params, fulfiller):
        listener = params.listener
        reply = await listener.notify(text=params.text)
        listener.close()
        fulfiller.fulfill(seen=reply.seen)

    async def reads(client, relayed):
        for _ in range(15):
            reply, listed = await asyncio.gather(client.listener(), client.listeners())
            clients = [reply.listener, *listed.listeners, *listed.listeners]  # the list read twice
            seen = await asyncio.gather(*(one.notify(text="abc") for one in clients))
            assert [answer.seen for answer in seen] == [3] * 7
            assert (await client.relay(listener=relayed, text="ab")).seen == 2
            for one in clients:
                one.close()

    async def keeps_busy(client, done):
        while not done.is_set():
            await asyncio.gather(*(client.echo(text="x", samples=np.arange(64.0)) for _ in range(8)))

    async def main():
        recorder = Recorder(listener=hands_out, listeners=hands_out_list, relay=relay)
        client = await pipe(recorder)
        relayed = context.register_callback(notify)
        (before,) = await once_settled(lambda: tracked(context), workers=1)
        done = asyncio.Event()
        busy = asyncio.ensure_future(keeps_busy(client, done))
        await bounded(asyncio.gather(*(reads(client, relayed) for _ in range(4))))
        done.set()
        await bounded(busy)
        # Every listener handed out was released by the worker, and its server with it; so was every
        # one relayed, once the parameters that the recorder kept are gone (each sent capability has a
        # server, and handles, of its own).
        recorder.calls.clear()
        assert await settled(lambda: tracked(context), before) == before

    run(main())


def test_a_result_holding_a_capability_has_no_text_form(pipe, context):
    async def hands_out(params, fulfiller):
        fulfiller.fulfill(listener=context.register_callback(notify))

    async def hands_out_list(params, fulfiller):
        fulfiller.fulfill(listeners=[context.register_callback(notify)])

    async def notify(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill(seen=0)

    async def main():
        client = await pipe(Recorder(listener=hands_out, listeners=hands_out_list))
        reply = await bounded(client.listener())
        with pytest.raises(errors.BadRequestError, match='^Field "listener" holds a capability, which has no text '
                                                          'form.$'):
            str(reply)
        listed = await bounded(client.listeners())
        with pytest.raises(errors.BadRequestError, match="^The value holds a capability"):
            str(listed.listeners)
        assert (await bounded(listed.listeners[0].notify(text="x"))).seen == 0

    run(main())


# Writes into a received result that would drop one of its listeners, with what the refusal names.
REPLACING_WRITES = {
    "a capability set anew": (lambda reply, callback: setattr(reply.holder, "listener", callback),
                              'Field "listener"'),
    "a struct holding one": (lambda reply, callback: setattr(reply, "holder", {}), 'Field "holder"'),
    "a struct holding one initialised": (lambda reply, callback: reply.init_holder(), 'Field "holder"'),
    "a list holding one": (lambda reply, callback: setattr(reply, "listeners", []), 'Field "listeners"'),
    "a list holding one initialised": (lambda reply, callback: reply.init_holders(1), 'Field "holders"'),
    "a list nesting one": (lambda reply, callback: setattr(reply, "nested", [[]]), 'Field "nested"'),
    "a capability element": (lambda reply, callback: reply.listeners.__setitem__(0, callback), "List element 0"),
    "a struct element holding one": (lambda reply, callback: reply.holders.__setitem__(0, {}), "List element 0"),
    "a list element holding one": (lambda reply, callback: reply.nested.__setitem__(0, []), "List element 0"),
    "a union switched to Void": (lambda reply, callback: setattr(reply.choice, "nothing", None), 'Field "listener"'),
    "a union switched to text": (lambda reply, callback: setattr(reply.choice, "label", "x"), 'Field "listener"'),
    "a union switched to a group": (lambda reply, callback: reply.choice.init_inGroup(), 'Field "listener"'),
    "a group holding one": (lambda reply, callback: setattr(reply, "choice", {"label": "x"}), 'Field "choice"'),
    "a capability in a group": (lambda reply, callback: setattr(reply.grouped, "listener", callback),
                                'Field "listener"'),
    "a capability in a group, as an item": (lambda reply, callback: reply.grouped.__setitem__("listener", callback),
                                            'Field "listener"'),
    "a struct in a group holding one": (lambda reply, callback: setattr(reply.grouped, "holder", {}), 'Field "holder"'),
    "a struct in a group holding one initialised": (lambda reply, callback: reply.grouped.init_holder(),
                                                    'Field "holder"'),
    "a capability in a group of a group": (lambda reply, callback: setattr(reply.grouped.deeper, "listener", callback),
                                           'Field "listener"'),
    "a list in a group of a group holding one": (lambda reply, callback: reply.grouped.deeper.init_holders(1),
                                                 'Field "holders"'),
    "a group of a group holding one": (lambda reply, callback: setattr(reply.grouped, "deeper", {}), 'Field "deeper"'),
    "groups holding one": (lambda reply, callback: setattr(reply, "grouped", {}), 'Field "grouped"'),
}


@pytest.mark.parametrize("case", list(REPLACING_WRITES))
def test_a_write_that_would_drop_a_capability_of_a_result_is_refused_and_changes_nothing(pipe, context, case):
    """The listeners of a result belong to the worker, whose reference counts are not atomic:
    dropping one from the message here would release it on this thread. Such a write is refused
    before it changes anything; writes that drop nothing still go in."""
    write, place = REPLACING_WRITES[case]

    async def notify(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill(seen=len(params.text))

    async def hands_out(params, fulfiller):
        callback = context.register_callback(notify)
        fulfiller.fulfill(holder={"listener": callback}, holders=[{"listener": callback}, {}],
                          listeners=[callback, callback], nested=[[callback], []], text="kept",
                          choice={"listener": callback}, counts=[1],
                          grouped={"listener": callback, "holder": {"listener": callback},
                                   "deeper": {"listener": callback, "holders": [{"listener": callback}]}})

    async def main():
        client = await pipe(Recorder(holders=hands_out))
        reply = await bounded(client.holders())
        with pytest.raises(errors.BadRequestError,
                           match=f"^{place} holds a capability, which cannot be replaced from Python.$"):
            write(reply, context.register_callback(notify))
        assert reply.choice.get_union_element_name() == "listener"
        assert (len(reply.holders), len(reply.listeners), len(reply.nested), reply.text) == (2, 2, 2, "kept")
        assert len(reply.grouped.deeper.holders) == 1
        listeners = [reply.holder.listener, reply.holders[0].listener, *reply.listeners, reply.nested[0][0],
                     reply.choice.listener, reply.grouped.listener, reply.grouped.holder.listener,
                     reply.grouped.deeper.listener, reply.grouped.deeper.holders[0].listener]
        assert [(await bounded(one.notify(text="abc"))).seen for one in listeners] == [3] * 10
        # What replaces no capability is written as before; None leaves a field as it was.
        reply.text = "new"
        reply.counts = [2, 3]
        reply.holders[1] = {}
        reply.nested[1] = []
        reply.holder.listener = None
        assert (reply.text, list(reply.counts)) == ("new", [2, 3])
        assert (await bounded(reply.holder.listener.notify(text="ab"))).seen == 2
        for one in listeners:
            one.close()

    run(main())


GROUPED = 0x8C26C4287CF42478

# Each kind of pointer in the groups of `Grouped`: its field and the value written, given the
# `Callback` to write for a capability.
POINTER_KINDS = {
    "struct": ("inner", lambda callback: {"tag": 5}),
    "list of structs": ("items", lambda callback: [{"tag": 1}, {"tag": 2}]),
    "list of numbers": ("numbers", lambda callback: [1, 2, 3]),
    "text": ("text", lambda callback: "text"),
    "data": ("data", lambda callback: b"\x00\xff"),
    "any pointer": ("any", lambda callback: 7),
    "capability": ("listener", lambda callback: callback),
    "group": ("deeper", lambda callback: {"text": "deeper"}),
}


def nested(path, values):
    """`values` as the dict of the group at `path`, within the groups that hold it."""
    for name in reversed(path):
        values = {name: values}
    return values


def group_at(struct, path):
    for name in path:
        struct = struct[name]
    return struct


async def shown(group, field):
    """What `group` holds in `field`, in the form in which it was written: a struct or a list of
    structs as dicts, a capability as the answer to `notify(text="abc")`, nothing for a null field."""
    if field not in group:
        return None
    value = group[field]
    if field == "inner":
        return {"tag": value.tag}
    if field == "items":
        return [{"tag": item.tag} for item in value]
    if field == "numbers":
        return list(value)
    if field == "listener":
        return (await bounded(value.notify(text="abc"))).seen
    if field == "deeper":
        return {name: value[name] for name in value.keys()}
    return value


def expected(field, value):
    """What `shown` gives after `value` was written into `field`: an AnyPointer is cleared."""
    return {"any": None, "listener": 3}.get(field, value)


# Roads that write one field inside the groups of a `Grouped`. Each takes the test's `setting`
# (client, loader, path of the group, field, value; the server records the parameters it receives
# and answers with `answer`, which answers with an empty value unless a road sets it) and returns the
# group that now holds the value and what it should show.


async def in_received_message(setting, write):
    reply = await bounded(setting.client.grouped(value={}))
    group = group_at(reply.value, setting.path)
    return group, write(group, setting.field, setting.value)


def attribute(group, field, value):
    setattr(group, field, value)
    return expected(field, value)


def item(group, field, value):
    group[field] = value
    return expected(field, value)


def init(group, field, value):
    if isinstance(value, dict):
        getattr(group, f"init_{field}")(**value)
        return value
    made = getattr(group, f"init_{field}")(len(value))
    if isinstance(made, _comms.DynamicListBuffer):  # numbers have no item assignment
        return [0] * len(value)
    for index, element in enumerate(value):
        made[index] = element
    return value


async def constructor_keyword(setting):
    root = _comms.DynamicStruct(setting.loader, GROUPED, **nested(setting.path, {setting.field: setting.value}))
    return group_at(root, setting.path), expected(setting.field, setting.value)


async def request_argument(setting):
    await bounded(setting.client.grouped(value=nested(setting.path, {setting.field: setting.value})))
    return group_at(setting.received[-1].value, setting.path), expected(setting.field, setting.value)


async def fulfilled(setting):
    value = nested(setting.path, {setting.field: setting.value})
    setting.answer = lambda params, fulfiller: fulfiller.fulfill(value=value)
    reply = await bounded(setting.client.grouped())
    return group_at(reply.value, setting.path), expected(setting.field, setting.value)


GROUP_ROADS = {
    "attribute": lambda setting: in_received_message(setting, attribute),
    "item": lambda setting: in_received_message(setting, item),
    "init_*": lambda setting: in_received_message(setting, init),
    "constructor keyword": constructor_keyword,
    "request argument": request_argument,
    "fulfill": fulfilled,
}
GROUP_PATHS = {"group": ["outer"], "group of a group": ["outer", "deeper"]}


def writes_into_groups(road, kind, where):
    """Whether `road` can write `kind` in the group `where`: init_* is for structs, lists and groups;
    a message made without a context takes no Callback; only the outer group holds a group."""
    field = POINTER_KINDS[kind][0]
    return ((road != "init_*" or field in ("inner", "items", "numbers", "deeper"))
            and (road != "constructor keyword" or field != "listener")
            and (where == "group" or field != "deeper"))


@pytest.mark.parametrize("road, kind, where", [
    pytest.param(road, kind, where, id=f"{road}-{kind}-{where}")
    for road in GROUP_ROADS for kind in POINTER_KINDS for where in GROUP_PATHS
    if writes_into_groups(road, kind, where)])
def test_every_kind_of_field_inside_groups_is_written_on_every_road(pipe, context, schema_text, road, kind, where):
    field, make = POINTER_KINDS[kind]
    path = GROUP_PATHS[where]

    async def notify(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill(seen=len(params.text))

    async def grouped(params, fulfiller):
        setting.received.append(params)
        setting.answer(params, fulfiller)

    async def main():
        setting.client = await pipe(Recorder(grouped=grouped))
        setting.value = make(context.register_callback(notify))
        group, want = await GROUP_ROADS[road](setting)
        assert await shown(group, field) == want
        # Nothing else of the groups was written.
        others = [name for name in group.keys() if name not in (field, "deeper")]
        assert others == [], others

    setting = types.SimpleNamespace(loader=_comms.SchemaLoader(schema_text("serving.capnp"), VERSION), path=path,
                                    field=field, received=[],
                                    answer=lambda params, fulfiller: fulfiller.fulfill(value={}))
    run(main())


def levels_of(forwarded):
    return [str(level) for level in forwarded.levels], [str(level) for level in forwarded.inner.levels]


def test_enum_lists_received_are_passed_on_in_answers_and_requests(pipe):
    """A server answers with what a call brought, and the client calls again with what the answer
    brought: an enum list, alone, copied and inside a struct that holds one."""
    sent = {"levels": ["high", "low"], "inner": {"levels": ["mid"]}, "level": "high"}

    async def forward(params, fulfiller):
        # Answers with the struct received when its level is low, otherwise with its parts.
        received.append(params.value)
        if params.value.level == "low":
            fulfiller.fulfill(value=params.value)
        else:
            fulfiller.fulfill(value={"levels": list(params.value.levels), "inner": params.value.inner})

    async def main():
        client = await pipe(Recorder(forward=forward))
        reply = (await bounded(client.forward(value=sent))).value
        assert levels_of(received[-1]) == levels_of(reply) == (["high", "low"], ["mid"])
        # The answer to the first call had a low level: the second is answered with the whole struct.
        for value in (reply, {"levels": reply.levels, "inner": reply.inner, "level": "high"}):
            again = (await bounded(client.forward(value=value))).value
            assert levels_of(received[-1]) == levels_of(again) == (["high", "low"], ["mid"])

    received = []
    run(main())


def test_only_a_server_with_a_loaded_schema_answers_get_the_schema_itself(pipe, context):
    inner = Recorder(getTheSchema=lambda params, fulfiller: reject_as_python(fulfiller))

    async def hands_out(params, fulfiller):
        fulfiller.fulfill(served=context.register_callback(inner))

    async def main():
        client = await pipe(Recorder(nested=hands_out))
        nested = (await bounded(client.nested())).served
        with pytest.raises(errors.UnimplementedError, match="answered by Python"):
            await bounded(nested.getTheSchema())
        assert [name for name, _ in inner.calls] == ["getTheSchema"]

    run(main())


async def reject_as_python(fulfiller):
    fulfiller.reject(Fulfiller.UNIMPLEMENTED, "answered by Python")


def test_a_callback_of_another_context_is_refused_in_a_message(pipe, served):
    other = _comms._CapnpContext()

    async def notify(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill(seen=1)

    async def main():
        client = await pipe(Recorder())
        with pytest.raises(errors.BaseError, match="registered on another context"):
            await bounded(client.relay(listener=other.register_callback(notify), text="x"))
        # As the function of a server it is served by the serving context.
        served_client = await pipe(other.register_callback(Recorder()))
        assert (await bounded(served_client.base(value=3))).value == 6

    try:
        run(main())
    finally:
        other.close()


def test_a_message_of_no_context_takes_no_callback(context, schema_text):
    loader = _comms.SchemaLoader(schema_text("serving.capnp"), VERSION)

    async def main():
        callback = context.register_callback(Recorder())
        holder = _comms.DynamicStruct(loader, HOLDER)
        with pytest.raises(errors.BaseError, match="registered on another context"):
            holder.listener = callback
        with pytest.raises(errors.BaseError, match="registered on another context"):
            _comms.serialize.from_dict({"listener": callback}, loader, HOLDER)

    run(main())


@pytest.mark.parametrize("use", [
    lambda ctx, served: ctx.listen("127.0.0.1", 0, _comms.Callback.__new__(_comms.Callback), served),
    lambda ctx, served: Fulfiller.__new__(Fulfiller).fulfill(text="x"),
    lambda ctx, served: _comms.DynamicServer.__new__(_comms.DynamicServer).port,
])
def test_objects_made_without_their_constructor_are_refused(context, served, use):
    async def main():
        with pytest.raises(TypeError, match="without its constructor"):
            use(context, served)

    run(main())


# ---------------------------------------------------------------------------------------------------
# Cap'n Proto's own C++ client


def test_the_cpp_client_calls_a_python_server(context, service_schema):
    async def serve(interface_id, method_index, params, fulfiller):
        fulfiller.fulfill()

    async def main():
        server = await context.listen("127.0.0.1", 0, serve, service_schema)
        done = await asyncio.to_thread(subprocess.run, [str(TEST_CLIENT), f"--port={server.port}"],
                                       capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "ok"

    run(main())
