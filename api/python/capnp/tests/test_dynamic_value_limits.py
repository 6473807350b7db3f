"""Values under bad input: wrong Python values, user code that changes what is being converted, values
nested too deep, and messages stored in the layout of another schema version."""

import gc
import json
import random
import re
import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from conftest import (DEEP, HOLDER, IN_GROUPS, INNER, LAYOUTS, LOOKS_LIKE_COMPLEX, NESTER, NODE, SAMPLE, VERSION,
                      pack_words)
from test_context import context, no_worker_left_behind, run  # noqa: F401
from vornak.comms import _comms, errors, serialize

FILLED = {
    "flag": True, "i8": 1, "i32": 2, "u64": 3, "f32": 0.5, "f64": 1.5, "text": "kept", "data": b"\x01",
    "color": "green", "inner": {"id": 4, "label": "in"}, "complex": 1 + 1j, "bools": [True], "i32s": [5, 6],
    "u64s": [7], "f64s": [1.0, 2.0], "texts": ["a"], "datas": [b"b"], "colors": ["red"],
    "inners": [{"id": 8}], "complexes": [2j], "matrix": [[1.0], [2.0]], "word": "chosen",
}


@pytest.fixture
def filled(loader):
    return serialize.from_dict(FILLED, loader, SAMPLE)


def read_all(struct):
    """Reads every present field, so that each is cached."""
    return {name: struct[name] for name in struct.keys()}


# ---- Wrong Python values ---------------------------------------------------------------------

BASE, BAD_REQUEST = errors.BaseError, errors.BadRequestError


def unconvertible(field):
    return rf"^Unable to convert {field} to underlying structure\. \(expected "


ELEMENT = r"^Unable to convert list element \d+ to underlying structure\."
OUT_OF_RANGE = r"^Unable to convert enum value {} to underlying structure\. Enum value is out of range\.$"


@pytest.mark.parametrize("field, value, error, match", [
    ("flag", "yes", BASE, unconvertible("flag")),
    ("flag", [], BASE, unconvertible("flag")),
    ("i8", 128, BASE, unconvertible("i8") + "an integer from -128 to 127, got int"),
    ("i16", -(2**15) - 1, BASE, unconvertible("i16")),
    ("i32", 1.0, BASE, unconvertible("i32") + r"an integer .*, got float"),
    ("i64", 2**63, BASE, unconvertible("i64")),
    ("u8", -1, BASE, unconvertible("u8") + "an integer from 0 to 255"),
    ("u16", 2**16, BASE, unconvertible("u16")),
    ("u32", "1", BASE, unconvertible("u32") + r".*got str"),
    ("u64", 2**64, BASE, unconvertible("u64")),
    ("f32", 1e300, BASE, unconvertible("f32") + "a number within the range of Float32"),
    ("f32", 10**400, BASE, unconvertible("f32")),
    ("f64", "1.0", BASE, unconvertible("f64") + "a number, got str"),
    ("f64", 1j, BASE, unconvertible("f64")),
    ("text", 1, BASE, unconvertible("text") + "str, bytes or bytearray, got int"),
    ("text", "\ud800", BASE, unconvertible("text") + "a str that UTF-8 can encode"),
    ("data", 1.5, BASE, unconvertible("data")),
    ("data", "\udfff", BASE, unconvertible("data")),
    ("color", -1, ValueError, OUT_OF_RANGE.format(-1)),
    ("color", 3, ValueError, OUT_OF_RANGE.format(3)),
    ("color", 70000, ValueError, OUT_OF_RANGE.format(70000)),
    ("color", 2**70, ValueError, OUT_OF_RANGE.format(2**70)),
    ("color", "purple", BAD_REQUEST, r'^Unable to convert color .*Color has no enumerant "purple"'),
    ("color", 1.5, BAD_REQUEST, r'has no enumerant "1.5"'),
    ("inner", 5, BASE, unconvertible("inner") + r"a dict or a DynamicStruct of Inner, got int: TypeError"),
    ("inner", "ab", BASE, unconvertible("inner")),
    ("inner", {"id": "x"}, BASE, unconvertible("id")),
    ("inner", {1: 2}, BASE, r"field names must be str, got int"),
    ("inner", {"\ud800": 1}, BASE, r"a field name holds characters that UTF-8 cannot encode"),
    ("inner", {"bogus": 1}, BAD_REQUEST, "bogus"),
    ("complex", "x", BASE, unconvertible("complex") + "a complex number"),
    ("complex", {"real": "a"}, BASE, unconvertible("real")),
    ("bools", 5, BASE, unconvertible("bools") + "a sequence or a one-dimensional buffer"),
    ("bools", [True, "x"], BASE, ELEMENT),
    ("i32s", 7, BASE, unconvertible("i32s")),
    ("i32s", [1, 2**31], BASE, ELEMENT),
    ("u64s", [-1], BASE, ELEMENT),
    ("f64s", ["x"], BASE, ELEMENT),
    ("f64s", np.zeros(2, np.int32), ValueError, "format i is not compatible with the expected format d"),
    ("f64s", np.zeros((2, 2)), ValueError, "Multidimensional arrays"),
    ("texts", [1], BASE, ELEMENT),
    ("texts", ["\ud800"], BASE, ELEMENT),
    ("datas", [1], BASE, ELEMENT),
    ("colors", [2], BASE, ELEMENT),
    ("colors", ["purple"], BAD_REQUEST, 'has no enumerant "purple"'),
    ("inners", [5], BASE, ELEMENT),
    ("inners", [{"id": 1}, {"id": -1}], BASE, unconvertible("id")),
    ("complexes", ["x"], BASE, ELEMENT),
    ("complexes", np.zeros(2, np.complex64), ValueError, "Zf"),
    ("matrix", [[1.0], ["x"]], BASE, ELEMENT),
    ("matrix", [1.0], BASE, ELEMENT),
    ("number", "x", BASE, unconvertible("number")),
    ("nested", 5, BASE, unconvertible("nested")),
    ("word", 1, BASE, unconvertible("word")),
])
def test_wrong_python_value_raises_a_clear_error_and_changes_nothing(filled, field, value, error, match):
    packed = filled.to_packed_capnp()
    cached = read_all(filled)
    with pytest.raises(error, match=match):
        setattr(filled, field, value)
    assert filled.to_packed_capnp() == packed
    assert all(filled[name] is value for name, value in cached.items())


