"""The compiler submodule: .capnp files to typed Python schema modules, and new schema ids."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import vornak.comms as comms
from vornak.comms import compiler, errors
from vornak.comms.server import CapnpServer

GOLDEN = Path(__file__).parent / "golden"
IMPORTS = GOLDEN / "imports"
# Set to rewrite the golden modules from the current generator; review the diff like code.
UPDATE_GOLDEN = os.environ.get("VORNAK_UPDATE_GOLDEN") == "1"


def capnp_tool():
    found = shutil.which("capnp") or "/opt/capnproto-1.1.0/bin/capnp"
    assert os.access(found, os.X_OK), "Cap'n Proto's capnp tool is needed to check packed output"
    return found


def load_module(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    finally:
        del sys.modules[name]
    return module


def compile_golden(name, output):
    compiler.compile([str(GOLDEN / f"{name}.capnp")], str(GOLDEN), str(output), [str(IMPORTS)])
    return output / f"{name}_schema.py"


@pytest.fixture
def shapes(tmp_path):
    return load_module(compile_golden("shapes", tmp_path), "shapes_schema")


def test_capnp_id_is_a_new_64_bit_id_with_the_top_bit_set():
    ids = {compiler.capnp_id() for _ in range(20)}
    assert len(ids) == 20
    for new_id in ids:
        assert re.fullmatch(r"@0x[89a-f][0-9a-f]{15}", new_id)


@pytest.mark.parametrize("name", ["shapes", "keywords", "empty"])
def test_generated_module_matches_golden_file(tmp_path, name):
    generated = compile_golden(name, tmp_path).read_text()
    golden = GOLDEN / f"{name}_schema.py"
    if UPDATE_GOLDEN:
        golden.write_text(generated)
    assert generated == golden.read_text()


def test_generated_module_loads_its_embedded_schema(shapes):
    loader = shapes.get_schema_loader()
    assert isinstance(loader, comms.SchemaLoader)
    assert shapes.get_schema_loader() is loader
    assert isinstance(shapes.CanvasClient.get_schema(), comms.InterfaceSchema)
    assert isinstance(shapes.LayeredCanvasServer.get_schema(), comms.InterfaceSchema)
    assert issubclass(shapes.LayeredCanvasServer, CapnpServer)
    assert shapes.LayeredCanvasClient.maxLayers == shapes.LayeredCanvasServer.maxLayers == 8
    assert shapes.Shape.defaultKind == shapes.ShapeKind.polygon
    assert shapes.UNBOUNDED == float("inf")
    assert shapes.DEFAULT_NAME == 'unnamed "shape"\n'
    assert "shapes.capnp:Shape.style @0x" in shapes.__doc__


def test_struct_built_through_stub_packs_to_what_capnp_decodes(shapes, tmp_path):
    shape = shapes.Shape(name="box", kind="polygon", tags=["a", "b"])
    points = shape.init_points(2)
    points[1] = {"x": 1.5, "y": -2}
    shape.init_style(color=255, filled=True)
    shape.init_length(value=2.5, unit="inch")
    shape.init_scaleFactors(1)[0] = [0.5]

    decoded = subprocess.run(
        [capnp_tool(), "convert", "packed:text", "-I", str(IMPORTS), str(GOLDEN / "shapes.capnp"), "Shape"],
        input=shape.to_packed_capnp(), capture_output=True, check=True).stdout.decode()
    assert " ".join(decoded.split()) == (
        '( name = "box", kind = polygon, points = [(x = 0, y = 0), (x = 1.5, y = -2)], '
        'style = (color = 255, filled = true), length = (value = 2.5, unit = inch), '
        'tags = ["a", "b"], scaleFactors = [[0.5]] )')


@pytest.mark.parametrize("runtime_version, warns", [("5.0.0", True), ("4.9.1", False)])
def test_import_warns_only_under_another_major_version(tmp_path, monkeypatch, runtime_version, warns):
    path = compile_golden("empty", tmp_path)
    monkeypatch.setattr(comms, "__version__", runtime_version)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        load_module(path, "empty_schema")
    messages = [str(w.message) for w in caught]
    assert bool(messages) == warns
    if warns:
        assert messages == [f"You are using vornak.comms version {runtime_version}, but the schema in "
                            "'empty_schema' was generated using version 4.3.0. It is recommended to "
                            "regenerate this file using the 'compile' command."]


def test_members_named_by_python_keywords_stay_reachable(tmp_path):
    module = load_module(compile_golden("keywords", tmp_path), "keywords_schema")
    message = module.None_(**{"from": 5, "in": "x"})
    assert message["from"] == 5
    assert message["in"] == "x"
    assert getattr(module.Mode, "global") == 2
    assert getattr(module.None_, "is") == 7
    assert getattr(module.None_, "pass") == module.Mode.on
    assert module.LAMBDA == 2


def test_names_with_quotes_backslashes_and_line_breaks_are_kept_in_the_docstring(tmp_path):
    name = 'we"""ird\\n\name'
    source = tmp_path / "src" / f"{name}.capnp"
    source.parent.mkdir()
    source.write_text("@0xd5d2c0d7d5a2d9e1;\nstruct Point { x @0 :Int8; }\n")
    compiler.compile([str(source)], str(source.parent), str(tmp_path / "out"), [])

    module = load_module(tmp_path / "out" / f"{name}_schema.py", "odd_schema")
    assert f"Python schema for {name}.capnp.\n" in module.__doc__
    assert f"#   - {name}.capnp:Point @0x" in module.__doc__
    assert module.Point(x=-1)["x"] == -1


