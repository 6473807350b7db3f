"""Log severities and init_logs.

Logging state is process-wide (and once on, it stays on), so every check that starts logging runs
in a fresh interpreter. The schema compiler stands in for any operation that logs: it writes a few
status lines per compiled file.
"""

import ast
import os
import re
import shutil
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

import vornak.comms as comms
from vornak.comms import _comms

from conftest import VERSION
from test_context import TEST_SERVICE

SEVERITIES = {"TRACE": 0, "DEBUG": 1, "INFO": 2, "STATUS": 3, "WARNING": 4, "ERROR": 5}

INIT_LOGS_DOC = (
    "Initialize the logging system.\n\nCurrently, the default Kaltra logging system is used. The log messages\n"
    "will be logged to the console and the log file (CapnpBindings).\n\nArgs:\n"
    "    severity: The log level to set. (default = INFO)"
)


def test_log_severity_members_and_module_attributes():
    members = _comms.LogSeverity.__members__
    assert {name: member.value for name, member in members.items()} == SEVERITIES
    for name in SEVERITIES:
        assert getattr(_comms, name) is members[name]
        assert getattr(comms, name) is members[name]
    assert comms.WARNING is comms.LogSeverity.WARNING
    assert not hasattr(_comms, "FATAL")


def test_init_logs_signature_and_docstring():
    doc = _comms.init_logs.__doc__
    assert doc.startswith("init_logs(severity:")
    assert "= <LogSeverity.INFO: 2>) -> None" in doc.splitlines()[0]
    assert doc.rstrip().endswith(INIT_LOGS_DOC)


@pytest.fixture
def fresh_user(tmp_path):
    """A user name of its own, so the default log directory is new, and removed afterwards."""
    user = f"vk-{uuid.uuid4().hex[:12]}"
    yield user
    shutil.rmtree(f"/tmp/CapnpBindingsLog_{user}", ignore_errors=True)


PROBE = "@0xbf5147cbbecf40c1;\nstruct Probe { a @0 :UInt32; }\n"


def run_python(code, user, cwd):
    (cwd / "probe.capnp").write_text(PROBE)
    env = dict(os.environ, USER=user, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120, check=True)


COMPILE = "comms.compiler.compile(['probe.capnp'], '', 'out', [])"


def test_nothing_is_logged_before_init_logs(fresh_user, tmp_path):
    result = run_python(f"""
        import vornak.comms as comms
        {COMPILE}
        """, fresh_user, tmp_path)
    assert "Requested file path" not in result.stderr + result.stdout
    assert not Path(f"/tmp/CapnpBindingsLog_{fresh_user}").exists()


def test_repeated_init_logs_writes_each_record_once(fresh_user, tmp_path):
    result = run_python(f"""
        import vornak.comms as comms
        comms.init_logs()
        comms.init_logs(comms.LogSeverity.TRACE)
        comms.init_logs()
        {COMPILE}
        """, fresh_user, tmp_path)
    directory = Path(f"/tmp/CapnpBindingsLog_{fresh_user}")
    assert result.stdout.splitlines() == [f"Will log to directory '{directory}'."] * 3

    console = [line for line in result.stderr.splitlines() if "Requested file path" in line]
    assert len(console) == 1
    assert console[0].endswith('/main           ] [1] [status] Requested file path: "probe.capnp"')

    files = sorted(directory.iterdir())
    assert [f.name for f in files] == [files[0].name]
    assert files[0].name.startswith("CapnpBindings_") and files[0].name.endswith("_00000.log")
    written = [line for line in files[0].read_text().splitlines() if "Requested file path" in line]
    assert written == console
    assert directory.stat().st_mode & 0o777 == 0o700


def test_init_logs_severity_sets_every_sink(fresh_user, tmp_path):
    result = run_python(f"""
        import vornak.comms as comms
        comms.init_logs(comms.LogSeverity.ERROR)
        {COMPILE}
        """, fresh_user, tmp_path)
    assert "[status]" not in result.stderr
    log_files = list(Path(f"/tmp/CapnpBindingsLog_{fresh_user}").iterdir())
    assert all("[status]" not in f.read_text() for f in log_files)


