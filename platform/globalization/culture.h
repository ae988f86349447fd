#pragma once
// The process's current culture, as a language tag ("tr-TR", "en-US"); the
// empty name is the invariant culture.
//
// It starts from the locale environment (LC_ALL, else LANG) the first time it
// is read, and the program or a test can replace it. It is one value for the
// whole process: every thread sees the same culture.
#include <string>
#include <string_view>

namespace platform::globalization {

// The current culture's name; "" for the invariant culture.
std::string CurrentCultureName();

// Replaces the current culture. Accepts a language tag with '-' or '_'
// ("de-DE", "de_DE") or "" for the invariant culture; a malformed tag fails
// with hresult_error E_INVALIDARG and leaves the culture unchanged.
void SetCurrentCulture(std::string_view name);

// Sets the current culture from the environment again (LC_ALL, else LANG).
void ResetCurrentCultureFromEnvironment();

// The culture that a POSIX locale name stands for: "tr_TR.UTF-8" -> "tr-TR",
// "de_DE@euro" -> "de-DE"; "", "C", "POSIX" (with any codeset) -> "".
std::string CultureNameFromPosixLocale(std::string_view locale);

}  // namespace platform::globalization