# (source below the tmp folder, prefix, working directory, output path below the output folder);
# None stands for the tmp folder itself.
OUTPUT_PATH_CASES = {
    "prefix wins over the working directory": ("a/b/c/x.capnp", "a", "a/b", "b/c/x_schema.py"),
    "working directory when no prefix holds it": ("a/b/c/x.capnp", "elsewhere", "a/b", "c/x_schema.py"),
    "empty prefix is the working directory": ("a/x.capnp", "", "a", "x_schema.py"),
    "relative prefix with a slash": ("gen/sub/x.capnp", "gen/", None, "sub/x_schema.py"),
    "deepest prefix": ("a/b/x.capnp", "a/b", None, "x_schema.py"),
}


@pytest.mark.parametrize("source, prefix, cwd, expected", OUTPUT_PATH_CASES.values(), ids=OUTPUT_PATH_CASES.keys())
def test_output_path_follows_prefix_then_working_directory(tmp_path, monkeypatch, source, prefix, cwd, expected):
    for folder in ("a/b/c", "gen/sub", "elsewhere"):
        (tmp_path / folder).mkdir(parents=True, exist_ok=True)
    (tmp_path / source).write_text("@0xd5d2c0d7d5a2d9e1;\n")
    monkeypatch.chdir(tmp_path / cwd if cwd else tmp_path)
    compiler.compile([str(tmp_path / source)], str(tmp_path / prefix) if prefix else "", str(tmp_path / "out"), [])
    assert [p.relative_to(tmp_path / "out").as_posix() for p in (tmp_path / "out").rglob("*.py")] == [expected]


def test_source_outside_prefix_and_working_directory_keeps_its_absolute_path(tmp_path, monkeypatch):
    (tmp_path / "src").mkdir()
    (tmp_path / "cwd").mkdir()
    (tmp_path / "src" / "x.capnp").write_text("@0xd5d2c0d7d5a2d9e1;\n")
    monkeypatch.chdir(tmp_path / "cwd")
    compiler.compile([str(tmp_path / "src" / "x.capnp")], "", "out", [])
    assert (tmp_path / "cwd" / "out" / str(tmp_path).lstrip("/") / "src" / "x_schema.py").is_file()


def test_import_paths_never_count_as_prefixes(tmp_path):
    (tmp_path / "inc" / "deep").mkdir(parents=True)
    (tmp_path / "inc" / "deep" / "x.capnp").write_text("@0xd5d2c0d7d5a2d9e1;\n")
    compiler.compile([str(tmp_path / "inc" / "deep" / "x.capnp")], str(tmp_path), str(tmp_path / "out"),
                     [str(tmp_path / "inc" / "deep")])
    assert (tmp_path / "out" / "inc" / "deep" / "x_schema.py").is_file()


