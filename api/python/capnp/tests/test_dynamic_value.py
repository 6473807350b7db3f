import enum
import math

import numpy as np
import pytest

from conftest import HOLDER, INNER, LOOKS_LIKE_COMPLEX, SAMPLE, UNIONS, VERSION
from vornak.comms import _comms, errors, serialize

COMPLEX = 0xAAF1AFAF97B4B157
FORWARDED = 0x81D68F616753EDA8  # tests/schemas/serving.capnp


@pytest.fixture
def sample(loader):
    return _comms.DynamicStruct(loader, SAMPLE)


# ---- Reading and writing fields ----------------------------------------------------------------


@pytest.mark.parametrize("field, value", [
    ("flag", True), ("i8", -128), ("i16", -32768), ("i32", -(2**31)), ("i64", -(2**63)),
    ("u8", 255), ("u16", 65535), ("u32", 2**32 - 1), ("u64", 2**64 - 1),
    ("f32", 1.5), ("f64", -2.25), ("text", "grüße"), ("data", b"\x00\xab\xff"),
    ("complex", 1 + 2j), ("nothing", None),
])
def test_scalar_fields_read_back_what_was_written(loader, field, value):
    struct = _comms.DynamicStruct(loader, SAMPLE, **{field: value})
    assert struct[field] == value
    assert type(struct[field]) is type(value)


def test_reading_a_field_twice_gives_the_same_object_until_it_is_written(sample):
    sample.text = "first"
    first = sample.text
    assert sample.text is first
    sample.text = "second"
    assert sample.text is not first
    assert sample.text == "second"


def test_writes_through_a_child_reach_the_message(loader, sample):
    inner = sample.init_inner(id=1)
    inner.label = "changed"
    assert sample.inner.label == "changed"
    again = serialize.from_packed_capnp(sample.to_packed_capnp(), loader, SAMPLE)
    assert again.inner.label == "changed"
    assert again.inner.id == 1


def test_absent_pointer_field(sample):
    assert "text" not in sample
    assert "text" not in sample.keys()
    assert len(sample) == 29 + 1  # every non-union field plus the active union member
    with pytest.raises(AttributeError) as raised:
        sample.text
    assert str(raised.value) == (
        'Field "text" cannot be accessed because it has not been initialized. '
        "To initialize it, call init_text first")
    assert "text" not in dict(iter(sample))


def test_keys_and_iteration_list_the_present_fields_in_schema_order(loader):
    struct = _comms.DynamicStruct(loader, INNER, label="x")
    assert struct.keys() == ["id", "label"]
    assert dir(struct) == ["id", "label"]
    assert list(struct) == [("id", 0), ("label", "x")]


def test_iteration_survives_writes_and_reads_made_while_it_runs(sample):
    sample.text = "a"
    sample.word = "w"
    seen = []
    for name, value in sample:
        seen.append(name)
        sample.text = "b"  # drops a cache entry
        sample.init_inner(id=3)  # adds one
        sample.number = 7  # switches the union
    assert "text" in seen and "word" in seen and "inner" not in seen
    assert sample.text == "b" and sample.number == 7


def test_a_field_named_like_a_method_is_read_as_an_item(sample):
    sample["keys"] = "value"
    assert sample["keys"] == "value"
    assert callable(sample.keys)


def test_subclasses_read_fields_like_the_class(loader):
    class Sub(_comms.DynamicStruct):
        pass

    for struct in (Sub(loader, SAMPLE, i32=5, keys="k"), _comms.DynamicStruct(loader, SAMPLE, i32=5, keys="k")):
        assert struct.i32 == 5 and struct.i32 is struct.i32
        assert struct["keys"] == "k" and "keys" in struct.keys() and struct.none is None
        with pytest.raises(AttributeError, match='^Sample has no field named "nope".$'):
            struct.nope


def test_unknown_names(sample):
    with pytest.raises(AttributeError, match=r'^Sample has no field named "bogus"\.$'):
        sample.bogus
    with pytest.raises(AttributeError, match=r'^Sample has no field named "bogus"\.$'):
        sample.bogus = 1
    with pytest.raises(AttributeError, match=r'^Sample has no field named "bogus"\.$'):
        sample.init_struct("bogus")
    assert "bogus" not in sample
    # The part before a NUL is a field name, the whole is none.
    with pytest.raises(AttributeError, match="has no field named"):
        sample["i32\x00x"] = 5
    with pytest.raises(AttributeError, match="has no field named"):
        sample["i32\x00x"]
    assert "i32\x00x" not in sample and sample.i32 == 0


def test_failed_constructor_argument_leaves_no_object(loader):
    with pytest.raises(AttributeError, match="has no field"):
        _comms.DynamicStruct(loader, SAMPLE, i32=1, bogus=2)


