/*
 * Defines a signed 32-bit result code with its success and failure tests, a set of Win32 error
 * numbers and a set of ready-made HRESULTs. The two families are judged differently: a Win32 error
 * is an unsigned number where 0 means success, while an HRESULT shows failure by its sign bit.
 * HRESULT_FROM_WIN32 leads from the first to the second, so a raw Win32 error must pass through it
 * before SUCCEEDED or FAILED can judge it.
 */
#pragma once
// Failure codes with the platform's real numeric values, and the Win32 error
// codes the system uses.
#include "platform/core/types.h"

using HRESULT = std::int32_t;

// Positive codes such as S_FALSE (1) count as success too, so a comparison with S_OK is a stricter
// test than this one.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_SHUTDOWN_IN_PROGRESS = 1115;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;

// A Win32 error as an HRESULT: facility 7 with the failure bit; 0 stays S_OK.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) {
  // A value whose top bit is already set passes through, so converting twice is harmless:
  // 0x80070005 stays as it is. Otherwise the low 16 bits go under 0x80070000: ERROR_ACCESS_DENIED
  // (5) becomes 0x80070005, equal to E_ACCESSDENIED, and ERROR_CANCELLED (1223, 0x4C7) becomes
  // 0x800704C7.
  return err == 0 ? 0
         : static_cast<HRESULT>(err) <= 0
             ? static_cast<HRESULT>(err)
             : static_cast<HRESULT>((err & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);
inline constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000Bu);
inline constexpr HRESULT E_CHANGED_STATE = static_cast<HRESULT>(0x8000000Cu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
// Differs from the converted ERROR_NOT_ENOUGH_MEMORY, which is 0x80070008, so a test for one does
// not catch the other.
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);
inline constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018u);
inline constexpr HRESULT TYPE_E_TYPEMISMATCH = static_cast<HRESULT>(0x80028CA0u);
inline constexpr HRESULT E_XAMLPARSEFAILED = static_cast<HRESULT>(0x802B000Au);