@pytest.mark.parametrize("field, value, expected", [
    ("flag", 1, True), ("i8", -128, -128), ("u64", 2**64 - 1, 2**64 - 1), ("i32", True, 1),
    ("i64", np.int64(-5), -5), ("f32", 3.4e38, np.float32(3.4e38)), ("f32", float("inf"), float("inf")),
    ("f64", 10**20, 1e20), ("text", b"raw", "raw"), ("data", bytearray(b"\x00"), b"\x00"),
    ("data", "é", "é".encode()), ("nothing", "anything", None),
])
def test_values_that_convert_read_back_exactly(loader, field, value, expected):
    struct = _comms.DynamicStruct(loader, SAMPLE, **{field: value})
    assert struct[field] == expected


# ---- Failed writes leave the message and the cache as they were -------------------------------


@pytest.mark.parametrize("write", [
    lambda s: setattr(s, "f64s", np.zeros(5, np.float32)),
    lambda s: setattr(s, "i32s", [1, 2, "three"]),
    lambda s: setattr(s, "inner", {"id": 9, "label": 5}),
    lambda s: setattr(s, "inners", [{"id": 1}, {"id": "x"}]),
    lambda s: setattr(s, "matrix", [[3.0], ["x"]]),
    lambda s: setattr(s, "nested", {"id": 1, "label": 2}),
    lambda s: s.init_inner(id=1, bogus=2),
    lambda s: s.texts.__setitem__(0, 1),
    lambda s: s.inners.__setitem__(0, {"id": 3, "label": 4}),
    lambda s: s.matrix.__setitem__(1, [5.0, "x"]),
    lambda s: s.matrix.__setitem__(1, np.zeros(2, np.int32)),
])
def test_failed_write_leaves_message_and_cache_unchanged(filled, write):
    packed = filled.to_packed_capnp()
    cached = read_all(filled)
    with pytest.raises((errors.BaseError, ValueError)):
        write(filled)
    assert filled.to_packed_capnp() == packed
    assert all(filled[name] is value for name, value in cached.items())


def test_failed_write_does_not_initialise_an_absent_field(loader):
    struct = _comms.DynamicStruct(loader, SAMPLE)
    for field, value in [("inner", {"id": 1, "label": 2}), ("texts", ["a", 1]), ("f64s", np.zeros((2, 2)))]:
        with pytest.raises((errors.BaseError, ValueError)):
            setattr(struct, field, value)
        assert field not in struct


# ---- User code that changes the container being converted ------------------------------------


class Clears:
    """A number whose conversion empties the container that holds it."""

    def __init__(self, number):
        self.number = number
        self.container = None

    def __index__(self):
        self.container.clear()
        return self.number

    def __float__(self):
        self.container.clear()
        return float(self.number)


class NamedBlue:
    def __init__(self):
        self.container = None

    def __str__(self):
        self.container.clear()
        return "blue"


def key(name):
    """A field name that is not interned, so that emptying a dict frees it."""
    return "".join(list(name))


def emptied_dict(value, field):
    entries = {key(field): value, key("text"): "x" * 100, key("f64s"): [0.5, Clears(1)]}
    value.container = entries
    entries[key("f64s")][1].container = entries[key("f64s")]
    return entries


@pytest.mark.parametrize("convert", [
    lambda d, loader: serialize.from_dict(d, loader, SAMPLE),
    lambda d, loader: serialize.from_json(serialize.to_json(d, loader, SAMPLE), loader, SAMPLE),
    lambda d, loader: serialize.from_packed_capnp(serialize.to_packed_capnp(d, loader, SAMPLE), loader, SAMPLE),
])
@pytest.mark.parametrize("field, value, expected", [
    ("i32", Clears(7), 7), ("f64", Clears(3), 3.0), ("color", NamedBlue(), "blue"),
])
def test_containers_emptied_while_converting_are_converted_as_given(loader, convert, field, value, expected):
    struct = convert(emptied_dict(value, field), loader)
    assert struct[field] == expected
    assert struct.text == "x" * 100
    assert list(struct.f64s) == [0.5, 1.0]