SCHEMA_FILES = {
    "syntax.capnp": "@0xd5d2c0d7d5a2d9e1;\nstruct A {\n  b @0 UInt8;\n}\n",
    "unknown.capnp": "@0xd5d2c0d7d5a2d9e1;\nstruct A {\n  b @0 :Nope;\n}\n",
    "ordinal.capnp": "@0xd5d2c0d7d5a2d9e1;\nstruct A {\n  b @0 :UInt8;\n  c @0 :UInt8;\n}\n",
    "importer.capnp": '@0xd5d2c0d7d5a2d9e1;\nstruct A {\n  length @0 :import "/units.capnp".Length;\n}\n',
    "climber.capnp": '@0xd5d2c0d7d5a2d9e1;\nstruct A {\n  b @0 :import "../x.capnp".B;\n}\n',
    "clash.capnp": "@0xd5d2c0d7d5a2d9e1;\ninterface Mailbox { close @0 (); }\n",
    "ok.capnp": "@0xd5d2c0d7d5a2d9e1;\n",
    "other.capnp": "@0xd5d2c0d7d5a2d9e2;\n",
}

# (sources, prefix, import paths, exception class, message); sources and folders are below the
# working directory, which holds SCHEMA_FILES.
ERROR_CASES = {
    "missing source": (["missing.capnp"], "", [], errors.NotFoundError, "File missing.capnp not found"),
    "prefix that is no folder": (["ok.capnp"], "nowhere", [], errors.NotFoundError,
                                 "nowhere is not a valid directory"),
    "import path that is no folder": (["ok.capnp"], "", ["ok.capnp"], errors.NotFoundError,
                                      "Path ok.capnp is not a valid directory"),
    "syntax error": (["syntax.capnp"], "", [], errors.BadRequestError,
                     "syntax.capnp:3:13: error: Parse error.\n"),
    # A file below a prefix is named by the prefix as given, with a "/" added.
    "syntax error below a prefix": (["gen/syntax.capnp"], "./gen", [], errors.BadRequestError,
                                    "./gen/syntax.capnp:3:13: error: Parse error.\n"),
    "unknown type": (["unknown.capnp"], "", [], errors.BadRequestError,
                     "unknown.capnp:3:9-13: error: Not defined: Nope\n"),
    "duplicate ordinal": (["ordinal.capnp"], "", [], errors.BadRequestError,
                          "ordinal.capnp:4:6-7: error: Duplicate ordinal number.\n"
                          "ordinal.capnp:3:6-7: error: Ordinal @0 originally used here.\n"),
    "import not in the import paths": (["importer.capnp"], "", [], errors.BadRequestError,
                                       "importer.capnp:3:21-35: error: Import failed: /units.capnp\n"),
    "import that climbs out of its folder": (["climber.capnp"], "", [], errors.BadRequestError,
                                             "climber.capnp:3:16-28: error: Import failed: ../x.capnp\n"),
    "source that is the root folder": (["/"], "", [], errors.BadRequestError, "expected path.size() > 0"),
    "more than one source": (["ok.capnp", "other.capnp"], "", [], errors.UnimplementedError,
                             "At the moment, only one file at the time can be converted. 2 were provided."),
    "method named like a client method": (
        ["clash.capnp"], "", [], errors.BaseError,
        "Cannot generate python class for interface Mailbox. The interface has a method name 'close', "
        "which clashes with a method from the DynamicClient class."),
    "source that does not end in .capnp": (["ok.schema"], "", [], errors.BadRequestError,
                                           'ok.schema does not end in ".capnp"'),
}


@pytest.mark.parametrize("sources, prefix, import_paths, error, message", ERROR_CASES.values(),
                         ids=ERROR_CASES.keys())
