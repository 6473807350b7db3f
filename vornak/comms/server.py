"""The base class of the server classes in generated schema modules."""

from __future__ import annotations

import typing as t

if t.TYPE_CHECKING:
    from vornak.comms import InterfaceSchema


class CapnpServer:
    """A Cap'n Proto interface that Python code serves.

    A schema module made by ``vornak.comms.compiler.compile`` has one subclass per interface,
    named after it with the suffix ``Server``; the subclass fills in both members below.
    """

    capnp_id: t.ClassVar[int]
    """The id of the interface."""

    @staticmethod
    def get_schema() -> InterfaceSchema:
        """Return the schema of the interface, from its module's schema loader."""
        raise NotImplementedError("a generated server class provides the schema of its interface")
