import json

import numpy as np
import pytest

from conftest import (CAPNP_INCLUDE, COMPLEX_RESULT, INNER, INNER_RESULT, NODE, NOT_A_RESULT, RESULT, RESULT_WITH_EXTRA,
                      SAMPLE, SCHEMAS, TEXT_RESULT, pack_words, run_capnp)
from vornak.comms import _comms, errors, serialize

SAMPLE_DICT = {
    "flag": True, "i8": -5, "u64": 2**64 - 1, "f64": 0.5, "text": "text", "data": b"\x01\xfe",
    "color": "green", "inner": {"id": 4, "label": "in"}, "complex": 1 - 1j, "f64s": np.array([1.0, 2.5]),
    "texts": ["a", "b"], "inners": [{"id": 1}, {"label": "second"}], "matrix": [[1.0], [2.0, 3.0]],
    "word": "chosen",
}


def test_dict_packed_and_json_forms_agree(loader):
    root = serialize.from_dict(SAMPLE_DICT, loader, SAMPLE)
    packed = root.to_packed_capnp()
    again = serialize.from_packed_capnp(packed, loader, SAMPLE)
    assert again.to_json() == root.to_json() == serialize.to_json(SAMPLE_DICT, loader, SAMPLE)
    assert serialize.to_json(packed, loader, SAMPLE) == root.to_json()
    assert serialize.from_json(root.to_json(), loader, SAMPLE).to_json() == root.to_json()


@pytest.mark.parametrize("text", ['{"id": 7, "label": "x"}', b'{"id": 7, "label": "x"}'])
def test_packed_bytes_from_json_and_from_the_dict_are_equal(loader, text):
    assert serialize.to_packed_capnp(text, loader, INNER) == serialize.to_packed_capnp(
        {"id": 7, "label": "x"}, loader, INNER)


def test_data_travels_as_hexadecimal_json(loader):
    text = serialize.to_json({"data": b"\x00\xab\xff"}, loader, SAMPLE)
    assert json.loads(text)["data"] == "00abff"
    assert serialize.from_json('{"data": "00ABff"}', loader, SAMPLE).data == b"\x00\xab\xff"


# A number outside its field's range is refused on every road, with the class that the README's
# limits section names for the road: `BaseError` itself from Python, `BadRequestError` through JSON.
OUT_OF_RANGE = [{"u8": 300}, {"i64": 2**70}, {"f32": 1e300}]


def json_of(values):
    """JSON text of `values`, a 64-bit integer quoted as `to_json` writes it."""
    return json.dumps({name: str(value) if name == "i64" else value for name, value in values.items()})


NUMBER_ROADS = {
    "from_dict": (errors.BaseError, lambda loader, values: serialize.from_dict(values, loader, SAMPLE)),
    "to_json of a dict": (errors.BaseError, lambda loader, values: serialize.to_json(values, loader, SAMPLE)),
    "constructor": (errors.BaseError, lambda loader, values: _comms.DynamicStruct(loader, SAMPLE, **values)),
    "attribute": (errors.BaseError,
                  lambda loader, values: setattr(_comms.DynamicStruct(loader, SAMPLE), *values.popitem())),
    "from_json": (errors.BadRequestError,
                  lambda loader, values: serialize.from_json(json_of(values), loader, SAMPLE)),
    "to_packed_capnp of JSON": (errors.BadRequestError,
                                lambda loader, values: serialize.to_packed_capnp(json_of(values), loader, SAMPLE)),
}


@pytest.mark.parametrize("values", OUT_OF_RANGE, ids=lambda values: next(iter(values)))
@pytest.mark.parametrize("road", NUMBER_ROADS, ids=NUMBER_ROADS)
def test_number_out_of_range_raises_the_class_of_its_road(loader, road, values):
    expected, write = NUMBER_ROADS[road]
    with pytest.raises(errors.BaseError) as raised:
        write(loader, dict(values))
    assert type(raised.value) is expected


# ---- Generic results -------------------------------------------------------------------------