@pytest.mark.parametrize("make", [
    lambda loader: _comms.DynamicStruct(loader, INNER, id=5, label="x"),
    lambda loader: _comms.DynamicStruct(schema_loader=loader, struct_id=INNER, id=5, label="x"),
    lambda loader: _comms.DynamicStruct(loader, struct_id=INNER, id=5, label="x"),
    lambda loader: type("Sub", (_comms.DynamicStruct,), {})(loader, INNER, id=5, label="x"),
    lambda loader: _comms.DynamicStruct(loader, np.uint64(INNER), id=5, label="x"),
], ids=["positional", "keywords", "mixed", "subclass", "index"])
def test_constructor_argument_forms(loader, make):
    struct = make(loader)
    assert (struct.capnp_id, struct.id, struct.label) == (INNER, 5, "x")


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError),
    ((INNER,), {}, TypeError),
    (("loader", INNER), {}, TypeError),
    ((None, -1), {}, TypeError),
    ((None, 1.0 * INNER), {}, TypeError),
    ((None, INNER, 3), {}, TypeError),
    ((None, INNER), {"schema_loader": None}, AttributeError),
    ((None, 42), {}, KeyError),
    ((None, INNER), {"id": "five"}, RuntimeError),
])
def test_constructor_refuses_wrong_arguments(loader, args, kwargs, error):
    args = tuple(loader if arg is None else arg for arg in args)
    with pytest.raises(error):
        _comms.DynamicStruct(*args, **kwargs)


def test_str_is_json_with_single_quotes(loader):
    struct = _comms.DynamicStruct(loader, INNER, id=5, label='say "hi"')
    assert str(struct) == "{'id':5,'label':'say \\'hi\\''}"
    assert struct.to_json() == '{"id":5,"label":"say \\"hi\\""}'


def test_capnp_id(sample, loader):
    assert sample.capnp_id == SAMPLE
    assert _comms.DynamicStruct(loader, INNER).capnp_id == INNER


# ---- init_ helpers ---------------------------------------------------------------------------


def test_init_struct_attribute_sets_fields_and_replaces_the_struct(sample):
    inner = sample.init_inner(id=7, label="x")
    assert isinstance(inner, _comms.DynamicStruct)
    assert (inner.id, inner.label) == (7, "x")
    assert sample.inner is inner
    fresh = sample.init_inner()
    assert fresh is not inner and fresh.id == 0
    assert sample.inner is fresh


def test_init_list_attribute_makes_default_elements(sample):
    texts = sample.init_texts(3)
    assert isinstance(texts, _comms.DynamicList)
    assert len(texts) == 3 and list(texts) == ["", "", ""]
    assert sample.texts is texts


def test_init_callable_outlives_its_struct(loader):
    init = _comms.DynamicStruct(loader, SAMPLE).init_inner
    assert init(id=4).id == 4


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.init_i32, TypeError, 'Unable to initialize field "init_i32". Field must be of type struct or list'),
    (lambda s: s.init_, AttributeError, 'Sample has no field named "init_".'),
    (lambda s: s.init_struct("texts"), TypeError, 'Unable to initialize field "texts". Field must be of type struct'),
    (lambda s: s.init_list("inner", 2), TypeError, 'Unable to initialize field "inner". Field must be of type list'),
    (lambda s: s.init_inner(3), TypeError, None),
])
def test_init_errors(sample, call, error, message):
    with pytest.raises(error) as raised:
        call(sample)
    if message is not None:
        assert str(raised.value) == message


# ---- Unions ----------------------------------------------------------------------------------


def test_union_member_switch_is_not_served_from_the_cache(sample):
    sample.word = "old"
    assert sample.word == "old"
    sample.number = 5
    assert sample.get_union_element_name() == "number"
    assert "word" not in sample
    with pytest.raises(AttributeError, match="has not been initialized"):
        sample.word
    items = dict(iter(sample))
    assert items["number"] == 5 and "word" not in items
    nested = sample.init_nested(id=2)
    assert sample.get_union_element() is nested
    with pytest.raises(AttributeError):
        sample.number


def test_later_union_member_of_a_dict_wins(loader):
    struct = serialize.from_dict({"word": "w", "number": 3}, loader, SAMPLE)
    assert struct.get_union_element_name() == "number"
    assert struct.number == 3


def test_struct_without_union_has_no_union_element(loader):
    inner = _comms.DynamicStruct(loader, INNER)
    for call in (inner.get_union_element_name, inner.get_union_element):
        with pytest.raises(AttributeError, match=r"^Struct contains no union element\.$"):
            call()


def fresh_unions(loader):
    struct = _comms.DynamicStruct(loader, UNIONS)
    struct.init_rows(1)
    return struct


def unions_read_from_a_message(loader):
    return serialize.from_packed_capnp(fresh_unions(loader).to_packed_capnp(), loader, UNIONS)


# Where a union whose active member is a null text lies: the struct, a group and a struct in a
# list; with the present names, and the absent member that is active.
UNION_PLACES = {
    "at the top": (lambda struct: struct, ["a", "g", "rows"], "t"),
    "in a group": (lambda struct: struct.g.u, [], "t2"),
    "in a struct in a list": (lambda struct: struct.rows[0], ["a", "g"], "t"),
}