def test_struct_and_list_values_emptied_while_converting_are_converted_as_given(sample_struct):
    inner = {key("id"): Clears(5), key("label"): "y" * 100}
    inner[key("id")].container = inner
    numbers = [Clears(1), 2, 3]
    numbers[0].container = numbers
    sample_struct.inner = inner
    sample_struct.i32s = numbers
    assert (sample_struct.inner.id, sample_struct.inner.label) == (5, "y" * 100)
    assert list(sample_struct.i32s) == [1, 2, 3]


@pytest.fixture
def sample_struct(loader):
    return _comms.DynamicStruct(loader, SAMPLE)


# ---- Nesting ---------------------------------------------------------------------------------


def chain(levels, link):
    """A dict `levels` structs deep: each holds the next through `link`."""
    value = {"value": levels}
    for _ in range(levels - 1):
        value = link(value)
    return value


THROUGH_FIELD = lambda inner: {"child": inner}  # noqa: E731
THROUGH_LIST = lambda inner: {"children": [inner]}  # noqa: E731


@pytest.mark.parametrize("convert", [serialize.from_dict, serialize.to_json, serialize.to_packed_capnp])
@pytest.mark.parametrize("link", [THROUGH_FIELD, THROUGH_LIST])
def test_input_nested_far_too_deep_is_refused(loader, convert, link):
    with pytest.raises(errors.BadRequestError, match="nest deeper than 64 struct or list levels"):
        convert(chain(100_000, link), loader, NODE)


def test_input_nested_too_deep_is_refused_in_assignment_and_constructor(loader):
    deep = chain(100_000, THROUGH_FIELD)
    node = _comms.DynamicStruct(loader, NODE)
    with pytest.raises(errors.BadRequestError):
        node.child = deep
    with pytest.raises(errors.BadRequestError):
        _comms.DynamicStruct(loader, NODE, child=deep)
    assert "child" not in node


def test_input_within_the_limit_reads_back_from_packed_bytes(loader):
    # A struct chain of 64 levels is as deep as Cap'n Proto's default reader accepts.
    root = serialize.from_dict(chain(64, THROUGH_FIELD), loader, NODE)
    again = serialize.from_packed_capnp(root.to_packed_capnp(), loader, NODE)
    assert again.to_json() == root.to_json()
    with pytest.raises(errors.BadRequestError):
        serialize.from_dict(chain(65, THROUGH_FIELD), loader, NODE)


# Every road by which Python writes a value, as a function of the level at which the deepest struct
# or list of the message then lies (the root is level 1; Cap'n Proto's reader refuses level 65).
# Each gives (root, target, write): `write()` is the one write under test, into `target` of the
# message of `root`; for roads that make a new message, root and target are None and `write()`
# returns the new message's root.


def spanning(levels):
    """A `Deep` as a dict whose deepest struct lies `levels` levels down, the dict itself included."""
    value = {}
    for _ in range(levels - 1):
        value = {"child": value}
    return value


def new_message(make):
    return lambda loader, level: (None, None, lambda: make(loader, level))


def in_place(host_level, write, within=lambda struct: struct):
    """A write into `within(struct)`, where `struct` is the struct at `host_level(level)` of a
    message built through views."""
    def road(loader, level):
        root = struct = _comms.DynamicStruct(loader, DEEP)
        for _ in range(host_level(level) - 1):
            struct = struct.init_child()
        target = within(struct)
        return root, target, lambda: write(target, level, loader)
    return road


HOST = 10  # where the writes of whole values go, well below the root


def at_host(_):
    return HOST


def one_above(level):
    return level - 1


def two_above(level):
    return level - 2


NESTING_ROADS = {
    "from_dict": new_message(lambda loader, level: serialize.from_dict(spanning(level), loader, DEEP)),
    "from_dict, struct in a list": new_message(
        lambda loader, level: serialize.from_dict({"children": [spanning(level - 2)]}, loader, DEEP)),
    "to_packed_capnp of a dict": new_message(lambda loader, level: serialize.from_packed_capnp(
        serialize.to_packed_capnp({"children": [spanning(level - 2)]}, loader, DEEP), loader, DEEP)),
    "constructor keyword": new_message(
        lambda loader, level: _comms.DynamicStruct(loader, DEEP, child=spanning(level - 1))),
    "constructor keyword, struct in a list": new_message(
        lambda loader, level: _comms.DynamicStruct(loader, DEEP, children=[spanning(level - 2)])),
    "attribute": in_place(at_host, lambda t, level, _: setattr(t, "child", spanning(level - HOST))),
    "attribute, a DynamicStruct": in_place(at_host, lambda t, level, loader: setattr(
        t, "child", _comms.DynamicStruct(loader, DEEP, **spanning(level - HOST)))),
    "item, struct in a list": in_place(
        at_host, lambda t, level, _: t.__setitem__("children", [spanning(level - HOST - 1)])),
    "list element": in_place(
        at_host, lambda t, level, _: t.__setitem__(0, spanning(level - HOST - 1)), lambda s: s.init_children(1)),
    "init_* with keywords": in_place(at_host, lambda t, level, _: t.init_child(child=spanning(level - HOST - 1))),
    "init_* of a struct": in_place(one_above, lambda t, *_: t.init_child()),
    "init_* of a struct list": in_place(two_above, lambda t, *_: t.init_children(2)),
    "init_* of a list of lists": in_place(one_above, lambda t, *_: t.init_rows(2)),
    "list of lists": in_place(two_above, lambda t, *_: setattr(t, "rows", [[1.0]])),
    "list of lists, element": in_place(two_above, lambda t, *_: t.__setitem__(0, [1.0]), lambda s: s.init_rows(1)),
    "numbers in bulk": in_place(one_above, lambda t, *_: setattr(t, "samples", np.arange(2.0))),
    "complex number": in_place(one_above, lambda t, *_: setattr(t, "point", 1 + 2j)),
    "complex numbers in bulk": in_place(two_above, lambda t, *_: setattr(t, "points", np.array([1j, 2j]))),
    "complex numbers one by one": in_place(two_above, lambda t, *_: setattr(t, "points", [1j, 2j])),
    # A group lies inside its struct: only its own pointers go deeper.
    "group": in_place(one_above, lambda t, *_: setattr(t, "inside", {"child": {}})),
}


