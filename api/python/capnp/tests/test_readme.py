"""The README's programs run as written: each ```python block, in the README's order, in one folder
that holds the ```capnp blocks under the names the text gives them."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vornak.comms

from conftest import REPO

BLOCK = re.compile(r"^```(python|capnp)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
CAPNP_NAME = re.compile(r"`(\w+\.capnp)`")


def readme_blocks():
    """(kind, text, name) of each block; `name` is the last .capnp file named before a capnp block."""
    text = (REPO / "README.md").read_text()
    blocks = []
    for match in BLOCK.finditer(text):
        names = CAPNP_NAME.findall(text[:match.start()])
        blocks.append((match.group(1), match.group(2), names[-1] if names else None))
    return blocks


def test_every_python_block_of_the_readme_runs_as_written(tmp_path):
    blocks = readme_blocks()
    assert sum(kind == "python" for kind, _, _ in blocks) >= 4
    # The package this test imports, whichever build that is.
    package_root = Path(vornak.comms.__file__).absolute().parents[2]  # not resolved: the sanitizer build links its .py files
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(package_root), *filter(None, [os.environ.get("PYTHONPATH")])]))
    # A program imports the schema modules written beside it, as a user's would.
    environment.pop("PYTHONSAFEPATH", None)
    for number, (kind, text, name) in enumerate(blocks):
        if kind == "capnp":
            (tmp_path / name).write_text(text)
            continue
        script = tmp_path / f"block_{number}.py"
        script.write_text(text)
        done = subprocess.run([sys.executable, script.name], cwd=tmp_path, env=environment, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, f"README block {number}:\n{text}\n{done.stderr}"


def test_make_example_builds_no_test(tmp_path):
    """`make example` on a fresh build folder builds what the examples run and no test binary."""
    build = Path(os.environ.get("VORNAK_BUILD_DIR", REPO / "build")).resolve()
    if not (build / "build.ninja").exists() or not (shutil.which("make") and shutil.which("ninja")):
        pytest.skip("needs make, ninja and a build folder made by CMake")
    planned = subprocess.run(["make", "-n", "example", f"BUILD_DIR={tmp_path / 'build'}"], cwd=REPO,
                             capture_output=True, text=True, check=True).stdout
    builds = [line.split() for line in planned.splitlines() if line.startswith("cmake --build ")]
    assert builds, planned
    # What each build step would make from nothing, read from a build folder of the same project.
    listed = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                            check=True).stdout
    tests = {os.path.relpath(Path(test["command"][0]).resolve(), build)
             for test in json.loads(listed)["tests"] if "command" in test}
    assert tests
    for words in builds:
        targets = words[words.index("--target") + 1:] if "--target" in words else ["all"]
        needed = set(subprocess.run(["ninja", "-C", build, "-t", "inputs", *targets], capture_output=True, text=True,
                                    check=True).stdout.split()) | set(targets)
        assert not needed & tests, f"cmake --build --target {' '.join(targets)} builds tests"
