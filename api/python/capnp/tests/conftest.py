"""Schema text for the value tests, made from .capnp files with Cap'n Proto's own tool; and the
waits for a process whose workers are still letting go of things.

Schema text is base64 of a packed message whose root holds the schema nodes in its pointer 0. The
tool compiles a file into a code-generation request, whose pointer 0 is exactly that node list, and
repacks it; the loader reads only that shape.
"""

import asyncio
import base64
import gc
import os
import shutil
import struct
import subprocess
import time
from pathlib import Path

import pytest

from vornak.comms import _comms

REPO = Path(__file__).resolve().parents[4]
SCHEMAS = Path(__file__).resolve().parent / "schemas"
CAPNP = shutil.which("capnp") or "/opt/capnproto-1.1.0/bin/capnp"
CAPNP_INCLUDE = Path(CAPNP).resolve().parent.parent / "include"
VERSION = "4.3.0"


def run_capnp(args, data=None):
    return subprocess.run([CAPNP, *map(str, args)], input=data, capture_output=True, check=True).stdout


@pytest.fixture(scope="session")
def import_root(tmp_path_factory):
    """The maker's schemas laid out as vornak/io/protocol/capnp/..., as they import each other."""
    root = tmp_path_factory.mktemp("schema-root")
    (root / "vornak" / "io" / "protocol").mkdir(parents=True)
    os.symlink(REPO / "io" / "protocol" / "capnp", root / "vornak" / "io" / "protocol" / "capnp")
    return root


@pytest.fixture(scope="session")
def schema_text(import_root):
    """Makes the schema text of a .capnp file (a path, or a name in tests/schemas)."""

    def make(source):
        source = Path(source) if Path(source).is_absolute() else SCHEMAS / source
        request = run_capnp(["compile", "-o-", f"--src-prefix={source.parent}", "-I", import_root,
                             "-I", CAPNP_INCLUDE, source])
        reflection = import_root / "vornak/io/protocol/capnp/reflection/reflection.capnp"
        packed = run_capnp(["convert", "binary:packed", "--quiet", "-I", CAPNP_INCLUDE, reflection, "CapSchema"],
                           request)
        return base64.b64encode(packed).decode()

    return make


@pytest.fixture(scope="session")
def loader(schema_text):
    return _comms.SchemaLoader(schema_text("values.capnp"), VERSION)


# Type ids of tests/schemas/values.capnp.
COLOR = 0xC0B02FB785477497
INNER = 0xF6F15DA0EB31C8D2
SAMPLE = 0xB3E49F05F4A3E334
LOOKS_LIKE_COMPLEX = 0xE620886B9F882407
TEXT_RESULT = 0x912BE281B85E9997
INNER_RESULT = 0x9D8C488BD30BCB97
COMPLEX_RESULT = 0x8B5038D0BBB5281C
RESULT_WITH_EXTRA = 0xE7D1FACAA3B68947
NOT_A_RESULT = 0xA33BA3550DFA47E0
ECHO = 0x84CCF996DEAF23CE
HOLDER = 0x858EDFE9BF402ADE
RESULT = 0xBAB0F33E1934323D
NODE = 0xAB112B9B638CC143
LAYOUTS = 0xC4E78C3B86A7AFD6
DEEP = 0xB46B8CAA83E61897
NESTER = 0xD3654E5BEAD51FCA
IN_GROUPS = 0xFFCFA4332294D5AA
UNIONS = 0xB79BF09AB8FB7551


def pack_words(words, zero_words=0):
    """Cap'n Proto's packed encoding of 64-bit `words` followed by `zero_words` zero words, for
    hand-made messages (the first word is the segment table)."""
    out = bytearray()
    for word in words:
        raw = word.to_bytes(8, "little")
        tag = sum(1 << i for i in range(8) if raw[i])
        out.append(tag)
        out += bytes(b for b in raw if b)
        if tag == 0x00:
            out.append(0)  # no further zero words in this run
        elif tag == 0xFF:
            out.append(0)  # no uncompressed words follow
    while zero_words:
        run = min(zero_words, 256)
        out += bytes([0, run - 1])
        zero_words -= run
    return bytes(out)


# ---------------------------------------------------------------------------------------------------
# A process that settles: a context's worker lets go of what it held just after it answers, closes
# a client's socket a moment after `close()` returns, and ends its thread a moment after its context
# is closed or collected. A count compared with a baseline is compared with one read after all that.

# How long the counts must hold still, and the most a wait may take (a sanitized build on a loaded
# machine ends a thread slowly).
QUIET_SECONDS = 0.25
SETTLE_SECONDS = 30


def worker_threads():
    names = []
    for task in Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # ended meanwhile
    return [name for name in names if name.startswith("capnp_client-")]


async def once_settled(*probes, workers):
    """What `probes` read once the process has settled: after a collection, only the `workers` worker
    threads of the contexts the caller keeps open still run, and every probe has read the same for
    QUIET_SECONDS. Fails when it does not settle within SETTLE_SECONDS."""
    deadline = time.monotonic() + SETTLE_SECONDS
    readings, since = None, None
    while True:
        now = (len(worker_threads()), *(probe() for probe in probes))
        if now != readings:
            readings, since = now, time.monotonic()
            gc.collect()  # what the worker let go of may be what kept Python objects alive
        elif now[0] == workers and time.monotonic() - since >= QUIET_SECONDS:
            return now[1:]
        assert time.monotonic() < deadline, (
            f"the process did not settle: {now[0]} worker threads run ({workers} expected), the probes read {now[1:]}")
        await asyncio.sleep(0.01)


async def settled(probe, target):
    """What `probe` reads once it is at most `target`, or once a bounded wait is over: the end of a
    test waits so for what its workers let go of."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        gc.collect()
        reading = probe()
        if reading <= target or time.monotonic() >= deadline:
            return reading
        await asyncio.sleep(0.01)
