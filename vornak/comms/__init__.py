"""Cap'n Proto RPC for asyncio programs: clients, servers, values and schemas."""

import sys as _sys
import types as _types


def _extension_of_another_release(error):
    """The ImportError for a package folder that holds the extension built for other Python
    releases only: the interpreter looks for the file named for its own release and finds none."""
    import re
    from pathlib import Path

    running = f"{_sys.version_info.major}.{_sys.version_info.minor}"
    built = sorted({f"{match[1]}.{match[2]}" for folder in __path__ for path in Path(folder).glob("_comms.*")
                    if (match := re.match(r"_comms\.cpython-(\d)(\d+)", path.name))})
    if not built:
        return error
    return ImportError(
        f"Python version mismatch: {__name__} in {', '.join(__path__)} is built for Python "
        f"{', '.join(built)}, not for this interpreter's Python {running}. Build it for this one with "
        f"`make build PYTHON=python{running} BUILD_DIR=build-py{running.replace('.', '')}` (or `pip install .` "
        f"with this interpreter).", name=f"{__name__}._comms")


# The extension's public names, its submodules (errors, serialize, compiler) among them.
try:
    from ._comms import *  # noqa: F401,F403
except ModuleNotFoundError as _error:
    if _error.name != f"{__name__}._comms":
        raise
    raise _extension_of_another_release(_error) from None
from . import _comms  # noqa: E402

# A sub-interpreter that imports the extension after the main interpreter did gets a copy of the
# main interpreter's module, and the extension's own check of the interpreter does not run for it.
try:
    _comms._require_main_interpreter()
except ImportError:
    _sys.modules.pop(f"{__name__}._comms", None)
    raise
from ._comms import __commit_hash__, __doc__, __version__  # noqa: E402,F401

# Each submodule of the extension is also a submodule of this package, so that `import
# vornak.comms.errors` and `from vornak.comms.errors import ...` find the same module object.
for _name, _module in vars(_comms).items():
    if isinstance(_module, _types.ModuleType):
        _sys.modules.setdefault(f"{__name__}.{_name}", _module)
