import importlib
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vornak.comms as comms
from vornak.comms import _comms

from conftest import SAMPLE, VERSION
from test_serving import SERVED


def test_module_attributes():
    assert _comms.__doc__ == "Vornak communication protocol bindings"
    assert comms.__version__ == _comms.__version__ == "4.3.0"
    assert re.fullmatch(r"[0-9a-f]{40}", comms.__commit_hash__)


def test_errors_submodule_hierarchy():
    errors = comms.errors
    assert errors.__doc__ == "Exception classes."
    assert issubclass(errors.BaseError, RuntimeError)
    names = ["CancelledError", "NotFoundError", "OverwhelmedError", "UnimplementedError",
             "BadRequestError", "TimeoutError", "UnavailableError", "DisconnectError"]
    for name in names:
        cls = getattr(errors, name)
        assert cls.__name__ == name
        assert cls.__bases__ == (errors.BaseError,)
    # The module's TimeoutError is its own class, not the built-in one.
    assert not issubclass(errors.TimeoutError, TimeoutError)


# A member of each submodule of the extension, for `from ... import`.
SUBMODULE_MEMBERS = {"errors": "DisconnectError", "serialize": "to_json", "compiler": "compile"}


@pytest.mark.parametrize("package", ["vornak.comms", "vornak.comms._comms"])
@pytest.mark.parametrize("name", list(SUBMODULE_MEMBERS))
def test_each_submodule_imports_by_its_dotted_name_as_the_same_module(package, name):
    imported = {}
    exec(f"import {package}.{name}\nfrom {package}.{name} import {SUBMODULE_MEMBERS[name]} as member", imported)
    module = importlib.import_module(f"{package}.{name}")
    assert module is getattr(comms, name) is getattr(_comms, name)
    assert imported["member"] is getattr(module, SUBMODULE_MEMBERS[name])


def import_package(python, root):
    """Imports `vornak.comms` from the tree at `root` with the interpreter `python`."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTHON")}
    return subprocess.run([python, "-c", "import vornak.comms"], cwd=root, env=dict(env, PYTHONPATH=str(root)),
                          capture_output=True, text=True, timeout=60)


def assert_mismatch_named(child, built, running):
    assert child.returncode != 0
    last = child.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: Python version mismatch: "), child.stderr
    assert f"Python {built}" in last and f"Python {running}" in last
    assert f"make build PYTHON=python{running}" in last


def test_a_tree_built_only_for_another_release_says_so_and_how_to_build_for_this_one(tmp_path):
    package = tmp_path / "vornak" / "comms"
    package.mkdir(parents=True)
    for source in Path(comms.__file__).parent.glob("*.py"):
        (package / source.name).write_text(source.read_text())
    (package / "_comms.cpython-399-x86_64-linux-gnu.so").write_bytes(b"")
    assert_mismatch_named(import_package(sys.executable, tmp_path), "3.99", RUNNING)


def other_release():
    """An interpreter of another release than this one that runs on this machine, or None."""
    for minor in (11, 12, 13):
        python = shutil.which(f"python3.{minor}")
        if f"3.{minor}" != RUNNING and python and subprocess.run([python, "-c", ""], capture_output=True).returncode == 0:
            return python, f"3.{minor}"
    return None


RUNNING = f"{sys.version_info.major}.{sys.version_info.minor}"


def test_another_interpreter_importing_this_build_is_told_the_release_it_was_built_for(tmp_path):
    found = other_release()
    if found is None:
        pytest.skip("no interpreter of another release runs here")
    python, release = found
    # This build alone: the tree's package folder may hold the other release's build too.
    package = tmp_path / "vornak" / "comms"
    package.mkdir(parents=True)
    for source in Path(comms.__file__).parent.glob("*.py"):
        (package / source.name).write_text(source.read_text())
    extension = Path(comms._comms.__file__)
    (package / extension.name).symlink_to(extension)
    assert_mismatch_named(import_package(python, tmp_path), RUNNING, release)


# ---------------------------------------------------------------------------------------------------
# Sub-interpreters

MAIN_INTERPRETER_ONLY = ("ImportError: vornak.comms supports only the main interpreter and cannot be imported in a "
                         "sub-interpreter: its threads take the GIL in the way that CPython supports for the main "
                         "interpreter only.")
# How CPython itself refuses a module of single-phase initialisation in an interpreter with a GIL of its
# own, before the package can (3.13 does so for the first import too).
CPYTHON_REFUSAL = re.compile(
    r"ImportError: module (vornak\.comms\.)?_comms does not support loading in subinterpreters")


def sub_interpreter_configs():
    """The module that makes sub-interpreters here, and the arguments of its `create` for an interpreter
    that shares the main one's GIL (as every sub-interpreter of 3.11 does) and for one with a GIL of its
    own (3.12 on); an empty dict where there is none."""
    for name, configs in [("_interpreters", {"shared GIL": "'legacy'", "own GIL": "'isolated'"}),  # 3.13 on
                          ("_xxsubinterpreters", {"shared GIL": "isolated=False", "own GIL": "isolated=True"})]:
        try:
            importlib.import_module(name)
        except ImportError:
            continue
        if sys.version_info < (3, 12):
            del configs["own GIL"]
        return {"module": name, **configs}
    return {}


SUB_INTERPRETERS = sub_interpreter_configs()

SUB_INTERPRETER_SCRIPT = """
import {module} as interpreters
if {after_main}:
    import vornak.comms
