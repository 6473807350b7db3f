"""Loads a schema, builds a message from a dict holding a NumPy array, converts it to packed bytes
and to JSON and back, and prints each step.

The schema module is generated from values_roundtrip.capnp with the package's own compiler, so the
example needs nothing but vornak.comms and NumPy.
"""

import importlib.util
import sys
import tempfile
from pathlib import Path

import numpy as np

from vornak.comms import compiler, serialize

HERE = Path(__file__).resolve().parent


def load_schema_module(workdir: Path):
    compiler.compile([str(HERE / "values_roundtrip.capnp")], str(HERE), str(workdir), [])
    path = workdir / "values_roundtrip_schema.py"
    spec = importlib.util.spec_from_file_location("values_roundtrip_schema", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main() -> int:
    with tempfile.TemporaryDirectory() as workdir:
        schema = load_schema_module(Path(workdir))
    loader = schema.get_schema_loader()
    struct_id = schema.Measurement.capnp_id
    print(f"loaded the schema; Measurement has id {struct_id:#x}")

    samples = np.linspace(0.0, 1.0, 5)
    values = {"channel": "ch1", "unit": "volt", "samples": samples, "calibration": b"\x01\xff"}
    message = serialize.from_dict(values, loader, struct_id)
    print(f"built from a dict: {message}")

    packed = message.to_packed_capnp()
    print(f"packed: {len(packed)} bytes: {packed.hex()}")
    from_packed = serialize.from_packed_capnp(packed, loader, struct_id)

    text = from_packed.to_json()
    print(f"JSON (Data as hex): {text}")
    from_json = serialize.from_json(text, loader, struct_id)

    view = np.asarray(from_json.samples)  # a read-only view of the message's bytes, no copy
    print(f"samples back as {view.dtype} array (writeable={view.flags.writeable}): {view}")
    same = (np.array_equal(view, samples) and from_json.channel == "ch1" and from_json.unit == "volt"
            and from_json.calibration == b"\x01\xff")
    print("round trip keeps every value" if same else "round trip CHANGED the values")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
