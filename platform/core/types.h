#pragma once
// Fixed-width names for the platform's basic types, as the system's code uses them.
#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using UINT = unsigned int;
using SIZE_T = std::size_t;
using WCHAR = char16_t;  // the platform's wide character is UTF-16
using HANDLE = void*;
using LPVOID = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
