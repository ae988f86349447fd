#pragma once
// The calling thread's last-error value.
#include "platform/core/types.h"

DWORD GetLastError();
void SetLastError(DWORD err);