def test_failed_compile_raises_and_writes_nothing(tmp_path, monkeypatch, sources, prefix, import_paths, error,
                                                  message):
    for name, text in {**SCHEMA_FILES, "ok.schema": SCHEMA_FILES["ok.capnp"],
                       "gen/syntax.capnp": SCHEMA_FILES["syntax.capnp"]}.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        compiler.compile(sources, prefix, "out", import_paths)
    assert message in str(raised.value)
    assert not (tmp_path / "out").exists()
    assert (tmp_path / "ok.schema").read_text() == SCHEMA_FILES["ok.capnp"]


# (other files, main.capnp's declarations after its id, the Python name, what takes it first, what
# takes it again); the files are in the working directory, which is the source prefix.
NAME_CLASH_CASES = {
    "struct in an interface and the interface's client class": (
        {}, "interface Session {\n  struct Client { id @0 :UInt32; }\n}\n",
        "SessionClient", "interface Session at main.capnp:2", "struct Session.Client at main.capnp:3"),
    "structs of two imported files": (
        {"a.capnp": "@0xd5d2c0d7d5a2d9e2;\nstruct Status { code @0 :UInt8; }\n",
         "b.capnp": "@0xd5d2c0d7d5a2d9e3;\nstruct Status { text @0 :Text; }\n"},
        'struct Msg {\n  a @0 :import "a.capnp".Status;\n  b @1 :import "b.capnp".Status;\n}\n',
        "Status", "struct Status at a.capnp:2", "struct Status at b.capnp:2"),
    "nested struct and struct": (
        {}, "struct Foo {\n  struct Bar {}\n}\nstruct FooBar {}\n",
        "FooBar", "struct Foo.Bar at main.capnp:3", "struct FooBar at main.capnp:5"),
    # A group has no place of its own: it is placed at the struct that holds it.
    "group and struct": (
        {}, "struct Node {\n  grp :group { a @0 :UInt8; }\n}\nstruct NodeGrp {}\n",
        "NodeGrp", "group Node.grp at main.capnp:2", "struct NodeGrp at main.capnp:5"),
    "method parameters and struct": (
        {}, "interface Calc {\n  eval @0 (x :Int8);\n}\nstruct CalcEvalParams {}\n",
        "CalcEvalParams", "struct Calc.eval$Params at main.capnp:2", "struct CalcEvalParams at main.capnp:5"),
    "constants that differ in case": (
        {}, "const maxId :UInt8 = 1;\nconst maxID :UInt8 = 2;\n",
        "MAX_ID", "const maxId at main.capnp:2", "const maxID at main.capnp:3"),
    "struct and constant": (
        {}, 'struct URL {}\nconst url :Text = "x";\n',
        "URL", "struct URL at main.capnp:2", "const url at main.capnp:3"),
    "struct named like the servers' base class": (
        {}, "struct CapnpServer {}\ninterface I {}\n",
        "CapnpServer", "the CapnpServer that every schema module imports or defines", "struct CapnpServer at main.capnp:2"),
    "struct named like an import of the module": (
        {}, "struct Version {}\n",
        "Version", "the Version that every schema module imports or defines", "struct Version at main.capnp:2"),
    "struct constant named like a DynamicStruct method": (
        {}, "struct K {\n  const keys :UInt8 = 1;\n  a @0 :UInt8;\n}\n",
        "K.keys", "vornak.comms.DynamicStruct.keys", "const K.keys at main.capnp:3"),
    # An enum value is assigned after the classes, where it would replace the method all the same.
    "struct constant of an enum type named like a DynamicStruct method": (
        {}, "struct K {\n  const keys :Color = red;\n}\nenum Color { red @0; }\n",
        "K.keys", "vornak.comms.DynamicStruct.keys", "const K.keys at main.capnp:3"),
    "interface constant named like a client class method": (
        {}, "interface Mailbox {\n  const close :UInt8 = 1;\n}\n",
        "MailboxClient.close", "the close that every client class has", "const Mailbox.close at main.capnp:3"),
}


@pytest.mark.parametrize("files, declarations, name, first, second", NAME_CLASH_CASES.values(),
                         ids=NAME_CLASH_CASES.keys())