def test_result_with_a_struct_unwraps_to_a_child_struct(loader):
    inner = serialize.from_json('{"result": {"ok": {"id": 3, "label": "in"}}}', loader, INNER_RESULT)
    assert isinstance(inner, _comms.DynamicStruct)
    assert inner.capnp_id == INNER and (inner.id, inner.label) == (3, "in")
    with pytest.raises(ValueError, match="Only the root struct can be packed."):
        inner.to_packed_capnp()


@pytest.mark.parametrize("struct_id, text, expected", [
    (TEXT_RESULT, '{"result": {"ok": "hello"}}', "hello"),
    (COMPLEX_RESULT, '{"result": {"ok": {"real": 1, "imag": 2}}}', 1 + 2j),
])
def test_result_with_a_value_unwraps_to_that_value(loader, struct_id, text, expected):
    assert serialize.from_json(text, loader, struct_id) == expected


@pytest.mark.parametrize("kind, error", [
    ("notFound", errors.NotFoundError),
    ("timeout", errors.TimeoutError),
    ("unavailable", errors.UnavailableError),
    ("internal", errors.BaseError),
    (None, errors.BaseError),  # the kind's default, unknown
])
def test_result_with_an_error_raises_its_class(loader, kind, error):
    err = {"message": "it failed", **({"kind": kind} if kind else {})}
    for convert in (lambda: serialize.from_json(json.dumps({"result": {"err": err}}), loader, TEXT_RESULT),
                    lambda: serialize.from_dict({"result": {"err": err}}, loader, TEXT_RESULT)):
        with pytest.raises(error) as raised:
            convert()
        assert type(raised.value) is error
        assert raised.value.args == ("it failed",)


@pytest.mark.parametrize("struct_id, text", [
    (RESULT_WITH_EXTRA, '{"result": {"ok": {"id": 1}}, "extra": 2}'),
    (NOT_A_RESULT, '{"result": {"id": 1}}'),
])
def test_roots_not_of_the_result_form_stay_structs(loader, struct_id, text):
    root = serialize.from_json(text, loader, struct_id)
    assert isinstance(root, _comms.DynamicStruct) and root.capnp_id == struct_id
    assert root.result.capnp_id in (RESULT, INNER)


def test_result_with_an_unknown_member_is_returned_as_the_result_struct(loader):
    packed = pack_words([
        4 << 32,  # one segment of four words
        1 << 48,  # root: struct right after it, no data, one pointer
        (1 << 32) | (1 << 48),  # result: struct right after it, one data word, one pointer
        2,  # discriminant 2: neither ok nor err
        0,
    ])
    result = serialize.from_packed_capnp(packed, loader, TEXT_RESULT)
    assert isinstance(result, _comms.DynamicStruct) and result.capnp_id == RESULT


def test_unwrap_of_a_result_struct(loader):
    wrapper = _comms.DynamicStruct(loader, TEXT_RESULT)  # the constructor does not unwrap
    wrapper.init_result(ok="value")
    assert _comms.unwrap(wrapper.result) == "value"


# ---- Errors ----------------------------------------------------------------------------------


@pytest.mark.parametrize("convert, value", [
    (serialize.to_json, {}), (serialize.to_json, b""), (serialize.from_json, "{}"),
    (serialize.to_packed_capnp, {}), (serialize.to_packed_capnp, "{}"), (serialize.from_packed_capnp, b""),
    (serialize.from_dict, {}),
])
def test_unknown_struct_id_raises_key_error_before_reading_the_input(loader, convert, value):
    with pytest.raises(KeyError, match="Struct with id 99 not found in schema loader."):
        convert(value, loader, 99)


def test_to_json_takes_no_text(loader):
    with pytest.raises(TypeError):
        serialize.to_json("{}", loader, INNER)


@pytest.mark.parametrize("key", ["bogus", "id\x00x"])
def test_unknown_dict_key_is_a_conversion_error(loader, key):
    with pytest.raises(errors.BaseError) as raised:
        serialize.to_json({key: 1}, loader, INNER)
    assert str(raised.value).startswith("Unable to convert python input. (")


@pytest.mark.parametrize("convert, value", [
    (serialize.from_json, "{not json"),
    (serialize.to_packed_capnp, '{"id": "not a number"}'),
    (serialize.from_packed_capnp, b"\x10\x00"),
])
def test_unreadable_input_raises_the_codec_error(loader, convert, value):
    with pytest.raises(errors.BaseError):
        convert(value, loader, INNER)


