"""Loads a schema, builds a message from a dict holding a NumPy array, converts it to packed bytes
and to JSON and back, and prints each step.

The schema module is generated from values_roundtrip.capnp with the package's own compiler, so the
example needs nothing but vornak.comms and NumPy.
"""

import sys

import numpy as np

from schema_module import compile_and_import
from vornak.comms import serialize


def main() -> int:
    schema = compile_and_import("values_roundtrip.capnp")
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
