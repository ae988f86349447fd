#pragma once
// Per-thread runtime initialisation. A thread joins the multithreaded or the
// single-threaded apartment; calls nest and each successful one is matched by
// RoUninitialize. There is no marshaling here: the mode is only recorded.
#include "platform/core/hresult.h"

enum RO_INIT_TYPE { RO_INIT_SINGLETHREADED = 0, RO_INIT_MULTITHREADED = 1 };

// S_OK the first time on a thread, S_FALSE again in the same mode,
// RPC_E_CHANGED_MODE (nothing counted) in the other mode; E_INVALIDARG for another value.
HRESULT RoInitialize(RO_INIT_TYPE initType);
// Undoes one successful RoInitialize; the last one leaves the thread uninitialised.
void RoUninitialize();
