#pragma once
// Structured exceptions: raised by code, as the platform's hardware-style
// failures are. Unhandled, one ends the process with its code.
#include <cstdint>

#include "platform/core/types.h"

inline constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;

using ULONG_PTR = std::uintptr_t;

// Returns only when a handler continues a continuable exception.
void RaiseException(DWORD code, DWORD flags, DWORD argumentCount, const ULONG_PTR* arguments);

namespace platform::test {

// A process-wide handler that sees each raised exception first. Returning
// true continues execution after RaiseException; for a non-continuable
// exception that ends the process with EXCEPTION_NONCONTINUABLE_EXCEPTION,
// as the platform does. Null restores the default (end the process).
using StructuredExceptionHandler = bool (*)(DWORD code, DWORD flags);
void SetStructuredExceptionHandler(StructuredExceptionHandler handler);

}  // namespace platform::test