@pytest.mark.parametrize("make", [fresh_unions, unions_read_from_a_message], ids=["fresh", "read from a message"])
@pytest.mark.parametrize("place", UNION_PLACES)
def test_an_active_union_member_that_is_a_null_pointer_is_absent(loader, make, place):
    at, names, member = UNION_PLACES[place]
    struct = at(make(loader))
    assert struct.get_union_element_name() == member
    assert member not in struct
    assert struct.keys() == names and dir(struct) == names
    assert [name for name, _ in struct] == names
    assert list(dict(struct)) == names
    with pytest.raises(AttributeError, match=f'^Field "{member}" cannot be accessed because it has not been'):
        struct[member]
    with pytest.raises(AttributeError, match="has not been initialized"):
        struct.get_union_element()


def test_a_copied_struct_keeps_its_active_union_member_when_it_is_null(loader):
    source = serialize.from_json('{"w": null, "g": {"u": {"x2": 0}}}', loader, UNIONS)
    assert source.get_union_element_name() == "w" and source.keys() == ["a", "g"]
    assert source.g.u.keys() == ["x2"]
    for copy in (_comms.DynamicStruct(loader, UNIONS, holder=source).holder,
                 serialize.from_dict({"rows": [source]}, loader, UNIONS).rows[0]):
        assert copy.get_union_element_name() == "w" and "w" not in copy
        assert copy.g.u.get_union_element_name() == "x2"


TICKET = 0x8C021DE02175A55F  # tests/schemas/group_unions.capnp


@pytest.fixture(scope="module")
def tickets(schema_text):
    return _comms.SchemaLoader(schema_text("group_unions.capnp"), VERSION)


# A group whose union's active member is a null pointer, given as JSON: the group's name, the groups
# from it down to the union, and that member.
NULL_MEMBERS = {
    "first of a group's union": ("{}", "pick", [], "label"),
    "later of a group's union": ('{"pick": {"counts": null}}', "pick", [], "counts"),
    "first of a named union": ("{}", "choice", [], "part"),
    "later of a named union": ('{"choice": {"note": null}}', "choice", [], "note"),
    "in a group of a group": ("{}", "outer", ["inner"], "blob"),
}

# Roads that write the group `name` of `source`, a struct read from a message, into a new Ticket.
GROUP_WRITES = {
    "constructor keyword":
        lambda loader, source, name: _comms.DynamicStruct(loader, source.capnp_id, **{name: source[name]}),
    "attribute": lambda loader, source, name: assigned(loader, name, source[name], source.capnp_id),
    "item": lambda loader, source, name: assigned(loader, name, source[name], source.capnp_id, by_item=True),
    "the whole struct's dict": lambda loader, source, name: _comms.DynamicStruct(loader, source.capnp_id,
                                                                                 **dict(source)),
    "from_dict": lambda loader, source, name: serialize.from_dict({name: source[name]}, loader, source.capnp_id),
    "from_json": lambda loader, source, name: serialize.from_json(source.to_json(), loader, source.capnp_id),
}

# Roads that write an empty group, whose union's first member is then the active one, null.
EMPTY_GROUP_WRITES = {
    "constructor keyword": lambda loader, name: _comms.DynamicStruct(loader, TICKET, **{name: {}}),
    "attribute": lambda loader, name: assigned(loader, name, {}),
    "init_struct": lambda loader, name: initialised(loader, lambda struct: struct.init_struct(name)),
    "init_ attribute": lambda loader, name: initialised(loader, lambda struct: getattr(struct, f"init_{name}")()),
    "from_dict": lambda loader, name: serialize.from_dict({name: {}}, loader, TICKET),
    "from_json": lambda loader, name: serialize.from_json(f'{{"{name}": {{}}}}', loader, TICKET),
}


def assigned(loader, name, value, type_id=TICKET, by_item=False):
    struct = _comms.DynamicStruct(loader, type_id)
    if by_item:
        struct[name] = value
    else:
        setattr(struct, name, value)
    return struct


def initialised(loader, init):
    struct = _comms.DynamicStruct(loader, TICKET)
    init(struct)
    return struct


def assert_member_null(loader, struct, name, path, member):
    """The union under `name` and `path` of `struct`, and of the struct as a peer reads its bytes,
    has `member` active and null."""
    for seen in (struct, serialize.from_packed_capnp(struct.to_packed_capnp(), loader, struct.capnp_id)):
        union = seen[name]
        for group in path:
            union = union[group]
        assert union.get_union_element_name() == member
        assert member not in union and union.keys() == []


@pytest.mark.parametrize("road", GROUP_WRITES)
@pytest.mark.parametrize("case", NULL_MEMBERS)
def test_a_group_written_keeps_its_union_member_null(tickets, case, road):
    text, name, path, member = NULL_MEMBERS[case]
    source = serialize.from_packed_capnp(serialize.to_packed_capnp(text, tickets, TICKET), tickets, TICKET)
    written = GROUP_WRITES[road](tickets, source, name)
    assert written.to_json() == source.to_json()
    assert_member_null(tickets, written, name, path, member)


SLOT = 0xD323D001C851AB6E  # tests/schemas/group_unions.capnp, with FILLED_SLOT of the same layout
FILLED_SLOT = 0xFD8A19E5E5BCC1EA

