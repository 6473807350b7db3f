"""This project's value paths side by side with a reference measured in the same run.

Each line prints this project's figure, the reference and their ratio (below 1 means faster than
the reference). The reference is pycapnp when `import capnp` works (it is optional and never a
dependency), and `json.dumps` for `to_json`. Workloads:

- unpack and pack a packed message of 1 Mi Float64 (8 MB), also with the allocator's free memory
  returned to the system (`malloc_trim`) before every call, so that every call faults its memory in;
- `to_json` of 1e6 Float64 against `json.dumps` of the same values as a Python list;
- index 0 of a list of 8e6 empty structs (a 16-byte packed message): time and peak RSS, each in a
  fresh process;
- reading one field of a small struct for the first time, and reading it again;
- `DynamicStruct(loader, id, **kw)` against `serialize.from_dict` of the same values.
"""

import ctypes
import json
import statistics
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np

from bench_values import fmt, load_schema_module

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SCHEMA = HERE / "bench_values.capnp"
FLOATS = 1 << 20  # 8 MB of Float64
JSON_FLOATS = 1_000_000
EMPTY_STRUCTS = 8_000_000
SMALL_STRUCTS = 20_000

try:
    _libc = ctypes.CDLL("libc.so.6")
    _libc.malloc_trim.argtypes = [ctypes.c_size_t]
except (OSError, AttributeError):
    _libc = None


def trim():
    """Returns the allocator's free memory to the system, as a busy process may see it between calls."""
    if _libc is not None:
        _libc.malloc_trim(0)


def median_time(action, calls=15, before=None):
    """The median time of one call of `action`; `before` runs untimed ahead of every call."""
    action()
    times = []
    for _ in range(calls):
        if before is not None:
            before()
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def per_item_time(action, items, rounds=5):
    """The best time per item of `action(items)` over `rounds` runs, each given fresh items by `items()`."""
    best = float("inf")
    for _ in range(rounds):
        batch = items()
        start = time.perf_counter()
        action(batch)
        best = min(best, (time.perf_counter() - start) / len(batch))
    return best


def row(name, ours, reference, reference_name, show=fmt):
    measured = reference is not None
    ratio = f"{ours / reference:6.2f}x" if measured and reference > 0 else "     -"
    theirs = show(reference) if measured else "(not measured)"
    print(f"{name:<56} {show(ours).strip():>12}  {reference_name} {theirs.strip():>12}  ratio {ratio}")


def load_pycapnp():
    try:
        import capnp
    except ImportError:
        return None
    return capnp.load(str(SCHEMA))