def cached_values(view):
    """Reads every element or present field of a list or struct, so that each is cached."""
    if isinstance(view, _comms.DynamicStruct):
        return read_all(view)
    return {index: view[index] for index in range(len(view))}


@pytest.mark.parametrize("road", NESTING_ROADS.values(), ids=NESTING_ROADS.keys())
def test_write_at_the_nesting_limit_reads_back_and_one_level_deeper_is_refused(loader, road):
    root, _, write = road(loader, 64)
    made = write()
    root = root or made
    packed = root.to_packed_capnp()
    again = serialize.from_packed_capnp(packed, loader, DEEP)
    assert str(again) == str(root)
    assert serialize.to_json(packed, loader, DEEP) == root.to_json()
    # JSON takes a level of its own for each group, which the message does not count.
    assert str(serialize.from_json(root.to_json(), loader, DEEP)) == str(root)

    root, target, write = road(loader, 65)
    if root is not None:
        packed, cached = root.to_packed_capnp(), cached_values(target)
    with pytest.raises(errors.BadRequestError, match="^Unable to convert python input: values nest deeper than 64 "):
        write()
    if root is not None:
        assert root.to_packed_capnp() == packed
        assert all(target[key] is value for key, value in cached.items())


@pytest.mark.parametrize("text", [
    json.dumps(spanning(65)),
    json.dumps({"inside": spanning(65)}),  # a group is no level of the message
    json.dumps({"children": [spanning(64)]}),
], ids=["struct", "inside a group", "struct in a list"])
def test_json_of_a_message_one_level_too_deep_is_refused(loader, text):
    with pytest.raises(errors.BadRequestError, match="nest deeper than 64"):
        serialize.from_json(text, loader, DEEP)
    with pytest.raises(errors.BadRequestError, match="nest deeper than 64"):
        serialize.to_packed_capnp(text, loader, DEEP)


# ---- JSON text nesting ----
# JSON takes an object of its own for each group, which is no level of the message: the text of a
# message of 64 levels nests 64 objects or arrays and one object per group on the way, and one array
# more for a Data value given as an array of numbers. A message one level deeper takes more JSON
# levels than the text of any message of its type can, which the parser refuses; text within that
# depth that describes a message too deep is refused as it is decoded.

TOO_DEEP = "JSON message nested too deeply|^JSON values nest deeper than 64 struct or list levels"


def in_groups(levels, deepest=None):
    """An `InGroups` as a dict whose deepest struct lies `levels` levels down, each reached through
    three groups; `deepest` is the content of the innermost group of the deepest struct."""
    value = {"value": levels, "g1": {"g2": {"g3": deepest or {}}}}
    for level in range(levels - 1, 0, -1):
        value = {"value": level, "g1": {"g2": {"g3": {"next": value}}}}
    return value


def json_depth(text):
    """How deep the objects and arrays of `text` nest (no string of it holds a bracket)."""
    depth = deepest = 0
    for char in text:
        if char in "{[":
            depth += 1
            deepest = max(deepest, depth)
        elif char in "}]":
            depth -= 1
    return deepest


def on_thread(function):
    """`function()` run on a new thread of Python's default stack size; its exception is raised here."""
    outcome = {}

    def run_it():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: B036 - handed to the caller
            outcome["error"] = error

    thread = threading.Thread(target=run_it)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


JSON_WRITES = {
    "DynamicStruct.to_json": lambda root, loader: root.to_json(),
    "to_json of the dict": lambda root, loader: serialize.to_json(in_groups(64), loader, IN_GROUPS),
    "to_json of packed bytes": lambda root, loader: serialize.to_json(root.to_packed_capnp(), loader, IN_GROUPS),
}
JSON_READS = {
    "from_json": lambda text, loader: serialize.from_json(text, loader, IN_GROUPS),
    "to_packed_capnp of the text": lambda text, loader: serialize.from_packed_capnp(
        serialize.to_packed_capnp(text, loader, IN_GROUPS), loader, IN_GROUPS),
}


@pytest.mark.parametrize("where", [lambda read: read(), on_thread], ids=["main thread", "thread"])
@pytest.mark.parametrize("read", JSON_READS.values(), ids=JSON_READS.keys())
@pytest.mark.parametrize("write", JSON_WRITES.values(), ids=JSON_WRITES.keys())
def test_json_of_the_deepest_message_through_nested_groups_reads_back(loader, write, read, where):
    root = serialize.from_dict(in_groups(64), loader, IN_GROUPS)
    text = write(root, loader)
    assert json_depth(text) == 64 * 4
    assert where(lambda: read(text, loader)).to_json() == root.to_json()
    deeper = json.dumps(in_groups(65))
    with pytest.raises(errors.BadRequestError, match=TOO_DEEP):
        where(lambda: read(deeper, loader))


