#pragma once

// The two tables between the orchestrator's error codes and the system's API result codes.

#include "core/api_error_messages.h"
#include "vornak/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace vornak::orchestrator {

using ErrorCode = vornak_capnp::ErrorCode;

// The API result code that stands for an orchestrator error; codes above 11 give 0x8000. Pure.
QNResult_enum getQnApiError(ErrorCode code) noexcept;

// The other direction; codes without an orchestrator counterpart (0x800E and 0x801C among them) give
// 5, "command failed". Pure.
ErrorCode getCapnpError(QNResult_enum code) noexcept;

}  // namespace vornak::orchestrator
