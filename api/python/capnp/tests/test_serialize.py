import json

import numpy as np
import pytest

from conftest import (CAPNP_INCLUDE, COMPLEX_RESULT, INNER, INNER_RESULT, NOT_A_RESULT, RESULT, RESULT_WITH_EXTRA,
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
])
def test_json_that_would_change_a_value_is_a_bad_request(loader, text):
    with pytest.raises(errors.BadRequestError):
        serialize.to_packed_capnp(text, loader, SAMPLE)
    if isinstance(text, str):
        with pytest.raises(errors.BadRequestError):
            serialize.from_json(text, loader, SAMPLE)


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