def test_schema_names_that_give_one_python_name_are_refused_and_nothing_is_written(
        tmp_path, monkeypatch, files, declarations, name, first, second):
    for file_name, text in {**files, "main.capnp": "@0xd5d2c0d7d5a2d9e1;\n" + declarations}.items():
        (tmp_path / file_name).write_text(text)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(errors.BadRequestError) as raised:
        compiler.compile(["main.capnp"], "", "out", [])
    assert str(raised.value) == (f"The Python name {name} is taken twice in the generated module: by {first} and "
                                 f"by {second}; rename one of them in the schema.")
    assert not (tmp_path / "out").exists()


# Every member of the base classes that a schema could name a constant after (a lower-case letter,
# then letters and digits).
BASE_MEMBERS = [(kind, member) for base, kind in [(comms.DynamicStruct, "struct"), (CapnpServer, "interface")]
                for member in dir(base) if re.fullmatch(r"[a-z][a-zA-Z0-9]*", member)]


@pytest.mark.parametrize("kind, member", BASE_MEMBERS, ids=[f"{k} {m}" for k, m in BASE_MEMBERS])
def test_constant_named_like_a_member_of_its_base_class_is_refused(tmp_path, monkeypatch, kind, member):
    (tmp_path / "main.capnp").write_text(f"@0xd5d2c0d7d5a2d9e1;\n{kind} K {{\n  const {member} :UInt8 = 1;\n}}\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(errors.BadRequestError, match=f"const K.{member} at main.capnp:3"):
        compiler.compile(["main.capnp"], "", "out", [])


def test_names_that_do_not_meet_are_all_kept(tmp_path, monkeypatch):
    (tmp_path / "main.capnp").write_text(
        "@0xd5d2c0d7d5a2d9e1;\n"
        "struct A { const maxId :UInt8 = 1; }\n"
        "struct B { const maxId :UInt8 = 2; }\n"
        # A constant without a value text is written nowhere, so it replaces nothing.
        "struct C { const keys :List(UInt8) = [1]; a @0 :UInt8; }\n"
        # Enum classes only hold numbers; DynamicEnum's raw is never read from them.
        "enum Encoding { raw @0; gzip @1; }\n"
        "const maxSize :UInt8 = 3;\n"
        "struct MaxSize {}\n")
    monkeypatch.chdir(tmp_path)
    compiler.compile(["main.capnp"], "", "out", [])
    module = load_module(tmp_path / "out" / "main_schema.py", "main_schema")
    assert (module.A.maxId, module.B.maxId, module.MAX_SIZE) == (1, 2, 3)
    assert module.C(a=1).keys() == ["a"]
    assert (module.Encoding.raw, module.Encoding.gzip) == (0, 1)
    assert issubclass(module.MaxSize, comms.DynamicStruct)


# Members named like the builtins that a class body calls while Python creates the class (the
# decorator of get_schema, float for infinities and NaN): main.capnp's declarations, and the reprs
# of the values that its module's classes then hold.
BUILTIN_NAMED_MEMBERS = {
    "interface constant staticmethod": (
        "interface I {\n  const staticmethod :UInt8 = 1;\n}\n",
        {"IClient.staticmethod": "1", "IServer.staticmethod": "1"}),
    "interface methods staticmethod and float": ("interface I {\n  staticmethod @0 ();\n  float @1 ();\n}\n", {}),
    "interface constant float before an infinite one": (
        "interface I {\n  const float :UInt8 = 2;\n  const big :Float64 = inf;\n}\n",
        {"IClient.float": "2", "IClient.big": "inf", "IServer.big": "inf"}),
    "struct constants float and builtins beside NaN and minus infinity": (
        "struct S {\n  const builtins :UInt8 = 3;\n  const float :UInt8 = 2;\n  const none :Float32 = nan;\n"
        "  const low :Float64 = -inf;\n  x @0 :Float64;\n}\n",
        {"S.builtins": "3", "S.float": "2", "S.none": "nan", "S.low": "-inf"}),
}


@pytest.mark.parametrize("declarations, values", BUILTIN_NAMED_MEMBERS.values(), ids=BUILTIN_NAMED_MEMBERS.keys())
def test_members_named_like_builtins_leave_the_module_importable_and_whole(tmp_path, monkeypatch, declarations,
                                                                           values):
    (tmp_path / "main.capnp").write_text("@0xd5d2c0d7d5a2d9e1;\n" + declarations)
    monkeypatch.chdir(tmp_path)
    compiler.compile(["main.capnp"], "", "out", [])
    module = load_module(tmp_path / "out" / "main_schema.py", "main_schema")
    for name in ("IClient", "IServer"):
        if hasattr(module, name):
            assert isinstance(getattr(module, name).get_schema(), comms.InterfaceSchema)
    held = {path: repr(getattr(getattr(module, path.split(".")[0]), path.split(".")[1])) for path in values}
    assert held == values


def test_error_quoting_bytes_that_are_no_utf8_shows_them_escaped(tmp_path, monkeypatch):
    (tmp_path / "bad.capnp").write_bytes(b'@0xd5d2c0d7d5a2d9e1;\nusing X = import "\xff.capnp";\n')
    monkeypatch.chdir(tmp_path)
    with pytest.raises(errors.BadRequestError) as raised:
        compiler.compile(["bad.capnp"], "", "out", [])
    assert str(raised.value) == "bad.capnp:2:18-27: error: Import failed: \\xff.capnp\n"


DEEP = 10000
NESTED_SOURCES = {
    "structs": "struct S {\n" * DEEP + "}\n" * DEEP,
    "expression": "const c :Int32 = " + "(" * DEEP + "1" + ")" * DEEP + ";\n",
    "list value": "const c :List(Int32) = " + "[" * DEEP + "]" * DEEP + ";\n",
    "type": "const c :" + "List(" * DEEP + "Int32" + ")" * DEEP + " = [];\n",
}


@pytest.mark.parametrize("body", NESTED_SOURCES.values(), ids=NESTED_SOURCES.keys())
def test_source_nested_too_deep_is_refused_before_parsing(tmp_path, monkeypatch, body):
    # Cap'n Proto's parser would recurse until the stack runs out.
    (tmp_path / "deep.capnp").write_text("@0xd5d2c0d7d5a2d9e1;\n" + body)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(errors.BadRequestError) as raised:
        compiler.compile(["deep.capnp"], "", "out", [])
    assert re.match(r"deep\.capnp:\d+:\d+-\d+: error: Brackets and braces nest more than 256 levels deep",
                    str(raised.value))


def test_imported_source_nested_too_deep_is_refused(tmp_path, monkeypatch):
    (tmp_path / "deep.capnp").write_text("@0xd5d2c0d7d5a2d9e2;\n" + NESTED_SOURCES["structs"])
    (tmp_path / "main.capnp").write_text('@0xd5d2c0d7d5a2d9e1;\nusing D = import "deep.capnp";\n')
    monkeypatch.chdir(tmp_path)
    with pytest.raises(errors.BadRequestError, match=r"^deep\.capnp:258:10-11: error: Brackets and braces nest"):
        compiler.compile(["main.capnp"], "", "out", [])


@pytest.mark.parametrize("body", [
    pytest.param("struct S {\n" * 256 + "}\n" * 256, id="256 levels"),
    pytest.param("# " + "(" * DEEP + "\nstruct A {}\n", id="brackets in a comment"),
    pytest.param('const c :Text = "' + "[" * DEEP + '\\"# {";\n', id="brackets in a string"),
])
def test_nesting_up_to_the_limit_and_brackets_in_comments_or_strings_compile(tmp_path, monkeypatch, body):
    (tmp_path / "fine.capnp").write_text("@0xd5d2c0d7d5a2d9e1;\n" + body)
    monkeypatch.chdir(tmp_path)
    compiler.compile(["fine.capnp"], "", "out", [])
    assert (tmp_path / "out" / "fine_schema.py").exists()


def test_import_is_found_only_in_the_given_import_paths(tmp_path, monkeypatch):
    (tmp_path / "importer.capnp").write_text(SCHEMA_FILES["importer.capnp"])
    monkeypatch.chdir(tmp_path)
    compiler.compile(["importer.capnp"], "", "out", [str(IMPORTS)])
    assert "units.capnp:Length @0x" in (tmp_path / "out" / "importer_schema.py").read_text()