def test_init_logs_rejects_a_non_severity():
    with pytest.raises(TypeError):
        _comms.init_logs("INFO")


SECOND_LOGGER = {
    "another program of the user": """
        subprocess.run([sys.executable, "-c", "import vornak.comms as comms; comms.init_logs(); " + COMPILE_SECOND],
                       check=True)
        """,
    "a child forked after init_logs": """
        child = os.fork()
        if child == 0:
            exec(COMPILE_SECOND)
            os._exit(0)
        os.waitpid(child, 0)
        """,
}


@pytest.mark.parametrize("second", list(SECOND_LOGGER))
def test_a_program_never_writes_into_the_log_file_of_another(fresh_user, tmp_path, second):
    """A program starts logging, and before its first record another process of the user logs into
    the same folder and ends; then the first logs. Each keeps its records in a file of its own."""
    (tmp_path / "second.capnp").write_text("@0xd1a3b1e2c4f50617;\nstruct Second { a @0 :UInt32; }\n")
    script = textwrap.dedent("""
        import os, subprocess, sys
        import vornak.comms as comms
        COMPILE_SECOND = "comms.compiler.compile(['second.capnp'], '', 'out', [])"
        comms.init_logs()
        """) + textwrap.dedent(SECOND_LOGGER[second]) + COMPILE
    run_python(script, fresh_user, tmp_path)
    files = Path(f"/tmp/CapnpBindingsLog_{fresh_user}").iterdir()
    compiled = sorted(re.findall(r'Requested file path: "(\w+)\.capnp"', f.read_text()) for f in files)
    assert compiled == [["probe"], ["second"]]


# A served function fails a call with the case's error, before it answers: the server's records quote
# the error, and so does the caller's, which the program prints as an ASCII literal.
QUOTES_AN_ERROR = """
    import asyncio
    import vornak.comms as comms
    from vornak.comms import _comms, errors

    if {init_logs}:
        comms.init_logs()
    SERVED = 0xE8EDBF7BD278FB01
    schema = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema(SERVED)

    class Refuses:
        def __iter__(self):
            raise ValueError("iter\\nfailed")

    async def not_served(fulfiller):
        fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")

    def serve(interface_id, method_index, params, fulfiller):
        if (interface_id, method_index) != (SERVED, 0):
            return not_served(fulfiller)
        {action}

    async def main():
        # The loop's report of the error, with its traceback, is no record of the system's.
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
        context = _comms._CapnpContext()
        server, client = await context.create_pipe(serve, schema)
        try:
            await client.echo(text="x")
        except errors.BaseError as error:
            print(ascii(str(error)))
        context.close()

    asyncio.run(main())
    """

# The case's action in the served function, and how its error is quoted: one line, whatever it holds.
QUOTED_ERRORS = {
    "line breaks": (r'raise ValueError("first\nsecond\nthird")', r"ValueError: first\nsecond\nthird"),
    "conversion": ('fulfiller.fulfill(text="x", samples=Refuses())',
                   r"BaseError: Unable to convert samples to underlying structure. (expected a sequence or a "
                   r"one-dimensional buffer, got Refuses: ValueError: iter\nfailed)."),
    "lone surrogate": (r'raise ValueError("lone \udc80 surrogate")', r"ValueError: lone \udc80 surrogate"),
    "NUL": (r'raise ValueError("nul\0after")', r"ValueError: nul\x00after"),
    "terminal escapes": (r'raise ValueError("\x1b[2J\x1b[31mred")', r"ValueError: \x1b[2J\x1b[31mred"),
}

