#pragma once
// Conversion from the ANSI code page (here: the locale's character set) to UTF-16.
#include <optional>
#include <string>

#include "platform/core/types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

// Converts srcLength bytes (-1: up to and including the terminating zero) to
// UTF-16. With dstLength 0 it only counts. Bytes that do not convert become
// U+FFFD. Returns the characters written (or needed), 0 on failure with the
// thread's last error set (ERROR_INVALID_PARAMETER, or 122 when dst is too small).
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, WCHAR* dst,
                        int dstLength);

namespace platform {
// The character set that CP_ACP stands for: the one named by LC_ALL, else
// LC_CTYPE, else LANG ("de_DE.ISO-8859-1" -> "ISO-8859-1"); UTF-8 when none names one.
std::string AnsiCharset();
namespace test {
// Forces the ANSI character set (an ICU converter name); nullopt follows the locale again.
void SetAnsiCharset(std::optional<std::string> charset);
}  // namespace test
}  // namespace platform