def in_fresh_process(code):
    """Runs `code` (which prints a JSON object) in a new interpreter and returns that object."""
    prelude = textwrap.dedent(
        f"""
        import json, sys, time
        sys.path.insert(0, {str(HERE)!r})
        from bench_versus import load_pycapnp, load_schema_module
        def status_mb(key):
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith(key + ":"):
                        return int(line.split()[1]) / 1024
        def start_peak():
            # Resets the peak to the current resident size, so that the next peak is the step's own.
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")
            return status_mb("VmRSS")
        def peak_mb():
            return status_mb("VmHWM")
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=ROOT,
    )
    if done.returncode != 0:
        raise RuntimeError(f"the measuring process failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def bench_packed(ours, theirs):
    from vornak.comms import serialize

    loader, series = ours.get_schema_loader(), ours.Series.capnp_id
    values = np.random.default_rng(1).random(FLOATS)
    root = serialize.from_dict({"values": values}, loader, series)
    packed = root.to_packed_capnp()
    reference = None
    if theirs is not None:
        message = theirs.Series.new_message()
        message.values = values.tolist()
        reference = message
        assert message.to_bytes_packed() == packed
    for returned, before in (("", None), (", memory returned between calls", trim)):
        unpack = median_time(lambda: serialize.from_packed_capnp(packed, loader, series), before=before)
        pack = median_time(root.to_packed_capnp, before=before)
        ref_unpack = ref_pack = None
        if reference is not None:
            ref_unpack = median_time(lambda: theirs.Series.from_bytes_packed(packed), before=before)
            ref_pack = median_time(reference.to_bytes_packed, before=before)
        row(f"unpack 8 MB List(Float64){returned}", unpack, ref_unpack, "pycapnp")
        row(f"pack 8 MB List(Float64){returned}", pack, ref_pack, "pycapnp")


def bench_to_json(ours):
    from vornak.comms import serialize

    loader, series = ours.get_schema_loader(), ours.Series.capnp_id
    values = np.random.default_rng(2).random(JSON_FLOATS)
    root = serialize.from_dict({"values": values}, loader, series)
    as_list = values.tolist()
    ours_seconds = median_time(root.to_json, calls=5)
    reference = median_time(lambda: json.dumps(as_list), calls=5)
    row("to_json of 1e6 Float64", ours_seconds, reference, "json.dumps")
    memory = in_fresh_process(
        f"""
        import numpy as np
        from vornak.comms import serialize
        ours = load_schema_module()
        root = serialize.from_dict({{"values": np.random.default_rng(2).random({JSON_FLOATS})}},
                                   ours.get_schema_loader(), ours.Series.capnp_id)
        before = start_peak()
        text = root.to_json()
        print(json.dumps({{"growth": peak_mb() - before, "output": len(text) / 2**20}}))
        """
    )
    print(
        f"{'to_json of 1e6 Float64, peak RSS growth':<56} {memory['growth']:>9.1f} MB  "
        f"output {memory['output']:.1f} MB  ratio {memory['growth'] / memory['output']:6.2f}x"
    )


def bench_first_element():
    figures = in_fresh_process(
        f"""
        import statistics
        from vornak.comms import serialize, unwrap
        ours = load_schema_module()
        loader, crowd = ours.get_schema_loader(), ours.Crowd.capnp_id

        def packed_crowd(size):
            builder = serialize.from_dict({{}}, loader, crowd)
            builder.init_members(size)
            return builder.to_packed_capnp()

        def first_element_time(root):
            times = []
            for _ in range(9):
                members = unwrap(root).members  # a new struct, so a new list with nothing read yet
                start = time.perf_counter()
                members[0]
                times.append(time.perf_counter() - start)
            return statistics.median(times)

        packed = packed_crowd({EMPTY_STRUCTS})
        root = serialize.from_packed_capnp(packed, loader, crowd)
        before = start_peak()
        result = {{"bytes": len(packed), "seconds": first_element_time(root)}}
        result["growth"] = peak_mb() - before
        result["one"] = first_element_time(serialize.from_packed_capnp(packed_crowd(1), loader, crowd))
        theirs = load_pycapnp()
        if theirs is not None:
            # Each read of the field counts the whole list against the reader's traversal limit.
            listed = theirs.Crowd.from_bytes_packed(packed).members
            before = start_peak()
            times = []
            for _ in range(9):
                start = time.perf_counter()
                listed[0]
                times.append(time.perf_counter() - start)
            result["reference"] = statistics.median(times)
            result["reference_growth"] = peak_mb() - before
        print(json.dumps(result))
        """
    )
    name = f"index 0 of 8e6 empty structs ({figures['bytes']} B packed)"
    row(name, figures["seconds"], figures.get("reference"), "pycapnp")
    row(name, figures["seconds"], figures["one"], "1 element")
    mb = lambda value: f"{value:.1f} MB"  # noqa: E731
    row("  peak RSS growth", figures["growth"], figures.get("reference_growth"), "pycapnp", show=mb)


def bench_fields(ours, theirs):
    from vornak.comms import DynamicStruct, serialize, unwrap

    loader, point = ours.get_schema_loader(), ours.Point.capnp_id
    values = {"x": 1.5, "y": -2.25, "id": 7, "label": "origin"}
    packed = serialize.from_dict(values, loader, point).to_packed_capnp()
    root = serialize.from_packed_capnp(packed, loader, point)

    def fresh():
        return [unwrap(root) for _ in range(SMALL_STRUCTS)]

    def read_x(structs):
        for struct in structs:
            struct.x

    def read_twice(structs):
        read_x(structs)
        return structs

    first = per_item_time(read_x, fresh)
    again = per_item_time(read_x, lambda: read_twice(fresh()))
    reference = None
    if theirs is not None:
        message = theirs.Point.from_bytes_packed(packed)
        reference = per_item_time(read_x, lambda: [message] * SMALL_STRUCTS)
    row("read one field of a small struct", first, reference, "pycapnp")
    row("re-read the same field", again, reference, "pycapnp")
    row("re-read / first read", again, first, "first read")

    construct = per_item_time(
        lambda batch: [DynamicStruct(loader, point, **values) for _ in batch], lambda: range(SMALL_STRUCTS)
    )
    from_dict = per_item_time(
        lambda batch: [serialize.from_dict(values, loader, point) for _ in batch], lambda: range(SMALL_STRUCTS)
    )
    row("DynamicStruct(loader, id, **kw)", construct, from_dict, "from_dict")
    if theirs is not None:
        made = per_item_time(
            lambda batch: [theirs.Point.new_message(**values) for _ in batch], lambda: range(SMALL_STRUCTS)
        )
        row("DynamicStruct(loader, id, **kw)", construct, made, "pycapnp new_message")


def main():
    # pycapnp warns on every pack of a message that was written once; the bench packs one many times.
    warnings.simplefilter("ignore")
    ours = load_schema_module()
    theirs = load_pycapnp()
    if theirs is None:
        print("pycapnp is not installed: its figures are left out (pip install pycapnp to compare)\n")
    bench_packed(ours, theirs)
    bench_to_json(ours)
    bench_first_element()
    bench_fields(ours, theirs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