interpreter = interpreters.create({config})
interpreters.run_string(interpreter, '''
try:
    import vornak.comms
except ImportError as error:
    print("ImportError:", error, flush=True)
else:
    print("imported", flush=True)
''')
interpreters.destroy(interpreter)
print("returned", flush=True)
"""


@pytest.mark.skipif(not SUB_INTERPRETERS, reason="this interpreter makes no sub-interpreters")
@pytest.mark.parametrize("config", ["shared GIL", "own GIL"])
@pytest.mark.parametrize("after_main", [False, True], ids=["first import", "after the main interpreter's"])
def test_importing_in_a_sub_interpreter_raises_import_error_at_once(config, after_main):
    if config not in SUB_INTERPRETERS:
        pytest.skip(f"no sub-interpreter with its {config} before Python 3.12")
    script = SUB_INTERPRETER_SCRIPT.format(module=SUB_INTERPRETERS["module"], config=SUB_INTERPRETERS[config],
                                           after_main=after_main)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    refused, *rest = child.stdout.splitlines() or [""]
    assert refused == MAIN_INTERPRETER_ONLY or (config == "own GIL" and CPYTHON_REFUSAL.fullmatch(refused)), (
        child.stdout, child.stderr)
    assert rest == ["returned"], child.stderr
    assert child.returncode == 0, child.stderr


# ---------------------------------------------------------------------------------------------------
# None for an object argument: a documented value, or TypeError before anything is done

NONE_PREAMBLE = """
import asyncio
import socket

from vornak.comms import _comms, errors, serialize

served = _comms.SchemaLoader({serving!r}, {version!r}).get_interface_schema({served})
values = _comms.SchemaLoader({values!r}, {version!r})
context = _comms._CapnpContext()
SAMPLE = {sample}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def serve(interface_id, method_index, params, fulfiller):
    fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served")


async def with_fulfiller(use):
    # Raises what `use(fulfiller)` raised inside a served call; the call is answered either way.
    raised = []

    async def serve(interface_id, method_index, params, fulfiller):
        try:
            use(fulfiller)
        except Exception as error:
            raised.append(error)
            fulfiller.reject(_comms.Fulfiller.FAILED, "refused")

    server, client = await context.create_pipe(serve, served)
    try:
        await client.echo(text="x")
    except errors.BaseError:
        pass
    if raised:
        raise raised[0]


async def outcome(call):
    try:
        result = call()
        if asyncio.isfuture(result) or asyncio.iscoroutine(result):
            await asyncio.wait_for(result, 10)
    except Exception as error:
        return type(error).__name__
    return "accepted"


async def main():
    for name, call in CASES:
        print(name, end=": ", flush=True)
        print(await outcome(call), flush=True)
    context.close()