# A union whose active member is an AnyPointer, set or null, given as the JSON of a FilledSlot (whose
# bytes read as a Slot): the group or named union's name, and that member.
ANY_POINTER_MEMBERS = {
    "set, of a named union": ('{"v": {"any": "held"}}', "v", "any"),
    "null, of a named union": ('{"v": {"any": null}}', "v", "any"),
    "set, of a group's union": ('{"g": {"held": "held"}}', "g", "held"),
    "null, of a group's union": ('{"g": {"held": null}}', "g", "held"),
}


# JSON has no form for a set AnyPointer, so the from_json road cannot take one.
@pytest.mark.parametrize("road", [road for road in GROUP_WRITES if road != "from_json"])
@pytest.mark.parametrize("case", ANY_POINTER_MEMBERS)
def test_a_union_written_keeps_its_any_pointer_member_active_and_null(tickets, case, road):
    text, name, member = ANY_POINTER_MEMBERS[case]
    source = serialize.from_packed_capnp(serialize.to_packed_capnp(text, tickets, FILLED_SLOT), tickets, SLOT)
    assert source[name].get_union_element_name() == member
    assert_member_null(tickets, GROUP_WRITES[road](tickets, source, name), name, [], member)


@pytest.mark.parametrize("road", EMPTY_GROUP_WRITES)
@pytest.mark.parametrize("case", [case for case, (text, *_) in NULL_MEMBERS.items() if text == "{}"])
def test_an_empty_group_written_leaves_its_union_first_member_null(tickets, case, road):
    _, name, path, member = NULL_MEMBERS[case]
    written = EMPTY_GROUP_WRITES[road](tickets, name)
    assert written.to_json() == _comms.DynamicStruct(tickets, TICKET).to_json()
    assert_member_null(tickets, written, name, path, member)


# ---- Conversion of Python values -------------------------------------------------------------


def test_none_leaves_fields_as_they_were_and_sets_void(sample):
    sample.text = "kept"
    sample.i32s = [1, 2]
    sample.text = None
    sample.i32s = None
    sample.i32 = None
    assert sample.text == "kept" and list(sample.i32s) == [1, 2] and sample.i32 == 0
    sample.none = None
    assert sample.get_union_element_name() == "none"


@pytest.mark.parametrize("field, value", [("i32", 1.5), ("u8", 300), ("u8", -1), ("i64", "12"), ("f64", "x")])
def test_unconvertible_scalar_names_the_field(sample, field, value):
    with pytest.raises(errors.BaseError) as raised:
        setattr(sample, field, value)
    assert str(raised.value).startswith(f"Unable to convert {field} to underlying structure. (")


def test_bool_is_an_integer_for_integer_fields(sample):
    sample.i32 = True
    assert sample.i32 == 1


class Shade(enum.Enum):
    BLUE = 2


@pytest.mark.parametrize("value", [2, Shade.BLUE, "blue"])
def test_enum_field_accepts_number_enum_member_and_name(sample, value):
    sample.color = value
    assert sample.color == "blue"


def test_enum_field_refuses_numbers_out_of_range_and_unknown_names(sample):
    with pytest.raises(ValueError, match=r"^Unable to convert enum value 3 to underlying structure\. "
                                         r"Enum value is out of range\.$"):
        sample.color = 3
    with pytest.raises(errors.BadRequestError):
        sample.color = "purple"


def test_enum_list_elements_are_names_only(sample):
    sample.colors = ["green", "blue"]
    assert [str(c) for c in sample.colors] == ["green", "blue"]
    with pytest.raises(RuntimeError):
        sample.colors = [2]


def colors_read_from_a_message(loader):
    made = _comms.DynamicStruct(loader, UNIONS, colors=["blue", "red"], holder={"colors": ["green"]})
    return serialize.from_packed_capnp(made.to_packed_capnp(), loader, UNIONS)


def assign(loader, source):
    target = _comms.DynamicStruct(loader, UNIONS)
    target.colors = source.colors
    target.holder = source.holder
    return target


def assign_elements(loader, source):
    target = _comms.DynamicStruct(loader, UNIONS)
    colors = target.init_colors(2)
    colors[0], colors[1] = source.colors
    target.init_holder(colors=list(source.holder.colors))
    return target


# Roads by which an enum list and a struct holding one, read from a message, are written into another.
ENUM_LIST_ROADS = {
    "constructor keywords": lambda loader, source: _comms.DynamicStruct(
        loader, UNIONS, colors=source.colors, holder=source.holder),
    "copied lists": lambda loader, source: _comms.DynamicStruct(
        loader, UNIONS, colors=list(source.colors), holder={"colors": list(source.holder.colors)}),
    "assignment": assign,
    "init_* and elements": assign_elements,
    "from_dict": lambda loader, source: serialize.from_dict(
        {"colors": source.colors, "holder": source.holder}, loader, UNIONS),
    "the whole struct": lambda loader, source: _comms.DynamicStruct(loader, UNIONS, holder=source).holder,
}


@pytest.mark.parametrize("road", ENUM_LIST_ROADS)
def test_enum_lists_read_from_a_message_are_written_into_another(loader, road):
    target = ENUM_LIST_ROADS[road](loader, colors_read_from_a_message(loader))
    assert [str(color) for color in target.colors] == ["blue", "red"]
    assert [str(color) for color in target.holder.colors] == ["green"]


