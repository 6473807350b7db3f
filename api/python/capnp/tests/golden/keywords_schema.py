# ruff: noqa: E501, N815, D101, D102, N802
"""Python schema for keywords.capnp.

This file is generated and contains a Cap'n Proto schema in packed binary format;
specifically a serialized reflection_capnp.CapSchema message with the typeId field
not set.

The schema has been compiled from the file keywords.capnp.

This file contains the following schema nodes:
#   - keywords.capnp:None @0xff30f552cb89f517
#   - keywords.capnp:None.is @0x8c95b9518356b93b
#   - keywords.capnp:Mode @0xc404e49ee7f0022e
#   - keywords.capnp:None.pass @0xc0739fe61eccfd78
#   - keywords.capnp:lambda @0xa1afd5db8b50dd20
#   - keywords.capnp:Mailer.send$Params @0x8f53313edf414702
#   - keywords.capnp:Mailer.send$Results @0x9210f7aabe4fd410
#   - keywords.capnp:Mailer.import$Params @0xf8382becf614299a
#   - keywords.capnp:Mailer.import$Results @0xca8448a69a0f9d24
#   - keywords.capnp:Mailer @0xbaf3c45c343df63c

"""

from __future__ import annotations

import builtins
import typing as t
import warnings

import vornak.comms
from vornak.comms.server import CapnpServer
from packaging.version import Version

_GENERATED_WITH = Version("4.3.0")


def _check_version_compatibility() -> None:
    runtime_version = Version(vornak.comms.__version__)
    if runtime_version.major != _GENERATED_WITH.major:
        warnings.warn(
            f"You are using vornak.comms version {runtime_version}, but the schema in '{__name__}' was "
            f"generated using version {_GENERATED_WITH}. It is recommended to regenerate "
            "this file using the 'compile' command.",
            stacklevel=3,
        )


_check_version_compatibility()

_CAPNP_BINARY_SCHEMA = b"MEQBUAEBAAAxAccDUSgGBv8X9YnLUvUw/wBRDwEB/4iXprXE0+LxAAUBBwABE8UBohPNAScAABPhAXcAAf87uVaD\
UbmVjAARFAT/F/WJy1L1MP8AAAITOQK6E0ECBwAAUzwCAwFTSAICAQAA/y4C8Oee5ATEABEPAv+Il6a1xNPi8QAA\
AhM1AqITPQIHAAATOQJPAAH/eP3MHuafc8AAERQE/xf1ictS9TD/AAACE0kCyhNVAgcAAFNQAgMBU1wCAgEAAP8g\
3VCL29WvoQARDwT/iJemtcTT4vEAAAITSQKyE1ECBwAAU0wCAwFTWAICAQAA/wJHQd8+MVOPABEWAQAABQMHAAEz\
RQISAQABE00CrwAB/xDUT76q9xCSAFEWAQEAAAQHAAEz4QIaAQABE+kCPwAB/5opFPbsKzj4ABEWAQAABAcAATMF\
AyIBAAT/JJ0PmqZIhMoAERYBAAAEBwABM+kCKgEABP889j00XMTzugARDwP/iJemtcTT4vEAAAITzQKyE9UCBwAA\
E9EChxMhAwcAAP9rZXl3b3JkcwEuY2FwbnA6TgdvbmVRCAEB/zu5VoNRuZWMABEJGv94/cwe5p9zwAARBSoDaXMP\
cGFzc1EIAwQAAAQBAAARKSoAAFEkAwFRMAIBAQEUAQEAABEtGgAAUSgDAVE0AgEPZnJvbQEIAAIBCAABA2luAQwA\
AgEMAAH/a2V5d29yZHMBLmNhcG5wOk4/b25lLmlzUAEBAQgAAhEIBwAB/2tleXdvcmRzAS5jYXBucDpNB29kZVAB\
AVEMAQIAABEdIgAAAQERFRoAAAECEQ06AAAHb2ZmA29uP2dsb2JhbP9rZXl3b3JkcwIuY2FwbnA6Tm9uZS5wYXNz\
AABQAQEBD/8uAvDnnuQExAAAAQUPAQAB/2tleXdvcmRzAS5jYXBucDpsH2FtYmRhUAEBAQ//LgLw557kBMQAAAEF\
DwIAAf9rZXl3b3JkcwMuY2FwbnA6TWFpbGVyLnNlbmQkUGFyYW0Bc1EMAwQAAAQBAAARRSoAAFFAAwFRTAIBEQEB\
FAEBAAARSSoAAFFEAwFRUAIBEQICFAECAAARTRoAAFFIAwFRVAIBD2Zyb20BDAACAQwAAQ9zZWxmAQwAAgEMAAED\
dG8BDAACAQwAAf9rZXl3b3JkcwMuY2FwbnA6TWFpbGVyLnNlbmQkUmVzdWwDdHNRBAMEAAAEAQAAEQ0yAABRCAMB\
URQCAR9hc3luYwEBAAIBAQAB/2tleXdvcmRzAy5jYXBucDpNYWlsZXIuaW1wb3J0JFBhcgdhbXP/a2V5d29yZHMD\
LmNhcG5wOk1haWxlci5pbXBvcnQkUmVzD3VsdHP/a2V5d29yZHMBLmNhcG5wOk0fYWlsZXJQAQFRCAMFAAD/AkdB\
3z4xU48BENRPvqr3EJIRMSoAAhElBwEB/5opFPbsKzj4ASSdD5qmSITKERk6AAIRDQcPc2VuZEABP2ltcG9ydEAB\
UAEB"