"""

# Per public callable: each object argument given None, and what that does. A process that crashes
# leaves its last line without an outcome, naming the case.
NONE_CASES = {
    "connect": [("schema", "context.connect('127.0.0.1', free_port(), 2000, None)", "UnavailableError")],
    "connect_kaltra": [
        ("destination", "context.connect_kaltra('127.0.0.1', free_port(), None)", "TypeError"),
        ("schema", "context.connect_kaltra('127.0.0.1', free_port(), _comms.DestinationParams.qn_connection(), "
                   "2000, None)", "UnavailableError"),
    ],
    "listen": [
        ("callback", "context.listen('127.0.0.1', 0, None, served)", "accepted"),
        ("schema", "context.listen('127.0.0.1', 0, serve, None)", "TypeError"),
        ("schema by name", "context.listen('127.0.0.1', 0, serve, schema=None)", "TypeError"),
    ],
    "create_pipe": [
        ("server_callback", "context.create_pipe(None, served)", "accepted"),
        ("schema", "context.create_pipe(serve, None)", "TypeError"),
    ],
    "register_callback": [("callback", "context.register_callback(None)", "accepted")],
    "DynamicStruct": [
        ("schema_loader", "_comms.DynamicStruct(None, SAMPLE)", "TypeError"),
        ("schema_loader with fields", "_comms.DynamicStruct(None, SAMPLE, flag=True)", "TypeError"),
        ("schema_loader by name", "_comms.DynamicStruct(schema_loader=None, struct_id=SAMPLE)", "TypeError"),
    ],
    "serialize": [
        ("to_json of a dict", "serialize.to_json({}, None, SAMPLE)", "TypeError"),
        ("to_json of bytes", "serialize.to_json(b'', None, SAMPLE)", "TypeError"),
        ("from_json", "serialize.from_json('{}', None, SAMPLE)", "TypeError"),
        ("to_packed_capnp of a dict", "serialize.to_packed_capnp({}, None, SAMPLE)", "TypeError"),
        ("to_packed_capnp of json", "serialize.to_packed_capnp('{}', None, SAMPLE)", "TypeError"),
        ("from_packed_capnp", "serialize.from_packed_capnp(b'', None, SAMPLE)", "TypeError"),
        ("from_dict", "serialize.from_dict({}, None, SAMPLE)", "TypeError"),
    ],
    "Fulfiller": [
        ("fulfill", "with_fulfiller(lambda fulfiller: fulfiller.fulfill(None))", "accepted"),
        ("reject", "with_fulfiller(lambda fulfiller: fulfiller.reject(None, 'x'))", "TypeError"),
    ],
    "unwrap": [("input_value", "_comms.unwrap(None)", "accepted")],
    "init_logs": [("severity", "_comms.init_logs(None)", "TypeError")],
}

# Methods and properties called through their class with None as `self`: each raises TypeError.
SELF_NONE_CALLS = {
    "_CapnpContext": ["connect('h', 1)", "connect_kaltra('h', 1, _comms.DestinationParams.qn_connection())",
                      "listen('h', 1, serve, served)", "create_pipe(serve, served)", "register_callback(serve)",
                      "close()", "_object_counts()"],
    "SchemaLoader": ["get_interface_schema(1)"],
    "DynamicServer": ["close()", "port.fget()"],
    "DynamicClient": ["close()", "__dir__()", "__getattr__('x')"],
    "Fulfiller": ["fulfill()", "reject(_comms.Fulfiller.FAILED, 'x')"],
    "DynamicStruct": ["__getattr__('flag')", "__setattr__('flag', True)", "__getitem__('flag')",
                      "__setitem__('flag', True)", "__contains__('flag')", "__iter__()", "__len__()", "__dir__()",
                      "__str__()", "keys()", "to_json()", "to_packed_capnp()", "get_union_element_name()",
                      "get_union_element()", "init_struct('x')", "init_list('x', 1)", "capnp_id.fget()"],
    "DynamicList": ["__getitem__(0)", "__setitem__(0, 1)", "__len__()", "__iter__()", "__str__()"],
    "DynamicListBuffer": ["__getitem__(0)", "__len__()", "__iter__()", "__str__()"],
    "DynamicEnum": ["raw.fget()", "__str__()", "__hash__()"],
}


def with_none_as_self(cls, call):
    name, _, arguments = call.partition("(")
    return f"_comms.{cls}.{name}(None{', ' if arguments != ')' else ''}{arguments}"


for cls, calls in SELF_NONE_CALLS.items():
    NONE_CASES[f"{cls} with None as self"] = [(call, with_none_as_self(cls, call), "TypeError") for call in calls]


@pytest.mark.parametrize("name", list(NONE_CASES))
def test_none_for_an_object_argument_is_a_documented_value_or_a_type_error(schema_text, name):
    cases = NONE_CASES[name]
    script = textwrap.dedent(NONE_PREAMBLE).format(
        serving=schema_text("serving.capnp"), values=schema_text("values.capnp"), version=VERSION,
        served=SERVED, sample=SAMPLE)
    script += "CASES = [\n" + "".join(f"    ({case!r}, lambda: {code}),\n" for case, code, _ in cases) + "]\n"
    script += "asyncio.run(main())\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert child.stdout.splitlines() == [f"{case}: {expected}" for case, _, expected in cases], (
        child.returncode, child.stderr[-2000:])
    assert child.returncode == 0, child.stderr[-2000:]