def test_a_dynamic_enum_is_taken_by_its_number_in_its_own_enum_and_by_its_name_in_another(loader, schema_text):
    # The same enum from another loader of its schema is the same enum.
    again = _comms.SchemaLoader(schema_text("values.capnp"), VERSION)
    blue = _comms.DynamicStruct(again, SAMPLE, color="blue").color
    struct = _comms.DynamicStruct(loader, UNIONS, colors=[blue])
    assert struct.colors[0] == "blue"
    struct.holder = {"colors": [blue]}
    assert struct.holder.colors[0] == "blue"
    # A value of another enum is taken by its name, which Color does not have: refused, for a list
    # element and a field alike.
    serving = _comms.SchemaLoader(schema_text("serving.capnp"), VERSION)
    low = _comms.DynamicStruct(serving, FORWARDED, level="low").level
    refused = 'Color has no enumerant "low"'
    for write in (lambda: setattr(struct, "colors", [low]), lambda: struct.colors.__setitem__(0, low),
                  lambda: setattr(_comms.DynamicStruct(loader, SAMPLE), "color", low)):
        with pytest.raises(errors.BaseError, match=refused):
            write()
    assert struct.colors[0] == "blue"


@pytest.mark.parametrize("value, expected", [
    (1 + 2j, 1 + 2j), (3, 3 + 0j), (2.5, 2.5 + 0j), ({"real": 4.0, "imag": -1.0}, 4 - 1j),
])
def test_complex_field_inputs(sample, value, expected):
    sample.complex = value
    assert sample.complex == expected


def test_complex_field_from_a_dynamic_struct_of_type_complex(loader, sample):
    source = _comms.DynamicStruct(loader, COMPLEX, real=1.0, imag=5.0)
    sample.complex = source
    assert sample.complex == 1 + 5j


def test_struct_field_from_another_dynamic_struct_copies_present_fields(loader, sample):
    source = _comms.DynamicStruct(loader, INNER, id=9, label="copied")
    sample.inner = source
    assert (sample.inner.id, sample.inner.label) == (9, "copied")
    sample.inner.label = "changed"
    assert source.label == "copied"


def test_struct_with_complex_fields_is_no_complex(loader):
    struct = _comms.DynamicStruct(loader, LOOKS_LIKE_COMPLEX, real=1.0, imag=2.0)
    assert isinstance(struct, _comms.DynamicStruct)
    assert (struct.real, struct.imag) == (1.0, 2.0)


def test_text_list_from_a_string_takes_its_characters(sample):
    sample.texts = "ab"
    assert list(sample.texts) == ["a", "b"]


def test_any_pointer_field_ends_up_null(sample):
    sample.any = {"whatever": 1}
    assert "any" not in sample


def test_interface_fields_take_only_callbacks(loader):
    holder = _comms.DynamicStruct(loader, HOLDER)
    with pytest.raises(errors.BaseError, match="expected a Callback, got object"):
        holder.echo = object()


# ---- Lists from buffers and sequences --------------------------------------------------------


def test_numeric_lists_from_matching_buffers_are_exact(sample):
    values = np.array([1.0, -0.0, np.nan, np.inf, 1e-310])
    sample.f64s = values
    assert np.asarray(sample.f64s).tobytes() == values.tobytes()
    sample.i32s = np.array([1, -2, 2**31 - 1], dtype=np.int32)
    assert list(sample.i32s) == [1, -2, 2**31 - 1]
    sample.u64s = np.array([2**64 - 1], dtype=np.uint64)
    assert list(sample.u64s) == [2**64 - 1]


@pytest.mark.parametrize("view", [
    lambda a: a[::-1], lambda a: a[::2], lambda a: a[1:4], lambda a: a.reshape(3, 2)[:, 1],
])
def test_sliced_and_reversed_arrays_keep_their_logical_order(sample, view):
    base = np.arange(6, dtype=np.float64)
    expected = view(base)
    sample.f64s = expected
    assert list(sample.f64s) == list(expected)


class _NoElementRoad(np.ndarray):
    """An array that fails if it is read element by element, so only a bulk copy can take it."""

    def __iter__(self):
        raise AssertionError("read element by element")

    def __getitem__(self, index):
        raise AssertionError("read element by element")


@pytest.mark.parametrize("dtype", ["u8", "<u8", "=u8"])
def test_other_spellings_of_the_element_type_are_copied_in_bulk(sample, dtype):
    values = np.array([0, 2**64 - 1, 12345], dtype=dtype)
    assert memoryview(values).format != "Q"  # `L` on Linux: the same type under another letter
    sample.u64s = values.view(_NoElementRoad)
    assert list(sample.u64s) == [0, 2**64 - 1, 12345]


def test_spellings_of_another_element_type_go_element_by_element(sample):
    sample.i32s = np.array([1, -2, 2**31 - 1], dtype=np.int64)
    assert list(sample.i32s) == [1, -2, 2**31 - 1]
    with pytest.raises(errors.BaseError):
        sample.i32s = np.array([2**31], dtype=np.int64)
    assert list(sample.i32s) == [1, -2, 2**31 - 1]
    sample.u64s = np.array([1, 2**64 - 2], dtype=">u8")
    assert list(sample.u64s) == [1, 2**64 - 2]
    packed = sample.to_packed_capnp()
    with pytest.raises(errors.BaseError):
        sample.u64s = np.uint64(7)  # a scalar exports a buffer of no dimension
    assert sample.to_packed_capnp() == packed