@pytest.mark.parametrize("text", [
    pytest.param('{"i64": 9007199254740993}', id="64-bit integer that a double rounds"),
    pytest.param('{"u64s": [18446744073709551615]}', id="64-bit integer in a list"),
    pytest.param('{"i64": 1e19}', id="beyond Int64"),
    pytest.param('{"i8": 200}', id="beyond Int8"),
    pytest.param('{"u16": -1}', id="negative UInt16"),
    pytest.param('{"u64": " -1"}', id="quoted negative UInt64 after a space"),
    pytest.param('{"u64": "\\t-1"}', id="quoted negative UInt64 after a tab"),
    pytest.param('{"u64": "\\n-18446744073709551615"}', id="quoted UInt64 that wraps to 1"),
    pytest.param('{"u64": " -9223372036854775808"}', id="quoted UInt64 that wraps to 2**63"),
    pytest.param('{"u64s": [" -1"]}', id="quoted negative UInt64 in a list"),
    pytest.param('{"i32": 1.5}', id="fraction"),
    pytest.param('{"f32": 1e39}', id="beyond Float32"),
    pytest.param('{"f64s": [1e400]}', id="beyond Float64"),
    pytest.param('{"data": [1, 256]}', id="byte above 255"),
    pytest.param('{"data": [-1]}', id="negative byte"),
    pytest.param('{"data": [1.5]}', id="fractional byte"),
    pytest.param('{"data": "zz"}', id="malformed hex"),
    pytest.param('{"text": "\\ud800"}', id="unpaired surrogate escape"),
    pytest.param('{"texts": ["\\udc00\\ud800"]}', id="surrogates in the wrong order"),
    pytest.param(b'{"text": "\xff"}', id="bytes that are no UTF-8"),
    pytest.param('{"color": -1}', id="negative enum number"),
    pytest.param('{"colors": [65536]}', id="enum number beyond 16 bits"),
    pytest.param('{"color": 1.5}', id="fractional enum number"),
])
def test_json_that_would_change_a_value_is_a_bad_request(loader, text):
    with pytest.raises(errors.BadRequestError):
        serialize.to_packed_capnp(text, loader, SAMPLE)
    if isinstance(text, str):
        with pytest.raises(errors.BadRequestError):
            serialize.from_json(text, loader, SAMPLE)


NUL_OUTSIDE = "Unexpected input in JSON message: a NUL byte at offset {}, outside any string."
RAW_CONTROL = "Raw control byte 0x{0:02x} inside a JSON string at offset {1}: control characters must be escaped"
LONE_SURROGATE = "The input is no valid Unicode text: a str holding a lone surrogate, which UTF-8 cannot encode."


# JSON text is read whole, whatever form it comes in: a NUL neither ends it nor is taken inside a
# string, and a str that UTF-8 cannot encode is refused as text, not as an argument of no known type.
@pytest.mark.parametrize("text, message", [
    pytest.param('{"id": 1}\x00{"id": 2}', NUL_OUTSIDE.format(9), id="NUL before more text"),
    pytest.param(b'{"id": 1}\x00{"id": 2}', NUL_OUTSIDE.format(9), id="NUL before more bytes"),
    pytest.param(bytearray(b'{"id": 1}\x00'), NUL_OUTSIDE.format(9), id="NUL at the end"),
    pytest.param('{"id":\x00 1}', NUL_OUTSIDE.format(6), id="NUL inside an object"),
    pytest.param('{"label": "a\x00b"}', RAW_CONTROL.format(0, 12), id="NUL inside a string"),
    pytest.param('{"label": "a\\"\n"}', RAW_CONTROL.format(10, 14), id="newline after an escaped quote"),
    pytest.param('{"label": "\ud800"}', LONE_SURROGATE, id="str with a lone surrogate"),
])
@pytest.mark.parametrize("convert", [serialize.from_json, serialize.to_packed_capnp])
def test_json_text_is_refused_as_a_whole(loader, convert, text, message):
    with pytest.raises(errors.BadRequestError) as raised:
        convert(text, loader, INNER)
    assert str(raised.value).startswith(message)