def unknown_member_nesting(depth):
    """JSON text of an empty struct whose unknown member nests arrays, `depth` levels in all."""
    return '{"unknown":' + "[" * (depth - 1) + "]" * (depth - 1) + "}"


@pytest.mark.parametrize("struct_id, groups", [(NODE, 0), (DEEP, 1), (IN_GROUPS, 3)], ids=["Node", "Deep", "InGroups"])
def test_json_text_nests_as_deep_as_the_text_of_a_message_of_its_type_can(loader, struct_id, groups):
    bound = 64 * (1 + groups) + 1
    for text in [unknown_member_nesting(bound), '{"value": 1}']:
        serialize.from_json(text, loader, struct_id)
    for read in [serialize.from_json, serialize.to_packed_capnp]:
        with pytest.raises(errors.BadRequestError,
                           match=rf"\[{bound + 1} <= {bound}\]; JSON message nested too deeply"):
            read(unknown_member_nesting(bound + 1), loader, struct_id)


def test_data_given_as_numbers_at_the_deepest_level_reads_back(loader):
    text = json.dumps(in_groups(64, {"data": [1, 255]}))
    assert json_depth(text) == 64 * 4 + 1
    deepest = serialize.from_json(text, loader, IN_GROUPS)
    for _ in range(63):
        deepest = deepest.g1.g2.g3.next
    assert (deepest.value, deepest.g1.g2.g3.data) == (64, b"\x01\xff")


HOSTILE_JSON = {
    "arrays": "[" * 100_000,
    "objects": '{"a":' * 100_000,
    "groups": '{"value":1,"g1":' * 100_000,
    "structs": '{"g1":{"g2":{"g3":{"next":' * 25_000,
}


@pytest.mark.parametrize("where", [lambda read: read(), on_thread], ids=["main thread", "thread"])
@pytest.mark.parametrize("text", HOSTILE_JSON.values(), ids=HOSTILE_JSON.keys())
def test_json_nested_far_too_deep_is_refused_without_exhausting_the_stack(loader, text, where):
    for read in [serialize.from_json, serialize.to_packed_capnp]:
        with pytest.raises(errors.BadRequestError, match=TOO_DEEP):
            where(lambda: read(text, loader, IN_GROUPS))


GROUP_CHAIN = 64  # as deep as groups may nest inside a struct of a schema that loads


@pytest.fixture(scope="module")
def group_chain(schema_text, tmp_path_factory):
    """A schema whose `Chain` reaches the next `Chain` through 64 nested groups, the innermost of
    which also holds a Data field; its loader and the struct's id."""
    source = tmp_path_factory.mktemp("group-chain") / "chain.capnp"
    opening = "".join(f"g{i} :group {{ " for i in range(GROUP_CHAIN))
    source.write_text("@0xa3c8e2f1d6b40957;\nstruct Chain @0xe5a1c8b27d3f4906 {\n  value @0 :Int32;\n  "
                      f"{opening}next @1 :Chain; data @2 :Data; {'} ' * GROUP_CHAIN}\n}}\n")
    return _comms.SchemaLoader(schema_text(source), VERSION), 0xE5A1C8B27D3F4906


def chain_text(levels, deepest="{}"):
    """JSON text of a `Chain` whose deepest struct lies `levels` down; `deepest` is the content of
    that struct's innermost group."""
    opening = "".join(f'"g{i}":{{' for i in range(GROUP_CHAIN))
    text = '{"value":%d,%s%s%s}' % (levels, opening[:-1], deepest, "}" * (GROUP_CHAIN - 1))
    for level in range(levels - 1, 0, -1):
        text = '{"value":%d,%s"next":%s%s}' % (level, opening, text, "}" * GROUP_CHAIN)
    return text


def innermost(chain):
    for i in range(GROUP_CHAIN):
        chain = chain[f"g{i}"]
    return chain


@pytest.mark.parametrize("where", [lambda read: read(), on_thread], ids=["main thread", "thread"])
def test_json_of_a_message_through_the_deepest_groups_reads_back(group_chain, where):
    loader, chain_id = group_chain
    text = chain_text(64, '{"data":[1]}')
    assert json_depth(text) == 64 * (GROUP_CHAIN + 1) + 1
    chain = where(lambda: serialize.from_json(text, loader, chain_id))
    for level in range(1, 64):
        assert chain.value == level
        chain = innermost(chain).next
    assert (chain.value, innermost(chain).data) == (64, b"\x01")
    with pytest.raises(errors.BadRequestError, match=TOO_DEEP):
        where(lambda: serialize.from_json(chain_text(65), loader, chain_id))
    for text in HOSTILE_JSON.values():
        with pytest.raises(errors.BadRequestError, match="nested too deeply"):
            where(lambda: serialize.from_json(text, loader, chain_id))


def levels_of(deep):
    """How many levels a chain of `Deep`s through `child` spans."""
    levels = 1
    while "child" in deep:
        deep, levels = deep.child, levels + 1
    return levels