def test_buffer_of_another_format_is_refused(sample):
    with pytest.raises(ValueError) as raised:
        sample.i32s = np.zeros(3, dtype=np.float64)
    assert str(raised.value) == ("List input supports the buffer protocol but the format d is not compatible "
                                 "with the expected format i.")


def test_multidimensional_arrays_are_refused(sample):
    with pytest.raises(ValueError, match=r"^Multidimensional arrays cannot be directly serialized\."):
        sample.f64s = np.zeros((2, 3))


def test_complex_arrays(sample):
    sample.complexes = np.array([1 + 2j, -3j], dtype=np.complex128)
    assert list(sample.complexes) == [1 + 2j, -3j]
    with pytest.raises(ValueError, match=r"^List input id of type Zf\."):
        sample.complexes = np.array([1j], dtype=np.complex64)


def test_nested_lists_from_arrays_lists_and_other_formats(sample):
    sample.matrix = [np.array([1.0, 2.0]), [3.0], np.array([4.0, 5.0], dtype=">f8")]
    assert [list(row) for row in sample.matrix] == [[1.0, 2.0], [3.0], [4.0, 5.0]]


def test_unconvertible_list_element_names_its_index(sample):
    with pytest.raises(errors.BaseError, match=r"^Unable to convert list element 1 to underlying structure\.$"):
        sample.i32s = [1, "two"]


def test_bool_lists_are_element_views_with_true_values(sample):
    sample.bools = np.array([True, False, True])
    bools = sample.bools
    assert isinstance(bools, _comms.DynamicList)
    assert list(bools) == [True, False, True]


# ---- Buffer views ----------------------------------------------------------------------------


def test_number_lists_are_zero_copy_read_only_views(sample):
    sample.f64s = np.arange(5.0)
    view = sample.f64s
    assert isinstance(view, _comms.DynamicListBuffer)
    first, second = np.asarray(view), np.asarray(view)
    assert first.dtype == np.float64 and not first.flags.writeable
    assert np.shares_memory(first, second)
    assert list(first) == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert memoryview(view).readonly


def test_view_keeps_the_message_alive(loader):
    array = np.asarray(_comms.DynamicStruct(loader, SAMPLE, f64s=[1.5, 2.5]).f64s)
    assert list(array) == [1.5, 2.5]


def test_complex_lists_are_viewed_as_complex128(sample):
    sample.complexes = [1 + 1j, 2]
    assert isinstance(sample.complexes, _comms.DynamicListBuffer)
    assert list(np.asarray(sample.complexes)) == [1 + 1j, 2 + 0j]


def test_text_lists_are_plain_lists(sample):
    sample.texts = ["x"]
    assert isinstance(sample.texts, _comms.DynamicList)


# ---- DynamicList -----------------------------------------------------------------------------


def test_list_indexing(sample):
    texts = sample.init_texts(2)
    texts[1] = "set"
    assert texts[1] == "set" and texts[1] is texts[1]
    assert str(texts) == "['','set']"
    with pytest.raises(IndexError, match="^out of bounds$"):
        texts[2]
    with pytest.raises(IndexError, match="^out of bounds$"):
        texts[2] = "x"
    with pytest.raises(TypeError):
        texts[-1]


def test_list_element_that_cannot_be_converted_fails_on_every_access(sample):
    sample.texts = ["fine", b"\xff\xfe"]
    texts = sample.texts
    for _ in range(2):
        with pytest.raises(errors.BadRequestError):
            texts[1]
        with pytest.raises(errors.BadRequestError):
            list(texts)
    assert texts[0] == "fine" and len(texts) == 2
    texts[1] = "repaired"
    assert list(texts) == ["fine", "repaired"]


def test_list_element_written_but_not_readable_is_not_served_stale(sample):
    texts = sample.init_texts(2)
    assert list(texts) == ["", ""]
    texts[0] = b"\xff"  # Text holds bytes; only showing them as str fails
    with pytest.raises(errors.BadRequestError):
        texts[0]
    assert texts[1] == ""


def test_list_iteration_survives_writes_that_change_the_element_cache(sample):
    texts = sample.init_texts(3)
    texts[0], texts[2] = "first", "last" * 10
    iterator = iter(texts)
    assert next(iterator) == "first"
    texts[1] = b"\xff"  # drops a cached element
    with pytest.raises(errors.BadRequestError):
        texts[1]
    texts[1] = "middle"
    texts[0] = "first"
    assert texts[0] == "first"  # caches it again
    assert list(iterator) == ["", "last" * 10]
    assert list(texts) == ["first", "middle", "last" * 10]


