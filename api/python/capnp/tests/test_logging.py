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


def run_python(code, user, cwd):
    (cwd / "probe.capnp").write_text("@0xbf5147cbbecf40c1;\nstruct Probe { a @0 :UInt32; }\n")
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