def test_call_parameters_and_results_count_from_their_place_in_the_rpc_message(context, loader):
    # Both lie at level 4 of the message that carries them (the message, its call or return, the
    # payload, its content): a value of 60 levels reaches level 64 there.
    refused = []

    async def serve(interface_id, method_index, params, fulfiller):
        if interface_id != NESTER:
            fulfiller.reject(_comms.Fulfiller.UNIMPLEMENTED, "not served here")
        elif method_index == 0:
            fulfiller.fulfill(levels=levels_of(params.deep))
        else:
            try:
                fulfiller.fulfill(deep=spanning(params.levels))
            except errors.BadRequestError as error:
                refused.append(str(error))
                fulfiller.reject(_comms.Fulfiller.FAILED, "refused")

    async def main():
        _, client = await context.create_pipe(context.register_callback(serve), loader.get_interface_schema(NESTER))
        assert (await client.take(deep=spanning(60))).levels == 60
        with pytest.raises(errors.BadRequestError, match="^Unable to convert python input: values nest deeper than 64 "):
            await client.take(deep=spanning(61))
        assert levels_of((await client.give(levels=60)).deep) == 60
        with pytest.raises(errors.BaseError, match="refused"):
            await client.give(levels=61)
        assert len(refused) == 1 and refused[0].startswith("Unable to convert python input: values nest deeper than 64 ")

    run(main())


# ---- Text ------------------------------------------------------------------------------------


def test_text_with_embedded_nul_reads_back_whole(loader):
    struct = _comms.DynamicStruct(loader, SAMPLE, text="a\x00b", texts=["\x00", "c\x00"])
    assert struct.text == "a\x00b"
    assert list(struct.texts) == ["\x00", "c\x00"]
    assert serialize.from_packed_capnp(struct.to_packed_capnp(), loader, SAMPLE).text == "a\x00b"


@pytest.mark.parametrize("values, where", [
    ({"inner": {"label": b"\xc3\x28"}}, 'Field "inner.label"'),
    ({"texts": ["fine", b"\xed\xa0\x80"]}, 'Field "texts[1]"'),
    ({"inners": [{}, {"label": b"ok\xf8"}]}, 'Field "inners[1].label"'),
])
def test_invalid_utf8_text_names_its_field_in_json(loader, values, where):
    struct = _comms.DynamicStruct(loader, SAMPLE, **values)
    packed = struct.to_packed_capnp()
    for as_json in (struct.to_json, lambda: serialize.to_json(packed, loader, SAMPLE)):
        with pytest.raises(errors.BadRequestError, match="^" + re.escape(where)):
            as_json()


# ---- Instances made without their constructor ------------------------------------------------


@pytest.mark.parametrize("cls, use", [
    (_comms.DynamicStruct, lambda o: o.keys()),
    (_comms.DynamicStruct, lambda o: o.anything),
    (_comms.DynamicStruct, lambda o: setattr(o, "anything", 1)),
    (_comms.DynamicStruct, len),
    (_comms.DynamicList, lambda o: o[0]),
    (_comms.DynamicList, str),
    (_comms.DynamicListBuffer, len),
    (_comms.DynamicListBuffer, memoryview),
    (_comms.DynamicEnum, lambda o: o.raw),
    (_comms.DynamicEnum, lambda o: o == 1),
    (_comms.SchemaLoader, lambda o: o.get_interface_schema(1)),
    (_comms.SchemaLoader, lambda o: _comms.DynamicStruct(o, SAMPLE)),
    (_comms.LogSeverity, int),
    (_comms._CapnpContext, lambda o: o.close()),
    (_comms._CapnpContext, lambda o: o.connect("127.0.0.1", 1)),
    (_comms.DynamicClient, dir),
    (_comms.DynamicClient, lambda o: o.close()),
    (_comms.DestinationParams, lambda o: _comms._CapnpContext().connect_kaltra("127.0.0.1", 1, o)),
])
def test_instance_made_without_its_constructor_raises_type_error(cls, use):
    instance = cls.__new__(cls)
    with pytest.raises((TypeError, BufferError)) as raised:
        use(instance)
    if raised.type is BufferError:  # the buffer protocol reports the cause as __cause__
        assert isinstance(raised.value.__cause__, TypeError)


def test_unwrap_and_struct_values_refuse_instances_made_without_their_constructor(loader):
    bare = _comms.DynamicStruct.__new__(_comms.DynamicStruct)
    with pytest.raises(TypeError):
        _comms.unwrap(bare)
    with pytest.raises(TypeError):
        _comms.DynamicStruct(loader, SAMPLE).inner = bare


# ---- Messages stored in another layout -------------------------------------------------------


@pytest.fixture
def old_layout(loader):
    """A `Layouts` whose `points` are stored as a list of bytes and whose `inner` has no pointer
    section, as an older schema would have written them."""
    packed = pack_words([
        5 << 32,  # one segment of five words
        2 << 48,  # root: struct right after it, no data, two pointers
        1 | (1 << 2) | (2 << 32) | (3 << 35),  # points: one word further, three one-byte elements
        (1 << 2) | (1 << 32),  # inner: one word further, one data word, no pointers
        0x030201,  # the three bytes
        7,  # inner.id
    ])
    return serialize.from_packed_capnp(packed, loader, LAYOUTS)


