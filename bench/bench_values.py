"""Costs of moving a List(Float64) between NumPy, messages, packed bytes and JSON.

For lists of 1, 1 000 and 1 000 000 elements it prints the time of: `from_dict` with a NumPy array,
reading the list back as a buffer view and taking `numpy.asarray` of it, `to_packed_capnp`,
`from_packed_capnp` and `to_json`. The view must not copy: its cost is compared between the largest
and the smallest list. The bulk copy out of NumPy is compared with `numpy.copy` of the same array.
"""

import importlib.util
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from vornak.comms import compiler, serialize, unwrap

HERE = Path(__file__).resolve().parent
SIZES = (1, 1_000, 1_000_000)


def load_schema_module():
    """The schema module compiled from bench_values.capnp."""
    with tempfile.TemporaryDirectory() as workdir:
        compiler.compile([str(HERE / "bench_values.capnp")], str(HERE), workdir, [])
        spec = importlib.util.spec_from_file_location("bench_values_schema", Path(workdir) / "bench_values_schema.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    return module


def load_series_schema():
    module = load_schema_module()
    return module.get_schema_loader(), module.Series.capnp_id


def best_time(action, budget=0.3, rounds=5):
    """The best time of one call, over `rounds` batches sized to take about `budget` seconds."""
    start = time.perf_counter()
    action()
    once = max(time.perf_counter() - start, 1e-9)
    calls = max(1, int(budget / rounds / once))
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            action()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def main():
    loader, series = load_series_schema()
    rows = {}
    for size in SIZES:
        array = np.random.default_rng(size).random(size)
        root = serialize.from_dict({"values": array}, loader, series)
        packed = root.to_packed_capnp()
        unread = serialize.from_packed_capnp(packed, loader, series)
        timings = {
            "from_dict (NumPy array)": best_time(lambda: serialize.from_dict({"values": array}, loader, series)),
            "buffer view + numpy.asarray": best_time(lambda: np.asarray(fresh_view(unread))),
            "to_packed_capnp": best_time(root.to_packed_capnp),
            "from_packed_capnp": best_time(lambda: serialize.from_packed_capnp(packed, loader, series)),
            "to_json": best_time(root.to_json, budget=1.0 if size > 1000 else 0.3),
        }
        assert np.array_equal(np.asarray(fresh_view(unread)), array)
        rows[size] = timings

    width = max(len(name) for name in rows[SIZES[0]])
    print(f"{'List(Float64) elements':<{width}}" + "".join(f"{size:>14,}" for size in SIZES))
    for name in rows[SIZES[0]]:
        print(f"{name:<{width}}" + "".join(f"{fmt(rows[size][name]):>14}" for size in SIZES))

    view_ratio = rows[SIZES[-1]]["buffer view + numpy.asarray"] / rows[SIZES[0]]["buffer view + numpy.asarray"]
    print(f"\nbuffer view cost, {SIZES[-1]:,} elements / 1 element: {view_ratio:.2f} (zero-copy keeps it near 1)")

    array = np.random.default_rng(0).random(SIZES[-1])
    copy_seconds = best_time(lambda: np.copy(array))
    fill_seconds = rows[SIZES[-1]]["from_dict (NumPy array)"]
    print(f"bulk copy into a message by from_dict: {array.nbytes / fill_seconds / 1e9:6.2f} GB/s")
    print(f"numpy.copy of the same array:          {array.nbytes / copy_seconds / 1e9:6.2f} GB/s")
    return 0


def fresh_view(root):
    # A struct caches what it has read, so each read goes through a new struct object over the same
    # message (unwrap of a plain struct), whose field has not been read yet.
    return unwrap(root).values


if __name__ == "__main__":
    sys.exit(main())