def test_json_strings_take_control_characters_escaped(loader):
    read = serialize.from_json('{"label": "a\\"\\u0001\\n\\\\", "id": 3}', loader, INNER)
    assert read.label == 'a"\x01\n\\' and read.id == 3


def test_json_reads_exact_values_given_in_their_lossless_forms(loader):
    root = serialize.from_json('{"i64": "9007199254740993", "u64s": ["18446744073709551615", 9007199254740991], '
                               '"f32": "-Infinity", "text": "a\\ud83d\\ude00", "data": [0, 255]}',
                               loader, SAMPLE)
    assert root.i64 == 9007199254740993
    assert list(root.u64s) == [2**64 - 1, 2**53 - 1]
    assert root.f32 == float("-inf")
    assert root.text == "a\U0001f600"
    assert root.data == b"\x00\xff"
    assert json.loads(root.to_json())["i64"] == "9007199254740993"


@pytest.mark.parametrize("member", ["word", "nested"])
def test_active_union_member_whose_pointer_is_null_reads_back_from_json(loader, member):
    # JSON shows such a member as null; null for a field outside a union is refused as before.
    root = serialize.from_json(json.dumps({member: None}), loader, SAMPLE)
    assert root.get_union_element_name() == member and member not in root
    text = root.to_json()
    assert json.loads(text)[member] is None
    assert serialize.from_json(text, loader, SAMPLE).to_json() == text
    with pytest.raises(errors.BadRequestError, match="Expected object value"):
        serialize.from_json('{"inner": null}', loader, SAMPLE)


def test_enum_values_without_a_name_read_back_from_the_numbers_json_shows_them_as(loader):
    # A message written under a newer schema may hold enumerants that this one does not name.
    root = serialize.from_json('{"color": 7, "colors": ["blue", 65535, 1]}', loader, SAMPLE)
    assert (root.color.raw, [color.raw for color in root.colors]) == (7, [2, 65535, 1])
    text = root.to_json()
    assert json.loads(text)["color"] == 7 and json.loads(text)["colors"] == ["blue", 65535, "green"]
    assert serialize.from_json(text, loader, SAMPLE).to_json() == text


# ---- Cap'n Proto's own tool reads the output back ---------------------------------------------


def test_capnp_tool_reads_json_and_packed_output_back(loader, import_root):
    # Data is left out: the tool's JSON writes it as arrays, ours as hexadecimal text.
    values = {k: v for k, v in SAMPLE_DICT.items() if k != "data"}
    ours = json.loads(serialize.to_json(values, loader, SAMPLE))
    tool = ["-I", import_root, "-I", CAPNP_INCLUDE, SCHEMAS / "values.capnp", "Sample"]
    from_packed = run_capnp(["convert", "packed:json", *tool], serialize.to_packed_capnp(values, loader, SAMPLE))
    assert json.loads(from_packed) == ours
    packed_by_tool = run_capnp(["convert", "json:packed", *tool], json.dumps(ours).encode())
    assert json.loads(serialize.to_json(packed_by_tool, loader, SAMPLE)) == ours


def test_docstrings_begin_with_their_summary():
    assert serialize.__doc__.startswith("Serialization module.")
    summaries = {
        "from_json": "Convert a json string to a dynamic struct",
        "from_packed_capnp": "Convert a packed Cap'n Proto message to a dynamic struct.",
        "from_dict": "Convert a python dictionary to a dynamic struct.",
    }
    for name, summary in summaries.items():
        assert summary in getattr(serialize, name).__doc__


def test_from_packed_capnp_shows_bytes_and_still_reads_a_str_as_its_utf8(loader):
    assert serialize.from_packed_capnp.__doc__.startswith("from_packed_capnp(input_value: bytes, ")
    packed = serialize.to_packed_capnp({"id": 5}, loader, INNER)
    assert serialize.from_packed_capnp(packed.decode("utf-8"), loader, INNER).id == 5



# ---- Messages read from packed bytes ---------------------------------------------------------
#
# A message read from packed bytes is read in place until it is first written; then it is copied
# into a builder. Until and after that it must behave exactly like a message built from the same
# dict: the same values, and every view made before the write showing what the same view of the
# built message shows.

