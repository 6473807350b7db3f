import base64
import os
import random
import subprocess
import sys
import textwrap

import pytest

from conftest import CAPNP_INCLUDE, COLOR, ECHO, SAMPLE, SCHEMAS, VERSION, pack_words, run_capnp
from vornak.comms import _comms, errors

# Schema texts of one file (`All` holds fields of every kind) with one number of a node damaged: a
# display name prefix length past the display name (two texts), and a field offset near 2^31 that
# Cap'n Proto's own validator lets through. Each passed the loader's checks once, and building `All`
# then read or wrote past the message.
DAMAGED = SCHEMAS / "damaged"
DAMAGED_TEXTS = ["prefix_past_name_a.txt", "prefix_past_name_b.txt", "field_offset_past_struct.txt"]
DAMAGED_ALL = 0x9520264AF984DEE0


@pytest.fixture(scope="module")
def text(schema_text):
    return schema_text("values.capnp")


def test_loads_schema_text_and_hands_out_interfaces(text):
    loader = _comms.SchemaLoader(text, VERSION)
    assert isinstance(loader.get_interface_schema(ECHO), _comms.InterfaceSchema)
    # The node's kind is checked only where the schema is used as an interface.
    assert isinstance(loader.get_interface_schema(SAMPLE), _comms.InterfaceSchema)


def test_accepts_schema_text_as_bytes(text):
    loader = _comms.SchemaLoader(text.encode(), VERSION)
    assert loader.get_interface_schema(ECHO) is not None


@pytest.mark.parametrize("version", [" 3.0.0 ", "3.0.0-rc.1+build.5", "4.3.0"])
def test_accepts_versions_from_3(text, version):
    _comms.SchemaLoader(text, version)


@pytest.mark.parametrize("version", ["", "2.9.9", "0.0.0", "   "])
def test_refuses_versions_before_3(text, version):
    with pytest.raises(errors.BaseError) as raised:
        _comms.SchemaLoader(text, version)
    assert str(raised.value) == "Cannot load a schema generated with a version older than 3.0.0"


def test_constructor_without_version_is_refused(text):
    with pytest.raises(errors.BaseError, match="older than 3.0.0"):
        _comms.SchemaLoader(text)


def test_version_that_is_no_semantic_version(text):
    with pytest.raises(errors.BaseError) as raised:
        _comms.SchemaLoader(text, "abc")
    assert str(raised.value) == "Invalid version expression: 'abc'."


@pytest.mark.parametrize("version", ["99999999999999999999.1.0", "3.18446744073709551616.0"])
def test_version_with_a_number_beyond_64_bits_is_a_bad_request(text, version):
    with pytest.raises(errors.BadRequestError) as raised:
        _comms.SchemaLoader(text, version)
    assert str(raised.value) == f"Invalid version expression: '{version}'. A number is beyond 64 bits."


def test_refused_version_is_checked_before_the_text_is_read():
    with pytest.raises(errors.BaseError, match="older than 3.0.0"):
        _comms.SchemaLoader("not a schema at all", "2.0.0")


@pytest.mark.parametrize("bad_text", [
    base64.b64encode(b"definitely not a packed capnp message").decode(),
    "",
])
def test_unreadable_text_fails_to_load(bad_text):
    with pytest.raises(errors.BadRequestError) as raised:
        _comms.SchemaLoader(bad_text, VERSION)
    assert str(raised.value).startswith("Failed to load schema from string. (Error: ")


@pytest.fixture(scope="module")
def message(text, import_root):
    """The message of the schema text, unpacked, for damaging byte by byte."""
    reflection = import_root / "vornak/io/protocol/capnp/reflection/reflection.capnp"
    return run_capnp(["convert", "packed:binary", "--quiet", "-I", CAPNP_INCLUDE, reflection, "CapSchema"],
                     base64.b64decode(text))


def schema_text_of(message):
    words = [int.from_bytes(message[i:i + 8], "little") for i in range(0, len(message), 8)]
    return base64.b64encode(pack_words(words)).decode()


@pytest.mark.parametrize("damaged_name", [
    pytest.param(b"flagx", id="no NUL terminator"),
    pytest.param(b"\xfflag\x00", id="not UTF-8"),
])
def test_node_with_a_damaged_field_name_raises_bad_request(message, damaged_name):
    name = b"flag\x00"  # the first field of Sample
    assert message.count(name) == 1
    with pytest.raises(errors.BadRequestError, match=r"^Failed to load schema from string\. \(Error: "):
        _comms.SchemaLoader(schema_text_of(message.replace(name, damaged_name)), VERSION)


def test_damaged_schema_texts_load_or_raise_bad_request(message):
    # Schema texts also come from servers: whatever bytes are changed, loading ends in a schema or in
    # BadRequestError, never in a crash.
    rng = random.Random(20261216)
    for _ in range(1000):
        damaged = bytearray(message)
        for _ in range(rng.choice((1, 1, 2, 4))):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        try:
            _comms.SchemaLoader(schema_text_of(damaged), VERSION)
        except errors.BadRequestError:
            pass


