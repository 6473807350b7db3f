"""Cap'n Proto RPC for asyncio programs: clients, servers, values and schemas."""

# The extension's public names, its submodules (errors, serialize, compiler) among them.
from ._comms import *  # noqa: F401,F403
from ._comms import __commit_hash__, __doc__, __version__  # noqa: F401