PACKED_DICT = dict(SAMPLE_DICT, nested={"id": 6, "label": "n"})

VIEWS = {
    "root": lambda r: r,
    "inner": lambda r: r.inner,
    "nested": lambda r: r.nested,
    "inners": lambda r: r.inners,
    "inners[1]": lambda r: r.inners[1],
    "texts": lambda r: r.texts,
    "matrix": lambda r: r.matrix,
    "matrix[1]": lambda r: r.matrix[1],
    "f64s": lambda r: r.f64s,
}

WRITES = {
    "root field": lambda r: setattr(r, "i32", 5),
    "child field": lambda r: setattr(r.inner, "label", "new"),
    "field of a list element": lambda r: setattr(r.inners[1], "id", 9),
    "list element": lambda r: r.texts.__setitem__(0, "z"),
    "union member": lambda r: setattr(r, "number", 3),
    "struct in the union": lambda r: setattr(r.nested, "id", 8),
    "init_struct": lambda r: r.init_struct("inner", id=1),
    "init_list": lambda r: r.init_list("inners", 1),
    "whole nested list": lambda r: setattr(r, "matrix", [[3.0]]),
    "row of a nested list": lambda r: r.matrix.__setitem__(0, [7.0, 8.0]),
    "struct assigned its own view": lambda r: setattr(r, "inner", r.inner),
}


def shown(view):
    """What a view shows, or the class of the error that reading it raises."""
    try:
        return str(view())
    except Exception as error:  # noqa: BLE001 - the class is what is compared
        return type(error).__name__


def built_and_read(loader, content):
    built = serialize.from_dict(content, loader, SAMPLE)
    return built, serialize.from_packed_capnp(built.to_packed_capnp(), loader, SAMPLE)


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_first_write_to_a_packed_message_shows_in_every_view_as_in_a_built_one(loader, write):
    built, read = built_and_read(loader, PACKED_DICT)
    before = [{name: view(root) for name, view in VIEWS.items()} for root in (built, read)]
    assert [{name: str(v) for name, v in views.items()} for views in before][0] == \
           {name: str(v) for name, v in before[1].items()}
    write(built)
    write(read)
    for name, view in VIEWS.items():
        assert shown(lambda: before[1][name]) == shown(lambda: before[0][name]), name
        assert shown(lambda: view(read)) == shown(lambda: view(built)), name
    assert read.to_json() == built.to_json()
    assert serialize.from_packed_capnp(read.to_packed_capnp(), loader, SAMPLE).to_json() == built.to_json()


def test_packed_message_reads_like_a_built_one_and_packs_back_to_its_bytes(loader):
    built, read = built_and_read(loader, PACKED_DICT)
    packed = built.to_packed_capnp()
    assert [(name, str(value)) for name, value in read] == [(name, str(value)) for name, value in built]
    assert read.keys() == built.keys() and len(read) == len(built)
    assert str(read) == str(built) and read.get_union_element_name() == "nested"
    assert list(np.asarray(read.f64s)) == [1.0, 2.5] and list(read.matrix[1]) == [2.0, 3.0]
    assert read.to_packed_capnp() == packed


@pytest.mark.parametrize("write", [
    lambda r: setattr(r, "i32", "x"),
    lambda r: setattr(r.inner, "id", -1),
    lambda r: r.texts.__setitem__(0, 5),
    lambda r: setattr(r, "inners", [{"id": 1}, {"id": "bad"}]),
    lambda r: setattr(r, "word", "\ud800"),
])
def test_failed_first_write_leaves_values_and_caches_as_they_were(loader, write):
    _, read = built_and_read(loader, PACKED_DICT)
    cached = dict(read)
    inner, text = read.inner, read.to_json()
    with pytest.raises(errors.BaseError):
        write(read)
    assert read.to_json() == text and inner.id == 4
    assert all(read[name] is value for name, value in cached.items())
    read.i32 = 7
    assert read.i32 == 7 and inner.label == "in"