@pytest.mark.parametrize("name", DAMAGED_TEXTS)
def test_node_numbering_a_place_outside_its_name_or_struct_is_refused(name):
    refusal = r"^Failed to load schema from string\. \(Error: .*(outside the data section|longer than its display name)"
    with pytest.raises(errors.BadRequestError, match=refusal):
        _comms.SchemaLoader((DAMAGED / name).read_text(), VERSION)


BUILD_ALL = textwrap.dedent("""
    import sys
    from vornak.comms import _comms, errors
    try:
        loader = _comms.SchemaLoader(open(sys.argv[1]).read(), sys.argv[2])
    except errors.BadRequestError:
        sys.exit(0)
    try:
        print(_comms.DynamicStruct(loader, int(sys.argv[3]), i32=1, text="x", inner={"id": 2}).to_json())
    except errors.BaseError:
        pass
    """)


@pytest.mark.parametrize("name", DAMAGED_TEXTS)
def test_building_a_struct_of_a_damaged_schema_raises_or_works(name):
    # In a process of its own, so that a crash fails the test by name.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", BUILD_ALL, DAMAGED / name, VERSION, str(DAMAGED_ALL)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_structs_of_damaged_schema_texts_build_or_raise(message):
    # What loads is used: a struct of every kind of field built with keywords, read back and shown.
    rng = random.Random(20261217)
    values = dict(flag=True, i32=-5, u64=7, f32=0.5, text="t", data=b"d", color="green", inner={"id": 1},
                  complex=1 + 2j, i32s=[1, 2], texts=["a"], inners=[{"id": 2}], matrix=[[1.0]], word="w")
    for _ in range(300):
        damaged = bytearray(message)
        for _ in range(rng.choice((1, 2))):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        try:
            loader = _comms.SchemaLoader(schema_text_of(damaged), VERSION)
        except errors.BadRequestError:
            continue
        try:
            struct = _comms.DynamicStruct(loader, SAMPLE, **values)
            struct.to_json()
            dict(struct)
        except (errors.BaseError, KeyError, AttributeError, TypeError):
            pass


def test_a_field_name_with_a_nul_inside_reaches_python_whole(message):
    loader = _comms.SchemaLoader(schema_text_of(message.replace(b"flag\x00", b"f\x00ag\x00")), VERSION)
    struct = _comms.DynamicStruct(loader, SAMPLE, **{"f\x00ag": True})
    assert "f\x00ag" in struct.keys() and "f" not in struct.keys()
    assert dict(struct)["f\x00ag"] is True


@pytest.mark.parametrize("suffix", ["\n", "=", " trailing words", "!@#$"])
def test_decoding_stops_at_the_first_character_outside_the_alphabet(text, suffix):
    unpadded = text.rstrip("=")
    loader = _comms.SchemaLoader(unpadded + suffix + "QUJD", VERSION)
    assert loader.get_interface_schema(ECHO) is not None


def test_text_cut_short_fails_to_load(text):
    with pytest.raises(errors.BadRequestError, match=r"^Failed to load schema from string\. \(Error: "):
        _comms.SchemaLoader(text[: len(text) // 2], VERSION)


def test_message_beyond_the_traversal_limit_fails_to_load():
    # A root whose pointer 0 is a list of 2^20 zeroed nodes (5 data words, 6 pointers each): 11 Mi
    # words, beyond the reader's 8 Mi word limit, yet small when packed.
    elements = 1 << 20
    content = elements * 11
    packed = pack_words([
        (3 + content) << 32,  # segment table: one segment of root pointer, root, tag and content
        1 << 48,  # root pointer: struct right after it, no data, one pointer
        (content << 35) | (7 << 32) | 1,  # list pointer: inline composite of `content` words
        (elements << 2) | (5 << 32) | (6 << 48),  # tag: element count and element size
    ], zero_words=content)
    with pytest.raises(errors.BaseError) as raised:
        _comms.SchemaLoader(base64.b64encode(packed).decode(), VERSION)
    message = str(raised.value)
    assert message.startswith("Failed to load schema from string. (Error: ")
    assert "8388608" in message  # the default limit of 8 Mi words


def test_unknown_interface_id_raises_key_error_with_the_decimal_id(text):
    loader = _comms.SchemaLoader(text, VERSION)
    with pytest.raises(KeyError) as raised:
        loader.get_interface_schema(12345)
    assert "Interface with id 12345 not found in schema loader." in str(raised.value)


def test_struct_lookup_of_unknown_id_and_of_a_node_that_is_no_struct(text):
    loader = _comms.SchemaLoader(text, VERSION)
    with pytest.raises(KeyError, match="Struct with id 42 not found in schema loader."):
        _comms.DynamicStruct(loader, 42)
    with pytest.raises(errors.BadRequestError):
        _comms.DynamicStruct(loader, COLOR)


def test_docstrings_begin_with_their_summary():
    assert _comms.SchemaLoader.__doc__.startswith("Load capnp schemas from a byte string.")
    assert _comms.InterfaceSchema.__doc__.startswith("Python representation of a capnp interface schema.")
    assert "Get the schema for a specific interface." in _comms.SchemaLoader.get_interface_schema.__doc__
    with pytest.raises(TypeError):
        _comms.InterfaceSchema()