RECORD_START = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \[")


@pytest.mark.parametrize("init_logs", [False, True], ids=["before init_logs", "logging"])
@pytest.mark.parametrize("case", list(QUOTED_ERRORS))
def test_a_record_or_error_that_quotes_an_error_is_one_line(fresh_user, tmp_path, schema_text, case,
                                                            init_logs):
    action, quoted = QUOTED_ERRORS[case]
    script = textwrap.dedent(QUOTES_AN_ERROR).format(init_logs=init_logs, action=action, version=VERSION,
                                                     schema=schema_text("serving.capnp"))
    result = run_python(script, fresh_user, tmp_path)
    assert ast.literal_eval(result.stdout.splitlines()[-1]) == f"remote exception: {quoted}"
    stderr = result.stderr.splitlines()
    if not init_logs:
        assert stderr == [f"Unable to invoke server callback: {quoted}"]
        return
    [log] = Path(f"/tmp/CapnpBindingsLog_{fresh_user}").glob("CapnpBindings_*.log")
    for lines in (stderr, log.read_text().splitlines()):
        assert all(RECORD_START.match(line) for line in lines), lines
        assert any(line.endswith(f"[error] Unable to invoke server callback: {quoted}") for line in lines)
        assert any(line.endswith(f"[status] Error in PythonCallback: {quoted}") for line in lines)


# A worker that keeps logging: each call of a served function that raises leaves a status record.
LOGGING_WORKER = """
    import asyncio, os, sys, threading, time
    import vornak.comms as comms
    from vornak.comms import _comms
    schema = _comms.SchemaLoader({schema!r}, {version!r}).get_interface_schema({service})
    comms.init_logs()
    context = _comms._CapnpContext()
    calls = 0
    stop = threading.Event()

    async def refuse(interface_id, method_index, params, fulfiller):
        raise ValueError("refused")

    def call_on():
        async def main():
            global calls
            server, client = await context.create_pipe(refuse, schema)
            while not stop.is_set():
                try:
                    await client.ping()
                except Exception:
                    calls += 1
                # Slow enough that the children's files stay within what the collection keeps.
                await asyncio.sleep(0.001)

        asyncio.run(main())

    caller = threading.Thread(target=call_on)
    caller.start()
    while calls < 10:
        time.sleep(0.01)
    """

STOP_LOGGING = """
    stop.set()
    caller.join()
    context.close()
    """

FORKS_WHILE_LOGGING = {
    "100 children": """
        children = []
        for i in range(100):
            child = os.fork()
            if child == 0:
                comms.compiler.compile(['probe.capnp'], '', f'out{{i}}', [])
                os._exit(0)
            children.append(child)
        deadline = time.monotonic() + 60
        ended = 0
        while children and time.monotonic() < deadline:
            for child in list(children):
                pid, status = os.waitpid(child, os.WNOHANG)
                if pid:
                    children.remove(child)
                    ended += status == 0
            time.sleep(0.05)
        for child in children:
            os.kill(child, 9)
        print("ended", ended)
        """,
    "a fork pool's map": """
        import multiprocessing

        def compile_one(i):
            comms.compiler.compile(['probe.capnp'], '', f'out{{i}}', [])
            return i

        # A worker process for each task: a hundred forks while the parent logs.
        with multiprocessing.get_context("fork").Pool(8, maxtasksperchild=1) as pool:
            print("ended", sum(1 for _ in pool.map_async(compile_one, range(100), chunksize=1).get(60)))
        """,
}


@pytest.mark.parametrize("forks", list(FORKS_WHILE_LOGGING))
def test_children_forked_while_the_worker_logs_log_and_end(schema_text, tmp_path, forks):
    """Forked at any moment, a child never waits for a log lock that a thread of its parent held."""
    script = (textwrap.dedent(LOGGING_WORKER) + textwrap.dedent(FORKS_WHILE_LOGGING[forks]) +
              textwrap.dedent(STOP_LOGGING)).format(
        schema=schema_text("test_service.capnp"), version=VERSION, service=TEST_SERVICE)
    users = [f"vk-{uuid.uuid4().hex[:12]}" for _ in range(5)]
    try:
        programs = []
        for user in users:
            folder = tmp_path / user
            folder.mkdir()
            (folder / "probe.capnp").write_text(PROBE)
            env = dict(os.environ, USER=user, PYTHONPATH=os.pathsep.join(sys.path))
            programs.append(subprocess.Popen([sys.executable, "-c", script], cwd=folder, env=env,
                                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
        for program, user in zip(programs, users):
            out, _ = program.communicate(timeout=120)
            assert (program.returncode, out.splitlines()[-1]) == (0, "ended 100")
            files = Path(f"/tmp/CapnpBindingsLog_{user}").iterdir()
            assert sum("Requested file path" in f.read_text() for f in files) == 100
    finally:
        for user in users:
            shutil.rmtree(f"/tmp/CapnpBindingsLog_{user}", ignore_errors=True)


def make_old_log_files(directory, count):
    """`count` log files of ended programs, a second apart and a year before any new one."""
    directory.mkdir(mode=0o700, exist_ok=True)
    for i in range(count):
        path = directory / f"CapnpBindings_20200101_{i:05}.log"
        path.write_text("old\n")
        os.utime(path, (1577836800 + i, 1577836800 + i))


def test_a_collection_leaves_the_file_of_a_live_program(fresh_user, tmp_path):
    """Program A logs and stays; program B starts in the folder, whose oldest file is A's, and its
    collection (all but the 512 newest) deletes old files but not A's."""
    directory = Path(f"/tmp/CapnpBindingsLog_{fresh_user}")
    make_old_log_files(directory, 600)
    (tmp_path / "probe.capnp").write_text(PROBE)
    (tmp_path / "second.capnp").write_text("@0xd1a3b1e2c4f50617;\nstruct Second { a @0 :UInt32; }\n")
    env = dict(os.environ, USER=fresh_user, PYTHONPATH=os.pathsep.join(sys.path))
    first = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys
        import vornak.comms as comms
        comms.init_logs()
        {COMPILE}
        print("logged", flush=True)
        sys.stdin.readline()
        comms.compiler.compile(['second.capnp'], '', 'out', [])
        """)], cwd=tmp_path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline().startswith("Will log to directory")
        assert first.stdout.readline() == "logged\n"
        [own] = [f for f in directory.iterdir() if not f.name.startswith("CapnpBindings_20200101_")]
        os.utime(own, (1500000000, 1500000000))
        run_python(f"""
            import vornak.comms as comms
            comms.init_logs()
            {COMPILE}
            """, fresh_user, tmp_path)
        first.communicate("go\n", timeout=60)
    finally:
        first.kill()
    assert first.returncode == 0
    assert re.findall(r'Requested file path: "(\w+)\.capnp"', own.read_text()) == ["probe", "second"]
    assert len(list(directory.iterdir())) == 512


def test_programs_that_start_at_once_in_a_full_folder_all_log_to_files(fresh_user, tmp_path):
    """Thirty programs start at once in a folder of 1500 old files: each one's collection finds files
    vanish that the others delete, and each logs to a file of its own. The race is narrow: two
    rounds."""
    directory = Path(f"/tmp/CapnpBindingsLog_{fresh_user}")
    (tmp_path / "probe.capnp").write_text(PROBE)
    env = dict(os.environ, USER=fresh_user, PYTHONPATH=os.pathsep.join(sys.path))
    code = f"import vornak.comms as comms; comms.init_logs(); {COMPILE}"
    for _ in range(2):
        shutil.rmtree(directory, ignore_errors=True)
        make_old_log_files(directory, 1500)
        programs = [subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(30)]
        for program in programs:
            out, err = program.communicate(timeout=120)
            assert program.returncode == 0, err
            assert out == f"Will log to directory '{directory}'.\n"
            assert "Will not log to file" not in err
        logged = [f for f in directory.iterdir() if "Requested file path" in f.read_text()]
        assert len(logged) == 30


@pytest.mark.parametrize("mode", [0o755, 0o777])
def test_an_own_log_folder_with_wider_rights_is_made_private(fresh_user, tmp_path, mode):
    directory = Path(f"/tmp/CapnpBindingsLog_{fresh_user}")
    directory.mkdir()
    directory.chmod(mode)
    (directory / "CapnpBindings_20200101_00000.log").write_text("old\n")
    run_python(f"""
        import vornak.comms as comms
        comms.init_logs()
        {COMPILE}
        """, fresh_user, tmp_path)
    assert directory.stat().st_mode & 0o777 == 0o700
    [new] = [f for f in directory.iterdir() if "Requested file path" in f.read_text()]
    assert new.stat().st_mode & 0o777 == 0o600

