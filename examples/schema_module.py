"""What the examples share: compiling a .capnp file beside them into a schema module and importing it."""

import importlib.util
import tempfile
from pathlib import Path

from vornak.comms import compiler

HERE = Path(__file__).resolve().parent


def compile_and_import(capnp_name: str):
    """Compiles `capnp_name` (a file in examples/) into a temporary folder and imports the module."""
    stem = Path(capnp_name).stem
    with tempfile.TemporaryDirectory() as workdir:
        compiler.compile([str(HERE / capnp_name)], str(HERE), workdir, [])
        spec = importlib.util.spec_from_file_location(f"{stem}_schema", Path(workdir) / f"{stem}_schema.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    return module
