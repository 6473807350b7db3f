"""Log severities and init_logs.

Logging state is process-wide (and once on, it stays on), so every check that starts logging runs
in a fresh interpreter. The schema compiler stands in for any operation that logs: it writes a few
status lines per compiled file.
"""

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
