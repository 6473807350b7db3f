"""The source archive (sdist) that `python -m build` makes, and `pip install` of it builds from."""

import subprocess
import sys
import tarfile

import pytest

from conftest import REPO

BUILD_SDIST = "import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])"


def test_the_source_archive_holds_every_tracked_file(tmp_path):
    listed = subprocess.run(["git", "-C", REPO, "ls-files", "-z"], capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("needs a git checkout")
    # .ci/ holds what CI runs; no build reads it.
    tracked = {name for name in listed.stdout.split("\0") if name and not name.startswith(".ci/")}
    built = subprocess.run([sys.executable, "-c", BUILD_SDIST, tmp_path], cwd=REPO, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    [archive] = tmp_path.glob("*.tar.gz")
    with tarfile.open(archive) as sdist:
        members = {member.name.partition("/")[2] for member in sdist.getmembers()}
    assert sorted(tracked - members) == []
