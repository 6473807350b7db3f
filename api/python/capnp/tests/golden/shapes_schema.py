# ruff: noqa: E501, N815, D101, D102, N802
"""Python schema for shapes.capnp.

This file is generated and contains a Cap'n Proto schema in packed binary format;
specifically a serialized reflection_capnp.CapSchema message with the typeId field
not set.

The schema has been compiled from the file shapes.capnp.

This file contains the following schema nodes:
#   - shapes.capnp:maxShapes @0xa13ace066dca9ab6
#   - shapes.capnp:defaultName @0xbaf7bae0ea135156
#   - shapes.capnp:scale @0x890d69756d4c9c72
#   - shapes.capnp:tolerance @0x8dd83e03a4dc040e
#   - shapes.capnp:unbounded @0xae0787a66777caf5
#   - shapes.capnp:enabled @0xbc2e330611a2a2d2
#   - shapes.capnp:offset @0xd6aa0451ba520c8d
#   - shapes.capnp:blob @0x9399cdd838581c8f
#   - shapes.capnp:primes @0xf10b4ff3d996b5d7
#   - shapes.capnp:Point @0xbe0cb0e4e394b6cf
#   - shapes.capnp:Shape @0xac35b48b363155cb
#   - shapes.capnp:Shape.style @0x8a4ee83842fa9e55
#   - shapes.capnp:Shape.Kind @0xabc5b59580124457
#   - units.capnp:Length @0x80cf573da64c53ac
#   - units.capnp:Unit @0xa0baa8e91c40b467
#   - shapes.capnp:Shape.defaultKind @0xad0fab317c91e1af
#   - shapes.capnp:Shape.maxPoints @0xf3e170ceea207cec
#   - shapes.capnp:Canvas.draw$Params @0xbd06d340ceb1c2cc
#   - shapes.capnp:Canvas.draw$Results @0xc466582d6863f9a1
#   - shapes.capnp:Canvas.clear$Params @0xc57fec34be0f8b74
#   - shapes.capnp:Canvas.clear$Results @0xe94e8638a40e1687
#   - shapes.capnp:Canvas @0x830ca9fa5aa9f6e5
#   - shapes.capnp:LayeredCanvas.addLayer$Params @0xcdc1bfdebcec4111
#   - shapes.capnp:LayeredCanvas.addLayer$Results @0xcb68ffbe454382ed
#   - shapes.capnp:LayeredCanvas @0xc0ac3a0b74ed8c6f
#   - shapes.capnp:LayeredCanvas.maxLayers @0xa1c274775fdfd7ca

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

_CAPNP_BINARY_SCHEMA = b"MIMDUAEBAAAxAccJUWgGBv+2msptBs46oQARDQT/tqX0w7Ch2eIAAAITxQS6E80EBwAAU8gEAwFT1AQCAQAA/1ZR\
E+rguve6ABENBP+2pfTDsKHZ4gAAAhPBBMoTzQQHAABTyAQDAVPUBAIBAAD/cpxMbXVpDYkAEQ0E/7al9MOwodni\
AAACE80EmhPVBAcAAFPQBAMBU9wEAgEAAP8OBNykAz7YjQARDQT/tqX0w7Ch2eIAAAITyQS6E9EEBwAAU8wEAwFT\
2AQCAQAA//XKd2emhweuABENBP+2pfTDsKHZ4gAAAhPFBLoTzQQHAABTyAQDAVPUBAIBAAD/0qKiEQYzLrwAEQ0E\
/7al9MOwodniAAACE8EEqhPJBAcAAFPEBAMBU9AEAgEAAP+NDFK6UQSq1gARDQT/tqX0w7Ch2eIAAAITvQSiE8UE\
BwAAU8AEAwFTzAQCAQAA/48cWDjYzZmTABENBP+2pfTDsKHZ4gAAAhO5BJITwQQHAABTvAQDAVPIBAIBAAD/17WW\
2fNPC/EAEQ0E/7al9MOwodniAAACE7kEohPBBAcAAFO8BAMBU9gEAgEAAP/PtpTj5LAMvgBRDQEC/7al9MOwodni\
AAQHAAETyQSaE9EEBwAAE80EdwAB/8tVMTaLtDWsAFENAQP/tqX0w7Ch2eIARQUHAgEBAAATJQWaEy0FNwAAM1UF\
xwEAAf9VnvpCOOhOigBREwED/8tVMTaLtDWsABUFBwEAARM9B8oAARNBB3cAAf9XRBKAlbXFqwAREwL/y1UxNou0\
NawAAAITmQfCE6EHBwAAE50HNwAB/6xTTKY9V8+AAFEMAQL/CPfm1cSzosEABAcAAROdB5oTpQcHAAAToQd3AAH/\
Z7RAHOmouqAAEQwC/wj35tXEs6LBAAACE/kHihMBCAcAABP9BzcAAf+v4ZF8MasPrQAREwT/y1UxNou0NawAAAIT\
/Qf6EwkIBwAAUwQIAwFTEAgCAQAA/+x8IOrOcOHzABETBP/LVTE2i7Q1rAAAAhP9B+oTCQgHAABTBAgDAVMQCAIB\
AAD/zMKxzkDTBr0AERQBAAAFAQcAATP9BwIBAAETAQg/AAH/ofljaC1YZsQAURQBAQAABAcAATMdCAoBAAETJQg/\
AAH/dIsPvjTsf8UAERQBAAAEBwABM0EICgEABP+HFg6kOIZO6QARFAEAAAQHAAEzJQgSAQAE/+X2qVr6qQyDABEN\
A/+2pfTDsKHZ4gAAAhMJCKITEQgHAAATDQiHE10IBwAA/xFB7Lzev8HNAFEbAQEAAAUBBwABM0EIWgEAARNNCHcA\
Af/tgkNFvv9oywBRGwEBAAAEBwABM6UIYgEAAROxCD8AAf9vjO10CzqswAARDQP/tqX0w7Ch2eIAAAITzQjaE9kI\
FwAAE+UIRxMRCRcAAP/K199fd3TCoQARGwT/b4ztdAs6rMAAAAIz/QgqARMNCQcAAFMICQMBUxQJAgEAAP9zaGFw\
ZXMuYwFhcG5wOm1heD9TaGFwZXNQAQEBCAACEQhAAAH/c2hhcGVzLmMCYXBucDpkZWZhdWx0TmFtZQAAUAEBAQwA\
AgEMAAARAYr/dW5uYW1lZCABInNoYXBlIgoAAP9zaGFwZXMuYwFhcG5wOnNjYQNsZVABAQEKAALxCs3MzD0AAf9z\
aGFwZXMuYwFhcG5wOnRvbD9lcmFuY2VQAQEBCwACAQv/ldYm6AsuET4AAAD/c2hhcGVzLmMBYXBucDp1bmI/b3Vu\
ZGVkUAEBAQsAAgELwPB/AAD/c2hhcGVzLmMBYXBucDplbmEPYmxlZFABAQEBAAIFAQEAAf9zaGFwZXMuYwFhcG5w\
Om9mZgdzZXRQAQEBAwACDQP9/wAB/3NoYXBlcy5jAWFwbnA6YmxvAWJQAQEBDQACAQ0AABEBEgMBAv9zaGFwZXMu\
YwFhcG5wOnByaQdtZXNQAQEBDgABUAMBAQYAAgEOAAARARoHAgMF/3NoYXBlcy5jAWFwbnA6UG9pA250UAEBUQgD\
BAAABAEAABEpEgAAUSQDAVEwAgERAQEUAQEAABEtEgAAUSgDAVE0AgEBeAELAAIBCwABAXkBCwACAQsAAf9zaGFw\
ZXMuYwFhcG5wOlNoYQNwZVEMAQH/V0QSgJW1xasAEREq/6/hkXwxqw+tABENYv/sfCDqznDh8wARDVIPS2luZP9k\
ZWZhdWx0SwAHaW5k/21heFBvaW50AAFzUSADBAAABAEAABHRKgAAUcwDAVHYAgEBARQBAQEBEdUqAABR0AMBUdwC\
AR0C//8BFAECAAAR2ToAAFHUAwFR4AIBHQP+/wEUAQMAABHdOgAAUdgDAVH0AgEBBAEB/1We+kI46E6KABHxMgAC\
EQUCFAEGAAAR2ToAAFHUAwFR4AIBEQYDFAEHAAAR3SoAAFHYAwFR9AIBEQcEFAEIAAAR8WoAAFHwAwFTHAECAQ9u\
YW1lAQwAAgEMAAEPa2luZAEP/1dEEoCVtcWrAAABAQ8AAT9yYWRpdXMBCwACAQsAAT9wb2ludHMBDgABUAMBARD/\
z7aU4+SwDL4AAAEBDgABH3N0eWxlP2xlbmd0aAEQ/6xTTKY9V8+AAAABARAAAQ90YWdzAQ4AAVADAQEMAAIBDgAB\
/3NjYWxlRmFjAA90b3JzAQ4AAVADAQEOAAFQAwEBCgACAQ4AAf9zaGFwZXMuYwJhcG5wOlNoYXBlLnN0eWxlAABR\
CAMEEAEUAQQAABEpMgAAUSQDAVEwAgERAYAUAQUAABEtOgAAUSgDAVE0AgEfY29sb3IBCAACAQgAAT9maWxsZWQB\
AQACAQEAAf9zaGFwZXMuYwJhcG5wOlNoYXBlLktpbmQAUAEBUQgBAgAAERE6AAABAREJQgAAP2NpcmNsZX9wb2x5\
Z29u/3VuaXRzLmNhAXBucDpMZW5nA3RoUAEBUQgDBAAABAEAABEpMgAAUSQDAVEwAgERAQQUAQEAABEtKgAAUSgD\
AVE0AgEfdmFsdWUBCwACAQsAAQ91bml0AQ//Z7RAHOmouqAAAAEBDwAB/3VuaXRzLmNhAXBucDpVbml0AABQAQFR\
CAECAAARERoAAAEBEQkqAAADbW0PaW5jaP9zaGFwZXMuYwJhcG5wOlNoYXBlLmRlZmF1P2x0S2luZFABAQEP/1dE\
EoCVtcWrAAABBQ8BAAH/c2hhcGVzLmMCYXBucDpTaGFwZS5tYXhQbw9pbnRzUAEBAQcAAgkHBAAB/3NoYXBlcy5j\
A2FwbnA6Q2FudmFzLmRyYXckUGFyYW1zAFEEAwQAAAQBAAARDTIAAFEIAwFRFAIBH3NoYXBlARD/y1UxNou0NawA\
AAEBEAAB/3NoYXBlcy5jA2FwbnA6Q2FudmFzLmRyYXckUmVzdWx0cwAAUQQDBAAABAEAABENGgAAUQgDAVEUAgED\
aWQBCQACAQkAAf9zaGFwZXMuYwNhcG5wOkNhbnZhcy5jbGVhciRQYXJhbXMAAP9zaGFwZXMuYwNhcG5wOkNhbnZh\
cy5jbGVhciRSZXN1bHQBc/9zaGFwZXMuYwFhcG5wOkNhbgd2YXNQAQFRCAMFAAD/zMKxzkDTBr0BofljaC1YZsQR\
MSoAAhElBwEB/3SLD7407H/FAYcWDqQ4hk7pERkyAAIRDQcPZHJhd0ABH2NsZWFyQAFQAQH/c2hhcGVzLmMEYXBu\
cDpMYXllcmVkQ2FudmFzLmFkZExheWVyJFBhcmEDbXNRCAMEAAAEAQAAESkqAABRJAMBUTACAQEBFAEBAAARLTIA\
AFEoAwFRNAIBD25hbWUBDAACAQwAAR9iZWxvdwEGAAIBBgAB/3NoYXBlcy5jBGFwbnA6TGF5ZXJlZENhbnZhcy5h\
ZGRMYXllciRSZXN1B2x0c1EEAwQAAAQBAAARDTIAAFEIAwFRFAIBH2xheWVyAQYAAgEGAAH/c2hhcGVzLmMCYXBu\
cDpMYXllcmVkQ2FudgNhc1EEAQH/ytffX3d0wqEAEQFS/21heExheWVyAAFzUQQDBQAA/xFB7Lzev8HNAe2CQ0W+\
/2jLERFKAAIRCQf/YWRkTGF5ZXIAAABAAVEEAQH/5fapWvqpDIMAAAD/c2hhcGVzLmMDYXBucDpMYXllcmVkQ2Fu\
dmFzLm1heExhD3llcnNQAQEBBgACBQYIAAE="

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


class Point(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xBE0CB0E4E394B6CF
    x: builtins.float  # float64
    y: builtins.float  # float64

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class Shape(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xAC35B48B363155CB
    defaultKind: ShapeKind
    maxPoints: builtins.int = 1024  # uint16
    name: builtins.str
    kind: ShapeKind
    radius: builtins.float  # float64
    points: builtins.list[Point]
    style: ShapeStyle
    length: Length
    tags: builtins.list[builtins.str]
    scaleFactors: builtins.list[builtins.list[builtins.float]]  # list[list[float32]]

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)

    def init_points(self, size: builtins.int) -> builtins.list[Point]:
        return super().init_list("points", size)  # type: ignore[return-value]

    def init_style(self, **kwarg: t.Any) -> ShapeStyle:
        return super().init_struct("style", **kwarg)  # type: ignore[return-value]

    def init_length(self, **kwarg: t.Any) -> Length:
        return super().init_struct("length", **kwarg)  # type: ignore[return-value]

    def init_tags(self, size: builtins.int) -> builtins.list[builtins.str]:
        return super().init_list("tags", size)  # type: ignore[return-value]

    def init_scaleFactors(self, size: builtins.int) -> builtins.list[builtins.list[builtins.float]]:
        return super().init_list("scaleFactors", size)  # type: ignore[return-value]


class ShapeStyle(vornak.comms.DynamicStruct):
    # Group struct. This struct is not instantiable directly.
    capnp_id: t.ClassVar[builtins.int] = 0x8A4EE83842FA9E55
    color: builtins.int  # uint32
    filled: builtins.bool


class ShapeKind(vornak.comms.DynamicEnum):
    capnp_id: t.ClassVar[builtins.int] = 0xABC5B59580124457
    circle = 0
    polygon = 1


class Length(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0x80CF573DA64C53AC
    value: builtins.float  # float64
    unit: Unit

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class Unit(vornak.comms.DynamicEnum):
    capnp_id: t.ClassVar[builtins.int] = 0xA0BAA8E91C40B467
    mm = 0
    inch = 1


class CanvasDrawParams(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xBD06D340CEB1C2CC
    shape: Shape

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)

    def init_shape(self, **kwarg: t.Any) -> Shape:
        return super().init_struct("shape", **kwarg)  # type: ignore[return-value]


class CanvasDrawResults(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xC466582D6863F9A1
    id: builtins.int  # uint64

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class CanvasClearParams(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xC57FEC34BE0F8B74

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class CanvasClearResults(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xE94E8638A40E1687

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class CanvasClient(t.Protocol):
    capnp_id: t.ClassVar[builtins.int] = 0x830CA9FA5AA9F6E5

    def draw(self, shape: t.Optional[Shape] = None) -> t.Awaitable[vornak.comms.DynamicStruct]: ...

    def clear(self) -> t.Awaitable[vornak.comms.DynamicStruct]: ...

    def close(self) -> None: ...

    @staticmethod
    def get_schema() -> vornak.comms.InterfaceSchema:
        return get_schema_loader().get_interface_schema(CanvasClient.capnp_id)


class CanvasServer(CapnpServer):
    capnp_id: t.ClassVar[builtins.int] = 0x830CA9FA5AA9F6E5

    @staticmethod
    def get_schema() -> vornak.comms.InterfaceSchema:
        return get_schema_loader().get_interface_schema(CanvasServer.capnp_id)


class LayeredCanvasAddLayerParams(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xCDC1BFDEBCEC4111
    name: builtins.str
    below: builtins.int  # uint8

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class LayeredCanvasAddLayerResults(vornak.comms.DynamicStruct):
    capnp_id: t.ClassVar[builtins.int] = 0xCB68FFBE454382ED
    layer: builtins.int  # uint8

    def __init__(self, **kwargs: t.Any) -> None:
        super().__init__(get_schema_loader(), self.capnp_id, **kwargs)


class LayeredCanvasClient(t.Protocol):
    capnp_id: t.ClassVar[builtins.int] = 0xC0AC3A0B74ED8C6F
    maxLayers: builtins.int = 8  # uint8

    def addLayer(self, name: t.Optional[builtins.str] = None, below: t.Optional[builtins.int] = None) -> t.Awaitable[vornak.comms.DynamicStruct]: ...

    def close(self) -> None: ...

    @staticmethod
    def get_schema() -> vornak.comms.InterfaceSchema:
        return get_schema_loader().get_interface_schema(LayeredCanvasClient.capnp_id)


class LayeredCanvasServer(CapnpServer):
    capnp_id: t.ClassVar[builtins.int] = 0xC0AC3A0B74ED8C6F
    maxLayers: builtins.int = 8  # uint8

    @staticmethod
    def get_schema() -> vornak.comms.InterfaceSchema:
        return get_schema_loader().get_interface_schema(LayeredCanvasServer.capnp_id)


MAX_SHAPES: builtins.int = 64  # uint32
DEFAULT_NAME: builtins.str = "unnamed \"shape\"\n"
SCALE: builtins.float = 0.10000000149011612  # float32
TOLERANCE: builtins.float = 1e-09  # float64
UNBOUNDED: builtins.float = float("inf")  # float64
ENABLED: builtins.bool = True
OFFSET: builtins.int = -3  # int16
Shape.defaultKind = t.cast(ShapeKind, ShapeKind.polygon)
