import re

import vornak.comms as comms
from vornak.comms import _comms


def test_module_attributes():
    assert _comms.__doc__ == "Vornak communication protocol bindings"
    assert comms.__version__ == _comms.__version__ == "4.3.0"
    assert re.fullmatch(r"[0-9a-f]{40}", comms.__commit_hash__)


def test_errors_submodule_hierarchy():
    errors = comms.errors
    assert errors.__doc__ == "Exception classes."
    assert issubclass(errors.BaseError, RuntimeError)
    names = ["CancelledError", "NotFoundError", "OverwhelmedError", "UnimplementedError",
             "BadRequestError", "TimeoutError", "UnavailableError", "DisconnectError"]
    for name in names:
        cls = getattr(errors, name)
        assert cls.__name__ == name
        assert cls.__bases__ == (errors.BaseError,)
    # The module's TimeoutError is its own class, not the built-in one.
    assert not issubclass(errors.TimeoutError, TimeoutError)