def test_reading_never_changes_a_message_stored_in_another_layout(old_layout):
    packed = old_layout.to_packed_capnp()
    points = old_layout.points
    assert isinstance(points, _comms.DynamicList)  # no buffer view over one-byte elements
    assert list(points) == [0j, 0j, 0j]  # the bytes are no Complex fields
    assert old_layout.inner.id == 7 and "label" not in old_layout.inner
    assert old_layout.to_json() == '{"points":[{"real":0,"imag":0},{"real":0,"imag":0},{"real":0,"imag":0}],' \
                                   '"inner":{"id":7}}'
    assert old_layout.to_packed_capnp() == packed


def test_values_stored_in_another_layout_are_replaced_whole(old_layout):
    with pytest.raises(errors.BadRequestError, match="cannot be changed in place"):
        old_layout.points[0] = 1j
    with pytest.raises(errors.BadRequestError, match="cannot be changed in place"):
        old_layout.inner.label = "x"
    old_layout.points = [1j]
    old_layout.inner = {"id": 8, "label": "x"}
    assert list(old_layout.points) == [1j]
    assert (old_layout.inner.id, old_layout.inner.label) == (8, "x")
    old_layout.inner.label = "y"
    assert old_layout.inner.label == "y"


def test_root_stored_in_an_older_layout_is_written_after_reads(loader):
    packed = pack_words([2 << 32, 1 << 32, 7])  # an Inner with its id and no pointer section
    inner = serialize.from_packed_capnp(packed, loader, INNER)
    assert inner.id == 7
    assert inner.to_packed_capnp() == packed
    inner.label = "new"
    assert (inner.id, inner.label) == (7, "new")
    assert serialize.from_packed_capnp(inner.to_packed_capnp(), loader, INNER).label == "new"


# ---- Random values of every Python type into fields of every type -----------------------------
#
# Each assignment either converts exactly (the field reads back as `expected` says) or raises an error
# of the system's classes (TypeError or ValueError where documented) and leaves the message and the
# values read from it as they were. Seeds are fixed, so a failure repeats.

COLORS = ["red", "green", "blue"]
UNREADABLE = object()
INNER_FIELDS = {"id": ("int", 0, 2**32 - 1), "label": "text"}
COMPLEX_FIELDS = {"real": "f64", "imag": "f64"}
ELEMENT_KINDS = {
    "bools": "bool", "i32s": ("int", -(2**31), 2**31 - 1), "u64s": ("int", 0, 2**64 - 1), "f64s": "f64",
    "texts": "text", "datas": "data", "colors": "enum", "inners": ("struct", INNER_FIELDS),
    "complexes": "complex", "matrix": ("list", "f64"),
}
FIELD_KINDS = {
    "flag": "bool", "i8": ("int", -(2**7), 2**7 - 1), "i16": ("int", -(2**15), 2**15 - 1),
    "i32": ("int", -(2**31), 2**31 - 1), "i64": ("int", -(2**63), 2**63 - 1), "u8": ("int", 0, 2**8 - 1),
    "u16": ("int", 0, 2**16 - 1), "u32": ("int", 0, 2**32 - 1), "u64": ("int", 0, 2**64 - 1),
    "f32": "f32", "f64": "f64", "text": "text", "data": "data", "color": "enum",
    "inner": ("struct", INNER_FIELDS), "complex": "complex", "nothing": "void", "any": "any", "keys": "text",
    "none": "void", "number": ("int", -(2**63), 2**63 - 1), "word": "text", "nested": ("struct", INNER_FIELDS),
    **{name: ("list", kind) for name, kind in ELEMENT_KINDS.items()},
}