def test_list_elements_are_made_when_first_read_and_kept_until_written(sample):
    sample.inners = [{"id": 1}, {"id": 2}, {"id": 3}]
    inners = sample.inners
    second = inners[1]
    assert inners[1] is second
    first = inners[0]
    inners[0] = {"id": 10, "label": "ten"}
    assert inners[0] is not first and (inners[0].id, inners[0].label) == (10, "ten")
    assert inners[1] is second  # untouched elements keep their objects
    inners[1] = inners[1]  # self-assignment keeps the values
    assert inners[1].id == 2 and "label" not in inners[1]
    held = inners[2]
    with pytest.raises(RuntimeError):
        inners[2] = {"no_such_field": 1}
    assert inners[2] is held and held.id == 3  # a failed write keeps the element and its object
    assert [inner.id for inner in inners] == [10, 2, 3]
    assert list(inners)[2] is held


def test_value_classes_cannot_be_made_from_python():
    for cls in (_comms.DynamicList, _comms.DynamicListBuffer, _comms.DynamicEnum):
        with pytest.raises(TypeError):
            cls()


# ---- DynamicEnum -----------------------------------------------------------------------------


def test_enum_equality_and_hash(loader):
    blue = _comms.DynamicStruct(loader, SAMPLE, color="blue").color
    other_blue = _comms.DynamicStruct(loader, SAMPLE, color=2).color
    assert isinstance(blue, _comms.DynamicEnum)
    assert blue.raw == 2 and hash(blue) == 2 and str(blue) == "blue"
    for equal in ("blue", b"blue", 2, other_blue):
        assert blue == equal
    for unequal in ("Blue", -1, 2.0, 70000, None):
        assert blue != unequal


# ---- Reading values from messages ------------------------------------------------------------


def test_invalid_utf8_text_is_refused_naming_the_field(sample):
    sample.text = b"ok\xff"
    for read in (lambda: sample.text, sample.to_json, lambda: str(sample)):
        with pytest.raises(errors.BadRequestError) as raised:
            read()
        assert str(raised.value) == 'Field "text" is not valid UTF-8 text (invalid byte at offset 2).'


def test_invalid_utf8_text_deeper_down_is_refused_naming_its_path(sample):
    sample.inners = [{"id": 1}, {"label": b"ok\xff"}]
    with pytest.raises(errors.BadRequestError) as raised:
        sample.to_json()
    assert str(raised.value) == 'Field "inners[1].label" is not valid UTF-8 text (invalid byte at offset 2).'
    sample.texts = ["fine", b"\xff"]
    with pytest.raises(errors.BadRequestError) as raised:
        str(sample.texts)
    assert str(raised.value) == "List element [1] is not valid UTF-8 text (invalid byte at offset 0)."


# ---- unwrap ----------------------------------------------------------------------------------


def test_unwrap_returns_non_structs_unchanged_and_copies_plain_structs(loader):
    number = 10**30
    assert _comms.unwrap(number) is number
    inner = _comms.DynamicStruct(loader, INNER, id=3)
    copy = _comms.unwrap(inner)
    assert copy is not inner and isinstance(copy, _comms.DynamicStruct)
    assert copy.keys() == inner.keys() and copy.id == 3


def test_docstrings_begin_with_their_summary():
    expected = {
        _comms.DynamicStruct: "Holds a capnp struct value.",
        _comms.DynamicList: "Holds a capnp list value.",
        _comms.DynamicListBuffer: "Holds a capnp list value.",
        _comms.DynamicEnum: "Holds a capnp enum value.",
    }
    for cls, summary in expected.items():
        assert cls.__doc__.startswith(summary)
    assert "Unwrap a QN result struct." in _comms.unwrap.__doc__


# ---- Writing a field from a view of its own content --------------------------------------------


_INNERS = [(1, "one"), (2, "two")]


@pytest.mark.parametrize("field, make_value, read, expected", [
    ("f64s", lambda s: s.f64s, lambda s: list(s.f64s), [1.5, 2.5, 3.5]),
    ("f64s", lambda s: np.asarray(s.f64s), lambda s: list(s.f64s), [1.5, 2.5, 3.5]),
    ("f64s", lambda s: np.asarray(s.f64s)[::-1], lambda s: list(s.f64s), [3.5, 2.5, 1.5]),
    ("inner", lambda s: s.inner, lambda s: (s.inner.id, s.inner.label), (7, "seven")),
    ("inners", lambda s: s.inners, lambda s: [(i.id, i.label) for i in s.inners], _INNERS),
    ("inners", lambda s: list(s.inners), lambda s: [(i.id, i.label) for i in s.inners], _INNERS),
    ("matrix", lambda s: s.matrix, lambda s: [list(row) for row in s.matrix], [[1.0, 2.0], [3.0]]),
])
def test_assigning_a_field_its_own_content_keeps_the_values(loader, field, make_value, read, expected):
    struct = _comms.DynamicStruct(
        loader, SAMPLE, f64s=np.array([1.5, 2.5, 3.5]), inner={"id": 7, "label": "seven"},
        inners=[{"id": 1, "label": "one"}, {"id": 2, "label": "two"}], matrix=[[1.0, 2.0], [3.0]])
    setattr(struct, field, make_value(struct))
    again = serialize.from_packed_capnp(struct.to_packed_capnp(), loader, SAMPLE)
    assert read(again) == expected


