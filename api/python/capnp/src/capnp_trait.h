#pragma once

namespace vornak {

// Writes a value of type `From` into a Cap'n Proto value of kind `To` (for instance a Python dict
// into a `capnp::DynamicStruct::Builder`). Each pair that the system converts specialises it with a
// static `toCapnp(const From&, <To>::Builder)`; the primary template is never defined, so a missing
// conversion is a compile error rather than a silent default.
template <typename From, typename To>
struct CapnpTrait;

}  // namespace vornak