def test_buffer_exported_before_the_first_write_keeps_what_was_read(loader):
    _, read = built_and_read(loader, {"f64s": [1.0, 2.0]})
    view = read.f64s
    exported = np.asarray(view)
    read.i32 = 1
    again = np.asarray(view)
    assert list(again) == [1.0, 2.0] and not np.shares_memory(exported, again)
    read.f64s = [5.0]
    assert list(np.asarray(read.f64s)) == [5.0]
    del read, view, again
    assert list(exported) == [1.0, 2.0] and not exported.flags.writeable


def test_views_of_a_packed_message_are_written_after_the_root_is_gone(loader):
    _, read = built_and_read(loader, PACKED_DICT)
    inners, matrix = read.inners, read.matrix
    del read
    inners[1].id = 9
    assert (inners[1].id, inners[1].label, inners[0].id) == (9, "second", 1)
    assert str(matrix) == "[[1],[2,3]]"
    packed = serialize.to_packed_capnp('{"result": {"ok": {"id": 3, "label": "in"}}}', loader, INNER_RESULT)
    inner = serialize.from_packed_capnp(packed, loader, INNER_RESULT)
    inner.label = "changed"
    assert (inner.id, inner.label) == (3, "changed")


def node_words(*words):
    """A packed message of one segment holding `words`, whose first is the root pointer."""
    return pack_words([len(words) << 32, *words])


def struct_pointer(offset, data, pointers):
    return ((offset & 0x3FFFFFFF) << 2) | (data << 32) | (pointers << 48)


def list_pointer(offset, size, count):
    return 1 | ((offset & 0x3FFFFFFF) << 2) | (size << 32) | (count << 35)


def aliased_byte_lists(aliases, words):
    """A `Node` whose `children` pointer holds a list of `aliases` pointers to one byte list of
    `words` words, so that reading all of it reads those words `aliases` times."""
    head = [struct_pointer(0, 1, 2), 0, 0, list_pointer(0, 6, aliases)]
    pointers = [list_pointer(aliases - 1 - i, 2, words * 8) for i in range(aliases)]
    return pack_words([len(head) + aliases + words << 32, *head, *pointers], zero_words=words)


def node_chain(depth):
    """`Node`s nested `depth` levels below the root through `child`."""
    words = [struct_pointer(0, 1, 2)]
    for level in range(depth + 1):
        words += [level, struct_pointer(1, 1, 2) if level < depth else 0, 0]
    return node_words(*words)


@pytest.mark.parametrize("packed, message", [
    pytest.param(aliased_byte_lists(80, 1 << 17), "traversal limit", id="aliases beyond the traversal limit"),
    pytest.param(node_chain(70), "nested", id="nested too deep"),
    pytest.param(node_words(struct_pointer(0, 1, 2), 0, struct_pointer(-2, 1, 2), 0), "nested", id="cycle"),
    pytest.param(node_words(struct_pointer(0, 1, 2), 0, 0, list_pointer(0, 0, 1 << 28)), "traversal limit",
                 id="list of empty elements beyond the traversal limit"),
    pytest.param(node_words(struct_pointer(0, 1, 2), 0, struct_pointer(5, 1, 2), 0), "out-of-bounds",
                 id="pointer out of bounds"),
])
def test_hostile_packed_messages_are_refused_when_read(loader, packed, message):
    with pytest.raises(errors.BaseError, match=message):
        serialize.from_packed_capnp(packed, loader, NODE)


def test_hostile_message_within_the_limits_reads_and_writes_without_aliasing(loader):
    # `children` of the root and of its `child` point at one list.
    shared = list_pointer(0, 7, 3)
    read = serialize.from_packed_capnp(node_words(
        struct_pointer(0, 1, 2), 1, struct_pointer(1, 1, 2), list_pointer(3, 7, 3),
        2, 0, shared,
        struct_pointer(1, 1, 2) & ~(0x3FFFFFFF << 2) | (1 << 2), 3, 0, 0,
    ), loader, NODE)
    assert read.children[0].value == read.child.children[0].value == 3
    element = read.child.children[0]
    read.children[0].value = 5
    assert (read.children[0].value, read.child.children[0].value, element.value) == (5, 3, 3)
    assert serialize.from_packed_capnp(aliased_byte_lists(60, 1 << 17), loader, NODE).value == 0