def test_assigning_a_row_of_a_nested_list_its_own_content_keeps_the_values(loader):
    struct = _comms.DynamicStruct(loader, SAMPLE, matrix=[[1.0, 2.0], [3.0]])
    struct.matrix[0] = struct.matrix[0]
    again = serialize.from_packed_capnp(struct.to_packed_capnp(), loader, SAMPLE)
    assert [list(row) for row in again.matrix] == [[1.0, 2.0], [3.0]]


def test_assigning_a_fresh_array_over_a_set_list_replaces_it(loader):
    struct = _comms.DynamicStruct(loader, SAMPLE, f64s=np.zeros(4))
    struct.f64s = np.arange(3, dtype=np.float64)
    assert list(struct.f64s) == [0.0, 1.0, 2.0]


# ---- JSON text -------------------------------------------------------------------------------

_FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1 / 3, 2 / 3, 1e300, -1e300, 5e-324, 2.2250738585072014e-308,
           1.7976931348623157e308, 1e-5, 1e-4, 0.001, 1e15, 1e16, 1e17, 1e21, 2.0**53, 123456789012345680.0,
           0.30000000000000004, 0.7999999999999999, 100.0, 12345.678, 1.0000000000000002, 9.999999999999999e22,
           math.nan, math.inf, -math.inf]
_DEFAULTS = '"flag":false,"i8":0,"i16":0,"i32":0,"i64":"0","u8":0,"u16":0,"u32":0,"u64":"0","f32":0,"f64":0'


@pytest.mark.parametrize("fields, expected", [
    (dict(f64s=_FLOATS),
     '{' + _DEFAULTS + ',"color":"red","nothing":null,"f64s":[0,-0,1,-1.5,0.1,0.33333333333333331,'
     '0.66666666666666663,1e300,-1e300,4.94065645841247e-324,2.2250738585072014e-308,1.7976931348623157e308,'
     '1e-05,0.0001,0.001,1e15,1e16,1e17,1e21,9007199254740992,1.2345678901234568e17,0.30000000000000004,'
     '0.79999999999999993,100,12345.678,1.0000000000000002,1e23,"NaN","Infinity","-Infinity"],"none":null}'),
    (dict(f64=-0.0, f32=3.4028234663852886e38, complex=1e-7 - 2.5j),
     '{"flag":false,"i8":0,"i16":0,"i32":0,"i64":"0","u8":0,"u16":0,"u32":0,"u64":"0",'
     '"f32":3.4028234663852886e38,"f64":-0,"color":"red","complex":{"real":1e-07,"imag":-2.5},"nothing":null,'
     '"none":null}'),
    (dict(f64s=[math.nan]), '{' + _DEFAULTS + ',"color":"red","nothing":null,"f64s":["NaN"],"none":null}'),
    (dict(f64s=[]), '{' + _DEFAULTS + ',"color":"red","nothing":null,"f64s":[],"none":null}'),
    (dict(i8=-128, i64=-(2**63), u64=2**64 - 1, u32=2**32 - 1, i32s=[-(2**31), 0, 2**31 - 1], u64s=[0, 2**64 - 1]),
     '{"flag":false,"i8":-128,"i16":0,"i32":0,"i64":"-9223372036854775808","u8":0,"u16":0,"u32":4294967295,'
     '"u64":"18446744073709551615","f32":0,"f64":0,"color":"red","nothing":null,'
     '"i32s":[-2147483648,0,2147483647],"u64s":["0","18446744073709551615"],"none":null}'),
    (dict(text='quote" back\\ slash/ nl\n tab\t bell\x07 del\x7f grüße \u2028 😀', texts=["", 'a"b']),
     '{' + _DEFAULTS + ',"text":"quote\\" back\\\\ slash/ nl\\n tab\\t bell\\u0007 del\x7f grüße \u2028 😀",'
     '"color":"red","nothing":null,"texts":["","a\\"b"],"none":null}'),
    (dict(data=b"\x00\xab\xff", datas=[b"", b"\x10"]),
     '{' + _DEFAULTS + ',"data":"00abff","color":"red","nothing":null,"datas":["","10"],"none":null}'),
    (dict(inner={"id": 1, "label": "x"}, inners=[{"id": 2}, {}], matrix=[[1.5, -0.0], [], [1e300]],
          complexes=[1 + 2j, -0.0j], colors=["red", "blue"], bools=[True, False], word="w"),
     '{' + _DEFAULTS + ',"color":"red","inner":{"id":1,"label":"x"},"nothing":null,"bools":[true,false],'
     '"colors":["red","blue"],"inners":[{"id":2},{"id":0}],"complexes":[{"real":1,"imag":2},'
     '{"real":-0,"imag":-0}],"matrix":[[1.5,-0],[],[1e300]],"word":"w"}'),
], ids=["float-list", "float-fields", "nan-alone", "empty-list", "integers", "text-escapes", "data-hex", "nested"])
def test_json_text_of_every_kind_of_value(loader, fields, expected):
    sample = _comms.DynamicStruct(loader, SAMPLE, **fields)
    assert sample.to_json() == expected
    assert serialize.to_json(sample.to_packed_capnp(), loader, SAMPLE) == expected