_SCHEMA_LOADER = None


def get_schema_loader() -> vornak.comms.SchemaLoader:
    """Get the schema loader for the UBK schema.

    The schema is cached since it is expensive to load and there is no need to
    load it multiple times.

    Returns:
        The schema loader for the UBK schema.
    """
    global _SCHEMA_LOADER  # noqa: PLW0603
    if _SCHEMA_LOADER is None:
        _SCHEMA_LOADER = vornak.comms.SchemaLoader(
            _CAPNP_BINARY_SCHEMA, version=str(_GENERATED_WITH)  # type: ignore[arg-type]
        )
    return _SCHEMA_LOADER


# The following structs are generated for all structs and enums in the schema above.
# They all derive from vornak.comms.DynamicStruct and have no additional logic on their
# own. They mainly serve two use cases:
#
# 1. Provide a typed interface to the schema and detect breaking changes more easily.
#    Since vornak.comms is schema agnostic the return types are always DynamicStructs.
#    As a user one can cast the return values to the generated structs to get a typed
#    interface.
#    Example:
#       `result = t.cast(schema.GetValueResults, await client.getValues(...))`
#
#  2. Provide a typed interface for creating new messages.
#     A DynamicStruct can be created by providing a schema loader and the capnp id.
#     The generated structs provide a more convenient way to create new messages.
#     Example:
#       `msg = schema.GetValueParams()`
#     Note that the additional kwargs are passed to the constructor of the DynamicStruct
#     and can be used to set initial values.
#
#  IMPORTANT: There is no additional logic in the generated structs. They are just a
#  typed interface to the schema. All logic is implemented in the DynamicStruct class.
#
#  IMPORTANT: There are quite some differences between how python and capnp handle things.
#  One of them is that capnp struct can have unions. The generator does not support unions
#  and will generate a struct for each union branch. This is not ideal but should be fine.
#
#  For more information see the documentation of vornak.comms.DynamicStruct.


class None_(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xFF30F552CB89F517
    # is: builtins.int = 7  # uint32
    # pass: Mode
    # from: builtins.int  # uint32
    # in: builtins.str

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class Mode(vornak.comms.DynamicEnum):
    capnp_id: t.ClassVar[builtins.int] = 0xC404E49EE7F0022E
    off = 0
    on = 1
    # global = 2


class MailerSendParams(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0x8F53313EDF414702
    # from: builtins.str
    self: builtins.str
    to: builtins.str

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class MailerSendResults(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0x9210F7AABE4FD410
    # async: builtins.bool

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class MailerImportParams(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xF8382BECF614299A

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class MailerImportResults(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xCA8448A69A0F9D24

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class MailerClient(t.Protocol):
    capnp_id: t.ClassVar[builtins.int] = 0xBAF3C45C343DF63C

    def send(self, to: t.Optional[builtins.str] = None, **keyword_args: t.Any) -> t.Awaitable[vornak.comms.DynamicStruct]: ...

    # def import(self) -> t.Awaitable[vornak.comms.DynamicStruct]: ...

    def close(self) -> None: ...

    @staticmethod
    def get_schema() -> vornak.comms.InterfaceSchema:
        return get_schema_loader().get_interface_schema(MailerClient.capnp_id)


class MailerServer(CapnpServer):
    capnp_id: t.ClassVar[builtins.int] = 0xBAF3C45C343DF63C

    @staticmethod
    def get_schema() -> vornak.comms.InterfaceSchema:
        return get_schema_loader().get_interface_schema(MailerServer.capnp_id)


setattr(None_, "is", 7)
setattr(Mode, "global", 2)
setattr(None_, "pass", t.cast(Mode, Mode.on))
LAMBDA: Mode = t.cast(Mode, getattr(Mode, "global"))
