/*
 * Converts bytes to UTF-16 through an ICU converter chosen by code page. For CP_ACP the name comes
 * from the forced charset if one is set, else from the locale variables. The text is converted
 * into a temporary buffer first, so the length is known before the caller's buffer is touched.
 */
#include "platform/core/ansi.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/hresult.h"
#include "platform/core/last_error.h"

namespace {

std::mutex g_lock;
std::optional<std::string> g_forced;

struct CloseConverter {
  void operator()(UConverter* conv) const noexcept { ucnv_close(conv); }
};
using Converter = std::unique_ptr<UConverter, CloseConverter>;

// The first variable that is set and not empty decides, even when it names no charset: with LC_ALL
// "C" the result is UTF-8 and LANG is not read.
std::string CharsetFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    auto dot = s.find('.');
    if (dot == std::string::npos) return "UTF-8";
    auto end = s.find('@', dot);
    // Drops a modifier after the charset: in "de_DE.ISO-8859-15@euro" dot is 5 and end is 17, so
    // 11 characters are kept, "ISO-8859-15".
    return s.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
  }
  return "UTF-8";
}

}  // namespace

namespace platform {

std::string AnsiCharset() {
  {
    std::lock_guard lock(g_lock);
    if (g_forced) return *g_forced;
  }
  return CharsetFromEnvironment();
}

namespace test {
void SetAnsiCharset(std::optional<std::string> charset) {
  std::lock_guard lock(g_lock);
  g_forced = std::move(charset);
}
}  // namespace test

}  // namespace platform

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, WCHAR* dst,
                        int dstLength) {
  if (src == nullptr || srcLength == 0 || srcLength < -1 || dstLength < 0 ||
      (dstLength > 0 && dst == nullptr) || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string charset = codePage == CP_UTF8 ? "UTF-8" : platform::AnsiCharset();
  if (codePage != CP_ACP && codePage != CP_UTF8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminating zero is converted and counted too, so "abc" gives 4.
  std::size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);

  UErrorCode status = U_ZERO_ERROR;
  Converter conv(ucnv_open(charset.c_str(), &status));
  // A charset name that ICU cannot open falls back to UTF-8 instead of failing the call.
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    conv.reset(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  // Each unconvertible byte sequence becomes U+FFFD.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // Two units per input byte plus two spare: 4 bytes get room for 10.
  std::vector<UChar> out(n * 2 + 2);  // may throw; the converter is closed all the same
  status = U_ZERO_ERROR;
  int32_t len = ucnv_toUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()), src,
                              static_cast<int32_t>(n), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dstLength == 0) return len;
  // A short buffer is left untouched, not filled with truncated text.
  if (len > dstLength) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, out.data(), static_cast<std::size_t>(len) * sizeof(WCHAR));
  return len;
}
