#pragma once

// Conversions between Python dicts, JSON text, packed Cap'n Proto bytes and `DynamicStruct` objects
// under a loaded schema, without any context. Every function takes the input, the loader and the
// type id of the struct that the input holds; an id the loader does not hold raises `KeyError`
// before the input is looked at. Python thread, GIL held; nothing is kept between calls.
//
// JSON is Cap'n Proto's JSON mapping with Data as hexadecimal text, compact on output; packed bytes
// are one message in the standard stream framing, read with Cap'n Proto's default limits. Short of
// memory for a message, its text or its bytes, `MemoryError` names what could not be made.

#include "api/python/capnp/src/schema_loader.h"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vornak::python {

pybind11::str toJson(const pybind11::dict& input, const SchemaLoaderWrapper& schema,
                     unsigned long long structId);
pybind11::str toJson(const pybind11::bytes& input, const SchemaLoaderWrapper& schema,
                     unsigned long long structId);
pybind11::bytes toPackedCapnp(const pybind11::dict& input, const SchemaLoaderWrapper& schema,
                              unsigned long long structId);
pybind11::bytes toPackedCapnp(std::string_view input, const SchemaLoaderWrapper& schema,
                              unsigned long long structId);

// These three return what `DynamicStructWrapper::createRoot` makes of the new message, with no
// context: a root `DynamicStruct`, or for a generic result its unwrapped value (or its error raised).
// The message is freed where its last view drops.
pybind11::object fromJson(std::string_view input, const SchemaLoaderWrapper& schema,
                          unsigned long long structId);
pybind11::object fromPackedCapnp(std::string_view input, const SchemaLoaderWrapper& schema,
                                 unsigned long long structId);
pybind11::object fromDict(const pybind11::dict& input, const SchemaLoaderWrapper& schema,
                          unsigned long long structId);

}  // namespace vornak::python