def plain(value):
    """A value read from a message as plain Python values."""
    if isinstance(value, _comms.DynamicStruct):
        return {name: plain(field) for name, field in value}
    if isinstance(value, _comms.DynamicEnum):
        return str(value)
    if isinstance(value, _comms.DynamicListBuffer):
        return np.asarray(value).tolist()
    if isinstance(value, _comms.DynamicList):
        return [plain(element) for element in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def fields_of(value):
    """The entries a struct field takes from `value`: a DynamicStruct's present fields, else dict(value)."""
    return plain(value) if isinstance(value, _comms.DynamicStruct) else dict(value)


def expected(kind, value):
    """What a field of `kind` reads back as after `value` converted without error; UNREADABLE for
    text that is no UTF-8, which is stored as given and refused when read."""
    if isinstance(value, np.generic):
        value = value.item()
    match kind:
        case "bool":
            return bool(value)
        case ("int", _, _):
            return int(value)
        case "f32":
            return float(np.float32(value))
        case "f64":
            return float(value)
        case "text":
            if isinstance(value, str):
                return value
            try:
                return bytes(value).decode()
            except UnicodeDecodeError:
                return UNREADABLE
        case "data":
            return value.encode() if isinstance(value, str) else bytes(value)
        case "enum":
            if isinstance(value, int) or hasattr(value, "value"):
                return COLORS[getattr(value, "value", value)]
            return str(value)
        case "complex":
            # A number first (anything with __complex__, __float__ or __index__), then a struct.
            if not isinstance(value, (str, bytes, bytearray, dict, _comms.DynamicStruct)):
                try:
                    return complex(value)
                except TypeError:
                    pass
            fields = {name: field for name, field in fields_of(value).items() if field is not None}
            return complex(expected("f64", fields.get("real", 0.0)), expected("f64", fields.get("imag", 0.0)))
        case "void" | "any":
            return None
        case ("struct", fields):
            return {name: expected(fields[name], field) for name, field in fields_of(value).items()
                    if field is not None}
        case ("list", element):
            if isinstance(value, np.ndarray):
                value = value.tolist()
            return [expected(element, item) for item in value]
    raise AssertionError(kind)


def same(read, want):
    """Equality that takes NaN as equal to itself and a struct as holding at least the fields wanted."""
    if isinstance(want, float) and want != want:
        return isinstance(read, float) and read != read
    if isinstance(want, complex):
        return isinstance(read, complex) and same(read.real, want.real) and same(read.imag, want.imag)
    if isinstance(want, dict):
        return isinstance(read, dict) and all(name in read and same(read[name], field)
                                              for name, field in want.items())
    if isinstance(want, list):
        return isinstance(read, list) and len(read) == len(want) and all(map(same, read, want))
    return type(read) is type(want) and read == want


def random_value(rng, loader, depth=0):
    """One Python value of a randomly chosen type, often near the edge of what some field accepts."""
    edges = [2**bits + step for bits in (7, 8, 15, 16, 31, 32, 63, 64, 70) for step in (-1, 0)]
    makers = [
        lambda: None,
        lambda: rng.choice([True, False]),
        lambda: rng.randint(-3, 3),
        lambda: rng.choice(edges) * rng.choice([1, -1]),
        lambda: rng.choice([0.5, -0.0, 1e300, 3.4e38, 5e-324, float("inf"), float("-inf"), float("nan")]),
        lambda: complex(rng.uniform(-9, 9), rng.choice([0.0, 2.5, float("nan")])),
        lambda: rng.choice(["", "red", "blue", "purple", "grüße", "\ud800", "a\x00b", "id", "label", "7"]),
        lambda: rng.choice([b"", b"\x00\xff", "é".encode(), b"\xc3"]),
        lambda: bytearray(rng.randbytes(rng.randint(0, 4))),
        lambda: memoryview(rng.randbytes(3)),
        lambda: np.array([rng.randint(0, 9) for _ in range(3)], dtype=rng.choice(["i4", "u8", "f8", "f4", "?", "c16"])),
        lambda: np.zeros((2, 2)),
        lambda: rng.choice([np.int8(-1), np.uint64(2**64 - 1), np.float32(0.1), np.bool_(True), np.int64(2**40)]),
        lambda: [random_value(rng, loader, depth + 1) for _ in range(rng.randint(0, 3))],
        lambda: tuple(random_value(rng, loader, depth + 1) for _ in range(rng.randint(0, 2))),
        lambda: {rng.choice(["id", "label", "real", "imag", "bogus", 1]): random_value(rng, loader, depth + 1)
                 for _ in range(rng.randint(0, 2))},
        lambda: {rng.randint(0, 2)},
        lambda: rng.choice([object(), range(2), Fraction(1, 3), Decimal("2.5")]),
        lambda: _comms.DynamicStruct(loader, INNER, id=rng.randint(0, 9), label="x"),
        lambda: _comms.DynamicStruct(loader, LOOKS_LIKE_COMPLEX, real=1.0, imag=-2.0),
        lambda: serialize.from_dict({"color": rng.choice(COLORS)}, loader, SAMPLE).color,
    ]
    # Containers stop nesting after two levels so that a value stays small.
    return rng.choice(makers[:13] if depth >= 2 else makers)()


@pytest.mark.parametrize("seed", range(8))
def test_random_values_convert_exactly_or_raise_and_change_nothing(loader, seed):
    rng = random.Random(seed)
    struct = serialize.from_dict(FILLED, loader, SAMPLE)
    for _ in range(400):
        field = rng.choice(list(FIELD_KINDS))
        value = random_value(rng, loader)
        packed = struct.to_packed_capnp()
        cached = read_all(struct)
        try:
            setattr(struct, field, value)
        except (errors.BaseError, TypeError, ValueError):
            assert struct.to_packed_capnp() == packed, (field, value)
            assert all(struct[name] is read for name, read in cached.items()), (field, value)
            continue
        if FIELD_KINDS[field] == "any" or (value is None and FIELD_KINDS[field] != "void"):
            continue  # an AnyPointer ends up null; None leaves a field as it was
        want = expected(FIELD_KINDS[field], value)
        if want is UNREADABLE:
            with pytest.raises(errors.BadRequestError, match=f'^Field "{field}" is not valid UTF-8 text'):
                struct[field]
            setattr(struct, field, "")  # so that the next round can read every field
            continue
        assert same(plain(struct[field]), want), (field, value, plain(struct[field]), want)


@pytest.mark.parametrize("seed", range(2))
def test_random_values_into_an_interface_field_are_refused_and_change_nothing(loader, seed):
    rng = random.Random(seed)
    holder = _comms.DynamicStruct(loader, HOLDER)
    for _ in range(100):
        value = random_value(rng, loader)
        packed = holder.to_packed_capnp()
        if value is None:
            holder.echo = value  # leaves the field as it was
        else:
            # Not yet supported at all (UnimplementedError); later only a Callback converts (TypeError).
            with pytest.raises((errors.BaseError, TypeError)):
                holder.echo = value
        assert holder.to_packed_capnp() == packed
